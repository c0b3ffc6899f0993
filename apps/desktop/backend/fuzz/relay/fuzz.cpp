// Relay frames and relay addresses. The first byte picks which; an address that parses can only
// put header-safe bytes into the handshake.
#include <cstdint>

#include "fuzz_check.hpp"
#include "share/relay/relay.hpp"

using namespace tagloom;
using namespace tagloom::share::relay;

namespace {

bool header_safe(std::string_view s) {
  for (unsigned char c : s)
    if (c < 0x20 || c == 0x7f) return false;
  return true;
}

void frame(std::string_view text) {
  auto f = parse_tunnel_frame(text);
  if (!f) return;
  FUZZ_CHECK(!f->type.empty());
  FUZZ_CHECK(f->body.is_object());
  // Writing the frame and reading it back gives the same frame.
  auto again = parse_tunnel_frame(encode_frame(f->body));
  FUZZ_CHECK(again && again->type == f->type && again->id == f->id && again->body == f->body);
  auto msg = parse_tunnel_frame(ws_msg_frame(f->id, f->type));
  FUZZ_CHECK(msg && msg->type == "ws-msg" && msg->id == f->id && msg->body["data"] == f->type);
}

void address(std::string_view text) {
  auto a = parse_ws_address(text);
  if (a) {
    FUZZ_CHECK(!a->host.empty() && a->port != 0);
    FUZZ_CHECK(header_safe(a->host_header()) && header_safe(a->target));
    FUZZ_CHECK(a->target.starts_with('/'));
    FUZZ_CHECK(a->host_header().find_first_of("@/?#") == std::string::npos);
  }
  // Typed forms go through the same rules; a share id with control bytes never passes them.
  size_t cut = text.find('\n');
  std::string_view typed = text.substr(0, cut), share = cut == std::string_view::npos ? "s" : text.substr(cut + 1);
  if (auto url = normalise_relay_address(typed, share)) {
    if (auto b = parse_ws_address(*url)) FUZZ_CHECK(header_safe(b->host_header()) && header_safe(b->target));
    (void)same_origin(typed, *url);
  }
  if (auto bearer = bearer_value(text); bearer && *bearer) FUZZ_CHECK(header_safe(**bearer) || (*bearer)->find('\t') != std::string::npos);
  (void)is_loopback_host(text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  if (data[0] & 1)
    address(text);
  else
    frame(text);
  return 0;
}
