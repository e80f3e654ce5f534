/*
 * Counts failed and running logins in one map under one mutex; a login touches two entries, the
 * peer's and the account's. refusal() only looks, while admit() reserves a place under both keys
 * that finish() later frees as it records the outcome.
 */
#include "control/auth/login_throttle.hpp"

#include <algorithm>
#include <cmath>

#include "base/clock.hpp"

namespace pelmora::control::auth {

namespace {

// The prefixes keep a peer and an account of the same text from sharing an entry.
std::string peer_key(std::string_view peer) { return "peer:" + std::string(peer); }
std::string account_key(std::string_view account) { return "account:" + std::string(account); }

}  // namespace

// The caller holds mutex_ for as long as it uses the pointer, since settle() and prune() erase
// entries.
const LoginThrottle::Entry* LoginThrottle::find(const std::string& key) const {
  auto it = entries_.find(key);
  return it == entries_.end() ? nullptr : &it->second;
}

std::optional<double> LoginThrottle::wait_of(const Entry* e, double now) const {
  if (!e) return std::nullopt;
  if (e->closed_until > now) return e->closed_until - now;
  if (e->in_flight >= kMaxInFlight) return 1.0;
  return std::nullopt;
}

std::optional<double> LoginThrottle::refusal(std::string_view peer, std::string_view account) const {
  const double now = base::monotonic();
  std::lock_guard lock(mutex_);
  std::optional<double> wait = wait_of(find(peer_key(peer)), now);
  if (auto w = wait_of(find(account_key(account)), now)) wait = std::max(wait.value_or(0.0), *w);
  return wait;
}

std::optional<double> LoginThrottle::admit(std::string_view peer, std::string_view account) {
  const double now = base::monotonic();
  std::lock_guard lock(mutex_);
  // Both keys are tested before either is counted, so a refused login leaves no reservation
  // behind.
  std::optional<double> wait = wait_of(find(peer_key(peer)), now);
  if (auto w = wait_of(find(account_key(account)), now)) wait = std::max(wait.value_or(0.0), *w);
  if (wait) return wait;
  if (entries_.size() >= kMaxKeys) prune(now);
  ++entries_[peer_key(peer)].in_flight;
  ++entries_[account_key(account)].in_flight;
  return std::nullopt;
}

void LoginThrottle::settle(const std::string& key, bool succeeded, double now) {
  auto it = entries_.find(key);
  if (it == entries_.end()) return;
  Entry& e = it->second;
  e.in_flight = std::max(0, e.in_flight - 1);
  if (succeeded) {
    e.failures = 0;
    e.closed_until = 0.0;
  } else if (++e.failures > kFreeFailures) {
    // The sixth failure gives 2^0 = 1 second, the seventh 2, the fourteenth 256, and the
    // fifteenth's 512 is cut to 300. The inner cap of 20 bounds the exponent.
    const double backoff = std::min(kMaxBackoffSeconds, std::ldexp(1.0, std::min(e.failures - kFreeFailures - 1, 20)));
    e.closed_until = now + backoff;
  }
  if (e.failures == 0 && e.in_flight == 0) entries_.erase(it);
}

void LoginThrottle::finish(std::string_view peer, std::string_view account, bool succeeded) {
  const double now = base::monotonic();
  std::lock_guard lock(mutex_);
  settle(peer_key(peer), succeeded, now);
  settle(account_key(account), succeeded, now);
}

void LoginThrottle::prune(double now) {
  // Idle keys whose back-off has run out are forgotten first.
  std::erase_if(entries_, [&](const auto& kv) { return kv.second.in_flight == 0 && kv.second.closed_until <= now; });
}

}  // namespace pelmora::control::auth
