/*
 * Builds the updater's fixed configuration, fills its endpoint template for a given target, and
 * checks the form of a public key. Host and key come from build-time macros, the processor from
 * the compiler's target. Filling encodes each value before it is substituted, and the key check
 * unwraps two layers of base64 without verifying any signature.
 */
#include "lib/updater_config.hpp"

#include <optional>

#include "support/base64.hpp"
#include "updater_build.hpp"
#include "version.hpp"

namespace tagloom::lib {

namespace {

std::string percent_encode(std::string_view s) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
        c == '_' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      // A byte becomes two hex digits, high half first: '+' is 0x2B and gives %2B.
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
    }
  }
  return out;
}

// `what` must not be empty, since an empty text is found at every position and the loop would not
// end. The search resumes behind the inserted text, so a replacement is not searched again.
void replace_all(std::string& s, std::string_view what, std::string_view with) {
  for (size_t pos = 0; (pos = s.find(what, pos)) != std::string::npos; pos += with.size()) s.replace(pos, what.size(), with);
}

}  // namespace

const json& updater_settings() {
  // Built on the first call and kept until the program ends, so the returned reference stays
  // valid.
  static const json settings = {
      {"endpoints", json::array({std::string("https://") + TAGLOOM_UPDATER_HOST +
                                 "/updater/{{target}}/{{arch}}/{{current_version}}?bundle={{bundle_type}}"})},
      {"pubkey", TAGLOOM_UPDATER_PUBKEY},
      {"windows", {{"installMode", "passive"}}},
  };
  return settings;
}

UpdaterTarget this_build_target() {
#if defined(__x86_64__)
  const char* arch = "x86_64";
#elif defined(__aarch64__)
  const char* arch = "aarch64";
#else
  const char* arch = "unknown";
#endif
  return {"linux", arch, TAGLOOM_VERSION, "deb"};
}

std::string fill_updater_endpoint(std::string_view endpoint, const UpdaterTarget& t) {
  std::string out(endpoint);
  // Encoded values contain no braces, so a value put in here cannot form a placeholder that a
  // later step would fill.
  replace_all(out, "{{target}}", percent_encode(t.target));
  replace_all(out, "{{arch}}", percent_encode(t.arch));
  replace_all(out, "{{current_version}}", percent_encode(t.current_version));
  replace_all(out, "{{bundle_type}}", percent_encode(t.bundle_type));
  return out;
}

Status check_updater_pubkey(std::string_view pubkey) {
  if (pubkey.empty()) return fail(AppError::framework("this build has no updater public key"));
  auto file = base64_decode(pubkey);
  auto bad = [] { return fail(AppError::framework("the updater public key is not a minisign public key")); };
  if (!file) return bad();
  auto nl = file->find('\n');
  if (nl == std::string::npos || !file->starts_with("untrusted comment:")) return bad();
  // The view points into `file`, which must outlive it. Trailing line breaks go first so that only
  // the key's own base64 is decoded.
  std::string_view key_line = std::string_view(*file).substr(nl + 1);
  while (!key_line.empty() && (key_line.back() == '\n' || key_line.back() == '\r')) key_line.remove_suffix(1);
  auto key = base64_decode(key_line);
  // The 42 bytes are 2 + 8 + 32, which is 56 base64 characters without padding. The comparison
  // with "Ed" is case-sensitive.
  if (!key || key->size() != 42 || !key->starts_with("Ed")) return bad();
  return {};
}

}  // namespace tagloom::lib
