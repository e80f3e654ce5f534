#include "routing/plugin_signals.hpp"

#include <algorithm>
#include <exception>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "base/bounded_json.hpp"
#include "base/settings_file.hpp"
#include "base/clock.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "core/app_paths.hpp"
#include "core/trading_types.hpp"
#include "routing/decision_policy.hpp"
#include "strategy/dynamic_registry.hpp"
#include "strategy/plugin_host_client.hpp"
#include "strategy/strategy_contracts.hpp"

namespace pelmora::routing {

namespace fs = std::filesystem;

namespace {

// The rules file is edited by hand: read within bounds, and only a true
// flag (or its usual spellings) turns the plug-ins on.
constexpr std::size_t kPluginFlagFileMaxBytes = std::size_t{8} << 20;

// One plug-in's time in a cycle: its host's start, the module's load, the
// plug-in's creation and its answer together. A plug-in over it is killed
// and left out of the cycles of the next five minutes.
constexpr double kPluginCycleBudgetSeconds = 10.0;
constexpr double kPluginCooldownSeconds = 300.0;

std::mutex g_plugin_cooldown_mu;
std::map<std::string, double>& plugin_cooldowns() {
  static std::map<std::string, double> until;  // strategy id -> monotonic end of its cool-down
  return until;
}

bool plugin_cooling_down(const std::string& id) {
  std::lock_guard lk(g_plugin_cooldown_mu);
  auto it = plugin_cooldowns().find(id);
  if (it == plugin_cooldowns().end()) return false;
  if (base::monotonic() < it->second) return true;
  plugin_cooldowns().erase(it);
  return false;
}

void plugin_cool_down(const std::string& id) {
  {
    std::lock_guard lk(g_plugin_cooldown_mu);
    plugin_cooldowns()[id] = base::monotonic() + kPluginCooldownSeconds;
  }
  base::log_warning("[plugin_signals] plug-in " + id + " used up its " +
                    base::format_fixed(kPluginCycleBudgetSeconds, 0) + " s of this cycle; left out for " +
                    base::format_fixed(kPluginCooldownSeconds, 0) + " s");
}

bool plugin_stage_executable(std::string_view stage) {
  return std::find(kExecutableStages.begin(), kExecutableStages.end(), stage) != kExecutableStages.end();
}

double plugin_weight(const Json& scheduler_snapshot, const std::string& strategy_id) {
  const Json* weights = base::json_find(scheduler_snapshot, "strategy_weights");
  if (!weights || !weights->is_object()) return 0.0;
  const Json* w = base::json_find(*weights, strategy_id);
  if (!w) return 0.0;
  return _safe_float(*w, 0.0);
}

}  // namespace

bool _is_plugin_signals_enabled(const fs::path&) {
  try {
    const fs::path rules = core::get_storage_root() / "config" / "strategy_rules_v3.json";
    base::JsonLimits limits;
    limits.max_bytes = kPluginFlagFileMaxBytes;
    const std::shared_ptr<const base::SettingsFile> doc = base::read_settings_file(rules, limits);
    const Json* map = doc->object();
    if (!map) return false;
    const Json* flags = base::json_find(*map, "feature_flags");
    if (!flags || !flags->is_object()) return false;
    const Json* flag = base::json_find(*flags, "plugin_signals");
    return flag != nullptr && _coerce_bool(*flag, false);
  } catch (const std::exception&) {
    // Silent by design: an unreadable flag means the plug-ins stay off.
    return false;
  }
}

Json _build_plugin_signals(const Json& mt5_snapshot, const fs::path&, const Json& scheduler_snapshot) {
  Json signals = Json::array();
  const Json* bars = base::json_find(mt5_snapshot, "bars");
  if (!bars || !bars->is_array() || bars->empty() || !(*bars)[0].is_object()) return signals;

  strategy::DynamicStrategyRegistry* registry = nullptr;
  std::vector<std::string> ids;
  try {
    registry = &strategy::get_dynamic_strategy_registry();
    ids = registry->list_ids();
  } catch (const std::exception&) {
    // Silent by design: without a registry there are no plug-in voters.
    return signals;
  }
  if (ids.empty()) return signals;
  std::sort(ids.begin(), ids.end());

  strategy::MarketSnapshot snapshot;
  snapshot.symbol = base::json_text_or(mt5_snapshot, "symbol", "XAUUSD");
  snapshot.timeframe = base::json_text_or(mt5_snapshot, "timeframe", to_text(Timeframe::m5));
  snapshot.timestamp_ms = base::now_epoch_ms();
  snapshot.bars = *bars;

  for (const std::string& id : ids) {
    if (plugin_cooling_down(id)) continue;
    strategy::DynamicStrategySpec spec;
    strategy::StrategyIntent intent;
    const double started = base::monotonic();
    try {
      spec = registry->get_spec(id);
      if (!plugin_stage_executable(spec.trust_level)) continue;
      strategy::PluginBudgetScope budget(kPluginCycleBudgetSeconds);
      strategy::StrategyPluginPtr plugin = registry->instantiate(id, Json::object());
      // The plug-in lives for this one call: the registry keeps no copy.
      registry->invalidate(id);
      if (!plugin) continue;
      intent = plugin->on_market_snapshot(snapshot);
    } catch (const std::exception&) {
      // Silent by design: a failing plug-in is skipped and the next one
      // asked; one that used up its time is also left out for a while.
      registry->invalidate(id);
      if (base::monotonic() - started >= kPluginCycleBudgetSeconds) plugin_cool_down(id);
      continue;
    }
    // A plug-in votes with OPEN, or with BUY or SELL as its action, written
    // exactly so.
    const std::optional<Side> action_side = written_exactly(side_from_text(intent.action), intent.action);
    if (written_exactly(action_from_text(intent.action), intent.action) != Action::open &&
        !(action_side && is_entry_side(*action_side)))
      continue;

    const std::string signal_id = "plugin_" + id + "_" + std::to_string(base::now_epoch_s());
    Json signal = Json::object();
    signal["signal_id"] = signal_id;
    signal["_base_signal_id"] = signal_id;
    signal["_instance_id"] = "plugin:" + id;
    signal["_sig_strategy_id"] = id;
    signal["strategy_id"] = strategy::canonical_strategy_id(id);
    signal["action"] = to_text(Action::open);
    signal["side"] = intent.side;
    signal["trace"] = Json{{"confidence", intent.confidence},
                           {"evidence", Json::array({"plugin_signal", "plugin:" + id})},
                           {"reason", intent.reason}};
    signal["applied_execution_overrides"] = Json::array();
    signal["instance_weight"] = plugin_weight(scheduler_snapshot, id);
    signal["instance_role"] = "plugin_support";
    signal["param_overrides"] = Json::object();
    signal["entry_selected"] = false;
    signal["config_revision"] = spec.version;
    signal["reject_reason"] = nullptr;
    signals.push_back(std::move(signal));
  }
  return signals;
}

}  // namespace pelmora::routing
