#pragma once
// The host's collaboration settings, stored with the project.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "support/error.hpp"
#include "support/json_strict.hpp"

namespace tagloom::state {
struct Project;
}

namespace tagloom::share {

// The vision platform's relay: the site "vistaryRelay" with a final "/". The platform key goes
// only to this address's origin.
std::string default_vistary_relay_url();
inline constexpr const char* kDefaultHostName = "管理员";
// The name members see: the stored default in the interface's language, any other name as typed.
std::string shown_host_name(const std::string& stored);

struct ShareOptions {
  std::string mode = "lan";  // "lan", "relay" or "vistary"
  uint16_t port = 8765;
  std::string relayUrl;
  std::string relaySecret;
  std::string vistaryRelayUrl = default_vistary_relay_url();
  std::string hostName = kDefaultHostName;
  bool allowAi = true;
  bool watermark = false;
  bool membersEditLabels = true;
  std::string shareId;

  bool operator==(const ShareOptions&) const = default;
};

ShareOptions default_share_options();
inline ShareOptions clone_share_options(const ShareOptions& options) { return options; }
// The stored options, missing keys taking the defaults; never fails. The relay secret comes back
// plain ("" when its protected form cannot be opened here).
ShareOptions load_share_options(state::Project& project);
// Stores the ten keys with the relay secret protected.
Status save_share_options(state::Project& project, const ShareOptions& options);

// The record's JSON form, keys in field order, with the secret as given (plain in replies).
json share_options_json(const ShareOptions& options);
// Reads an object by the stored value's rules: known keys must have their type (port an integer
// written without fraction or exponent, 0..65535), a key twice or a wrong type gives none,
// missing keys take the defaults, other keys are skipped.
std::optional<ShareOptions> share_options_from_json(const json& value);
// The same for text: one object, whitespace around it only, no repeated key.
std::optional<ShareOptions> parse_share_options(std::string_view text);
// The stored text: compact, UTF-8 unescaped, `relaySecret` already in its stored form.
std::string share_options_text(const ShareOptions& stored);

// Where the relay-secret key file lives (the per-user roaming folder). Set at start-up and by
// tests; until then the XDG config folder of the application is used.
void set_share_key_dir(std::filesystem::path dir);
std::filesystem::path share_key_dir();
inline constexpr const char* kShareKeyFileName = "share-secret.key";
inline constexpr const char* kProtectedSecretPrefix = "enc1:";
// "" stays ""; anything else becomes "enc1:" + base64(nonce ‖ ciphertext ‖ tag), creating the
// key file when it is missing.
Result<std::string> protect_relay_secret(std::string_view plain);
// A value without the prefix is returned as it is; one that cannot be opened gives "".
std::string unprotect_relay_secret(std::string_view stored);

}  // namespace tagloom::share
