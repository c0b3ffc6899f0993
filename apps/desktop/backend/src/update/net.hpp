#pragma once
// The update and feedback service's requests: one exchange, its status and a bounded body.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "support/error.hpp"

namespace tagloom::update {

struct NetReply {
  long status = 0;
  std::string body;
  // Why the body could not be read whole (a break, the time limit, more than the cap).
  std::optional<std::string> read_error;
};

// One request within `total` for the whole exchange. Any status comes back with its body (at
// most `cap` bytes). A failure before the response head fails with the client's text.
Result<NetReply> net_request(const std::string& method, const std::string& url, const std::vector<std::string>& headers,
                             const std::string& body, std::chrono::milliseconds total, uint64_t cap);

}  // namespace tagloom::update
