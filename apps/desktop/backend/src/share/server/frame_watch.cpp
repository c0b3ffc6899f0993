/*
 * Follows WebSocket frames through bytes that arrive cut at any point and counts them against the
 * limits. feed gathers a header in head_, passes it to frame_begins, then skips the payload,
 * keeping its place between calls.
 */
#include "share/server/frame_watch.hpp"

#include <algorithm>

namespace tagloom::share {

void FrameWatch::frame_begins(Clock::time_point now) {
  const uint8_t opcode = head_[0] & 0x0f;
  const bool fin = (head_[0] & 0x80) != 0;
  if (opcode & 0x08) {
    // ping, pong, close (and the reserved ones, which Beast refuses anyway)
    if (controls_ == 0 || now - window_ >= limits_.control_window) {
      window_ = now;
      controls_ = 0;
    }
    if (++controls_ > limits_.control_frames) broken_ = true;
    // Control frames may come between a message's fragments, so they leave its state alone.
    return;
  }
  if (opcode != 0 || !in_message_) {
    // A message begins (a continuation outside one is Beast's to refuse).
    in_message_ = true;
    frames_ = 0;
    started_ = now;
  }
  if (++frames_ > limits_.frames_per_message) broken_ = true;
  last_frame_ = fin;
}

bool FrameWatch::feed(const uint8_t* data, size_t size, Clock::time_point now) {
  if (broken_) return false;
  if (in_message_ && now - started_ >= limits_.message_time) broken_ = true;
  while (size > 0 && !broken_) {
    if (payload_left_ > 0) {
      uint64_t take = std::min<uint64_t>(payload_left_, size);
      payload_left_ -= take;
      data += take;
      size -= static_cast<size_t>(take);
      if (payload_left_ == 0 && last_frame_) in_message_ = last_frame_ = false;
      continue;
    }
    head_[have_++] = *data++;
    --size;
    if (have_ == 2) {
      const uint8_t len7 = head_[1] & 0x7f;
      // The second byte settles the header's length: a masked frame with len7 126 needs 2 + 2 + 4
      // = 8 bytes.
      need_ = 2 + (len7 == 126 ? 2 : len7 == 127 ? 8 : 0) + ((head_[1] & 0x80) ? 4 : 0);
    }
    if (have_ < need_) continue;
    const uint8_t len7 = head_[1] & 0x7f;
    uint64_t len = len7;
    if (len7 == 126) len = (uint64_t(head_[2]) << 8) | head_[3];
    if (len7 == 127) {
      len = 0;
      for (int i = 0; i < 8; ++i) len = (len << 8) | head_[2 + i];
    }
    const bool control = (head_[0] & 0x08) != 0;
    frame_begins(now);
    have_ = 0;
    need_ = 2;
    payload_left_ = len;
    // An empty last fragment has no payload to skip, so its message ends here. A control frame
    // must not end the message it interrupts.
    if (len == 0 && !control && last_frame_) in_message_ = last_frame_ = false;
  }
  return !broken_;
}

}  // namespace tagloom::share
