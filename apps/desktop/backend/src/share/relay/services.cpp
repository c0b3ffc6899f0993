// How the tunnel reaches the collaboration server of this process.
#include "lib/app_handle.hpp"
#include "lib/settings.hpp"
#include "share/relay/relay.hpp"
#include "share/server/auth.hpp"
#include "share/server/router.hpp"
#include "share/server/socket.hpp"
#include "share/session_api.hpp"

namespace tagloom::share::relay {

// A null router gives an empty function, which the relay session tests for and ends on. Otherwise
// the lambda shares ownership, so the router outlives a request thread still holding a copy of the
// answerer.
RequestAnswerer router_answerer(std::shared_ptr<Router> router) {
  if (!router) return {};
  return [router](RelayHttpRequest r) {
    // Blocks the calling thread until the route is done, so it must not run on the relay session's
    // executor.
    HttpResponse res = router->handle_blocking(HttpRequest{std::move(r.method), std::move(r.target),
                                                           std::move(r.headers), std::move(r.body), {}});
    RelayHttpResponse out;
    out.status = res.status;
    out.headers = std::move(res.headers);
    out.body = std::move(res.body);
    return out;
  };
}

RelayServices share_server_services() {
  RelayServices s;
  s.take_router = [](ShareSession& session) {
    std::shared_ptr<Router> router;
    {
      // The lock covers only the pointer copy, so no request is ever handled while holding it.
      std::lock_guard lock(session.router_mu);
      router = session.router;
    }
    return router_answerer(std::move(router));
  };
  s.resolve_session = [](ShareSession& session, const std::string& token) { return share::resolve_session(session, token); };
  s.run_socket = [](team::Member member, std::shared_ptr<ShareSession> session, std::string token,
                    std::shared_ptr<TextQueue> inbound, std::shared_ptr<TextQueue> outbound) {
    return run_share_socket(std::move(member), std::move(session), token_key(token), std::move(inbound),
                            std::move(outbound));
  };
  // Asked once at the start of a relay session in the mode that needs it. No data directory and no
  // stored key both give "".
  s.platform_key = [](ShareSession& session) -> std::string {
    auto dir = session.app->roaming_data_dir();
    if (!dir) return {};
    return lib::load_settings(*dir).ai_key.value_or("");
  };
  s.emit_status = [](ShareSession& session) { emit_share_status(session); };
  return s;
}

}  // namespace tagloom::share::relay
