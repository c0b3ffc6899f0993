#pragma once
// The relay tunnel: one outgoing WebSocket per share to a relay that wraps members' HTTP requests
// and live sockets into JSON text frames; the host answers them through its own routes in
// process. Everything the tunnel needs of the collaboration server comes in through
// RelayServices, so the tunnel runs (and is tested) without a network-facing server.
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "share/session.hpp"
#include "share/text_queue.hpp"
#include "support/json_strict.hpp"
#include "team/members.hpp"

namespace tagloom::share::relay {

// ---- frames ----------------------------------------------------------------------------------

// One frame from the relay as read: "type" only when a non-empty string, "id" empty unless a
// string; `body` is the whole object (null when the text was not an object).
struct TunnelFrame {
  std::string type;
  std::string id;
  sorted_json body;
};

// Nothing for a text that is not JSON or has no string "type".
std::optional<TunnelFrame> parse_tunnel_frame(std::string_view text);
// Compact, keys in byte order.
std::string encode_frame(const sorted_json& frame);
std::string ping_frame();
std::string ws_close_frame(std::string_view id);
std::string ws_msg_frame(std::string_view id, std::string_view data);

// ---- address and secret ------------------------------------------------------------------------

// The relay address as typed turned into the WebSocket address: scheme normalised, "/" ensured,
// "_host?share=" and the share id appended as stored. Nothing when the trimmed address is empty.
std::optional<std::string> normalise_relay_address(std::string_view typed, std::string_view share_id);

struct WsAddress {
  bool tls = false;
  std::string host;      // without brackets for IPv6
  uint16_t port = 0;     // the effective port
  bool port_given = false;
  std::string target;    // path and query
  // The Host header: host (bracketed for IPv6) and the port when the address names one.
  std::string host_header() const;
};
// The fault as text when the address cannot become a WebSocket request.
Result<WsAddress> parse_ws_address(std::string_view address);

bool is_loopback_host(std::string_view host);
// Scheme, lower-cased host and effective port of two addresses (as typed) agree.
bool same_origin(std::string_view a, std::string_view b);

// The "Bearer …" value for a trimmed secret; nothing for an empty one; an error for control bytes.
Result<std::optional<std::string>> bearer_value(std::string_view secret);

// What one session connects to, after every rule that can refuse before a socket is opened:
// the mode, the address form, the secret's bytes, a secret in the clear only to this machine and
// the platform key only to the platform's relay.
struct RelayTarget {
  WsAddress address;
  std::string url;
  std::optional<std::string> authorization;
};
Result<RelayTarget> prepare_relay_target(const ShareOptions& options, std::string_view platform_key,
                                         std::string_view platform_relay_url);
// What no retry can mend: the address of the options' mode (when one is typed) does not make a
// WebSocket request, or the relay secret holds bytes no header may carry. Checked when a share
// starts and when the options are saved; the tunnel gives up on it instead of reconnecting.
Status check_relay_address(const ShareOptions& options);

// ---- settings ----------------------------------------------------------------------------------

struct RelaySettings {
  std::chrono::milliseconds ping_interval{25'000};
  // One second of back-off: waits are 2, 4, … 60 of these, a session longer than 60 resets it.
  // The texts always name seconds; tests shorten the unit.
  std::chrono::milliseconds backoff_unit{1'000};
  std::chrono::milliseconds connect_timeout{30'000};
  std::chrono::milliseconds socket_room_wait{5'000};
  // On stop, how long the sockets' last messages may take to reach the relay before the
  // connection closes anyway.
  std::chrono::milliseconds stop_drain{2'000};
  size_t max_message = size_t{16} << 20;
  // The platform's relay; the key of mode "vistary" goes only to its origin.
  std::string platform_relay_url;
};
inline constexpr int kFirstBackoff = 2;
inline constexpr int kMaxBackoff = 60;
inline constexpr int kBackoffResetAfter = 60;
RelaySettings default_relay_settings();
// Tests shorten the intervals for the whole process; the test harness takes them from its
// environment (TAGLOOM_TEST_RELAY_TIMINGS), the program never does.
void set_relay_settings_for_tests(std::optional<RelaySettings> settings);
RelaySettings current_relay_settings();
// "ping_ms,backoff_unit_ms": each whole positive number replaces its interval; anything else
// leaves it.
void apply_relay_timings(std::string_view text, RelaySettings& s);

// ---- requests ----------------------------------------------------------------------------------

struct RelayHttpRequest {
  std::string method;
  std::string target;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};
struct RelayHttpResponse {
  unsigned status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  bool body_failed = false;  // the body could not be read to its end
};
// One request through the collaboration server's routes, in process.
using RequestAnswerer = std::function<RelayHttpResponse(RelayHttpRequest)>;

struct RelayReply {
  unsigned status = 200;
  sorted_json headers = sorted_json::object();
  std::string body;  // the bytes; base64 only in the frame
};
RelayReply relay_error_reply(unsigned status, std::string_view message);
inline constexpr size_t kMaxRelayedBody = size_t{64} << 20;
// Strict padded base64: spare bits zero, no whitespace.
std::optional<std::string> decode_base64_strict(std::string_view text);
// The reply to one "req" frame, without sending it.
RelayReply relay_reply_for(const sorted_json& frame, const RequestAnswerer& answer);
std::string encode_res_frame(std::string_view id, const RelayReply& reply);
// The task body of one "req": answers and puts the "res" frame into `outgoing`.
void answer_relay_request(const RequestAnswerer& answer, std::shared_ptr<TextQueue> outgoing, std::string id,
                          sorted_json frame);

// ---- sockets -----------------------------------------------------------------------------------

std::string relay_socket_token(std::string_view path);
// Waits on the caller's executor for room in `queue`; false once the queue is closed.
boost::asio::awaitable<bool> push_frame(std::shared_ptr<TextQueue> queue, std::string frame);
// Carries one socket session's messages to the relay on the caller's executor, ending with
// "ws-close" unless `quiet()`. Closes and empties `outbound` when the relay's queue is gone.
boost::asio::awaitable<void> pump_relay_socket(std::string id, std::shared_ptr<TextQueue> outbound,
                                               std::shared_ptr<TextQueue> outgoing, std::function<bool()> quiet = {});

inline constexpr size_t kOutgoingFrames = 256;
inline constexpr size_t kSocketInbound = 64;
inline constexpr size_t kSocketOutbound = 128;

// ---- the collaboration server, as the tunnel uses it -------------------------------------------

struct RelayServices {
  // The router's handle, taken once per connection; empty when the server has none.
  std::function<RequestAnswerer(ShareSession&)> take_router;
  // The member of a session token, or nothing.
  std::function<std::optional<team::Member>(ShareSession&, const std::string&)> resolve_session;
  // One member socket session over two queues, run on the relay session's executor (so it must
  // never block); ends once `inbound` has ended (or earlier), and closes `outbound` when it does.
  std::function<boost::asio::awaitable<void>(team::Member, std::shared_ptr<ShareSession>, std::string token,
                                             std::shared_ptr<TextQueue> inbound, std::shared_ptr<TextQueue> outbound)>
      run_socket;
  // The platform key of the per-user settings, read afresh per connection.
  std::function<std::string(ShareSession&)> platform_key;
  // Sends the share status to the window after a relay status change.
  std::function<void(ShareSession&)> emit_status;
};
// The server's router as an in-process call; empty when there is none.
RequestAnswerer router_answerer(std::shared_ptr<Router> router);
// The services of the real collaboration server.
RelayServices share_server_services();

// ---- sessions and the tunnel -------------------------------------------------------------------

// Replaces the status and emits it; writes nothing once the share is stopping.
void set_relay_status(ShareSession& session, const RelayServices& services, std::string state, std::string url,
                      std::string error);
void set_relay_status(ShareSession& session, std::string state, std::string url, std::string error);

// One connection from start to end: nothing for a clean end, else the text to show.
std::optional<std::string> run_relay_session(const std::shared_ptr<ShareSession>& session,
                                             const RelayServices& services, const RelaySettings& settings);
// Sessions one after another with back-off, until the share stops. Blocks.
void run_relay_tunnel(std::shared_ptr<ShareSession> session, RelayServices services, RelaySettings settings);
// Starts run_relay_tunnel on a thread of its own with the real services and current settings.
void start_relay_tunnel(std::shared_ptr<ShareSession> session);

}  // namespace tagloom::share::relay
