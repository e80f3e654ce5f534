#pragma once
// The back-off of failed logins, per account and per peer address.
//
// Each key (the account's normalised e-mail, the peer's address) may fail
// kFreeFailures times; every further failure closes the key for a back-off
// that starts at one second and doubles up to kMaxBackoffSeconds. A key also
// has at most kMaxInFlight logins being checked at once, so a flood of
// simultaneous guesses never queues password hashes. A refused login is
// answered at once (429 with the seconds to wait), without a hash. A
// successful login clears the account's key and the peer's. Times come from
// the engine's monotonic clock. Safe to use from several threads.

#include <cstddef>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace pelmora::control::auth {

class LoginThrottle {
 public:
  static constexpr int kFreeFailures = 5;
  static constexpr double kMaxBackoffSeconds = 300.0;
  static constexpr int kMaxInFlight = 2;
  // Keys kept at most; beyond it the idle ones are dropped.
  static constexpr std::size_t kMaxKeys = 100'000;

  // Seconds to wait before a login of this account from this peer is
  // checked; absent when it may be checked now. Reserves nothing.
  std::optional<double> refusal(std::string_view peer, std::string_view account) const;

  // Reserves a check of this login: absent when admitted (then finish() must
  // follow), else the seconds to wait.
  std::optional<double> admit(std::string_view peer, std::string_view account);
  void finish(std::string_view peer, std::string_view account, bool succeeded);

 private:
  struct Entry {
    int failures = 0;
    int in_flight = 0;
    double closed_until = 0.0;  // monotonic seconds
  };
  std::optional<double> wait_of(const Entry* e, double now) const;
  const Entry* find(const std::string& key) const;
  void settle(const std::string& key, bool succeeded, double now);
  void prune(double now);

  mutable std::mutex mutex_;
  std::map<std::string, Entry> entries_;
};

}  // namespace pelmora::control::auth
