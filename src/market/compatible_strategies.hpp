#pragma once
// Which built-in strategies suit a regime: the question the regime
// classifier asks to fill `allowed_strategies`.
//
// The answer comes from the strategy contracts, an area above this one; the
// executable installs that lister at start-up. Until one is installed the
// answer is an empty list (no strategy is named as suitable).

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace pelmora::market {

// (regime label, regime confidence, session mode) -> canonical strategy ids
// in registry order. Called without a learning store.
using CompatibleStrategiesLister =
    std::function<std::vector<std::string>(std::string_view regime, double regime_confidence,
                                           std::string_view session_mode)>;

// Installs a lister (nullptr restores the empty answer); returns the previous.
// A lister answers by its arguments alone (the same arguments, the same
// list): the regime classifier keeps its answers while the lister stays.
CompatibleStrategiesLister set_compatible_strategies_lister(CompatibleStrategiesLister lister);
// A number that changes with every installation of a lister.
std::uint64_t compatible_strategies_lister_version();

// The installed lister's answer; an exception from it reads as an empty list
// (logged once).
std::vector<std::string> list_compatible_strategies(std::string_view regime, double regime_confidence,
                                                    std::string_view session_mode);

// Installs a lister for its own lifetime and puts the previous one back.
class CompatibleStrategiesGuard {
 public:
  explicit CompatibleStrategiesGuard(CompatibleStrategiesLister lister)
      : prev_(set_compatible_strategies_lister(std::move(lister))) {}
  ~CompatibleStrategiesGuard() { set_compatible_strategies_lister(prev_); }
  CompatibleStrategiesGuard(const CompatibleStrategiesGuard&) = delete;
  CompatibleStrategiesGuard& operator=(const CompatibleStrategiesGuard&) = delete;

 private:
  CompatibleStrategiesLister prev_;
};

}  // namespace pelmora::market
