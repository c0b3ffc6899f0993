#pragma once
// The host's collaboration settings, stored with the project.
#include <cstdint>
#include <string>

#include "support/error.hpp"

namespace tagloom::state {
struct Project;
}

namespace tagloom::share {

struct ShareOptions {
  std::string mode = "lan";  // "lan", "relay" or "vistary"
  uint16_t port = 8765;
  std::string relayUrl;
  std::string relaySecret;
  std::string vistaryRelayUrl;
  std::string hostName;
  bool allowAi = true;
  bool watermark = false;
  bool membersEditLabels = true;
  std::string shareId;
};

ShareOptions default_share_options();
// The stored options, missing keys taking the defaults; never fails.
ShareOptions load_share_options(state::Project& project);
Status save_share_options(state::Project& project, const ShareOptions& options);

}  // namespace tagloom::share
