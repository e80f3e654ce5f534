#pragma once
// Small bar fixtures and payload readers shared by the generator tests.

#include <ctime>
#include <optional>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "indicators/bar.hpp"
#include "strategy/signal.hpp"
#include "support/test_support.hpp"

namespace pelmora::strategy::test {

inline Bar hlc(double high, double low, double close, std::optional<double> volume = std::nullopt) {
  Bar b;
  b.open = close;
  b.high = high;
  b.low = low;
  b.close = close;
  b.tick_volume = volume;
  return b;
}

inline Bars repeat(const Bar& b, std::size_t n) { return Bars(n, b); }

// Bars whose closes start at `start` and then move by `deltas`, high and low
// one point around each close, after `flat` bars at `start`.
inline Bars bars_by_deltas(double start, std::size_t flat, const std::vector<double>& deltas) {
  Bars out = repeat(hlc(start + 1, start - 1, start), flat);
  double c = start;
  for (double d : deltas) {
    c += d;
    out.push_back(hlc(c + 1, c - 1, c));
  }
  return out;
}

// The price mirror image of `bars` around `axis`: rises become falls.
inline Bars mirrored(const Bars& bars, double axis) {
  Bars out;
  for (const Bar& b : bars) out.push_back(hlc(axis - b.low, axis - b.high, axis - b.close, b.tick_volume));
  return out;
}

inline std::vector<std::string> keys_of(const Json& obj) {
  std::vector<std::string> out;
  for (auto it = obj.begin(); it != obj.end(); ++it) out.push_back(it.key());
  return out;
}

// Runs with the machine's zone set to `zone` and restores it.
class ZoneGuard {
 public:
  explicit ZoneGuard(const char* zone) {
    env_.emplace().set("TZ", zone);
    tzset();
  }
  ~ZoneGuard() {
    env_.reset();
    tzset();
  }

 private:
  std::optional<testing::EnvGuard> env_;
};

}  // namespace pelmora::strategy::test
