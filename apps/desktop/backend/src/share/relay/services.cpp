// How the tunnel reaches the collaboration server of this process.
#include <boost/asio.hpp>
#include <condition_variable>
#include <thread>

#include "lib/app_handle.hpp"
#include "lib/settings.hpp"
#include "share/relay/relay.hpp"
#include "share/server/auth.hpp"
#include "share/server/router.hpp"
#include "share/server/socket.hpp"
#include "share/session_api.hpp"

namespace tagloom::share::relay {

namespace {

// The server's socket session runs over its own queue type on an executor; these threads move
// texts between it and the tunnel's blocking queues.
void run_server_socket(team::Member member, std::shared_ptr<ShareSession> session, std::string token,
                       std::shared_ptr<TextQueue> inbound, std::shared_ptr<TextQueue> outbound) {
  auto incoming = std::make_shared<share::TextQueue>(kSocketInbound);
  auto outgoing = std::make_shared<share::TextQueue>(kSocketOutbound);
  struct Signal {
    std::mutex mu;
    std::condition_variable cv;
  };
  auto signal = std::make_shared<Signal>();
  auto poke = [signal] {
    std::lock_guard lock(signal->mu);
    signal->cv.notify_all();
  };
  auto in_watch = incoming->wake.add(poke);
  auto out_watch = outgoing->wake.add(poke);

  std::thread feeder([&] {
    while (auto text = inbound->pop()) {
      share::TextQueue::Push r;
      while ((r = incoming->try_push(*text)) == share::TextQueue::Push::Full) {
        std::unique_lock lock(signal->mu);
        signal->cv.wait_for(lock, std::chrono::milliseconds(50));
      }
      if (r == share::TextQueue::Push::Closed) break;
    }
    incoming->close();
  });
  std::thread drainer([&] {
    while (true) {
      auto text = outgoing->try_pop();
      if (text) {
        if (!outbound->push(std::move(*text))) {
          outgoing->close();
          break;
        }
        continue;
      }
      if (outgoing->finished()) break;
      std::unique_lock lock(signal->mu);
      signal->cv.wait_for(lock, std::chrono::milliseconds(50));
    }
  });

  boost::asio::io_context io;
  boost::asio::co_spawn(io, run_share_socket(std::move(member), std::move(session), token_key(token), incoming, outgoing),
                        boost::asio::detached);
  io.run();
  outgoing->close();
  inbound->abandon();  // a session that ended by itself frees the feeder
  feeder.join();
  drainer.join();
  incoming->wake.remove(in_watch);
  outgoing->wake.remove(out_watch);
}

}  // namespace

RequestAnswerer router_answerer(std::shared_ptr<Router> router) {
  if (!router) return {};
  return [router](RelayHttpRequest r) {
    HttpResponse res = router->handle_blocking(HttpRequest{std::move(r.method), std::move(r.target),
                                                           std::move(r.headers), std::move(r.body)});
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
      std::lock_guard lock(session.router_mu);
      router = session.router;
    }
    return router_answerer(std::move(router));
  };
  s.resolve_session = [](ShareSession& session, const std::string& token) { return share::resolve_session(session, token); };
  s.run_socket = run_server_socket;
  s.platform_key = [](ShareSession& session) -> std::string {
    auto dir = session.app->roaming_data_dir();
    if (!dir) return {};
    return lib::load_settings(*dir).ai_key.value_or("");
  };
  s.emit_status = [](ShareSession& session) { emit_share_status(session); };
  return s;
}

}  // namespace tagloom::share::relay
