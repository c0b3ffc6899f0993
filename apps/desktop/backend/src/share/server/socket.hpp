#pragma once
// The member live socket without its transport: the direct server runs it over a WebSocket, the
// relay tunnel over its own frames. Both hand it two queues of texts.
#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <memory>
#include <string>

#include "share/session.hpp"
#include "share/text_queue.hpp"
#include "team/members.hpp"

namespace tagloom::share {

inline constexpr size_t kSocketQueueTexts = 128;

// One member's socket session: presence on open, the snapshot, share events forwarded as they
// are, "view" and "ping" from the member, "closed" when the share stops, and the clean-up.
// `incoming` carries the member's text messages and is closed by the transport when the member
// is gone; `outgoing` is closed here when the session ends (its reader then drains and ends).
// The session also ends when `token_key` (the SHA-256 hex of the token it opened with) leaves
// the token table, the member is kicked, a text from the member is longer than the limit, or
// newer sockets of the same token or member take its seat beyond their caps. A "view" takes
// effect at most once per `view_interval`. Runs on any Asio executor; it never blocks.
boost::asio::awaitable<void> run_share_socket(team::Member member, std::shared_ptr<ShareSession> session,
                                              std::string token_key, std::shared_ptr<TextQueue> incoming,
                                              std::shared_ptr<TextQueue> outgoing);

}  // namespace tagloom::share
