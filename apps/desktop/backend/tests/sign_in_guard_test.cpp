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
  // One address guessing at one member: the member is held from that address and from the
  // relay, whose senders cannot be told apart; a clean address is still checked.
  b.spend(7, "10.0.0.1");
  EXPECT_FALSE(b.try_(7, "10.0.0.1", true).admitted);
  EXPECT_FALSE(b.try_(7, "", true).admitted);
  EXPECT_EQ(b.guard.wait_left(7, "10.0.0.2", b.now), milliseconds(0));
  EXPECT_TRUE(b.try_(7, "10.0.0.2", true).admitted);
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

// The name's delay slows the guesser, not the member: someone who keeps sending wrong passwords
// for a name (and so takes every window the delay opens) does not keep the member out.
TEST(SignInGuard, GuessingFromElsewhereNeverLocksTheMemberOut) {
  Budget b;
  int member_in = 0, member_tries = 0, guesser_in = 0;
  for (int tick = 0; tick < 1500; ++tick) {
    b.now += milliseconds(100);
    guesser_in += b.try_(7, "10.0.0.66", false).admitted;
    if (tick % 20 == 0) {
      ++member_tries;
      member_in += b.try_(7, "10.0.0.9", true).admitted;
    }
  }
  EXPECT_EQ(member_in, member_tries);
  // The guesser got its free tries and then one per delay of its own address.
  EXPECT_LE(guesser_in, b.policy.free_tries + 8);

  // While the name waits, a sender that has failed itself waits too, and so does the relay.
  Budget held;
  held.spend(7, "10.0.0.66");
  EXPECT_FALSE(held.try_(7, "", true).admitted);
  EXPECT_TRUE(held.try_(7, "10.0.0.10", false).admitted);
  EXPECT_FALSE(held.try_(7, "10.0.0.10", true).admitted);
}

// Before the hash: a try refused whatever its password is counted and refused; any other counts
// nothing, and decide counts it once.
TEST(SignInGuard, PrecheckRefusesOnlyWhatDecideWould) {
  SignInPolicy p;
  p.record_every = milliseconds(0);
  Budget b(p);
  b.spend(7, "10.0.0.1");
  struct Case {
    const char* what;
    std::optional<int64_t> member;
    const char* address;
    bool admitted;
  };
  for (auto c : {Case{"the guesser", 7, "10.0.0.1", false}, Case{"the relay", 7, "", false},
                 Case{"a clean address", 7, "10.0.0.2", true}, Case{"another name, the guesser's address", 8, "10.0.0.1", false},
                 Case{"an unknown name from the guesser's address", std::nullopt, "10.0.0.1", false},
                 Case{"an unknown name relayed", std::nullopt, "", true}}) {
    SCOPED_TRACE(c.what);
    auto v = b.guard.precheck(c.member, c.address, b.now);
    EXPECT_EQ(v.admitted, c.admitted);
    // Only refused tries of a known name are counted (and, here, recorded at once).
    EXPECT_EQ(v.record, !c.admitted && c.member ? 1 : 0);
    EXPECT_EQ(b.guard.precheck(c.member, c.address, b.now).admitted, c.admitted);
  }
  // A clean address that checked nothing stays clean.
  EXPECT_TRUE(b.try_(7, "10.0.0.2", true).admitted);
}

// Refused tries gathered between two records are recorded under the address each came from.
TEST(SignInGuard, RecordsKeepEachSendersOwnTries) {
  SignInPolicy p;
  p.record_every = seconds(60);
  p.first_delay = seconds(600);
  p.record_addresses = 2;
  Budget b(p);
  b.spend(7, "10.0.0.1");
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(b.try_(7, "10.0.0.1", false).admitted);
  EXPECT_FALSE(b.try_(7, "", false).admitted);
  EXPECT_FALSE(b.try_(7, "", false).admitted);
  // A third sender beyond the two kept between records (an address that failed at another
  // name): its tries count without an address.
  b.spend(8, "10.0.0.5");
  EXPECT_FALSE(b.try_(7, "10.0.0.5", false).admitted);
  b.now += seconds(61);
  auto flushed = b.try_(7, "10.0.0.1", false);
  EXPECT_FALSE(flushed.admitted);
  using Rec = std::vector<std::pair<std::string, int64_t>>;
  // The three refused from .1 and the flushing one itself; the relay's two and the third's one.
  EXPECT_EQ(flushed.records, (Rec{{"", 3}, {"10.0.0.1", 4}}));
  EXPECT_EQ(flushed.record, 7);
  // A checked wrong password from a clean address is recorded at once, under that address.
  auto checked = b.try_(7, "10.0.0.3", false);
  EXPECT_TRUE(checked.admitted);
  EXPECT_EQ(checked.records, (Rec{{"10.0.0.3", 1}}));
}

// The names held back now, for the host: a member's own mistakes count too, and the list follows
// the budget: cleared by a sign-in while the name is not waiting, or after the quiet time.
TEST(SignInGuard, HeldNamesFollowTheBudget) {
  SignInPolicy p;
  p.record_every = milliseconds(0);
  Budget b(p);
  b.guard.note_name(7, "ann");
  for (int i = 0; i < p.free_tries - 1; ++i) EXPECT_FALSE(b.try_(7, "10.0.0.1", false).held_changed);
  EXPECT_TRUE(b.guard.held(b.now).empty());
  EXPECT_TRUE(b.try_(7, "10.0.0.1", false).held_changed);
  EXPECT_TRUE(b.try_(7, "10.0.0.1", false).held_changed);  // refused: its count changed
  auto held = b.guard.held(b.now);
  ASSERT_EQ(held.size(), 1u);
  EXPECT_EQ(held[0].member, 7);
  EXPECT_EQ(held[0].name, "ann");
  EXPECT_EQ(held[0].tries, p.free_tries + 1);
  // A sign-in from a clean address while the name waits leaves it held; one after the delay
  // clears it.
  EXPECT_TRUE(b.try_(7, "10.0.0.2", true).admitted);
  EXPECT_EQ(b.guard.held(b.now).size(), 1u);
  b.now += p.first_delay;
  auto ok = b.try_(7, "10.0.0.2", true);
  EXPECT_TRUE(ok.admitted);
  EXPECT_TRUE(ok.held_changed);
  EXPECT_TRUE(b.guard.held(b.now).empty());
  // The quiet time clears it too.
  b.spend(8, "10.0.0.3");
  EXPECT_EQ(b.guard.held(b.now).size(), 1u);
  b.now += p.forget_after;
  EXPECT_TRUE(b.guard.held(b.now).empty());
}

TEST(SignInGuard, TriesAtOnceAreBoundedPerSender) {
  SignInPolicy p;
  p.in_flight_per_address = 2;
  p.in_flight_relayed = 3;
  SignInGuard g(p);
  EXPECT_TRUE(g.enter("10.0.0.1"));
  EXPECT_TRUE(g.enter("10.0.0.1"));
  EXPECT_FALSE(g.enter("10.0.0.1"));
  EXPECT_TRUE(g.enter("10.0.0.2"));
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(g.enter(""));
  EXPECT_FALSE(g.enter(""));
  g.leave("10.0.0.1");
  EXPECT_TRUE(g.enter("10.0.0.1"));
  EXPECT_FALSE(g.enter("10.0.0.1"));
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
