#pragma once
// What a member's browser sends on its live socket, watched frame by frame as the bytes arrive,
// below Beast's reader: that reader takes empty fragments and control frames without a word to
// its caller, so a message of endless empty fragments, or a flood of pings (each answered), would
// keep the server working for as long as the sender likes.
#include <boost/asio/compose.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/beast/websocket/teardown.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <utility>

#include "share/server/limits.hpp"

namespace tagloom::share {

class FrameWatch {
 public:
  using Clock = std::chrono::steady_clock;
  explicit FrameWatch(FrameLimits limits = {}) : limits_(limits) {}
  // The bytes read from the peer, in order; false once it broke a limit, and from then on.
  bool feed(const uint8_t* data, size_t size, Clock::time_point now);
  bool broken() const { return broken_; }

 private:
  void frame_begins(Clock::time_point now);

  FrameLimits limits_;
  uint8_t head_[14] = {};
  size_t have_ = 0, need_ = 2;
  uint64_t payload_left_ = 0;
  bool in_message_ = false, last_frame_ = false;
  size_t frames_ = 0;
  Clock::time_point started_{};
  size_t controls_ = 0;
  Clock::time_point window_{};
  bool broken_ = false;
};

// A stream that shows a FrameWatch every byte read through it; a read after the peer broke a
// limit fails with connection_aborted, which ends the socket. Writes pass through.
template <class Next>
class WatchedStream {
 public:
  using executor_type = typename Next::executor_type;
  using next_layer_type = Next;

  WatchedStream(Next next, FrameLimits limits) : next_(std::move(next)), watch_(limits) {}

  executor_type get_executor() noexcept { return next_.get_executor(); }
  Next& next_layer() noexcept { return next_; }
  const Next& next_layer() const noexcept { return next_; }

  template <class Buffers, class Token>
  auto async_read_some(const Buffers& buffers, Token&& token) {
    return boost::asio::async_compose<Token, void(boost::beast::error_code, std::size_t)>(
        ReadOp<Buffers>{this, buffers, false}, token, next_);
  }

  template <class Buffers, class Token>
  auto async_write_some(const Buffers& buffers, Token&& token) {
    return next_.async_write_some(buffers, std::forward<Token>(token));
  }

 private:
  template <class Buffers>
  struct ReadOp {
    WatchedStream* self;
    Buffers buffers;
    bool started;
    template <class Self>
    void operator()(Self& op, boost::beast::error_code ec = {}, std::size_t n = 0) {
      if (!started) {
        started = true;
        self->next_.async_read_some(buffers, std::move(op));
        return;
      }
      self->seen(buffers, n);
      if (!ec && self->watch_.broken()) ec = boost::asio::error::connection_aborted;
      op.complete(ec, n);
    }
  };

  template <class Buffers>
  void seen(const Buffers& buffers, std::size_t n) {
    auto now = FrameWatch::Clock::now();
    for (auto it = boost::asio::buffer_sequence_begin(buffers); n > 0 && it != boost::asio::buffer_sequence_end(buffers);
         ++it) {
      boost::asio::const_buffer b(*it);
      std::size_t take = std::min(n, b.size());
      watch_.feed(static_cast<const uint8_t*>(b.data()), take, now);
      n -= take;
    }
  }

  Next next_;
  FrameWatch watch_;
};

// Closing a socket over a watched stream closes the stream below it.
template <class Next>
void teardown(boost::beast::role_type role, WatchedStream<Next>& stream, boost::beast::error_code& ec) {
  using boost::beast::websocket::teardown;
  teardown(role, stream.next_layer(), ec);
}

template <class Next, class Handler>
void async_teardown(boost::beast::role_type role, WatchedStream<Next>& stream, Handler&& handler) {
  using boost::beast::websocket::async_teardown;
  async_teardown(role, stream.next_layer(), std::forward<Handler>(handler));
}

}  // namespace tagloom::share
