#include "core/learning_store.hpp"

#include <cmath>
#include <exception>
#include <mutex>
#include <string>

#include "base/log.hpp"

namespace pelmora::core {

namespace {
std::mutex g_learning_mu;
std::shared_ptr<LearningStore> g_learning_store;

std::shared_ptr<LearningStore> installed_learning_store() {
  std::lock_guard lk(g_learning_mu);
  if (!g_learning_store) g_learning_store = std::make_shared<UnavailableLearningStore>();
  return g_learning_store;
}
}  // namespace

LearningStore& get_brain() { return *installed_learning_store(); }

std::shared_ptr<LearningStore> set_learning_store(std::shared_ptr<LearningStore> store) {
  std::lock_guard lk(g_learning_mu);
  auto prev = g_learning_store ? g_learning_store : std::make_shared<UnavailableLearningStore>();
  g_learning_store = std::move(store);
  return prev;
}

std::optional<long long> record_regime_transition(std::string_view from_regime, std::string_view to_regime,
                                                  double confidence) {
  // Hold the store for the length of the call, so a concurrent swap cannot
  // free it underneath.
  auto store = installed_learning_store();
  try {
    return store->record_regime_transition(from_regime, to_regime, confidence);
  } catch (const std::exception& e) {
    // The store's contract is "no row on any error"; a store that throws
    // anyway is read the same way, so the caller's cycle goes on.
    base::log_warning_once(std::string("[learning_store] record_regime_transition failed: ") + e.what());
    return std::nullopt;
  } catch (...) {
    // The same: no row, and the caller goes on.
    base::log_warning_once("[learning_store] record_regime_transition failed");
    return std::nullopt;
  }
}

double get_strategy_performance_multiplier(std::string_view strategy_id, std::string_view regime) {
  auto store = installed_learning_store();
  try {
    double v = store->get_strategy_performance_multiplier(strategy_id, regime);
    return std::isfinite(v) ? v : 1.0;
  } catch (const std::exception& e) {
    // The documented failure value is 1.0: priorities fall back to the
    // style alone and the caller's arbitration goes on.
    base::log_warning_once(std::string("[learning_store] get_strategy_performance_multiplier failed: ") + e.what());
    return 1.0;
  } catch (...) {
    // The same failure value.
    base::log_warning_once("[learning_store] get_strategy_performance_multiplier failed");
    return 1.0;
  }
}

std::optional<long long> record_trade(const Json& entry_features, const Json& outcome) {
  auto store = installed_learning_store();
  try {
    return store->record_trade(entry_features, outcome);
  } catch (const std::exception& e) {
    // A store that throws records nothing, and the caller's close goes on.
    base::log_warning_once(std::string("[learning_store] record_trade failed: ") + e.what());
    return std::nullopt;
  } catch (...) {
    // The same: no row.
    base::log_warning_once("[learning_store] record_trade failed");
    return std::nullopt;
  }
}

Json get_active_avoidance_rules() {
  auto store = installed_learning_store();
  try {
    Json rules = store->get_active_avoidance_rules();
    return rules.is_array() ? rules : Json::array();
  } catch (const std::exception& e) {
    // The documented failure answer is an empty list: no lesson blocks.
    base::log_warning_once(std::string("[learning_store] get_active_avoidance_rules failed: ") + e.what());
    return Json::array();
  } catch (...) {
    return Json::array();  // the same failure answer
  }
}

Json query_win_rate(const Json& conditions) {
  auto store = installed_learning_store();
  try {
    Json answer = store->query_win_rate(conditions);
    return answer.is_object() ? answer : LearningStore::empty_win_rate();
  } catch (const std::exception& e) {
    // The documented failure answer is all zeros: the caller sizes as if
    // the strategy had no history.
    base::log_warning_once(std::string("[learning_store] query_win_rate failed: ") + e.what());
    return LearningStore::empty_win_rate();
  } catch (...) {
    return LearningStore::empty_win_rate();  // the same failure answer
  }
}

}  // namespace pelmora::core
