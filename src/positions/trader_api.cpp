/*
 * Holds the strategy switches in one process-wide object and reads or writes them under its mutex,
 * one short lock per call. Warming the generator also hands the type on to the position book and
 * returns its status.
 */
#include "positions/trader_api.hpp"

#include <map>
#include <mutex>

#include "base/log.hpp"
#include "core/app_paths.hpp"

namespace pelmora::positions::trader_api {

namespace {

// The book's retired strategy-selection switches.
struct RetiredSelection {
  std::mutex mutex;
  bool auto_select = false;
  std::map<std::string, Json> generator_cache;
  // Absent until a non-empty type is first warmed.
  std::optional<std::string> manual_override;
};
RetiredSelection& retired_selection() {
  // Built on the first call, which the language makes safe across threads; every later caller
  // shares it.
  static RetiredSelection selection;
  return selection;
}

}  // namespace

std::filesystem::path daemon_log_path() { return core::get_logs_dir() / "gold_trader.daemon.log"; }

void preload_runtime_bindings() {
  try {
    (void)get_signal_generator_status();
  } catch (const std::exception& e) {
    // A readiness probe: a failure only means the status is not ready yet.
    base::log_warning_once(std::string("preload_runtime_bindings: ") + e.what());
  }
}

void set_auto_select_enabled(bool enabled) {
  auto& s = retired_selection();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.auto_select = enabled;
}

void clear_strategy_cache() {
  auto& s = retired_selection();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.generator_cache.clear();
}

Json warm_signal_generator(const std::string& strategy_type) {
  // An empty type leaves the earlier override standing: after "a", then "", the override is still
  // "a".
  if (!strategy_type.empty()) {
    {
      // This block ends the lock before the calls below, so they never run with the mutex held.
      auto& s = retired_selection();
      std::lock_guard<std::mutex> lock(s.mutex);
      s.manual_override = strategy_type;
    }
    set_strategy_override(strategy_type);
  }
  return get_signal_generator_status();
}

bool auto_select_enabled() {
  auto& s = retired_selection();
  std::lock_guard<std::mutex> lock(s.mutex);
  return s.auto_select;
}

std::optional<std::string> manual_strategy_override() {
  auto& s = retired_selection();
  std::lock_guard<std::mutex> lock(s.mutex);
  // The copy is made before the lock is released.
  return s.manual_override;
}

std::size_t strategy_cache_size() {
  auto& s = retired_selection();
  std::lock_guard<std::mutex> lock(s.mutex);
  return s.generator_cache.size();
}

}  // namespace pelmora::positions::trader_api
