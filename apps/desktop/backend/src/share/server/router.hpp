#pragma once
// The collaboration server's routes as a service inside the process: the direct server answers
// its connections through them, and the relay tunnel answers relayed requests with the same call.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace tagloom::share {

struct ShareSession;

struct HttpRequest {
  std::string method;  // "GET", "POST", …
  std::string target;  // path and query as sent, e.g. "/api/thumb/7?t=…"
  std::vector<std::pair<std::string, std::string>> headers;  // names in any letter case
  std::string body;
  // The sender's address as text; empty when there is none (a relayed request).
  std::string peer;
};

struct HttpResponse {
  unsigned status = 200;
  std::vector<std::pair<std::string, std::string>> headers;  // Content-Type always among them
  std::string body;
};

struct Router {
  explicit Router(std::weak_ptr<ShareSession> session);
  ~Router();

  // Answers one request without a connection. `done` runs exactly once, on a thread of the
  // server (never on the caller's, never under a session lock); a body over 2 MiB gets 413.
  // "/api/ws" is not served here (a relayed socket runs run_share_socket instead).
  void handle(HttpRequest request, std::function<void(HttpResponse)> done);
  // The same, waiting for the answer. Not to be called from the server's own thread.
  HttpResponse handle_blocking(HttpRequest request);

  struct Impl;
  std::unique_ptr<Impl> impl;
};

}  // namespace tagloom::share
