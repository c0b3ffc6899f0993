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

std::chrono::milliseconds SignInGuard::delay_of(const Entry& e) const {
  int doublings = std::min(e.failures - policy_.free_tries, 30);
  return std::min<std::chrono::milliseconds>(policy_.first_delay * (int64_t{1} << doublings), policy_.max_delay);
}

bool SignInGuard::open(Entry& e, Clock::time_point now) const {
  if (e.failures > 0 && now - e.last >= policy_.forget_after) e.failures = 0;
  if (e.failures < policy_.free_tries) return true;
  return now - e.last >= delay_of(e);
}

std::chrono::milliseconds SignInGuard::wait_left(std::optional<int64_t> member, std::string_view address,
                                                 Clock::time_point now) {
  std::lock_guard lock(mu_);
  std::chrono::milliseconds most{0};
  auto left = [&](Entry& e) {
    if (open(e, now)) return;
    auto wait = std::chrono::ceil<std::chrono::milliseconds>(delay_of(e) - (now - e.last));
    most = std::max(most, wait);
  };
  if (member)
    if (auto it = members_.find(*member); it != members_.end()) left(it->second);
  if (!address.empty())
    if (auto it = addresses_.find(std::string(address)); it != addresses_.end()) left(it->second);
  return most;
}

void SignInGuard::fail(Entry& e, Clock::time_point now) const {
  if (e.failures < 1'000'000) ++e.failures;
  e.last = now;
}

int64_t SignInGuard::take_record(Entry& e, Clock::time_point now) const {
  int64_t n = e.unrecorded;
  e.unrecorded = 0;
  e.recorded = now;
  return n;
}

SignInGuard::Entry& SignInGuard::address_entry(const std::string& key, Clock::time_point now) {
  if (auto it = addresses_.find(key); it != addresses_.end()) return it->second;
  if (addresses_.size() >= policy_.max_addresses) {
    std::erase_if(addresses_, [&](const auto& kv) { return now - kv.second.last >= policy_.forget_after; });
    if (addresses_.size() >= policy_.max_addresses) {
      auto oldest = std::min_element(addresses_.begin(), addresses_.end(),
                                     [](const auto& a, const auto& b) { return a.second.last < b.second.last; });
      addresses_.erase(oldest);
    }
  }
  return addresses_[key];
}

SignInGuard::Verdict SignInGuard::decide(std::optional<int64_t> member, std::string_view address, bool match,
                                         Clock::time_point now) {
  std::lock_guard lock(mu_);
  // Members are few (only names that exist get an entry); addresses are capped.
  Entry* m = member ? &members_[*member] : nullptr;
  std::string key(address);
  Entry* a = key.empty() ? nullptr : &address_entry(key, now);
  bool admitted = (!m || open(*m, now)) && (!a || open(*a, now));
  Verdict out;
  if (!admitted) {
    if (m) {
      ++m->unrecorded;
      if (!m->recorded || now - *m->recorded >= policy_.record_every) out.record = take_record(*m, now);
    }
    return out;
  }
  out.admitted = true;
  if (match) {
    // The member's own budget starts afresh; the address keeps what it spent, or one good account
    // would buy an address endless tries at the others.
    if (m) {
      out.record = m->unrecorded;
      members_.erase(*member);
    }
    if (a && a->failures == 0) addresses_.erase(key);
    return out;
  }
  if (m) {
    fail(*m, now);
    ++m->unrecorded;
    out.record = take_record(*m, now);
  }
  if (a) fail(*a, now);
  return out;
}

}  // namespace tagloom::share
