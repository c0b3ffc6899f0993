#pragma once
// The random id that names this installation to the update and feedback service: device.id in
// the folder of settings.json, made once.
#include <filesystem>
#include <optional>
#include <string>

namespace tagloom::lib {
class AppHandle;
}

namespace tagloom::update {

// The trimmed content of device.id when it holds any; otherwise a new id of 24 lower-case hex
// digits (random; a hash of time, process and folder only when no generator can be read),
// written there as far as that works. "unknown" when the folder cannot be resolved. Never fails.
std::string device_id(lib::AppHandle& app);
std::string device_id_in(const std::optional<std::filesystem::path>& folder);

}  // namespace tagloom::update
