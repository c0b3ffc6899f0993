#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast.hpp>
#include <boost/beast/ssl.hpp>
#include <thread>
#include <unordered_map>

#include "i18n/translate.hpp"
#include "share/relay/relay.hpp"
#include "share/server/signal.hpp"
#include "share/share.hpp"

namespace tagloom::share::relay {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using i18n::tr;
using i18n::translate;

namespace {

using PlainWs = websocket::stream<beast::tcp_stream>;
using TlsWs = websocket::stream<beast::ssl_stream<beast::tcp_stream>>;
constexpr auto kPoll = std::chrono::milliseconds(10);
constexpr int kMaxRequestsInFlight = 64;

struct SocketEntry {
  std::shared_ptr<TextQueue> inbound;
  // Set when a later "ws-open" takes the id: that pump must not close the new browser socket.
  std::shared_ptr<bool> superseded;
};

// A named callable rather than a lambda inside the coroutine that hands it on (GCC 12).
struct Superseded {
  std::shared_ptr<bool> flag;
  bool operator()() const { return *flag; }
};

// One relay session's state on its own single-threaded executor; other threads reach it only by
// posting. The relayed socket sessions and their pumps run on it too.
struct Core : std::enable_shared_from_this<Core> {
  Core(std::shared_ptr<ShareSession> s, RelayServices sv, RelaySettings st)
      : share(std::move(s)), services(std::move(sv)), settings(std::move(st)) {}

  asio::io_context io;
  std::shared_ptr<ShareSession> share;
  RelayServices services;
  RelaySettings settings;
  std::shared_ptr<TextQueue> outgoing = std::make_shared<TextQueue>(kOutgoingFrames);
  asio::steady_timer ping_timer{io};
  asio::steady_timer deadline{io};
  tcp::resolver resolver{io};
  std::function<void()> close_transport;
  // Set once connected: on stop, lets the sockets' last messages out before closing.
  std::function<void()> start_drain;
  std::unordered_map<std::string, SocketEntry> sockets;
  RequestAnswerer answer;
  std::shared_ptr<std::atomic<int>> requests_in_flight = std::make_shared<std::atomic<int>>(0);
  int live_pumps = 0;
  bool writing = false;
  bool ended = false;
  bool stopping = false;
  bool stopped = false;
  bool timed_out = false;
  std::optional<std::string> result;

  void finish(std::optional<std::string> outcome) {
    if (ended) return;
    ended = true;
    result = std::move(outcome);
    // Inbound queues first, so every socket session ends and cleans up; then the writer goes and
    // what is still queued is never sent, final "ws-close" frames included.
    for (auto& [id, entry] : sockets) entry.inbound->close();
    sockets.clear();
    outgoing->abandon();
    ping_timer.cancel();
    deadline.cancel();
    if (close_transport) close_transport();
  }

  void check_stop() {
    if (!share->stop_flag.load() || stopping || ended) return;
    stopping = stopped = true;
    park_ping();
    if (start_drain)
      start_drain();
    else
      finish(std::nullopt);
  }

  asio::awaitable<void> sleep(std::chrono::milliseconds d) {
    asio::steady_timer t(io, d);
    co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
  }

  // Waits for room in the outgoing queue; a closed queue drops the frame.
  asio::awaitable<void> send(std::string frame) { co_await push_frame(outgoing, std::move(frame)); }

  struct CloseAtDeadline {
    std::shared_ptr<Core> core;
    void operator()(beast::error_code ec) const {
      if (!ec && !core->ended && core->close_transport) core->close_transport();
    }
  };

  bool drained() const { return live_pumps == 0 && outgoing->size() == 0 && !writing; }

  // The share stops: every relayed socket session sees it and sends its last message ("closed"),
  // each pump then its "ws-close"; they reach the relay before the connection closes, within
  // the drain time, so a relay that no longer reads cannot hold the stop.
  template <class Ws>
  asio::awaitable<void> drain_and_close(std::shared_ptr<Ws> ws) {
    auto self = shared_from_this();
    auto until = std::chrono::steady_clock::now() + settings.stop_drain;
    while (!ended && !drained() && std::chrono::steady_clock::now() < until) co_await sleep(kPoll);
    if (ended) co_return;
    if (drained()) {
      deadline.expires_at(until);
      deadline.async_wait(CloseAtDeadline{self});
      co_await ws->async_close(websocket::close_code::going_away, asio::as_tuple(asio::use_awaitable));
    }
    finish(std::nullopt);
  }

  asio::awaitable<void> ping_loop() {
    auto self = shared_from_this();
    while (!ended) {
      co_await ping_timer.async_wait(asio::as_tuple(asio::use_awaitable));
      if (ended) break;
      if (ping_timer.expiry() > asio::steady_timer::clock_type::now()) continue;  // re-armed or parked
      if (stopping) {
        park_ping();
        continue;
      }
      co_await send(ping_frame());
      if (ended) break;
      ping_timer.expires_after(settings.ping_interval);
    }
  }

  void arm_ping() { ping_timer.expires_after(settings.ping_interval); }
  void park_ping() { ping_timer.expires_at(asio::steady_timer::time_point::max()); }

  asio::awaitable<void> on_frame(std::string_view text) {
    auto frame = parse_tunnel_frame(text);
    if (!frame) co_return;
    const std::string& type = frame->type;
    // Stopping: nothing new starts; a member that leaves still ends its own socket.
    if (stopping && type != "ws-close") co_return;
    if (type == "req") {
      // Each request has a thread of its own; a relay that floods requests waits for some to end.
      while (!ended && requests_in_flight->load() >= kMaxRequestsInFlight) co_await sleep(kPoll);
      if (ended) co_return;
      requests_in_flight->fetch_add(1);
      std::thread([answer = answer, out = outgoing, id = frame->id, body = std::move(frame->body),
                   count = requests_in_flight]() mutable {
        try {
          answer_relay_request(answer, std::move(out), std::move(id), std::move(body));
        } catch (const std::exception&) {
          // A route that throws leaves its request unanswered; the tunnel goes on.
        }
        count->fetch_sub(1);
      }).detach();
    } else if (type == "ready") {
      auto url = frame->body.find("url");
      set_relay_status(*share, services, "online", url != frame->body.end() && url->is_string() ? url->get<std::string>() : "",
                       "");
    } else if (type == "error") {
      auto message = frame->body.find("message");
      finish(message != frame->body.end() && message->is_string() ? message->get<std::string>()
                                                                  : translate("中转服务器拒绝了连接"));
    } else if (type == "ws-open") {
      co_await on_ws_open(*frame);
    } else if (type == "ws-msg") {
      co_await on_ws_msg(*frame);
    } else if (type == "ws-close") {
      auto it = sockets.find(frame->id);
      if (it != sockets.end()) {
        it->second.inbound->close();
        sockets.erase(it);
      }
    }
  }

  asio::awaitable<void> on_ws_open(const TunnelFrame& frame) {
    auto path = frame.body.find("path");
    std::string token = relay_socket_token(path != frame.body.end() && path->is_string()
                                               ? path->get_ref<const std::string&>()
                                               : std::string_view{});
    std::optional<team::Member> member;
    if (!token.empty() && services.resolve_session) member = services.resolve_session(*share, token);
    if (!member) {
      co_await send(ws_close_frame(frame.id));
      co_return;
    }
    SocketEntry entry{std::make_shared<TextQueue>(kSocketInbound), std::make_shared<bool>(false)};
    if (auto old = sockets.find(frame.id); old != sockets.end()) {
      *old->second.superseded = true;
      old->second.inbound->close();
    }
    sockets[frame.id] = entry;
    auto outbound = std::make_shared<TextQueue>(kSocketOutbound);
    ++live_pumps;
    asio::co_spawn(io, pump(frame.id, outbound, entry.superseded), asio::detached);
    asio::co_spawn(io, run_socket(std::move(*member), std::move(token), entry.inbound, outbound), asio::detached);
  }

  asio::awaitable<void> pump(std::string id, std::shared_ptr<TextQueue> outbound, std::shared_ptr<bool> superseded) {
    auto self = shared_from_this();
    std::function<bool()> quiet = Superseded{std::move(superseded)};
    co_await pump_relay_socket(std::move(id), std::move(outbound), outgoing, std::move(quiet));
    --live_pumps;
  }

  asio::awaitable<void> run_socket(team::Member member, std::string token, std::shared_ptr<TextQueue> in,
                                   std::shared_ptr<TextQueue> out) {
    auto self = shared_from_this();
    try {
      if (services.run_socket) co_await services.run_socket(std::move(member), share, std::move(token), in, out);
    } catch (const std::exception&) {
      // The socket ends; the pump still sends its "ws-close".
    }
    in->abandon();
    out->close();
  }

  asio::awaitable<void> on_ws_msg(const TunnelFrame& frame) {
    auto it = sockets.find(frame.id);
    if (it == sockets.end()) co_return;
    auto data = frame.body.find("data");
    std::string text = data != frame.body.end() && data->is_string() ? data->get<std::string>() : std::string();
    auto inbound = it->second.inbound;
    if (inbound->try_push(std::move(text)) != TextQueue::Push::Full) co_return;
    auto until = std::chrono::steady_clock::now() + settings.socket_room_wait;
    Signal signal(io.get_executor());
    auto watch = inbound->wake.add(signal.notifier());
    while (!ended) {
      if (inbound->try_push(std::move(text)) != TextQueue::Push::Full) break;
      if (std::chrono::steady_clock::now() >= until) {
        // A member that stops reading is closed rather than holding every other member up.
        inbound->abandon();
        auto now = sockets.find(frame.id);
        if (now != sockets.end() && now->second.inbound == inbound) sockets.erase(now);
        break;
      }
      co_await signal.wait(until);
    }
    inbound->wake.remove(watch);
  }

  template <class Ws>
  asio::awaitable<void> run_relay_writer(std::shared_ptr<Ws> ws) {
    auto self = shared_from_this();
    Signal signal(io.get_executor());
    auto watch = outgoing->wake.add(signal.notifier());
    while (true) {
      auto text = outgoing->try_pop();
      if (!text) {
        if (outgoing->finished() || ended) break;
        co_await signal.wait();
        continue;
      }
      writing = true;
      ws->text(true);
      auto [ec, n] = co_await ws->async_write(asio::buffer(*text), asio::as_tuple(asio::use_awaitable));
      writing = false;
      if (ec || ended) {
        outgoing->abandon();
        break;
      }
    }
    outgoing->wake.remove(watch);
  }

  // The connection's fault as the text of the session's end.
  std::optional<std::string> connect_failure(const std::string& what) {
    if (stopped) return std::nullopt;
    return tr("连不上中转服务器：{e}", {{"e", timed_out ? translate("连接超时") : what}});
  }

  template <class Ws>
  asio::awaitable<void> run(RelayTarget target, std::shared_ptr<ssl::context> tls) {
    auto self = shared_from_this();
    std::shared_ptr<Ws> ws;
    if constexpr (std::is_same_v<Ws, TlsWs>)
      ws = std::make_shared<Ws>(io, *tls);
    else
      ws = std::make_shared<Ws>(io);
    close_transport = [ws, this] {
      resolver.cancel();
      beast::error_code ignored;
      beast::get_lowest_layer(*ws).socket().close(ignored);
    };
    deadline.expires_after(settings.connect_timeout);
    deadline.async_wait([this, self](beast::error_code ec) {
      if (ec || ended) return;
      timed_out = true;
      if (close_transport) close_transport();
    });

    auto [rec, found] = co_await resolver.async_resolve(target.address.host, std::to_string(target.address.port),
                                                        asio::as_tuple(asio::use_awaitable));
    if (ended) co_return;
    if (rec) {
      finish(connect_failure(rec.message()));
      co_return;
    }
    std::vector<tcp::endpoint> endpoints;
    for (auto& e : found) {
      // A secret in the clear goes to this machine only, whatever the name resolves to.
      if (target.authorization && !target.address.tls && !e.endpoint().address().is_loopback()) continue;
      endpoints.push_back(e.endpoint());
    }
    if (endpoints.empty()) {
      finish(tr("中转地址不对：{e}", {{"e", translate("不加密的地址（ws://）只能连本机")}}));
      co_return;
    }
    auto [cec, ep] = co_await asio::async_connect(beast::get_lowest_layer(*ws).socket(), endpoints,
                                                  asio::as_tuple(asio::use_awaitable));
    if (ended) co_return;
    if (cec) {
      finish(connect_failure(cec.message()));
      co_return;
    }
    {
      // Replies are small frames; without this Nagle holds each one for the relay's delayed ACK.
      beast::error_code nd;
      beast::get_lowest_layer(*ws).socket().set_option(tcp::no_delay(true), nd);
    }

    if constexpr (std::is_same_v<Ws, TlsWs>) {
      SSL* native = ws->next_layer().native_handle();
      boost::system::error_code aec;
      asio::ip::make_address(target.address.host, aec);
      bool ok = true;
      if (aec) {
        ok = SSL_set_tlsext_host_name(native, target.address.host.c_str()) == 1 &&
             SSL_set1_host(native, target.address.host.c_str()) == 1;
      } else {
        ok = X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(native), target.address.host.c_str()) == 1;
      }
      if (!ok) {
        finish(connect_failure("TLS"));
        co_return;
      }
      ws->next_layer().set_verify_mode(ssl::verify_peer);
      auto [hec] = co_await ws->next_layer().async_handshake(ssl::stream_base::client,
                                                             asio::as_tuple(asio::use_awaitable));
      if (ended) co_return;
      if (hec) {
        finish(connect_failure(hec.message()));
        co_return;
      }
    }

    // The deadline above covers the handshake; a timer of the stream's own would keep the
    // executor busy after a refusal until it expired.
    websocket::stream_base::timeout limits{};
    limits.handshake_timeout = websocket::stream_base::none();
    limits.idle_timeout = websocket::stream_base::none();
    limits.keep_alive_pings = false;
    ws->set_option(limits);
    ws->set_option(websocket::stream_base::decorator([auth = target.authorization](websocket::request_type& req) {
      req.set(http::field::user_agent, "Tagloom");
      if (auth) req.set(http::field::authorization, *auth);
    }));
    ws->read_message_max(settings.max_message);
    websocket::response_type answer_head;
    auto [wec] = co_await ws->async_handshake(answer_head, target.address.host_header(), target.address.target,
                                              asio::as_tuple(asio::use_awaitable));
    if (ended) co_return;
    if (wec) {
      std::string what = wec.message();
      if (answer_head.result_int() != 0 && answer_head.result() != http::status::switching_protocols)
        what += " (HTTP " + std::to_string(answer_head.result_int()) + ")";
      finish(connect_failure(what));
      co_return;
    }
    deadline.cancel();

    asio::co_spawn(io, run_relay_writer(ws), asio::detached);
    start_drain = [this, ws] { asio::co_spawn(io, drain_and_close(ws), asio::detached); };

    answer = services.take_router ? services.take_router(*share) : RequestAnswerer{};
    if (!answer) {
      finish(translate("协作服务没有启动"));
      co_return;
    }

    park_ping();
    asio::co_spawn(io, ping_loop(), asio::detached);
    beast::flat_buffer buffer;
    while (!ended) {
      if (!stopping) arm_ping();
      auto [ec, n] = co_await ws->async_read(buffer, asio::as_tuple(asio::use_awaitable));
      park_ping();
      if (ended) break;
      if (ec) {
        if (stopping) {
          finish(std::nullopt);
          break;
        }
        // A close message from the relay counts as such even when tearing the socket down fails; a
        // relay that dies with data of ours unread resets the connection, the same loss to the user.
        if (ec == websocket::error::closed || ec == asio::error::eof || ec == ssl::error::stream_truncated ||
            ec == asio::error::connection_reset || ws->reason().code != websocket::close_code::none)
          finish(std::nullopt);
        else
          finish(tr("中转连接出错：{e}", {{"e", ec.message()}}));
        break;
      }
      if (!ws->got_text()) {
        buffer.consume(buffer.size());
        continue;
      }
      // The frame is read in place; the buffer is reused only once it has been handled.
      auto data = buffer.cdata();
      co_await on_frame(std::string_view(static_cast<const char*>(data.data()), data.size()));
      buffer.consume(buffer.size());
    }
  }
};

}  // namespace

std::optional<std::string> run_relay_session(const std::shared_ptr<ShareSession>& session,
                                             const RelayServices& services, const RelaySettings& settings) {
  ShareOptions options;
  {
    std::lock_guard lock(session->options_mu);
    options = session->options;
  }
  std::string key;
  if (options.mode == "vistary" && services.platform_key) key = services.platform_key(*session);
  auto target = prepare_relay_target(options, key, settings.platform_relay_url);
  if (!target) return target.error().cause;

  auto core = std::make_shared<Core>(session, services, settings);
  std::weak_ptr<Core> weak = core;
  auto watch = session->wake.add([weak] {
    if (auto c = weak.lock())
      asio::post(c->io, [weak] {
        if (auto core = weak.lock()) core->check_stop();
      });
  });
  core->check_stop();
  if (!core->ended) {
    std::shared_ptr<ssl::context> tls;
    if (target->address.tls) {
      tls = std::make_shared<ssl::context>(ssl::context::tls_client);
      // The system's store; SSL_CERT_FILE and SSL_CERT_DIR take their usual effect.
      tls->set_default_verify_paths();
      tls->set_verify_mode(ssl::verify_peer);
      asio::co_spawn(core->io, core->run<TlsWs>(std::move(*target), tls), asio::detached);
    } else {
      asio::co_spawn(core->io, core->run<PlainWs>(std::move(*target), nullptr), asio::detached);
    }
    // A throw inside a handler ends the session; the rest still winds down on the executor.
    for (;;) {
      try {
        core->io.run();
        break;
      } catch (const std::exception& e) {
        core->finish(tr("中转连接出错：{e}", {{"e", e.what()}}));
      }
    }
  }
  session->wake.remove(watch);
  core->finish(std::nullopt);  // no-op unless the loop left without an outcome
  auto result = core->result;
  core->close_transport = nullptr;
  core->start_drain = nullptr;
  return result;
}

void set_relay_status(ShareSession& session, const RelayServices& services, std::string state, std::string url,
                      std::string error) {
  {
    std::lock_guard lock(session.relay_mu);
    // After the stop, "off" is what the window is left with.
    if (session.stop_flag.load()) return;
    session.relay = RelayStatus{std::move(state), std::move(url), std::move(error)};
  }
  if (services.emit_status) services.emit_status(session);
}

void set_relay_status(ShareSession& session, std::string state, std::string url, std::string error) {
  set_relay_status(session, share_server_services(), std::move(state), std::move(url), std::move(error));
}

void run_relay_tunnel(std::shared_ptr<ShareSession> session, RelayServices services, RelaySettings settings) {
  struct Waiter {
    std::mutex mu;
    std::condition_variable cv;
  };
  auto waiter = std::make_shared<Waiter>();
  auto watch = session->wake.add([waiter] {
    std::lock_guard lock(waiter->mu);
    waiter->cv.notify_all();
  });
  int backoff = kFirstBackoff;
  ShareOptions options;
  {
    std::lock_guard lock(session->options_mu);
    options = session->options;
  }
  // The address stays as it is while the share runs: retrying one that cannot be used only
  // repeats the same refusal.
  if (auto fault = check_relay_address(options); !fault) {
    set_relay_status(*session, services, "error", "", fault.error().cause);
    std::unique_lock lock(waiter->mu);
    waiter->cv.wait(lock, [&] { return session->stop_flag.load(); });
  }
  while (!session->stop_flag.load()) {
    set_relay_status(*session, services, "connecting", "", "");
    auto started = std::chrono::steady_clock::now();
    auto outcome = run_relay_session(session, services, settings);
    if (session->stop_flag.load()) break;
    if (std::chrono::steady_clock::now() - started > settings.backoff_unit * kBackoffResetAfter)
      backoff = kFirstBackoff;
    std::string reason = outcome ? *outcome : translate("和中转服务器的连接断开了");
    set_relay_status(*session, services, "error", "",
                     tr("{e}，{backoff} 秒后重连", {{"e", reason}, {"backoff", std::to_string(backoff)}}));
    std::unique_lock lock(waiter->mu);
    if (waiter->cv.wait_for(lock, settings.backoff_unit * backoff, [&] { return session->stop_flag.load(); })) break;
    backoff = std::min(backoff * 2, kMaxBackoff);
  }
  session->wake.remove(watch);
}

void start_relay_tunnel(std::shared_ptr<ShareSession> session) {
  share_thread_started();
  std::thread([session = std::move(session)]() mutable {
    run_relay_tunnel(std::move(session), share_server_services(), current_relay_settings());
    share_thread_ended();
  }).detach();
}

}  // namespace tagloom::share::relay
