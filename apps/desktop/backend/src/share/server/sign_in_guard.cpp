/*
 * Slows password guessing by counting failures per member and per sender address, and lets both
 * counts decide whether a try may be checked. A try passes precheck, which counts only refusals,
 * then decide, which checks again and books the outcome; wait_left tells how long a refused sender
 * still has to wait. One mutex guards the three maps, and the private helpers expect it to be
 * held. Refused tries gather on the member's entry until a Verdict carries them out for the caller
 * to record.
 */
#include "share/server/sign_in_guard.hpp"

#include <boost/asio/ip/address.hpp>
#include <algorithm>

namespace tagloom::share {

namespace {
std::mutex policy_mu;
SignInPolicy current_policy;
}  // namespace

SignInPolicy sign_in_policy() {
  std::lock_guard lock(policy_mu);
  return current_policy;
}

void set_sign_in_policy(const SignInPolicy& policy) {
  std::lock_guard lock(policy_mu);
  current_policy = policy;
}

// Text that does not parse gives the empty key, the same one that relayed tries use. Zeroing the
// last 8 of the 16 bytes puts a whole /64 on one budget; rebuilding from the bytes also drops any
// scope id.
std::string sign_in_address_key(std::string_view address) {
  boost::system::error_code ec;
  auto a = boost::asio::ip::make_address(std::string(address), ec);
  if (ec) return {};
  if (a.is_v6() && a.to_v6().is_v4_mapped()) a = boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, a.to_v6());
  if (a.is_v4()) return a.to_string();
  auto bytes = a.to_v6().to_bytes();
  std::fill(bytes.begin() + 8, bytes.end(), 0);
  return boost::asio::ip::address_v6(bytes).to_string() + "/64";
}

// Needs `failures` >= `free_tries`, as a negative shift is undefined. With the defaults 5 failures
// give 1 s, 6 give 2 s and 13 give 256 s; 14 would give 512 s but stop at the 300 s ceiling. The
// cap of 30 keeps the product inside 64 bits.
std::chrono::milliseconds SignInGuard::delay_of(const Entry& e) const {
  int doublings = std::min(e.failures - policy_.free_tries, 30);
  return std::min<std::chrono::milliseconds>(policy_.first_delay * (int64_t{1} << doublings), policy_.max_delay);
}

bool SignInGuard::open(Entry& e, Clock::time_point now) const {
  if (e.failures > 0 && now - e.last >= policy_.forget_after) {
    e.failures = 0;
    e.tries = 0;
  }
  if (e.failures < policy_.free_tries) return true;
  return now - e.last >= delay_of(e);
}

std::chrono::milliseconds SignInGuard::wait_left(std::optional<int64_t> member, std::string_view address,
                                                 Clock::time_point now) {
  std::lock_guard lock(mu_);
  std::chrono::milliseconds most{0};
  auto left = [&](Entry& e) {
    if (open(e, now)) return;
    // Rounded up, so 0.4 ms left is told as 1 ms and not as zero, which would mean open.
    auto wait = std::chrono::ceil<std::chrono::milliseconds>(delay_of(e) - (now - e.last));
    most = std::max(most, wait);
  };
  // A clean address is not held by the name's delay (see checks).
  bool clean = !address.empty();
  if (!address.empty())
    if (auto it = addresses_.find(std::string(address)); it != addresses_.end()) {
      left(it->second);
      clean = it->second.failures == 0;
    }
  if (member && !clean)
    if (auto it = members_.find(*member); it != members_.end()) left(it->second);
  return most;
}

// A name whose delay has run out still counts as held until it has been quiet for `forget_after`.
bool SignInGuard::is_held(const Entry& e, Clock::time_point now) const {
  return e.failures >= policy_.free_tries && now - e.last < policy_.forget_after;
}

void SignInGuard::fail(Entry& e, Clock::time_point now) const {
  if (e.failures < 1'000'000) ++e.failures;
  e.last = now;
}

void SignInGuard::gather(Entry& e, const std::string& address) const {
  ++e.tries;
  // At the cap a new sender's try goes under the empty key, so the map grows by one more key at
  // most while the total stays exact.
  if (e.unrecorded.size() >= policy_.record_addresses && !e.unrecorded.contains(address)) {
    ++e.unrecorded[""];
    return;
  }
  ++e.unrecorded[address];
}

void SignInGuard::take_record(Entry& e, Clock::time_point now, Verdict& out) const {
  for (auto& [address, n] : e.unrecorded) {
    out.records.emplace_back(address, n);
    out.record += n;
  }
  e.unrecorded.clear();
  e.recorded = now;
}

SignInGuard::Entry& SignInGuard::address_entry(const std::string& key, Clock::time_point now) {
  if (auto it = addresses_.find(key); it != addresses_.end()) return it->second;
  if (addresses_.size() >= policy_.max_addresses) {
    std::erase_if(addresses_, [&](const auto& kv) { return now - kv.second.last >= policy_.forget_after; });
    // Still full after the quiet entries went: the one with the earliest `last` gives way, and its
    // sender starts afresh.
    if (addresses_.size() >= policy_.max_addresses) {
      auto oldest = std::min_element(addresses_.begin(), addresses_.end(),
                                     [](const auto& a, const auto& b) { return a.second.last < b.second.last; });
      addresses_.erase(oldest);
    }
  }
  return addresses_[key];
}

bool SignInGuard::checks(Entry* m, Entry* a, Clock::time_point now) const {
  if (a && !open(*a, now)) return false;
  if (!m || open(*m, now)) return true;
  // The name waits out its delay: that slows guessing from senders that have failed, and from
  // the relay, whose senders cannot be told apart; a sender whose own address is clean is not
  // the guesser, so the member behind it is still let in.
  return a && a->failures == 0;
}

// Leaves `failures` and `last` alone, so hammering during a delay does not lengthen it. An unknown
// name has no entry and so leaves no record.
void SignInGuard::refused(Entry* m, const std::string& key, Clock::time_point now, Verdict& out) const {
  if (!m) return;
  gather(*m, key);
  if (!m->recorded || now - *m->recorded >= policy_.record_every) take_record(*m, now, out);
  out.held_changed = out.record > 0 && is_held(*m, now);
}

SignInGuard::Verdict SignInGuard::precheck(std::optional<int64_t> member, std::string_view address,
                                           Clock::time_point now) {
  std::lock_guard lock(mu_);
  Entry* m = member ? &members_[*member] : nullptr;
  std::string key(address);
  Entry* a = key.empty() ? nullptr : &address_entry(key, now);
  Verdict out;
  if (checks(m, a, now)) {
    out.admitted = true;
    return out;
  }
  refused(m, key, now, out);
  return out;
}

SignInGuard::Verdict SignInGuard::decide(std::optional<int64_t> member, std::string_view address, bool match,
                                         Clock::time_point now) {
  std::lock_guard lock(mu_);
  // Members are few (only names that exist get an entry); addresses are capped.
  Entry* m = member ? &members_[*member] : nullptr;
  std::string key(address);
  Entry* a = key.empty() ? nullptr : &address_entry(key, now);
  Verdict out;
  if (!checks(m, a, now)) {
    refused(m, key, now, out);
    return out;
  }
  out.admitted = true;
  if (match) {
    if (m) {
      // Must come before the erase below, which would lose the refused tries still gathered here
      // and leaves `m` dangling.
      take_record(*m, now, out);
      // The member's own budget starts afresh, unless the name is waiting out a delay now: then
      // someone else is guessing at it, and this sign-in must not reopen it to them.
      if (open(*m, now)) {
        out.held_changed = is_held(*m, now);
        members_.erase(*member);
      } else {
        out.held_changed = out.record > 0;
      }
    }
    // The address keeps what it spent, or one good account would buy an address endless tries
    // at the others.
    if (a && a->failures == 0) addresses_.erase(key);
    return out;
  }
  if (m) {
    // Taken before `fail`: with the defaults the fifth failure turns the name from not held to
    // held, and that change is reported.
    bool was_held = is_held(*m, now);
    fail(*m, now);
    gather(*m, key);
    take_record(*m, now, out);
    out.held_changed = was_held || is_held(*m, now);
  }
  if (a) fail(*a, now);
  return out;
}

// Creates the entry if there is none; when decide erases a member's entry, the name goes with it.
void SignInGuard::note_name(int64_t member, std::string_view name) {
  std::lock_guard lock(mu_);
  members_[member].name = std::string(name);
}

bool SignInGuard::enter(std::string_view address) {
  std::lock_guard lock(mu_);
  size_t bound = address.empty() ? policy_.in_flight_relayed : policy_.in_flight_per_address;
  auto& n = in_flight_[std::string(address)];
  // The bound is at least 1, so a refusal finds a count above zero and never leaves an empty slot
  // that no `leave` would clear.
  if (n >= std::max<size_t>(bound, 1)) return false;
  ++n;
  return true;
}

void SignInGuard::leave(std::string_view address) {
  std::lock_guard lock(mu_);
  auto it = in_flight_.find(std::string(address));
  if (it == in_flight_.end()) return;
  if (--it->second == 0) in_flight_.erase(it);
}

std::vector<SignInGuard::Held> SignInGuard::held(Clock::time_point now) {
  std::lock_guard lock(mu_);
  std::vector<Held> out;
  for (auto& [id, e] : members_)
    if (is_held(e, now)) out.push_back(Held{id, e.name, e.tries, e.last});
  return out;
}

}  // namespace tagloom::share
