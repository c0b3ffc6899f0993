// How the tunnel reaches the collaboration server of this process.
#include "lib/app_handle.hpp"
#include "lib/settings.hpp"
#include "share/relay/relay.hpp"
#include "share/session_api.hpp"

namespace tagloom::share::relay {

// Adapter to the server's router, called in process. The router type belongs to the server; until
// it provides an in-process call, a session with a router answers every request with 503.
RequestAnswerer router_answerer(std::shared_ptr<Router> router) {
  if (!router) return {};
  return [router](RelayHttpRequest) {
    RelayHttpResponse r;
    r.status = 503;
    r.headers = {{"content-type", "application/json"}};
    r.body = R"({"error":"router not wired"})";
    return r;
  };
}

RelayServices share_server_services() {
  RelayServices s;
  s.take_router = [](ShareSession& session) {
    std::shared_ptr<Router> router;
    {
      std::lock_guard lock(session.router_mu);
      router = session.router;
    }
    return router_answerer(std::move(router));
  };
  // Adapter to the server's token look-up; none yet, so every relayed socket is refused.
  s.resolve_session = [](ShareSession&, const std::string&) -> std::optional<team::Member> { return std::nullopt; };
  s.run_socket = {};
  s.platform_key = [](ShareSession& session) -> std::string {
    auto dir = session.app->roaming_data_dir();
    if (!dir) return {};
    return lib::load_settings(*dir).ai_key.value_or("");
  };
  s.emit_status = [](ShareSession& session) { emit_share_status(session); };
  return s;
}

}  // namespace tagloom::share::relay
