#pragma once
// The budget of failed sign-ins, per member and per sender address: a few free tries, then each
// next one only after a delay that doubles up to a ceiling. A try over the budget is refused
// whatever its password, and told how long to wait.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace tagloom::share {

struct SignInPolicy {
  int free_tries = 5;
  std::chrono::milliseconds first_delay{1'000};
  std::chrono::milliseconds max_delay{300'000};
  // A member or address quiet this long starts afresh.
  std::chrono::milliseconds forget_after{3'600'000};
  // Refused tries are gathered into one record at most this often per member; a checked wrong
  // password is recorded at once (the budget already spaces those out).
  std::chrono::milliseconds record_every{60'000};
  size_t max_addresses = 10'000;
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

  struct Verdict {
    // Whether the try was within the budget; a try outside it fails whatever it matched.
    bool admitted = false;
    // Failed tries of the member to record now (refused ones gathered since the last record
    // included); 0 for none.
    int64_t record = 0;
  };
  // One sign-in try, after its password was checked: `member` is the row its name named (none
  // for an unknown name), `address` the sender's key (empty when unknown, as through the relay).
  // Counts and decides in one step, so tries checked at once cannot slip past the budget.
  Verdict decide(std::optional<int64_t> member, std::string_view address, bool match, Clock::time_point now);
  // How long until a try of `member` from `address` would be admitted again; zero when it would be now.
  std::chrono::milliseconds wait_left(std::optional<int64_t> member, std::string_view address,
                                      Clock::time_point now);

 private:
  struct Entry {
    int failures = 0;
    Clock::time_point last{};
    int64_t unrecorded = 0;
    std::optional<Clock::time_point> recorded;
  };
  int64_t take_record(Entry& e, Clock::time_point now) const;
  bool open(Entry& e, Clock::time_point now) const;
  std::chrono::milliseconds delay_of(const Entry& e) const;
  void fail(Entry& e, Clock::time_point now) const;
  Entry& address_entry(const std::string& key, Clock::time_point now);

  const SignInPolicy policy_;
  std::mutex mu_;
  std::map<int64_t, Entry> members_;
  std::map<std::string, Entry> addresses_;
};

}  // namespace tagloom::share
