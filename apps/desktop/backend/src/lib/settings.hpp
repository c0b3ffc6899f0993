#pragma once
// The per-user settings.json.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "runtime/runtime.hpp"
#include "support/error.hpp"
#include "support/json_strict.hpp"

namespace tagloom::lib {

struct Settings {
  std::optional<std::string> python;
  std::optional<std::string> uv;
  std::string mirror = "china";
  std::optional<std::string> env_root;
  std::optional<std::string> ffmpeg;
  std::optional<std::string> ai_url;
  std::optional<std::string> ai_key;
  bool operator==(const Settings&) const = default;
};

// Missing, unreadable or invalid file: the defaults. Never fails.
Settings load_settings(const std::filesystem::path& roaming_dir);
// Writes the whole file (mode 0600: it holds the platform key) and clears the cached environment check.
Status store_settings(runtime::Runtime& rt, const Settings& s);
// Load, change and store under one lock, so concurrent updates of different members are not lost.
Status update_settings(runtime::Runtime& rt, const std::function<void(Settings&)>& change);
// The file text: seven members in fixed order, two-space indent, no final line break.
std::string settings_text(const Settings& s);
// Decodes a settings record (an argument or the file); an error names the first bad member.
Result<Settings> settings_from_json(const json& j);
json settings_to_json(const Settings& s);

}  // namespace tagloom::lib
