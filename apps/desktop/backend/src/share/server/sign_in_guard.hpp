#pragma once
// The budget of failed sign-ins, per member and per sender address: a few free tries, then each
// next one only after a delay that doubles up to a ceiling. A member's delay holds back senders
// that have failed themselves (and relayed tries, which have no address); a sender with a clean
// address is still checked, so guessing from elsewhere cannot lock the member out. A try over the
// budget is refused whatever its password, and told how long to wait.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tagloom::share {

struct SignInPolicy {
  int free_tries = 5;
  std::chrono::milliseconds first_delay{1'000};
  std::chrono::milliseconds max_delay{300'000};
  // A member or address quiet this long starts afresh.
  std::chrono::milliseconds forget_after{3'600'000};
  // Refused tries are gathered into one record per address at most this often per member; a
  // checked wrong password is recorded at once (the budget already spaces those out).
  std::chrono::milliseconds record_every{60'000};
  size_t max_addresses = 10'000;
  // Senders whose refused tries one member gathers between two records; the tries of any
  // further ones are recorded without an address.
  size_t record_addresses = 256;
  // A try refused before its password is hashed is answered after this wait: a sender's loop
  // gains nothing by the refusal, and the wait costs the server a timer only.
  std::chrono::milliseconds refusal_wait{200};
  // Tries of one sender being worked on at once (relayed ones, all under no address, share a
  // larger bound); further ones are refused at once, unread.
  size_t in_flight_per_address = 2;
  size_t in_flight_relayed = 8;
};

SignInPolicy sign_in_policy();
// Test programs only: for sessions started afterwards.
void set_sign_in_policy(const SignInPolicy& policy);

// The address a budget is kept under: IPv4 as it is (an IPv4-mapped IPv6 address as IPv4), IPv6
// by its /64, since one machine holds a whole /64. Empty for text that is no address.
std::string sign_in_address_key(std::string_view address);

class SignInGuard {
 public:
  using Clock = std::chrono::steady_clock;

  explicit SignInGuard(SignInPolicy policy = sign_in_policy()) : policy_(policy) {}

  const SignInPolicy& policy() const { return policy_; }

  struct Verdict {
    // Whether the try was within the budget; a try outside it fails whatever it matched.
    bool admitted = false;
    // Failed tries of the member to record now (refused ones gathered since the last record
    // included); 0 for none. `records` splits them by sender address ("" for none).
    int64_t record = 0;
    std::vector<std::pair<std::string, int64_t>> records;
    // Whether the member's name started or stopped being held back by this try, or its count
    // was recorded: what the host is shown of it changed.
    bool held_changed = false;
  };
  // Before the password is hashed: a try that would be refused whatever its password is counted
  // and refused here (admitted false); otherwise nothing is counted (admitted true) and the try
  // goes on to decide, which checks again.
  Verdict precheck(std::optional<int64_t> member, std::string_view address, Clock::time_point now);
  // One sign-in try, after its password was checked: `member` is the row its name named (none
  // for an unknown name), `address` the sender's key (empty when unknown, as through the relay).
  // Counts and decides in one step, so tries checked at once cannot slip past the budget.
  Verdict decide(std::optional<int64_t> member, std::string_view address, bool match, Clock::time_point now);
  // How long until a try of `member` from `address` would be admitted again; zero when it would be now.
  std::chrono::milliseconds wait_left(std::optional<int64_t> member, std::string_view address,
                                      Clock::time_point now);
  // The name the member signs in with, for the host's view of held names.
  void note_name(int64_t member, std::string_view name);

  // A sign-in of this sender starts being worked on; false when it already has as many as its
  // bound (the try is then refused unread). Each true is followed by one leave.
  bool enter(std::string_view address);
  void leave(std::string_view address);

  // Members whose name is held back now (their free tries spent within the quiet time).
  struct Held {
    int64_t member = 0;
    std::string name;
    int64_t tries = 0;  // failed and refused, since the member's budget last started afresh
    Clock::time_point last{};
  };
  std::vector<Held> held(Clock::time_point now);

 private:
  struct Entry {
    int failures = 0;
    Clock::time_point last{};
    std::map<std::string, int64_t> unrecorded;
    std::optional<Clock::time_point> recorded;
    int64_t tries = 0;
    std::string name;
  };
  void take_record(Entry& e, Clock::time_point now, Verdict& out) const;
  void gather(Entry& e, const std::string& address) const;
  // Clears a quiet entry's failures first.
  bool open(Entry& e, Clock::time_point now) const;
  bool is_held(const Entry& e, Clock::time_point now) const;
  std::chrono::milliseconds delay_of(const Entry& e) const;
  void fail(Entry& e, Clock::time_point now) const;
  Entry& address_entry(const std::string& key, Clock::time_point now);
  // Whether a try of `m` from `a` is checked (both looked at after `open` cleared what is quiet).
  bool checks(Entry* m, Entry* a, Clock::time_point now) const;
  void refused(Entry* m, const std::string& key, Clock::time_point now, Verdict& out) const;

  const SignInPolicy policy_;
  std::mutex mu_;
  std::map<int64_t, Entry> members_;
  std::map<std::string, Entry> addresses_;
  std::map<std::string, size_t> in_flight_;
};

}  // namespace tagloom::share
