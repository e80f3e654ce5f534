#include "app/services.hpp"

#include "app/autonomy_wiring.hpp"

#include <memory>
#include <mutex>
#include <stdexcept>

#include "bridge/bar_feed.hpp"
#include "bridge/calendar_fetch.hpp"
#include "bridge/direct_order_path.hpp"
#include "bridge/symbol_calibrator.hpp"
#include "control/config_snapshot.hpp"
#include "core/active_symbol.hpp"
#include "core/app_paths.hpp"
#include "evolution/rollout_manager.hpp"
#include "dashboard/server/macro_refresh.hpp"
#include "evolution/param_flow.hpp"
#include "evolution/runtime_rules_derivation.hpp"
#include "learning/trading_brain.hpp"
#include "market/compatible_strategies.hpp"
#include "market/bar_source.hpp"
#include "market/context_services.hpp"
#include "market/interpreter_services.hpp"
#include "market/garch_volatility.hpp"
#include "llm/signal_verifier.hpp"
#include "llm/llm_call.hpp"
#include "pipeline/daemon/verification_gate.hpp"
#include "llm/macro_commander.hpp"
#include "maintenance/email_notifier.hpp"
#include "maintenance/state_backup.hpp"
#include "maintenance/updater.hpp"
#include "ops/diagnostics_bundle.hpp"
#include "ops/telemetry.hpp"
#include "ops/health_report.hpp"
#include "pipeline/daemon/housekeeping.hpp"
#include "pipeline/daemon/pipeline_daemon.hpp"
#include "positions/terminal_view.hpp"
#include "positions/trader_state.hpp"
#include "risk/edge_sizer.hpp"
#include "risk/intelligence_hub.hpp"
#include "risk/risk_manager.hpp"
#include "strategy/legacy_adapter.hpp"
#include "strategy/plugin_host_client.hpp"
#include "strategy/strategy_contracts.hpp"
#include "strategy/unified_state.hpp"

namespace pelmora::app {

namespace {

// The market area's bars come from the bridge's bar feed.
class BarFeedSource final : public market::BarSource {
 public:
  Json read_bars_from_ea(int count, double timeout_s, std::string_view timeframe, std::string_view symbol) override {
    return bridge::read_bars_from_ea(count, timeout_s, std::string(timeframe), std::string(symbol));
  }
  Json read_bars(int count, std::string_view timeframe, std::string_view symbol) override {
    return bridge::read_bars(count, std::string(timeframe), std::string(symbol));
  }
  std::optional<indicators::Bars> read_m5_snapshot_bars(int count, std::string_view symbol) override {
    return bridge::read_m5_snapshot_bars_from_ea(count, std::string(symbol));
  }
};

// The market-context services of the engine: the advisor's calendar and the
// GARCH volatility regime.
class EngineContextServices final : public bridge::AdvisorCalendarServices {
 public:
  Json get_vol_multiplier(bool refresh) override { return market::garch_vol_multiplier(refresh); }
  void renew_vol_multiplier() override { market::process_garch_volatility().renew_if_stale(); }
};

}  // namespace

void install_services() {
  static std::once_flag once;
  std::call_once(once, [] {
    strategy::set_symbol_calibration([](const std::string& symbol) -> std::optional<Json> {
      return bridge::calibrate_symbol_params(symbol, /*save=*/false);
    });
    strategy::set_installation_copy_provider([]() -> std::optional<std::filesystem::path> {
      if (!core::is_installed_build()) return std::nullopt;
      auto p = core::resource_dir() / "config" / strategy::UNIFIED_FILENAME;
      std::error_code ec;
      if (!std::filesystem::exists(p, ec)) return std::nullopt;
      return p;
    });
    // Strategy plug-in modules run in the separate, locked-down plug-in host.
    strategy::install_plugin_host_loader();
    // The risk manager reads the effective parameters through the parameter
    // flow's full payload (the flat map with suggested values filled in).
    evolution::install_runtime_param_payload_loader();
    // The risk manager reads the runtime rules the briefing layer derives
    // from the performance factors and the weekly review.
    evolution::install_runtime_rules_loader();
    // The learning store on `data/learning/trading_brain.db`: the regime
    // classifier's transitions, arbitration's multipliers, the avoidance
    // rules, win rates, thresholds and the position book's trade records get
    // real answers. The database opens at first use; one that cannot be
    // opened answers as the unavailable store.
    core::set_learning_store(std::make_shared<learning::TradingBrain>());
    // The autonomy cycle reaches the coordinator and the data server.
    install_autonomy_services();
    // The rollout manager's automatic rollback restores configuration snapshots.
    evolution::set_config_snapshots(std::make_shared<control::FileConfigSnapshots>());
    market::set_bar_source(std::make_shared<BarFeedSource>());
    market::set_context_services(std::make_shared<EngineContextServices>());
    // The market interpreter reaches its model through the gateway; a
    // degraded call comes back as the interpreter's own call error.
    market::set_llm_caller([](std::string_view role, const std::string& prompt, double temperature, int max_tokens,
                              double timeout_s) {
      llm::LlmOptions options;
      options.temperature = temperature;
      options.max_tokens = max_tokens;
      options.timeout_s = static_cast<int>(timeout_s);
      try {
        return llm::call_llm(role, prompt, options);
      } catch (const std::exception& e) {
        throw market::LlmCallError(e.what());
      }
    });
    // The regime classifier names the built-in strategies that suit a regime
    // (without the learning store's win rates).
    market::set_compatible_strategies_lister(
        [](std::string_view regime, double confidence, std::string_view session_mode) {
          return strategy::list_compatible_strategies(regime, confidence, session_mode);
        });
    // The traded symbol as the position book detects it: the terminal's
    // chart, the advisor's status file, the active instances, else XAUUSD.
    core::set_active_symbol_detector([] { return positions::_detect_active_symbol(); });
    // The risk manager re-reads the stored trader state before a daily-loss
    // block.
    risk::set_trader_state_loader([] { return positions::load_state(); });
    // Edge sizing asks the intelligence hub's health trackers first.
    risk::set_edge_tracker_source([] { return risk::get_intelligence_hub().edge_tracker_views(); });
    // The pipeline's verification gate asks the language-model layer's
    // signal verifier.
    pipeline::set_signal_verifier(
        [](const std::string& side, double confidence, const Json& features, const Json& context) {
          return llm::verify_and_calibrate(side, confidence, features, context).to_json();
        });
    // The daemon's macro refreshes go to the macro-direction run; a run that
    // stored nothing (the session analysis failed) is a failed refresh.
    auto macro_run = [](bool force_refresh, const std::string& trigger_reason) {
      if (!llm::run_macro_analysis(force_refresh, trigger_reason).stored())
        throw std::runtime_error("no macro direction stored: the session analysis failed");
    };
    pipeline::set_macro_commander(macro_run);
    // So do the dashboard's forced refresh and the --run-macro mode.
    dashboard::set_macro_analysis(macro_run);
    // The health report reads the backup manifest and the mail settings of
    // the maintenance area.
    ops::set_maintenance_probes({maintenance::backup_health_probe, maintenance::email_health_probe});
    // The diagnostic bundle's summary holds the updater's version snapshot,
    // and the start-up telemetry goes to the update server.
    ops::set_version_snapshot_reader([] {
      return Json{{"display_version", maintenance::load_display_version()},
                  {"current_release", maintenance::get_current_release()},
                  {"candidate_release", maintenance::get_candidate_release()},
                  {"update_state", maintenance::load_update_state()}};
    });
    ops::set_telemetry_server_reader([] { return maintenance::update_settings().server_url; });
  });
}

std::unique_ptr<bridge::OrderPath> build_order_path(const pipeline::PipelineOptions& options) {
  const auto mode = execution_mode_from_text(options.execution_mode);
  if (!mode) throw std::invalid_argument("unknown execution mode: " + options.execution_mode);
  bridge::OrderPathConfig config;
  // The inbox report where the daemon reads it: a relative path lies under
  // the runtime root, not the working folder.
  if (!options.execution_report_path.empty())
    config.execution_report_path = pipeline::_resolve_runtime_path(
        pipeline::_resolve_runtime_root(core::code_root()), options.execution_report_path);
  // The direct path speaks through the process's one terminal connection,
  // the one the live source and the position book use.
  if (*mode == ExecutionMode::direct) config.terminal_connection = &bridge::get_mt5_conn();
  return bridge::make_order_path(*mode, std::move(config));
}

}  // namespace pelmora::app
