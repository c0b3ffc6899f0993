/*
 * Keeps the per-user settings as one JSON file, converting between the struct and its text.
 * Loading turns each kind of failure into defaults, while storing reports its errors. One
 * process-wide mutex covers every read and write of the file; the unlocked helpers exist so that
 * an update can read and write under a single hold of it. After a successful write the runtime's
 * cached check is dropped.
 */
#include "lib/settings.hpp"

#include <mutex>

#include "support/fs_util.hpp"
#include "support/unicode.hpp"

namespace tagloom::lib {

namespace {
// Read-modify-write callers (sign-in, sign-out, the settings page) must not interleave.
std::mutex& settings_file_mutex() {
  static std::mutex mu;
  return mu;
}

// A missing key and an explicit null both leave `out` untouched, which keeps it unset for a fresh
// Settings.
Status read_opt(const json& j, const char* key, std::optional<std::string>& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return {};
  if (!it->is_string()) return fail(AppError::json(std::string("invalid type for `") + key + "`"));
  out = it->get<std::string>();
  return {};
}
}  // namespace

Result<Settings> settings_from_json(const json& j) {
  if (!j.is_object()) return fail(AppError::json("expected an object"));
  Settings s;
  TRY(read_opt(j, "python", s.python));
  TRY(read_opt(j, "uv", s.uv));
  // Unlike the optional members, a null mirror is an error; only a missing one keeps the default.
  if (auto it = j.find("mirror"); it != j.end()) {
    if (!it->is_string()) return fail(AppError::json("invalid type for `mirror`"));
    s.mirror = it->get<std::string>();
  }
  TRY(read_opt(j, "envRoot", s.env_root));
  TRY(read_opt(j, "ffmpeg", s.ffmpeg));
  TRY(read_opt(j, "aiUrl", s.ai_url));
  TRY(read_opt(j, "aiKey", s.ai_key));
  return s;
}

json settings_to_json(const Settings& s) {
  // Unset members are written as null, which read_opt takes back as unset, so a stored record
  // reads back equal.
  auto opt = [](const std::optional<std::string>& v) { return v ? json(*v) : json(nullptr); };
  json j = json::object();
  j["python"] = opt(s.python);
  j["uv"] = opt(s.uv);
  j["mirror"] = s.mirror;
  j["envRoot"] = opt(s.env_root);
  j["ffmpeg"] = opt(s.ffmpeg);
  j["aiUrl"] = opt(s.ai_url);
  j["aiKey"] = opt(s.ai_key);
  return j;
}

std::string settings_text(const Settings& s) { return dump_json(settings_to_json(s), 2); }

namespace {
// The caller holds settings_file_mutex.
Settings load_unlocked(const std::filesystem::path& roaming_dir) {
  auto text = read_file(roaming_dir / "settings.json");
  if (!text || !is_valid_utf8(*text)) return {};
  auto parsed = parse_json_strict(*text);
  if (!parsed) return {};
  auto s = settings_from_json(*parsed);
  // One member of the wrong type discards the whole record, not just that member.
  return s ? *s : Settings{};
}

Status store_unlocked(const std::filesystem::path& roaming_dir, const Settings& s) {
  std::error_code ec;
  std::filesystem::create_directories(roaming_dir, ec);
  if (ec) return fail(AppError::io_code(ec));
  return write_file_atomic(roaming_dir / "settings.json", settings_text(s), 0600);
}
}  // namespace

Settings load_settings(const std::filesystem::path& roaming_dir) {
  std::lock_guard lock(settings_file_mutex());
  return load_unlocked(roaming_dir);
}

Status store_settings(runtime::Runtime& rt, const Settings& s) {
  {
    std::lock_guard lock(settings_file_mutex());
    TRY(store_unlocked(rt.roaming_dir, s));
  }
  // Reached only when the write succeeded, and after the file lock is released.
  rt.clear_cached_check();
  return {};
}

Status update_settings(runtime::Runtime& rt, const std::function<void(Settings&)>& change) {
  {
    std::lock_guard lock(settings_file_mutex());
    Settings s = load_unlocked(rt.roaming_dir);
    // The callback runs with the file lock held, and the mutex is not recursive: calling
    // load_settings, store_settings or update_settings from it would deadlock.
    change(s);
    TRY(store_unlocked(rt.roaming_dir, s));
  }
  rt.clear_cached_check();
  return {};
}

}  // namespace tagloom::lib
