#pragma once
// The self-updater's settings, fixed when the program is built: where it asks for update packages
// and the public key their signatures are checked against.
#include <string>
#include <string_view>

#include "support/error.hpp"
#include "support/json_strict.hpp"

namespace tagloom::lib {

// The four values the updater puts into its endpoint.
struct UpdaterTarget {
  std::string target;           // {{target}}: the operating system
  std::string arch;             // {{arch}}
  std::string current_version;  // {{current_version}}
  std::string bundle_type;      // {{bundle_type}}: the kind of installer
};

// {"endpoints": ["https://<host>/updater/{{target}}/{{arch}}/{{current_version}}?bundle={{bundle_type}}"],
//  "pubkey": <build setting>, "windows": {"installMode": "passive"}}
const json& updater_settings();

// This program: "linux", its processor, its version, "deb".
UpdaterTarget this_build_target();

// The endpoint template with its placeholders filled; each value is percent-encoded, so none can
// change the address beyond its own place.
std::string fill_updater_endpoint(std::string_view endpoint, const UpdaterTarget& t);

// Accepts only the base64 text of a minisign public-key file: an "untrusted comment:" line and a
// line holding the base64 of "Ed", an 8-byte key id and a 32-byte Ed25519 key. An empty key (a
// build without one) is refused too.
Status check_updater_pubkey(std::string_view pubkey);

}  // namespace tagloom::lib
