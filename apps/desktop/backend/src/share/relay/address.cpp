/*
 * Turns a typed relay address into the parts of a WebSocket request and decides whether a secret
 * may travel with it; it also reads and writes the tunnel's JSON frames and supplies its timings.
 * A connection goes through prepare_relay_target, which normalises the address, parses it, builds
 * the authorization value and only then applies the rules on where a secret may go.
 * check_relay_address runs the address and secret-byte checks without those destination rules. The
 * only shared state is the test settings, kept under a mutex.
 */
#include <boost/asio/ip/address.hpp>
#include <charconv>
#include <cstring>
#include <mutex>

#include "i18n/translate.hpp"
#include "share/relay/relay.hpp"
#include "support/unicode.hpp"

namespace tagloom::share::relay {

using i18n::tr;

namespace {

// Returns a view into the argument, which must outlive it. Only ASCII whitespace is cut, so the
// bytes of UTF-8 characters stay whole.
std::string_view trim(std::string_view s) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

AppError address_error(std::string_view why) { return AppError::message(tr("中转地址不对：{e}", {{"e", why}})); }

}  // namespace

std::optional<TunnelFrame> parse_tunnel_frame(std::string_view text) {
  auto parsed = parse_sorted_json_strict(text);
  if (!parsed) return std::nullopt;
  TunnelFrame frame;
  frame.body = std::move(*parsed);
  if (!frame.body.is_object()) return std::nullopt;  // no members, so no type
  auto type = frame.body.find("type");
  // The order of the tests matters: get_ref<std::string> is valid only once the value is known to
  // be a string.
  if (type == frame.body.end() || !type->is_string() || type->get_ref<const std::string&>().empty())
    return std::nullopt;
  frame.type = type->get<std::string>();
  auto id = frame.body.find("id");
  // A missing or non-string id does not reject the frame; it leaves the id empty.
  if (id != frame.body.end() && id->is_string()) frame.id = id->get<std::string>();
  return frame;
}

std::string encode_frame(const sorted_json& frame) { return dump_json(frame); }
// The JSON library reads a list of pairs that each start with a string as an object, so this is
// {"type":"ping"} and not an array.
std::string ping_frame() { return encode_frame(sorted_json{{"type", "ping"}}); }
std::string ws_close_frame(std::string_view id) {
  return encode_frame(sorted_json{{"id", std::string(id)}, {"type", "ws-close"}});
}
std::string ws_msg_frame(std::string_view id, std::string_view data) {
  return encode_frame(sorted_json{{"data", std::string(data)}, {"id", std::string(id)}, {"type", "ws-msg"}});
}

std::optional<std::string> normalise_relay_address(std::string_view typed, std::string_view share_id) {
  std::string_view a = trim(typed);
  if (a.empty()) return std::nullopt;
  std::string out;
  if (a.starts_with("https://"))
    out = "wss://" + std::string(a.substr(8));
  else if (a.starts_with("http://"))
    out = "ws://" + std::string(a.substr(7));
  else if (a.starts_with("ws://") || a.starts_with("wss://"))
    out = std::string(a);
  else
    out = "wss://" + std::string(a);
  if (!out.ends_with('/')) out += '/';
  out += "_host?share=";
  out += share_id;
  return out;
}

std::string WsAddress::host_header() const {
  // Only an IPv6 host can contain a colon here, because parse_ws_address cuts other hosts at their
  // first one.
  std::string h = host.find(':') != std::string::npos ? "[" + host + "]" : host;
  if (port_given) h += ":" + std::to_string(port);
  return h;
}

Result<WsAddress> parse_ws_address(std::string_view address) {
  // The address comes from the project's settings and ends up in the handshake's header lines.
  for (unsigned char c : address)
    if (c < 0x20 || c == 0x7f) return fail(address_error(tr("地址里有控制字符")));
  WsAddress out;
  std::string_view rest;
  if (address.starts_with("wss://")) {
    out.tls = true;
    rest = address.substr(6);
  } else if (address.starts_with("ws://")) {
    rest = address.substr(5);
  } else {
    return fail(address_error(tr("只支持 ws:// 和 wss://")));
  }
  size_t end = rest.find_first_of("/?#");
  // With no delimiter, end is npos and the whole rest is the authority; the empty target becomes
  // "/" further down.
  std::string_view authority = rest.substr(0, end);
  std::string_view target = end == std::string_view::npos ? std::string_view{} : rest.substr(end);
  // A user part is never sent: not in Host, not as credentials.
  if (auto at = authority.rfind('@'); at != std::string_view::npos) authority = authority.substr(at + 1);
  std::string_view host, port;
  if (authority.starts_with('[')) {
    size_t close = authority.find(']');
    if (close == std::string_view::npos) return fail(address_error(tr("主机名不对")));
    host = authority.substr(1, close - 1);
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return fail(address_error(tr("主机名不对")));
      port = after.substr(1);
      out.port_given = true;
    }
    // The parser reads a C string: what it accepted must be all that stands between the brackets.
    std::string text(host);
    boost::system::error_code ec;
    // Called only for its error code: what stands in brackets must be an IPv6 literal, never a
    // name.
    boost::asio::ip::make_address_v6(text.c_str(), ec);
    if (ec || std::strlen(text.c_str()) != host.size()) return fail(address_error(tr("主机名不对")));
  } else {
    // An IPv6 address without brackets is refused by this split: "fe80::1" gives the port text
    // ":1", which is no number, and "::1" gives an empty host.
    size_t colon = authority.find(':');
    host = authority.substr(0, colon);
    if (colon != std::string_view::npos) {
      port = authority.substr(colon + 1);
      out.port_given = true;
    }
    for (char c : host) {
      // Bytes from 0x80 up pass, so names in other scripts are accepted; spaces, percent signs and
      // stray brackets are not.
      bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                c == '.' || c == '_' || static_cast<unsigned char>(c) >= 0x80;
      if (!ok) return fail(address_error(tr("主机名不对")));
    }
  }
  if (host.empty()) return fail(address_error(tr("没有主机名")));
  out.host = std::string(host);
  if (out.port_given) {
    unsigned value = 0;
    auto [p, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
    // from_chars stops at the first non-digit, so the end pointer has to be compared: "80x" would
    // otherwise pass as 80. A colon with nothing after it and port 0 are refused too.
    if (port.empty() || ec != std::errc{} || p != port.data() + port.size() || value == 0 || value > 65535)
      return fail(address_error(tr("端口不对")));
    out.port = static_cast<uint16_t>(value);
  } else {
    // port_given stays false, so the Host header leaves the default port out.
    out.port = out.tls ? 443 : 80;
  }
  if (auto hash = target.find('#'); hash != std::string_view::npos) target = target.substr(0, hash);
  out.target = target.starts_with('/') ? std::string(target) : "/" + std::string(target);
  // Stricter than the check at the top: a space would split the request line, and non-ASCII
  // characters must already be percent-encoded.
  for (unsigned char c : out.target)
    if (c <= 0x20 || c >= 0x7f) return fail(address_error(tr("路径里有不能用的字符")));
  return out;
}

bool is_loopback_host(std::string_view host) {
  // No name is resolved: apart from "localhost", only a literal address can count as this machine.
  if (ascii_lower(host) == "localhost") return true;
  std::string h(host);
  if (h.size() > 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  boost::system::error_code ec;
  auto addr = boost::asio::ip::make_address(h, ec);
  if (ec) return false;
  if (addr.is_v6() && addr.to_v6().is_v4_mapped())
    return boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, addr.to_v6()).is_loopback();
  return addr.is_loopback();
}

bool same_origin(std::string_view a, std::string_view b) {
  auto na = normalise_relay_address(a, "");
  auto nb = normalise_relay_address(b, "");
  if (!na || !nb) return false;
  auto pa = parse_ws_address(*na);
  auto pb = parse_ws_address(*nb);
  if (!pa || !pb) return false;
  return pa->tls == pb->tls && ascii_lower(pa->host) == ascii_lower(pb->host) && pa->port == pb->port;
}

Result<std::optional<std::string>> bearer_value(std::string_view secret) {
  if (secret.empty()) return std::optional<std::string>{};
  std::string value = "Bearer " + std::string(secret);
  // A line break in the secret would end the header line and begin another one. Tab is let
  // through.
  for (unsigned char c : value)
    if ((c < 0x20 && c != '\t') || c == 0x7f) return fail(AppError::message(tr("密钥里有不能用的字符")));
  return std::optional<std::string>(std::move(value));
}

Result<RelayTarget> prepare_relay_target(const ShareOptions& options, std::string_view platform_key,
                                         std::string_view platform_relay_url) {
  // Views into the arguments; what is returned holds its own copies.
  std::string_view typed, secret;
  bool platform = false;
  if (options.mode == "relay") {
    typed = options.relayUrl;
    secret = options.relaySecret;
  } else if (options.mode == "vistary") {
    typed = options.vistaryRelayUrl;
    secret = platform_key;
    platform = true;
  } else {
    return fail(AppError::message(tr("没有开在线模式")));
  }
  auto url = normalise_relay_address(typed, options.shareId);
  if (!url) return fail(AppError::message(tr("没有填中转服务器地址")));
  auto address = TRY(parse_ws_address(*url));
  // A secret of whitespace alone becomes empty here, so no authorization is sent and the two
  // destination rules below do not apply.
  secret = trim(secret);
  auto authorization = TRY(bearer_value(secret));
  if (authorization) {
    if (!address.tls && !is_loopback_host(address.host))
      return fail(address_error(tr("不加密的地址（ws://）只能连本机")));
    // Compares the address from the options with the platform's own, since vistaryRelayUrl can be
    // changed in the settings.
    if (platform && !same_origin(typed, platform_relay_url))
      return fail(address_error(tr("这不是平台的中转服务器，不会把平台密钥发给它")));
  }
  return RelayTarget{std::move(address), std::move(*url), std::move(authorization)};
}

Status check_relay_address(const ShareOptions& options) {
  std::string_view typed;
  if (options.mode == "relay") {
    // Only the error matters here; the value is built again for each connection. The platform key
    // of mode "vistary" is not an input, so it is not checked.
    TRY(bearer_value(trim(options.relaySecret)));
    typed = options.relayUrl;
  } else if (options.mode == "vistary") {
    typed = options.vistaryRelayUrl;
  } else {
    return {};
  }
  auto url = normalise_relay_address(typed, options.shareId.empty() ? "0" : options.shareId);
  // An empty address passes here, while prepare_relay_target refuses it.
  if (url) TRY(parse_ws_address(*url));
  return {};
}

RelaySettings default_relay_settings() {
  RelaySettings s;
  // Left empty, this would match no address in same_origin, and mode "vistary" with a key would be
  // refused.
  s.platform_relay_url = default_vistary_relay_url();
  return s;
}

namespace {
std::mutex g_settings_mu;
std::optional<RelaySettings> g_test_settings;
}  // namespace

// Passing nothing brings the defaults back.
void set_relay_settings_for_tests(std::optional<RelaySettings> settings) {
  std::lock_guard lock(g_settings_mu);
  g_test_settings = std::move(settings);
}

RelaySettings current_relay_settings() {
  std::lock_guard lock(g_settings_mu);
  if (g_test_settings) return *g_test_settings;
  return default_relay_settings();
}

// The position decides the field: "50,10" sets the ping interval to 50 ms and the back-off unit to
// 10 ms, "x,10" changes only the unit, and "50" only the ping. Parts after the second are ignored.
void apply_relay_timings(std::string_view text, RelaySettings& s) {
  std::chrono::milliseconds* fields[] = {&s.ping_interval, &s.backoff_unit};
  for (auto* field : fields) {
    size_t comma = text.find(',');
    long long ms = 0;
    auto part = text.substr(0, comma);
    auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), ms);
    if (ec == std::errc{} && end == part.data() + part.size() && ms > 0) *field = std::chrono::milliseconds(ms);
    if (comma == std::string_view::npos) break;
    text = text.substr(comma + 1);
  }
}

}  // namespace tagloom::share::relay
