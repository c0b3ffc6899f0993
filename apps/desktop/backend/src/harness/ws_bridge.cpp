/*
 * Runs a small HTTP and WebSocket server on one io_context with a single thread. accept_loop gives
 * each connection its own serve coroutine, which answers files and images or hands the stream to
 * run_bridge. There, calls pass through handle_call to the dispatcher, and their answers come back
 * through Session::send, which posts to the server thread and so may be called from elsewhere.
 * Image work leaves that thread through TgInitiation and returns by a post. UiBridge::stop relies
 * on this order: close the gate, wait for the images, stop the context, join.
 */
#include "harness/ws_bridge.hpp"
#include "webui/assets.hpp"

#include <boost/asio.hpp>
#include <boost/beast.hpp>
#include <condition_variable>
#include <deque>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include "protocol/tg.hpp"
#include "support/random.hpp"

namespace tagloom::harness {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace fs = std::filesystem;
using tcp = asio::ip::tcp;

namespace {

// Compares keys as they stand and decodes just the value of the first match: "/bridge?x=1&t=ab"
// with key "t" gives "ab". Parts without "=" are skipped. A missing key and an empty value both
// give an empty string.
std::string query_value(std::string_view target, std::string_view key) {
  auto q = target.find('?');
  if (q == std::string_view::npos) return {};
  std::string_view rest = target.substr(q + 1);
  while (!rest.empty()) {
    auto amp = rest.find('&');
    std::string_view part = rest.substr(0, amp);
    auto eq = part.find('=');
    if (eq != std::string_view::npos && part.substr(0, eq) == key) return webui::percent_decode(part.substr(eq + 1));
    if (amp == std::string_view::npos) break;
    rest = rest.substr(amp + 1);
  }
  return {};
}

bool same_secret(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  // Collects the differences of all byte pairs instead of stopping at the first one, so the
  // running time does not tell how many leading bytes matched.
  unsigned char diff = 0;
  for (size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

std::string mime_type(const fs::path& p) {
  static const std::pair<const char*, const char*> kTypes[] = {
      {".html", "text/html; charset=utf-8"}, {".js", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},   {".json", "application/json"},
      {".svg", "image/svg+xml"},             {".png", "image/png"},
      {".ico", "image/x-icon"},              {".woff2", "font/woff2"},
  };
  // The extension includes its dot and is compared with case, so "a.PNG" falls through to the
  // generic type.
  std::string ext = p.extension().string();
  for (auto& [e, t] : kTypes)
    if (ext == e) return t;
  return "application/octet-stream";
}

// Image requests in flight; stopping waits for them while the io_context still runs, so no
// answer is posted to a gone one.
struct Gate {
  std::mutex mu;
  std::condition_variable cv;
  // Guarded by mu like in_flight. UiBridge::stop sets it to false and nothing sets it back.
  bool open = true;
  // Requests handed to the pool whose answer has not been posted yet.
  int in_flight = 0;
};

// Hands a request to the tg pool and resumes the waiting handler on its own executor. A plain
// function object: lambdas created inside a coroutine miscompile with this compiler.
struct TgInitiation {
  const state::AppState* app;
  std::shared_ptr<Gate> gate;
  template <class Handler>
  void operator()(Handler handler, std::string path) const {
    // Read before the handler is moved from on the next line.
    auto ex = asio::get_associated_executor(handler);
    // The coroutine's handler can be moved but not copied; holding it by shared pointer keeps the
    // lambdas below copyable.
    auto h = std::make_shared<Handler>(std::move(handler));
    {
      std::lock_guard lock(gate->mu);
      if (!gate->open) {
        // Posted rather than called directly, because an asio handler must not run inside the
        // function that starts the operation.
        asio::post(ex, [h]() mutable { (*h)(protocol::TgResponse{}); });
        return;
      }
      // Counted under the same lock that saw the gate open, so stop cannot find zero between the
      // check and the count.
      ++gate->in_flight;
    }
    protocol::dispatch_tg_request(*app, std::move(path), [h, ex, gate = gate](protocol::TgResponse r) {
      // The post comes before the decrement: once the count reaches zero, stop may go on to end
      // the context. The callback holds its own reference to the gate, so the lock and the
      // notification do not depend on Impl.
      asio::post(ex, [h, r = std::move(r)]() mutable { (*h)(std::move(r)); });
      std::lock_guard lock(gate->mu);
      --gate->in_flight;
      gate->cv.notify_all();
    });
  }
};

}  // namespace

fs::path resolve_ui_file(const fs::path& dist, std::string_view target) {
  std::string_view path = target.substr(0, target.find('?'));
  // Decoding comes before the checks, so an encoded ".." or zero byte is caught like a plain one.
  std::string decoded = webui::percent_decode(path);
  fs::path index = dist / "index.html";
  if (decoded.find('\0') != std::string::npos) return index;
  fs::path rel;
  for (auto& part : fs::path(decoded)) {
    std::string s = part.string();
    // The leading "/" has to be dropped, since appending a rooted path would replace dist instead
    // of extending it. "/assets/app.js?v=1" ends up as assets/app.js below dist.
    if (s.empty() || s == "/" || s == ".") continue;
    if (s == "..") return index;
    rel /= part;
  }
  if (rel.empty()) return index;
  std::error_code ec;
  // Resolves symbolic links as well, so a link inside dist that points elsewhere fails the
  // comparison below.
  fs::path file = fs::weakly_canonical(dist / rel, ec);
  fs::path base = fs::weakly_canonical(dist, ec);
  if (ec) return index;
  // Compares whole path components, not characters: a sibling folder "dist2" does not count as
  // being inside "dist".
  auto [b, f] = std::mismatch(base.begin(), base.end(), file.begin(), file.end());
  if (b != base.end() || !fs::is_regular_file(file, ec)) return index;
  return file;
}

// One page's WebSocket: reads calls, writes replies and events in order.
class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(websocket::stream<beast::tcp_stream> ws, asio::io_context& ioc) : ws_(std::move(ws)), ioc_(ioc) {}

  // The post moves the queue work onto the server thread, so queue_ needs no lock. The session
  // must already be owned by a shared_ptr, and the posted handler keeps it alive until it has run.
  void send(std::string text) {
    asio::post(ioc_, [self = shared_from_this(), text = std::move(text)]() mutable {
      self->queue_.push_back(std::move(text));
      // The message being written stays at the front until its write ends. A size of 1 therefore
      // means no write is running; otherwise the completion handler below picks up the new
      // message. A Beast stream allows one async_write at a time.
      if (self->queue_.size() == 1) self->write_next();
    });
  }

  websocket::stream<beast::tcp_stream>& ws() { return ws_; }

 private:
  void write_next() {
    ws_.text(true);
    // The buffer points into the front string, which must stay in place until completion;
    // push_back on a deque does not move existing elements.
    ws_.async_write(asio::buffer(queue_.front()), [self = shared_from_this()](beast::error_code ec, size_t) {
      if (ec) {
        self->queue_.clear();
        return;
      }
      self->queue_.pop_front();
      if (!self->queue_.empty()) self->write_next();
    });
  }

  websocket::stream<beast::tcp_stream> ws_;
  asio::io_context& ioc_;
  std::deque<std::string> queue_;
};

// Members are destroyed in reverse order, so ioc must stay declared before acceptor and sessions,
// whose sockets belong to it.
struct UiBridge::Impl {
  fs::path dist;
  commands::Dispatcher& dispatcher;
  const state::AppState* images = nullptr;
  std::shared_ptr<Gate> gate = std::make_shared<Gate>();
  asio::io_context ioc;
  tcp::acceptor acceptor{ioc};
  std::string token;
  uint16_t port = 0;
  std::thread thread;
  // Guards sessions, which run_bridge changes on the server thread while broadcast_text walks it
  // on the caller's thread.
  std::mutex mu;
  std::set<std::shared_ptr<Session>> sessions;

  Impl(fs::path d, commands::Dispatcher& disp) : dist(std::move(d)), dispatcher(disp) {}

  asio::awaitable<void> accept_loop() {
    for (;;) {
      auto [ec, socket] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      // Replies are often a large write then a small one; Nagle would hold the small one back
      // for the peer's delayed acknowledgement (tens of milliseconds).
      beast::error_code nec;
      socket.set_option(tcp::no_delay(true), nec);
      // Each connection runs detached, so a slow one does not hold up accepting; they take turns
      // on the one thread whenever they suspend.
      asio::co_spawn(ioc, serve(std::move(socket)), asio::detached);
    }
  }

  asio::awaitable<void> serve(tcp::socket socket) {
    beast::tcp_stream stream(std::move(socket));
    // Lives across the loop because a read can already take in bytes of the next request on the
    // same connection.
    beast::flat_buffer buffer;
    for (;;) {
      http::request_parser<http::string_body> parser;
      // A body above 64 KiB (65536 bytes) makes the read fail, which ends the connection without
      // an answer.
      parser.body_limit(64 * 1024);
      auto [ec, n] = co_await http::async_read(stream, buffer, parser, asio::as_tuple(asio::use_awaitable));
      (void)n;
      if (ec) co_return;
      http::request<http::string_body> req = parser.release();
      std::string target(req.target());
      if (websocket::is_upgrade(req)) {
        if (target.substr(0, target.find('?')) == "/bridge" && same_secret(query_value(target, "t"), token)) {
          co_await run_bridge(std::move(stream), std::move(req));
          co_return;
        }
        co_await reply(stream, req, http::status::unauthorized, "text/plain; charset=utf-8", "bad token");
        co_return;
      }
      if (req.method() != http::verb::get && req.method() != http::verb::head) {
        co_await reply(stream, req, http::status::method_not_allowed, "text/plain; charset=utf-8", "");
        co_return;
      }
      std::string path = target.substr(0, target.find('?'));
      if (path.starts_with("/tg/")) {
        protocol::TgResponse r;
        // Stays the answer both without images and with a wrong token, so the page cannot tell the
        // two cases apart.
        r.body = "not found";
        if (images && same_secret(query_value(target, "t"), token)) {
          // The image work runs on the tg pool, never on this thread. Named locals only: this
          // compiler mishandles temporaries inside a co_await expression.
          std::string image_path = path.substr(3);
          // Cutting three characters keeps the second slash: "/tg/kind/7" is passed on as
          // "/kind/7". The coroutine then sleeps until the handler is posted back, and other
          // connections go on meanwhile.
          TgInitiation init{images, gate};
          r = co_await asio::async_initiate<decltype(asio::use_awaitable), void(protocol::TgResponse)>(
              init, asio::use_awaitable, image_path);
        }
        std::string type = "text/plain; charset=utf-8";
        for (auto& [k, v] : r.headers)
          if (k == "Content-Type") type = v;
        bool keep = co_await reply(stream, req, static_cast<http::status>(r.status), type, std::move(r.body));
        if (!keep) co_return;
        continue;
      }
      fs::path file = resolve_ui_file(dist, target);
      std::ifstream in(file, std::ios::binary);
      if (!in) {
        co_await reply(stream, req, http::status::not_found, "text/plain; charset=utf-8", "not found");
        co_return;
      }
      std::ostringstream body;
      body << in.rdbuf();
      bool keep = co_await reply(stream, req, http::status::ok, mime_type(file), body.str());
      if (!keep) co_return;
    }
  }

  asio::awaitable<bool> reply(beast::tcp_stream& stream, const http::request<http::string_body>& req,
                              http::status status, std::string type, std::string body) {
    http::response<http::string_body> res{status, req.version()};
    res.set(http::field::content_type, type);
    res.set(http::field::cache_control, "no-store");
    res.keep_alive(req.keep_alive());
    if (req.method() != http::verb::head) res.body() = std::move(body);
    // Has to follow the body assignment, since it derives the length header from the body.
    res.prepare_payload();
    auto [ec, n] = co_await http::async_write(stream, res, asio::as_tuple(asio::use_awaitable));
    (void)n;
    // False tells serve to drop the connection: either the write failed or the client did not want
    // it kept open.
    co_return !ec && req.keep_alive();
  }

  asio::awaitable<void> run_bridge(beast::tcp_stream stream, http::request<http::string_body> req) {
    auto session = std::make_shared<Session>(websocket::stream<beast::tcp_stream>(std::move(stream)), ioc);
    auto& ws = session->ws();
    // The socket's own timeout is switched off because a page may stay silent for as long as it is
    // open.
    beast::get_lowest_layer(ws).expires_never();
    // A message above 4 MiB (4194304 bytes) ends the read with an error and so ends the session.
    ws.read_message_max(4 * 1024 * 1024);
    auto [aec] = co_await ws.async_accept(req, asio::as_tuple(asio::use_awaitable));
    if (aec) co_return;
    {
      // Registered after the handshake, so a broadcast does not reach a stream that is still being
      // accepted.
      std::lock_guard lock(mu);
      sessions.insert(session);
    }
    beast::flat_buffer buffer;
    for (;;) {
      auto [ec, n] = co_await ws.async_read(buffer, asio::as_tuple(asio::use_awaitable));
      (void)n;
      // A normal close arrives as an error too, so both ways of ending lead to the erase below.
      if (ec) break;
      std::string text = beast::buffers_to_string(buffer.data());
      buffer.consume(buffer.size());
      handle_call(session, text);
    }
    std::lock_guard lock(mu);
    sessions.erase(session);
  }

  void handle_call(const std::shared_ptr<Session>& session, std::string_view text) {
    auto msg = parse_json_strict(text);
    if (!msg || !msg->is_object() || !msg->contains("cmd") || !(*msg)["cmd"].is_string()) {
      session->send(dump_json(json{{"error", "bad request"}}));
      return;
    }
    // A call without an id is answered with a null id.
    json id = msg->contains("id") ? (*msg)["id"] : json(nullptr);
    std::string name = (*msg)["cmd"].get<std::string>();
    commands::Call call;
    call.name = name;
    call.args = msg->contains("args") ? (*msg)["args"] : json::object();
    // The answer may come after the page has gone. A weak pointer lets it be dropped then and does
    // not keep a closed session alive.
    std::weak_ptr<Session> weak = session;
    call.respond = [weak, id](bool ok, json value) {
      if (auto s = weak.lock()) {
        json out{{"id", id}};
        out[ok ? "ok" : "error"] = std::move(value);
        s->send(dump_json(out));
      }
    };
    // Uses the copies of id and name, because call has been moved away. When invoke returns false
    // the error is sent from here.
    if (!dispatcher.invoke(std::move(call))) session->send(dump_json(json{{"id", id}, {"error", commands::not_found_text(name)}}));
  }
};

UiBridge::UiBridge(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

// A std::thread destroyed while still joinable would terminate the process.
UiBridge::~UiBridge() { stop(); }

Result<std::unique_ptr<UiBridge>> UiBridge::start(fs::path dist, uint16_t port, commands::Dispatcher& dispatcher,
                                                 const state::AppState* images) {
  std::error_code fec;
  if (!fs::is_regular_file(dist / "index.html", fec))
    return std::unexpected(AppError::io("no index.html in " + dist.string()));
  // An absolute path keeps later requests independent of a change of working directory.
  auto impl = std::make_unique<Impl>(fs::absolute(dist), dispatcher);
  impl->images = images;
  impl->token = TRY(random_hex(24));
  beast::error_code ec;
  tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), port);
  impl->acceptor.open(ep.protocol(), ec);
  // Each step runs only if the one before succeeded, so ec still holds the first error for the
  // message below.
  if (!ec) impl->acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) impl->acceptor.bind(ep, ec);
  if (!ec) impl->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return std::unexpected(AppError::io("cannot listen on 127.0.0.1:" + std::to_string(port) + ": " + ec.message()));
  // Read back from the socket, since a requested port of 0 is replaced by one the system picks.
  impl->port = impl->acceptor.local_endpoint().port();
  // Spawned before the thread starts: run() returns at once when the context has no work.
  asio::co_spawn(impl->ioc, impl->accept_loop(), asio::detached);
  // Moving the unique_ptr later does not move the Impl itself, so the thread's pointer stays
  // valid.
  Impl* raw = impl.get();
  impl->thread = std::thread([raw] { raw->ioc.run(); });
  return std::unique_ptr<UiBridge>(new UiBridge(std::move(impl)));
}

std::string UiBridge::page_url() const { return "http://127.0.0.1:" + std::to_string(impl_->port) + "/"; }

std::string UiBridge::bridge_url() const { return "ws://127.0.0.1:" + std::to_string(impl_->port) + "/bridge"; }

const std::string& UiBridge::token() const { return impl_->token; }

void UiBridge::broadcast(std::string_view event, const json& payload) {
  broadcast_text(dump_json(json{{"event", event}, {"payload", payload}}));
}

void UiBridge::broadcast_text(std::string message) {
  std::lock_guard lock(impl_->mu);
  // send only posts, so the lock is held briefly and no write is waited for.
  for (auto& s : impl_->sessions) s->send(message);
}

// Must not be called on the server thread, which it joins. A second call finds nothing joinable
// and returns.
void UiBridge::stop() {
  if (!impl_ || !impl_->thread.joinable()) return;
  {
    std::unique_lock lock(impl_->gate->mu);
    impl_->gate->open = false;
    impl_->gate->cv.wait(lock, [&] { return impl_->gate->in_flight == 0; });
  }
  impl_->ioc.stop();
  // After the join no other thread runs handlers, so the acceptor can be closed from here.
  impl_->thread.join();
  beast::error_code ec;
  impl_->acceptor.close(ec);
  std::lock_guard lock(impl_->mu);
  impl_->sessions.clear();
}

}  // namespace tagloom::harness
