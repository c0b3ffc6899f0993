// The watch over what a member's socket sends, fed the bytes of client frames.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "share/server/frame_watch.hpp"

namespace frame_watch_test {

using namespace tagloom::share;
using std::chrono::milliseconds;
using std::chrono::seconds;

enum Op : uint8_t { Cont = 0, Text = 1, Close = 8, Ping = 9, Pong = 10 };

// One masked client frame.
std::string frame(Op op, bool fin, size_t payload) {
  std::string f;
  f.push_back(static_cast<char>((fin ? 0x80 : 0) | op));
  if (payload < 126) {
    f.push_back(static_cast<char>(0x80 | payload));
  } else if (payload < 65536) {
    f.push_back(static_cast<char>(0x80 | 126));
    f.push_back(static_cast<char>(payload >> 8));
    f.push_back(static_cast<char>(payload & 0xff));
  } else {
    f.push_back(static_cast<char>(0x80 | 127));
    for (int i = 7; i >= 0; --i) f.push_back(static_cast<char>((uint64_t(payload) >> (8 * i)) & 0xff));
  }
  f += "mask";
  f += std::string(payload, 'x');
  return f;
}

struct Feed {
  FrameLimits limits;
  FrameWatch watch;
  FrameWatch::Clock::time_point now{seconds(1000)};
  explicit Feed(FrameLimits l = {}) : limits(l), watch(l) {}
  // Fed whole, or a byte at a time: the watch keeps its place across reads.
  bool send(const std::string& bytes, bool bytewise = false) {
    const auto* p = reinterpret_cast<const uint8_t*>(bytes.data());
    if (!bytewise) return watch.feed(p, bytes.size(), now);
    bool ok = true;
    for (size_t i = 0; i < bytes.size(); ++i) ok = watch.feed(p + i, 1, now);
    return ok;
  }
};

TEST(FrameWatch, MessagesOfAFewFramesPassEndlessOnesDoNot) {
  for (bool bytewise : {false, true}) {
    SCOPED_TRACE(bytewise ? "a byte at a time" : "whole");
    Feed f;
    // Ordinary messages, short and with both longer length forms, any number of them.
    for (int i = 0; i < 200; ++i) ASSERT_TRUE(f.send(frame(Text, true, 40), bytewise));
    ASSERT_TRUE(f.send(frame(Text, true, 300) + frame(Text, true, 70'000), bytewise));
    // A message in exactly the frames allowed, a control frame among them.
    std::string m = frame(Text, false, 3) + frame(Pong, true, 0);
    for (size_t i = 2; i < f.limits.frames_per_message; ++i) m += frame(Cont, false, 0);
    m += frame(Cont, true, 2);
    ASSERT_TRUE(f.send(m, bytewise));
    // One frame more, empty ones as a never-ending message is made of.
    m = frame(Text, false, 0);
    for (size_t i = 1; i < f.limits.frames_per_message; ++i) m += frame(Cont, false, 0);
    EXPECT_TRUE(f.send(m, bytewise));
    EXPECT_FALSE(f.send(frame(Cont, false, 0), bytewise));
    EXPECT_TRUE(f.watch.broken());
    EXPECT_FALSE(f.send(frame(Text, true, 1), bytewise));
  }
}

TEST(FrameWatch, AMessageMustEndInTime) {
  Feed f;
  ASSERT_TRUE(f.send(frame(Text, false, 5)));
  f.now += f.limits.message_time - milliseconds(1);
  ASSERT_TRUE(f.send(frame(Cont, true, 5)));
  // Between messages no clock runs.
  f.now += seconds(3600);
  ASSERT_TRUE(f.send(frame(Text, false, 5)));
  f.now += f.limits.message_time;
  EXPECT_FALSE(f.send(frame(Cont, true, 5)));
  // Also when the late bytes are a control frame.
  Feed g;
  ASSERT_TRUE(g.send(frame(Text, false, 5)));
  g.now += g.limits.message_time;
  EXPECT_FALSE(g.send(frame(Ping, true, 0)));
}

TEST(FrameWatch, ControlFramesAreCountedPerWindow) {
  Feed f;
  // A browser's pongs, one for each of our pings, any number over time.
  for (int i = 0; i < 100; ++i) {
    ASSERT_TRUE(f.send(frame(Pong, true, 4))) << i;
    f.now += seconds(30);
  }
  // A flood: the window's allowance, then no more.
  std::string flood;
  for (size_t i = 0; i < f.limits.control_frames; ++i) flood += frame(Ping, true, 125);
  EXPECT_TRUE(f.send(flood));
  EXPECT_FALSE(f.send(frame(Ping, true, 0)));
  // The next window allows them again.
  Feed g;
  for (size_t i = 0; i < g.limits.control_frames; ++i) ASSERT_TRUE(g.send(frame(Ping, true, 0)));
  g.now += g.limits.control_window;
  EXPECT_TRUE(g.send(frame(Ping, true, 0)));
}

}  // namespace frame_watch_test
