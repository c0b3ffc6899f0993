#pragma once
// The loopback fake of testing/update_service: scripted routes, every request recorded with its
// headers and raw body.
#include "site_server.hpp"

namespace tagloom::testkit {

class UpdateService : public ScriptedServer {
 public:
  explicit UpdateService(std::vector<std::string> extra = {})
      : ScriptedServer("update_service/service.py", "update service", std::move(extra)) {}

  // {"method", "path", "headers", "body", "body_hex"} of each request so far.
  std::vector<json> requests() const { return request_log(); }
};

}  // namespace tagloom::testkit
