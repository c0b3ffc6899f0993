#pragma once
// The member live socket without its transport: the direct server runs it over a WebSocket, the
// relay tunnel over its own frames. Both hand it two queues of texts.
#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "share/session.hpp"
#include "team/members.hpp"

namespace tagloom::share {

// Bounded and thread-safe. Either side may close it: pushes fail from then on, pops still drain
// what is queued. Every push, pop and close wakes `wake`, whose callbacks only hand work on.
class TextQueue {
 public:
  explicit TextQueue(size_t capacity) : capacity_(capacity) {}
  enum class Push { Done, Full, Closed };
  // Copies the text in only when there is room.
  Push try_push(const std::string& text);
  std::optional<std::string> try_pop();
  void close();
  // Closed and nothing left to pop.
  bool finished() const;
  bool closed() const;
  void clear();
  Wakeups wake;

 private:
  const size_t capacity_;
  mutable std::mutex mu_;
  std::deque<std::string> texts_;
  bool closed_ = false;
};

inline constexpr size_t kSocketQueueTexts = 128;

// One member's socket session: presence on open, the snapshot, share events forwarded as they
// are, "view" and "ping" from the member, "closed" when the share stops, and the clean-up.
// `incoming` carries the member's text messages and is closed by the transport when the member
// is gone; `outgoing` is closed here when the session ends (its reader then drains and ends).
// The session also ends when `token_key` (the SHA-256 hex of the token it opened with) leaves
// the token table or the member is kicked. Runs on any Asio executor; it never blocks.
boost::asio::awaitable<void> run_share_socket(team::Member member, std::shared_ptr<ShareSession> session,
                                              std::string token_key, std::shared_ptr<TextQueue> incoming,
                                              std::shared_ptr<TextQueue> outgoing);

}  // namespace tagloom::share
