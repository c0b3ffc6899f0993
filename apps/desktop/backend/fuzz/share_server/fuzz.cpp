// The share server's request reading that needs no socket: headers, bearer tokens and query
// values, and a relayed request frame turned into a request and its reply frame.
#include <cstdint>

#include "fuzz_check.hpp"
#include "share/relay/relay.hpp"
#include "share/server/auth.hpp"

using namespace tagloom;
using namespace tagloom::share;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  // Lines "name: value" are headers; the last line is the request target.
  HeaderList headers;
  std::string_view target = in;
  for (size_t nl; (nl = target.find('\n')) != std::string_view::npos; target.remove_prefix(nl + 1)) {
    std::string_view line = target.substr(0, nl);
    size_t colon = line.find(':');
    if (colon != std::string_view::npos) headers.emplace_back(line.substr(0, colon), line.substr(colon + 1));
  }
  if (auto token = bearer_token(headers)) {
    // Trimmed.
    if (!token->empty()) FUZZ_CHECK(token->front() != ' ' && token->back() != ' ');
  }
  (void)header_value(headers, "Authorization");
  for (const char* key : {"t", "share", "id"}) (void)query_param(target, key);
  (void)relay::relay_socket_token(target);

  // The same bytes as a relayed request: the reply is always a frame the relay can read.
  auto frame = parse_sorted_json_strict(in);
  if (frame && frame->is_object()) {
    size_t asked = 0;
    auto reply = relay::relay_reply_for(*frame, [&](relay::RelayHttpRequest req) {
      ++asked;
      relay::RelayHttpResponse res;
      res.headers = req.headers;
      res.body = req.method + " " + req.target + "\n" + req.body;
      return res;
    });
    FUZZ_CHECK(reply.status >= 100 && reply.status <= 599);
    auto res = relay::parse_tunnel_frame(relay::encode_res_frame("r1", reply));
    FUZZ_CHECK(res && res->type == "res" && res->id == "r1");
    FUZZ_CHECK(asked <= 1);
  }
  if (auto decoded = relay::decode_base64_strict(in)) FUZZ_CHECK(decoded->size() <= in.size());
  return 0;
}
