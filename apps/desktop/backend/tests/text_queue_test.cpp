// The queue between a member socket's two sides, as coroutines (try_* and `wake`) and threads
// (blocking push and pop) use it.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "share/text_queue.hpp"

namespace tagloom::share {
namespace text_queue_test {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

TEST(TextQueue, RefusedTextStaysWithTheCaller) {
  TextQueue q(1);
  std::atomic<int> wakes{0};
  q.wake.add([&] { ++wakes; });
  std::string a = "first", b = "second";
  EXPECT_EQ(q.try_push(std::move(a)), TextQueue::Push::Done);
  // A retry loop pushes the same text again, so a refusal must not take it.
  EXPECT_EQ(q.try_push(std::move(b)), TextQueue::Push::Full);
  EXPECT_EQ(b, "second");
  EXPECT_EQ(q.try_pop(), "first");
  EXPECT_EQ(q.try_push(std::move(b)), TextQueue::Push::Done);
  q.close();
  EXPECT_EQ(q.try_push(std::string("late")), TextQueue::Push::Closed);
  EXPECT_FALSE(q.finished());  // what was queued is still handed out
  EXPECT_EQ(q.pop(), "second");
  EXPECT_TRUE(q.finished());
  EXPECT_EQ(q.pop(), std::nullopt);
  EXPECT_EQ(wakes, 5);  // two pushes, two pops, the close
}

TEST(TextQueue, BlockingPushEndsOnRoomDeadlineCloseOrGiveUp) {
  struct Case {
    const char* what;
    std::function<void(TextQueue&)> other_side;  // run on another thread after 50 ms
    Clock::duration deadline;
    std::function<bool()> give_up;
    TextQueue::Push want;
  } cases[] = {
      {"room", [](TextQueue& q) { q.try_pop(); }, 10s, {}, TextQueue::Push::Done},
      {"deadline", [](TextQueue&) {}, 150ms, {}, TextQueue::Push::Full},
      {"closed", [](TextQueue& q) { q.close(); }, 10s, {}, TextQueue::Push::Closed},
      {"abandoned", [](TextQueue& q) { q.abandon(); }, 10s, {}, TextQueue::Push::Closed},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    TextQueue q(1);
    ASSERT_EQ(q.try_push(std::string("x")), TextQueue::Push::Done);
    std::thread other([&] {
      std::this_thread::sleep_for(50ms);
      c.other_side(q);
    });
    auto t0 = Clock::now();
    EXPECT_EQ(q.push("y", t0 + c.deadline, c.give_up), c.want);
    EXPECT_LT(Clock::now() - t0, 5s);
    other.join();
  }
  std::atomic<bool> quit{false};
  TextQueue q(1);
  q.try_push(std::string("x"));
  std::thread other([&] {
    std::this_thread::sleep_for(50ms);
    quit = true;
  });
  EXPECT_EQ(q.push("y", Clock::time_point::max(), [&] { return quit.load(); }), TextQueue::Push::Full);
  other.join();
}

TEST(TextQueue, BlockingPopWaitsForAPushOrTheEnd) {
  TextQueue q(4);
  std::atomic<bool> popped{false};
  std::thread pusher([&] {
    std::this_thread::sleep_for(50ms);
    q.push("a");
    while (!popped) std::this_thread::sleep_for(1ms);
    std::this_thread::sleep_for(50ms);
    q.close();
  });
  EXPECT_EQ(q.pop(), "a");
  popped = true;
  EXPECT_EQ(q.pop(), std::nullopt);
  pusher.join();

  // Abandoned: the receiving side has stopped taking, so what is queued goes.
  TextQueue dropped(4);
  dropped.try_push(std::string("z"));
  dropped.abandon();
  EXPECT_TRUE(dropped.finished());
  EXPECT_EQ(dropped.pop(), std::nullopt);
}

}  // namespace text_queue_test
}  // namespace tagloom::share
