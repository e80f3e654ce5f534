#include "positions/trader_adapters.hpp"

#include <cmath>
#include <mutex>

#include "base/file_io.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "bridge/trading_state_machine.hpp"
#include "core/app_paths.hpp"
#include "core/blackboard.hpp"
#include "core/daemon_log.hpp"
#include "core/data_layer.hpp"
#include "core/effective_params.hpp"
#include "market/context_services.hpp"
#include "positions/field_readers.hpp"

namespace pelmora::positions {

namespace fs = std::filesystem;

namespace {

std::mutex g_machine_mu;
std::shared_ptr<bridge::TradingStateMachine> g_machine;
bool g_machine_failed = false;

// The object at a path of keys, or null.
const Json* adapter_at(const Json& root, std::initializer_list<const char*> keys) {
  const Json* cur = &root;
  for (const char* k : keys) {
    if (!cur->is_object()) return nullptr;
    auto it = cur->find(k);
    if (it == cur->end()) return nullptr;
    cur = &*it;
  }
  return cur;
}

}  // namespace

std::shared_ptr<core::Blackboard> _get_runtime_blackboard() { return core::runtime_blackboard(); }

bool _runtime_blackboard_update(const std::string& ns, const std::string& key, const Json& value) {
  try {
    auto board = _get_runtime_blackboard();
    if (!board) throw std::runtime_error("no runtime blackboard");
    return board->update(ns, key, value);
  } catch (const std::exception& e) {
    // The blackboard is a mirror for the dashboard: the caller is told false.
    core::daemon_log("[BLACKBOARD_SYNC] update " + ns + "." + key + " failed: " + e.what());
    return false;
  }
}

bool _runtime_blackboard_update_many(std::vector<core::BlackboardEntry> entries) {
  try {
    auto board = _get_runtime_blackboard();
    if (!board) throw std::runtime_error("no runtime blackboard");
    return board->update_many(std::move(entries));
  } catch (const std::exception& e) {
    // The same, for every key of the batch.
    for (const auto& entry : entries)
      core::daemon_log("[BLACKBOARD_SYNC] update " + entry.ns + "." + entry.key + " failed: " + e.what());
    return false;
  }
}

DrawdownReading _read_runtime_drawdown_snapshot() {
  DrawdownReading best;
  std::optional<double> board_dd, ops_dd;
  try {
    const fs::path app = core::get_app_dir();
    // The board file is the runtime blackboard's own when both name the same
    // application folder: that board reads the file again only when it
    // changed since this process last wrote it.
    std::optional<Json> commissar;
    if (core::app_dir() == app) {
      const auto read = core::runtime_blackboard()->read_file_namespace("Risk_Commissar");
      if (read.file == core::Blackboard::FileState::readable) commissar = read.ns;
    } else if (auto board = base::read_json(app / "blackboard_state.json")) {
      if (const Json* ns = adapter_at(*board, {"Risk_Commissar"})) commissar = *ns;
    }
    if (commissar) {
      if (const Json* v = adapter_at(*commissar, {"current_drawdown_pct"}))
        if (auto x = read_number(*v); x && std::fabs(*x) > 0) board_dd = std::fabs(*x);
    }
    if (auto ops = base::read_json(app / "tenants" / "default" / "ops" / "system_state.json")) {
      if (const Json* v = adapter_at(*ops, {"sections", "goals", "gates", "max_drawdown_pct", "current"}))
        if (auto x = read_number(*v); x && std::fabs(*x) > 0) ops_dd = std::fabs(*x);
    }
  } catch (...) {
    // An application folder that cannot be had leaves the readings absent.
    base::log_warning_once("[trader_adapters] application folder unavailable; no drawdown readings");
  }
  if (board_dd && (!ops_dd || *board_dd >= *ops_dd)) {
    best.pct = base::round_half_even(*board_dd, 4);
    best.source = "BLACKBOARD_CURRENT_DRAWDOWN";
  } else if (ops_dd) {
    best.pct = base::round_half_even(*ops_dd, 4);
    best.source = "OPS_MAX_DRAWDOWN_GATE";
  }
  return best;
}

Json _get_total_loss_stop_snapshot(const Json& state) {
  double threshold = 30.0;
  try {
    Json raw = core::get_effective_param("account_total_loss_stop_pct", 30.0);
    if (!base::json_truthy(raw)) threshold = 0.0;
    else if (auto x = read_number(raw)) threshold = *x;
  } catch (...) {
    // The lookup never fails on a damaged file; anything else keeps the default.
    base::log_warning_once("[trader_adapters] total-loss stop parameter unreadable; the default 30 % stands");
  }
  threshold = std::max(0.0, threshold);

  double current = 0.0;
  std::string source = "NONE";
  auto consider = [&](double value, const std::string& name) {
    if (value > current) {
      current = value;
      source = name;
    }
  };
  double capital = field_number_or(state, "equity");
  if (!(capital > 0)) capital = field_number_or(state, "balance");
  if (capital > 0) {
    for (auto [key, name] : {std::pair{"intraday_drawdown_pct", "STATE_INTRADAY_DRAWDOWN"},
                             std::pair{"daily_loss_pct", "STATE_DAILY_LOSS"}}) {
      double v = std::fabs(field_number_or(state, key));
      if (v > 0 && v <= 100.0) consider(v, name);
    }
  }
  DrawdownReading runtime = _read_runtime_drawdown_snapshot();
  if (runtime.pct > 0) consider(runtime.pct, runtime.source);

  Json out = Json::object();
  out["threshold_pct"] = base::round_half_even(threshold, 4);
  out["current_pct"] = base::round_half_even(current, 4);
  out["current_source"] = source;
  out["active"] = threshold > 0 && current >= threshold;
  return out;
}

Json _get_vol_multiplier() {
  try {
    return market::get_vol_multiplier();
  } catch (...) {
    // Any failure gives the neutral multiplier: sizing goes on unscaled.
    base::log_warning_once("[trader_adapters] volatility multiplier unavailable; 1.0 used");
    return Json{{"multiplier", 1.0}, {"vol_ratio", 1.0}, {"regime", "UNKNOWN"}};
  }
}

std::shared_ptr<bridge::TradingStateMachine> _get_trading_state_machine() {
  std::lock_guard lk(g_machine_mu);
  if (g_machine || g_machine_failed) return g_machine;
  try {
    const fs::path root = core::frozen_path::app_root();
    auto machine = std::make_shared<bridge::TradingStateMachine>(root, core::get_data_dir() / "execution_state.json");
    machine->register_ledger_callback(std::make_shared<bridge::LedgerStateCallback>(root));
    g_machine = std::move(machine);
  } catch (const std::exception& e) {
    // Decisions go on without state tracking; the failure is remembered so
    // the machine is not built again on every call.
    g_machine_failed = true;
    core::daemon_log(std::string("state machine init failed: ") + e.what());
  }
  return g_machine;
}

void _transition_decision_state(const std::string& decision_id, std::string_view to_state,
                                const std::optional<std::string>& reason, const Json& metadata) {
  if (decision_id.empty()) return;
  auto machine = _get_trading_state_machine();
  if (!machine) return;
  try {
    machine->transition(to_state, decision_id, reason, metadata);
  } catch (const bridge::InvalidStateTransitionError& e) {
    // A decision already executing is told again that it executes: expected
    // when two paths report the same send; nothing to record.
    if (e.from_state() == bridge::TradingState::executing && e.to_state() == bridge::TradingState::executing) return;
    core::daemon_log("state transition failed: decision=" + decision_id + " to=" + std::string(to_state) +
                     " err=" + e.what());
  } catch (const std::exception& e) {
    // State tracking is advisory: a refused move never stops the decision.
    core::daemon_log("state transition failed: decision=" + decision_id + " to=" + std::string(to_state) +
                     " err=" + e.what());
  }
}

void _close_decision_state(const std::string& decision_id, std::string_view to_state,
                           const std::optional<std::string>& reason, const Json& metadata) {
  _transition_decision_state(decision_id, to_state, reason, metadata);
  _transition_decision_state(decision_id, to_text(TradingState::idle), std::string("COMPLETE"), metadata);
}

void reset_trading_state_machine() {
  std::lock_guard lk(g_machine_mu);
  g_machine.reset();
  g_machine_failed = false;
}

}  // namespace pelmora::positions
