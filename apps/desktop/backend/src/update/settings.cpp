/*
 * Holds the one set of update and feedback settings, filled from build-time macros, and lets
 * single values be replaced by key. Each entry in kKeys pairs a check with a setter:
 * check_update_site runs the check and reports a refusal, while set_update_site runs the setter
 * without checking again, so the check has to come first. Both the setters and update_settings()
 * work on the same object with no lock, so values have to be replaced before other threads read
 * them.
 */
#include "update/settings.hpp"

#include "update_build.hpp"
#include "updater_build.hpp"

namespace tagloom::update {

namespace {

// Built on the first call and kept for the life of the process. The macro values do not pass
// through the checks in kKeys.
UpdateSettings& mutable_settings() {
  static UpdateSettings s{TAGLOOM_UPDATE_SERVICE,
                          TAGLOOM_MAKER_SITE,
                          TAGLOOM_RELEASE_DOWNLOAD,
                          std::string("https://") + TAGLOOM_UPDATER_HOST,
                          TAGLOOM_UPDATER_PUBKEY,
                          TAGLOOM_FEEDBACK_KEY,
                          {TAGLOOM_PACKAGE_INSTALLER_ARGS}};
  return s;
}

// ASCII only, so a user name before '@' or a bracketed IPv6 address is refused as a host.
bool host_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-';
}

bool path_char(char c) {
  // As unsigned char, UTF-8 bytes from 0x80 up pass the first test; as a signed char they would be
  // negative and fail it.
  auto u = static_cast<unsigned char>(c);
  return u > 0x20 && u != 0x7f && c != '?' && c != '#' && c != '@' && c != '"' && c != '\\';
}

// Splits "https://host[:port]" + path; plain http only for a loopback host. Returns the path
// ("" or starting with "/"), or none for anything else.
std::optional<std::string_view> origin_then_path(std::string_view v) {
  bool plain = false;
  if (v.starts_with("https://")) v.remove_prefix(8);
  else if (v.starts_with("http://")) v.remove_prefix(7), plain = true;
  else return std::nullopt;
  size_t slash = v.find('/');
  std::string_view authority = v.substr(0, slash);
  std::string_view host = authority.substr(0, authority.find(':'));
  if (host.empty()) return std::nullopt;
  for (char c : host)
    if (!host_char(c)) return std::nullopt;
  // A host shorter than the authority means a colon was found, so "host:" gets here and is refused
  // for its empty port.
  if (host.size() < authority.size()) {
    std::string_view port = authority.substr(host.size() + 1);
    if (port.empty() || port.size() > 5) return std::nullopt;
    for (char c : port)
      if (c < '0' || c > '9') return std::nullopt;
  }
  if (plain && host != "127.0.0.1" && host != "localhost") return std::nullopt;
  std::string_view path = slash == std::string_view::npos ? std::string_view{} : v.substr(slash);
  for (char c : path)
    if (!path_char(c)) return std::nullopt;
  return path;
}

bool lower_hex64(std::string_view s) {
  if (s.size() != 64) return false;
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

// `set` reads the value without testing its type, so it may run only on a value that `ok`
// accepted.
struct Key {
  std::string_view name;
  bool (*ok)(const json&);
  void (*set)(UpdateSettings&, const json&);
};

bool is_text(const json& v) { return v.is_string(); }
const std::string& text(const json& v) { return v.get_ref<const std::string&>(); }

const Key kKeys[] = {
    {"updateService",
     [](const json& v) {
       if (!is_text(v)) return false;
       if (text(v).empty()) return true;  // a build without one
       auto p = origin_then_path(text(v));
       return p && !text(v).ends_with("/");
     },
     [](UpdateSettings& s, const json& v) { s.update_service = text(v); }},
    {"makerSite",
     [](const json& v) {
       if (!is_text(v)) return false;
       auto p = origin_then_path(text(v));
       // The search for "//" covers the path alone, since the scheme contains one. The required
       // final slash lets site_download_prefix append "download/" directly.
       return p && !p->empty() && p->ends_with("/") && p->find("//") == std::string_view::npos;
     },
     [](UpdateSettings& s, const json& v) { s.maker_site = text(v); }},
    {"releaseDownload",
     [](const json& v) {
       if (!is_text(v)) return false;
       auto p = origin_then_path(text(v));
       return p && p->ends_with("/releases/download/");
     },
     [](UpdateSettings& s, const json& v) { s.release_download = text(v); }},
    {"updater",
     [](const json& v) {
       if (!is_text(v)) return false;
       auto p = origin_then_path(text(v));
       return p && p->empty();
     },
     [](UpdateSettings& s, const json& v) { s.updater_origin = text(v); }},
    {"updaterPubkey",
     [](const json& v) {
       if (!is_text(v)) return false;
       // Tests the characters alone, not length or padding; an empty key passes.
       for (char c : text(v))
         if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/' ||
               c == '='))
           return false;
       return true;
     },
     [](UpdateSettings& s, const json& v) { s.updater_pubkey = text(v); }},
    {"feedbackKey", [](const json& v) { return is_text(v) && (text(v).empty() || lower_hex64(text(v))); },
     [](UpdateSettings& s, const json& v) { s.feedback_key = text(v); }},
    {"packageInstaller",
     [](const json& v) {
       if (!v.is_array() || v.empty()) return false;
       // A zero byte would end an argument early wherever it is handled as a C string.
       for (auto& a : v)
         if (!a.is_string() || a.get_ref<const std::string&>().empty() ||
             a.get_ref<const std::string&>().find('\0') != std::string::npos)
           return false;
       // The checks above have shown that v[0] exists and is a string.
       return v[0].get_ref<const std::string&>().starts_with("/");
     },
     [](UpdateSettings& s, const json& v) {
       // Without the clear, the new command would be appended to the one already stored.
       s.package_installer.clear();
       for (auto& a : v) s.package_installer.push_back(a.get<std::string>());
     }},
};

const Key* find_key(std::string_view name) {
  for (auto& k : kKeys)
    if (k.name == name) return &k;
  return nullptr;
}

}  // namespace

const UpdateSettings& update_settings() { return mutable_settings(); }

std::string site_download_prefix() { return update_settings().maker_site + "download/"; }

bool is_update_site_key(std::string_view key) { return find_key(key) != nullptr; }

Status check_update_site(std::string_view key, const json& value) {
  const Key* k = find_key(key);
  if (!k) return fail(AppError::message("unknown site key \"" + std::string(key) + "\""));
  if (!k->ok(value)) return fail(AppError::message("site \"" + std::string(key) + "\" does not follow its rule"));
  return {};
}

void set_update_site(std::string_view key, const json& value) {
  if (const Key* k = find_key(key)) k->set(mutable_settings(), value);
}

}  // namespace tagloom::update
