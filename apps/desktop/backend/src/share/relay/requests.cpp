/*
 * Answers HTTP requests that arrive as tunnel frames and carries a relayed browser socket's
 * messages back to the relay. A request frame passes through answer_relay_request, which has
 * relay_reply_for check it and call the answerer, then encodes the reply as a "res" frame. For
 * sockets, relay_socket_token takes the token out of the requested path, and pump_relay_socket
 * forwards messages through push_frame, ending with a close frame. Both paths meet in the outgoing
 * TextQueue, where a full queue makes the sender wait.
 */
#include <boost/asio/this_coro.hpp>

#include "i18n/translate.hpp"
#include "share/relay/relay.hpp"
#include "share/server/signal.hpp"
#include "support/base64.hpp"
#include "support/unicode.hpp"

namespace tagloom::share::relay {

using i18n::translate;
namespace asio = boost::asio;

namespace {

int base64_value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

bool is_tchar(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

bool valid_method(std::string_view m) {
  if (m.empty()) return false;
  for (unsigned char c : m)
    if (!is_tchar(c)) return false;
  return true;
}

// Spaces and control bytes are refused because they would break up a request line; bytes from 0x80
// up pass.
bool valid_target(std::string_view t) {
  if (t.empty()) return false;
  for (unsigned char c : t)
    if (c <= 0x20 || c == 0x7f) return false;
  return true;
}

bool valid_request_header_value(std::string_view v) {
  for (unsigned char c : v)
    if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
  return true;
}

bool visible_ascii(std::string_view v) {
  for (unsigned char c : v)
    if (!((c >= 0x20 && c <= 0x7e) || c == '\t')) return false;
  return true;
}

// Only a missing or non-string member gives the fallback. An explicit "" is kept, so an empty
// "method" fails validation with a 400 instead of becoming GET.
std::string text_member(const sorted_json& frame, const char* key, std::string fallback) {
  if (!frame.is_object()) return fallback;
  auto it = frame.find(key);
  if (it == frame.end() || !it->is_string()) return fallback;
  return it->get<std::string>();
}

}  // namespace

std::optional<std::string> decode_base64_strict(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  if (!text.empty()) {
    // The shared decoder checks the alphabet and padding; the bits after the data it does not.
    size_t pad = text.ends_with("==") ? 2 : text.ends_with('=') ? 1 : 0;
    if (pad > 0) {
      // The index is in range: a non-empty text has at least 4 characters here and pad is at most
      // 2.
      int last = base64_value(text[text.size() - pad - 1]);
      if (last < 0) return std::nullopt;
      // Two pad signs leave 4 unused bits in the last character, one leaves 2, and they must be
      // zero so that each byte string has one spelling. "QQ==" passes (Q is 16, 16 & 15 = 0),
      // while "QR==" is refused (17 & 15 = 1).
      int spare = pad == 2 ? 0x0f : 0x03;
      if ((last & spare) != 0) return std::nullopt;
    }
  }
  return base64_decode(text);
}

RelayReply relay_error_reply(unsigned status, std::string_view message) {
  RelayReply reply;
  reply.status = status;
  reply.headers = sorted_json{{"content-type", "application/json"}};
  reply.body = dump_json(sorted_json{{"error", std::string(message)}});
  return reply;
}

RelayReply relay_reply_for(const sorted_json& frame, const RequestAnswerer& answer) {
  RelayHttpRequest request;
  request.method = text_member(frame, "method", "GET");
  request.target = text_member(frame, "path", "/");
  std::string_view body64;
  if (frame.is_object())
    if (auto it = frame.find("body"); it != frame.end() && it->is_string()) body64 = it->get_ref<const std::string&>();
  // body64 points into frame, so frame must stay unchanged until the decode is done. A body that
  // is not a string counts as empty.
  if (!body64.empty()) {
    auto body = decode_base64_strict(body64);
    if (!body) return relay_error_reply(400, translate("请求内容不对"));
    request.body = std::move(*body);
  }
  bool bad = !valid_method(request.method) || !valid_target(request.target);
  if (frame.is_object()) {
    auto headers = frame.find("headers");
    if (headers != frame.end() && headers->is_object()) {
      // The object's own order is the byte order of its keys.
      for (auto& [key, value] : headers->items()) {
        std::string name = ascii_lower(key);
        // Headers outside these four are dropped before their value is checked, so a malformed one
        // among them does not fail the request.
        if (name != "accept" && name != "content-type" && name != "authorization" && name != "if-none-match") continue;
        if (!value.is_string()) continue;
        const auto& text = value.get_ref<const std::string&>();
        if (!valid_request_header_value(text)) bad = true;
        request.headers.emplace_back(std::move(name), text);
      }
    }
  }
  if (bad) return relay_error_reply(400, translate("请求格式不对"));

  RelayHttpResponse response = answer(std::move(request));
  // An oversized body is replaced as a whole by a 500, never cut short.
  if (response.body_failed || response.body.size() > kMaxRelayedBody)
    return relay_error_reply(500, translate("响应太大"));
  RelayReply reply;
  reply.status = response.status;
  for (auto& [name, value] : response.headers) {
    std::string key = ascii_lower(name);
    // Names are lowercased first, so of two headers differing only in case the later one wins. A
    // value with other bytes is left out, which keeps invalid UTF-8 away from the JSON dump.
    if ((key == "content-type" || key == "cache-control") && visible_ascii(value)) reply.headers[key] = value;
  }
  reply.body = std::move(response.body);
  return reply;
}

std::string encode_res_frame(std::string_view id, const RelayReply& reply) {
  // The keys in byte order as encode_frame writes them, "body" first: the base64 text goes
  // straight into the one buffer of the frame instead of through a JSON value and its dump.
  std::string headers = dump_json(reply.headers);
  // The id comes from the relay, so it goes through the JSON dump for its quotes and escapes;
  // base64 text needs none.
  std::string id_text = dump_json(sorted_json(std::string(id)));
  std::string status = std::to_string(reply.status);
  constexpr std::string_view kHead = R"({"body":")", kHeaders = R"(","headers":)", kId = R"(,"id":)",
                             kStatus = R"(,"status":)", kTail = R"(,"type":"res"})";
  std::string out;
  out.reserve(kHead.size() + base64_encoded_size(reply.body.size()) + kHeaders.size() + headers.size() + kId.size() +
              id_text.size() + kStatus.size() + status.size() + kTail.size());
  out += kHead;
  base64_encode_append(out, reply.body);
  out += kHeaders;
  out += headers;
  out += kId;
  out += id_text;
  out += kStatus;
  out += status;
  out += kTail;
  return out;
}

// Runs on a thread of its own for each request. If the answerer throws, nothing is pushed and the
// exception reaches the caller.
void answer_relay_request(const RequestAnswerer& answer, std::shared_ptr<TextQueue> outgoing, std::string id,
                          sorted_json frame) {
  std::string text;
  {
    RelayReply reply = relay_reply_for(frame, answer);
    frame = nullptr;  // the request body is not held while the answer waits for room
    text = encode_res_frame(id, reply);
  }  // nor the raw reply body
  outgoing->push(std::move(text));
}

// The first "t=" parameter wins and the fragment is cut off: "/ws?a=1&t=x%2Fy#z" gives "x/y". A
// missing and an empty token both return "", which on_ws_open refuses. A '+' stays a plus.
std::string relay_socket_token(std::string_view path) {
  size_t q = path.find('?');
  if (q == std::string_view::npos) return {};
  std::string_view query = path.substr(q + 1);
  if (auto hash = query.find('#'); hash != std::string_view::npos) query = query.substr(0, hash);
  std::string_view value;
  bool found = false;
  while (!found) {
    size_t amp = query.find('&');
    std::string_view part = query.substr(0, amp);
    if (part.starts_with("t=")) {
      value = part.substr(2);
      found = true;
    }
    if (amp == std::string_view::npos) break;
    query = query.substr(amp + 1);
  }
  if (!found) return {};
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string bytes;
  for (size_t i = 0; i < value.size(); ++i) {
    // An incomplete or non-hex escape is copied as it stands: "%4" at the end stays "%4".
    if (value[i] == '%' && i + 2 < value.size() && hex(value[i + 1]) >= 0 && hex(value[i + 2]) >= 0) {
      bytes.push_back(static_cast<char>(hex(value[i + 1]) * 16 + hex(value[i + 2])));
      i += 2;
    } else {
      bytes.push_back(value[i]);
    }
  }
  return sanitize_utf8(bytes);
}

// Returns true only once the frame is queued. The retry relies on try_push leaving frame intact
// when it reports Full. The signal is made only on a full queue, so the usual push costs no watch.
asio::awaitable<bool> push_frame(std::shared_ptr<TextQueue> queue, std::string frame) {
  std::optional<Signal> signal;
  std::optional<Wakeups::Id> watch;
  TextQueue::Push r;
  while ((r = queue->try_push(std::move(frame))) == TextQueue::Push::Full) {
    if (!signal) {
      signal.emplace(co_await asio::this_coro::executor);
      watch = queue->wake.add(signal->notifier());
      continue;  // a pop may have come before the watch
    }
    co_await signal->wait();
  }
  if (watch) queue->wake.remove(*watch);
  co_return r == TextQueue::Push::Done;
}

asio::awaitable<void> pump_relay_socket(std::string id, std::shared_ptr<TextQueue> outbound,
                                        std::shared_ptr<TextQueue> outgoing, std::function<bool()> quiet) {
  Signal signal(co_await asio::this_coro::executor);
  // Watching starts before the first pop, so a message pushed in between still wakes the wait.
  auto watch = outbound->wake.add(signal.notifier());
  bool relay_gone = false;
  for (;;) {
    auto text = outbound->try_pop();
    if (!text) {
      // Tested only after a pop came back empty, so messages queued before the close are still
      // forwarded.
      if (outbound->finished()) break;
      co_await signal.wait();
      continue;
    }
    if (!co_await push_frame(outgoing, ws_msg_frame(id, *text))) {
      relay_gone = true;
      break;
    }
  }
  outbound->wake.remove(watch);
  outbound->abandon();
  // quiet is asked at the very end because a newer socket may take the id while this pump waits; a
  // close frame would then hit that one.
  if (!relay_gone && (!quiet || !quiet())) co_await push_frame(outgoing, ws_close_frame(id));
}

}  // namespace tagloom::share::relay
