// The sign-in budget on its own, with a clock the test moves.
#include <gtest/gtest.h>

#include "share/server/sign_in_guard.hpp"

namespace sign_in_guard_test {

using namespace tagloom::share;
using std::chrono::milliseconds;
using std::chrono::seconds;

struct Budget {
  SignInPolicy policy;
  SignInGuard guard;
  SignInGuard::Clock::time_point now{seconds(1'000'000)};
  explicit Budget(SignInPolicy p = {}) : policy(p), guard(p) {}
  SignInGuard::Verdict try_(std::optional<int64_t> member, const char* address, bool match) {
    return guard.decide(member, address, match, now);
  }
  // The free tries of `member` from `address`, all wrong.
  void spend(std::optional<int64_t> member, const char* address) {
    for (int i = 0; i < policy.free_tries; ++i) ASSERT_TRUE(try_(member, address, false).admitted) << i;
  }
};

TEST(SignInGuard, DelayDoublesAfterTheFreeTriesUpToTheCeiling) {
  SignInPolicy p;
  p.max_delay = seconds(8);
  Budget b(p);
  b.spend(7, "10.0.0.1");
  // The next waits 1 s, then 2, 4, 8 and no more than 8; what is left of the wait is told.
  for (int wait : {1, 2, 4, 8, 8, 8}) {
    SCOPED_TRACE(wait);
    EXPECT_EQ(b.guard.wait_left(7, "10.0.0.1", b.now), seconds(wait));
    b.now += seconds(wait) - milliseconds(1);
    EXPECT_FALSE(b.try_(7, "10.0.0.1", true).admitted);
    EXPECT_EQ(b.guard.wait_left(7, "10.0.0.1", b.now), milliseconds(1));
    // The name waits from any address; an address and a name of its own do not.
    EXPECT_EQ(b.guard.wait_left(7, "", b.now), milliseconds(1));
    EXPECT_EQ(b.guard.wait_left(8, "10.0.0.9", b.now), milliseconds(0));
    b.now += milliseconds(1);
    EXPECT_EQ(b.guard.wait_left(7, "10.0.0.1", b.now), milliseconds(0));
    EXPECT_TRUE(b.try_(7, "10.0.0.1", false).admitted);
  }
  // A 4-character password at this ceiling: one try per ceiling, so 10,000 digits take a day.
  b.now += seconds(8);
  EXPECT_TRUE(b.try_(7, "10.0.0.1", true).admitted);
}

TEST(SignInGuard, MemberAndAddressBudgetsHoldApart) {
  Budget b;
  // One address guessing at one member: the member is held from every address, the relay too.
  b.spend(7, "10.0.0.1");
  EXPECT_FALSE(b.try_(7, "10.0.0.2", true).admitted);
  EXPECT_FALSE(b.try_(7, "", true).admitted);
  // Another member from another address is not.
  EXPECT_TRUE(b.try_(8, "10.0.0.2", true).admitted);
  // One address trying many names, unknown ones included, is held for every name.
  for (int i = 0; i < b.policy.free_tries; ++i) EXPECT_TRUE(b.try_(std::nullopt, "10.0.0.3", false).admitted);
  EXPECT_EQ(b.guard.wait_left(std::nullopt, "10.0.0.3", b.now), seconds(1));
  EXPECT_FALSE(b.try_(9, "10.0.0.3", true).admitted);
  EXPECT_FALSE(b.try_(std::nullopt, "10.0.0.3", false).admitted);
  EXPECT_TRUE(b.try_(9, "10.0.0.4", true).admitted);
  // Relayed tries have no address and no address budget.
  for (int i = 0; i < 20; ++i) EXPECT_TRUE(b.try_(std::nullopt, "", false).admitted);
}

TEST(SignInGuard, SuccessClearsTheMemberNotTheAddress) {
  Budget b;
  for (int i = 0; i < b.policy.free_tries - 1; ++i) b.try_(7, "10.0.0.1", false);
  EXPECT_TRUE(b.try_(7, "10.0.0.1", true).admitted);
  // The member starts afresh: five more free tries from a new address.
  b.spend(7, "10.0.0.2");
  // The first address kept its four failures: one more and it waits, whichever account it uses.
  EXPECT_TRUE(b.try_(8, "10.0.0.1", false).admitted);
  EXPECT_FALSE(b.try_(8, "10.0.0.1", true).admitted);
}

TEST(SignInGuard, RecordsCountEveryTryOfAMember) {
  SignInPolicy p;
  p.record_every = seconds(60);
  Budget b(p);
  // Each checked wrong password is one record of one try; unknown names record nothing.
  for (int i = 0; i < p.free_tries; ++i) EXPECT_EQ(b.try_(7, "10.0.0.1", false).record, 1);
  EXPECT_EQ(b.try_(std::nullopt, "10.0.0.9", false).record, 0);
  // Refused tries are gathered: the first after a record waits for the interval.
  EXPECT_EQ(b.try_(7, "10.0.0.1", false).record, 0);
  EXPECT_EQ(b.try_(7, "10.0.0.1", true).record, 0);
  b.now += seconds(60);
  // Now past the delay too: admitted and wrong, it carries the two refused ones.
  EXPECT_EQ(b.try_(7, "10.0.0.1", false).record, 3);
  EXPECT_EQ(b.try_(7, "10.0.0.1", true).record, 0);
  b.now += seconds(120);
  // A success hands over what is still gathered.
  auto ok = b.try_(7, "", true);
  EXPECT_TRUE(ok.admitted);
  EXPECT_EQ(ok.record, 1);
}

TEST(SignInGuard, QuietBudgetsStartAfresh) {
  Budget b;
  b.spend(7, "10.0.0.1");
  b.now += b.policy.forget_after;
  b.spend(7, "10.0.0.1");
  EXPECT_FALSE(b.try_(7, "10.0.0.1", true).admitted);
}

TEST(SignInGuard, AddressKeys) {
  struct Case {
    const char* in;
    const char* key;
  };
  for (auto c : {Case{"192.168.1.5", "192.168.1.5"}, Case{"::ffff:10.0.0.1", "10.0.0.1"},
                 Case{"2001:db8:1:2:3:4:5:6", "2001:db8:1:2::/64"}, Case{"2001:db8:1:2::9", "2001:db8:1:2::/64"},
                 Case{"", ""}, Case{"relay", ""}}) {
    EXPECT_EQ(sign_in_address_key(c.in), c.key) << c.in;
  }
}

}  // namespace sign_in_guard_test
