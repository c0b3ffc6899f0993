/*
 * Starts the relay for a test and gives it an HTTP side: an address to hand out, ways to send
 * frames, and a log to read back. A test builds a TestRelay, points a client at url(), sends with
 * inject() or raw() and looks at frames(). Those helpers go through call(), which opens a new
 * connection for each request. Where an effect takes time to show, wait_until() polls for it.
 */
#pragma once
// The test relay of testing/relay, started for one test: a child process on 127.0.0.1 that
// ends when its standard input closes.
#include <boost/asio.hpp>
#include <boost/beast.hpp>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "fake_runtime.hpp"
#include "loopback_fake.hpp"
#include "support/json_strict.hpp"
#include "support/process.hpp"

namespace tagloom::testkit {

namespace relay_test {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using namespace std::chrono_literals;

// Tries pred once more after the deadline, so a condition that came true during the last 10 ms
// sleep still counts, and a limit of zero still gives one try.
template <class F>
bool wait_until(F pred, std::chrono::milliseconds limit = 10s) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (pred()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return pred();
}

class TestRelay {
 public:
  explicit TestRelay(std::vector<std::string> args = {}) {
    fake_.emplace("relay/relay.py", args, "test relay");
  }
  int port() const { return fake_->port(); }
  std::string url(const std::string& scheme = "http", const std::string& host = "127.0.0.1") const {
    return scheme + "://" + host + ":" + std::to_string(port()) + "/base";
  }

  // One plain HTTP exchange with the relay: its controls, or a member's request.
  std::pair<int, std::string> call(http::verb verb, const std::string& target, const std::string& body = "",
                                   std::vector<std::pair<std::string, std::string>> headers = {}) const {
    asio::io_context io;
    beast::tcp_stream stream(io);
    stream.expires_after(30s);
    stream.connect(asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<uint16_t>(port())));
    http::request<http::string_body> req(verb, target, 11);
    req.set(http::field::host, "127.0.0.1");
    // set() replaces a field of the same name, so a caller's Host wins over the one above.
    for (auto& [k, v] : headers) req.set(k, v);
    req.body() = body;
    req.prepare_payload();
    http::write(stream, req);
    beast::flat_buffer buffer;
    http::response_parser<http::string_body> parser;
    parser.body_limit(size_t{256} << 20);
    http::read(stream, buffer, parser);
    return {parser.get().result_int(), parser.get().body()};
  }
  void inject(const std::string& frame) const {
    // ASSERT_EQ leaves only this function: a refused frame fails the test, but the caller's next
    // lines still run.
    ASSERT_EQ(call(http::verb::post, "/_relay/inject", frame).first, 200) << frame;
  }
  void raw(int op, const std::string& payload) const {
    ASSERT_EQ(call(http::verb::post, "/_relay/raw?op=" + std::to_string(op), payload).first, 200);
  }
  json log() const { return json::parse(call(http::verb::get, "/_relay/log").second); }
  // Frames the host sent, parsed, in order.
  std::vector<json> frames() const {
    std::vector<json> out;
    json all = log();
    for (auto& f : all["frames"]) out.push_back(json::parse(f["frame"].get<std::string>()));
    return out;
  }
  // A frame without an "id" reads as "", so an empty id finds those.
  std::vector<json> frames_with_id(const std::string& id) const {
    std::vector<json> out;
    for (auto& f : frames())
      if (f.value("id", "") == id) out.push_back(f);
    return out;
  }

 private:
  std::optional<LoopbackFake> fake_;
};

}  // namespace relay_test

using relay_test::TestRelay;
using relay_test::wait_until;

}  // namespace tagloom::testkit
