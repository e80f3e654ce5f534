/*
 * Keeps one process-wide lister behind a mutex and forwards each question to it. Installing swaps
 * the lister and raises the version under the same lock, so a reader that keeps old answers can
 * compare versions to notice the swap. A question is answered by a copy of the lister, taken under
 * the lock.
 */
#include "market/compatible_strategies.hpp"

#include <exception>
#include <mutex>

#include "base/log.hpp"

namespace pelmora::market {

namespace {
std::mutex g_lister_mu;
CompatibleStrategiesLister g_lister;
std::uint64_t g_lister_version = 0;
}  // namespace

CompatibleStrategiesLister set_compatible_strategies_lister(CompatibleStrategiesLister lister) {
  std::lock_guard lk(g_lister_mu);
  CompatibleStrategiesLister prev = std::move(g_lister);
  g_lister = std::move(lister);
  ++g_lister_version;
  return prev;
}

std::uint64_t compatible_strategies_lister_version() {
  std::lock_guard lk(g_lister_mu);
  return g_lister_version;
}

std::vector<std::string> list_compatible_strategies(std::string_view regime, double regime_confidence,
                                                    std::string_view session_mode) {
  CompatibleStrategiesLister lister;
  {
    // The lock covers the copy alone. The lister then runs without the mutex, so a slow one holds
    // up no installation, and one that calls back into these functions does not deadlock.
    std::lock_guard lk(g_lister_mu);
    lister = g_lister;
  }
  if (!lister) return {};
  try {
    return lister(regime, regime_confidence, session_mode);
  } catch (const std::exception& e) {
    // The classification goes on without a list rather than failing a cycle.
    base::log_warning_once(std::string("[regime] list_compatible_strategies failed: ") + e.what());
    return {};
  }
}

}  // namespace pelmora::market
