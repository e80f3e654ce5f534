#include "app/tool_table.hpp"

#include "app/services.hpp"
#include "app/self_repair_tools.hpp"

#include "bridge/bridge_watcher.hpp"
#include "control/consume/analytics_engine.hpp"
#include "control/consume/data_cleaner.hpp"
#include "control/consume/data_security.hpp"
#include "control/consume/quality_monitor.hpp"
#include "control/consume/report_generator.hpp"
#include "control/consume/task_scheduler.hpp"
#include "control/chat_tuning.hpp"
#include "control/control_server.hpp"
#include "control/insight_sync.hpp"
#include "control/upload/upload_cycle.hpp"
#include "bridge/legacy_commands.hpp"
#include "bridge/stream_features.hpp"
#include "bridge/tick_feed.hpp"
#include "core/trading_memory.hpp"
#include "authoring/autonomy_cycle.hpp"
#include "authoring/strategy_arena.hpp"
#include "authoring/strategy_pool.hpp"
#include "evolution/briefing/briefing.hpp"
#include "authoring/strategy_retirement.hpp"
#include "evolution/parallel_analysis.hpp"
#include "evolution/strategy_evolution.hpp"
#include "evolution/weekly_rule_evolution.hpp"
#include "learning/deal_history_sync.hpp"
#include "learning/ledger_repair.hpp"
#include "llm/llm_call.hpp"
#include "llm/signal_verifier.hpp"
#include "market/market_interpreter.hpp"
#include "market/garch_volatility.hpp"
#include "market/correlation_engine.hpp"
#include "market/macro_calendar.hpp"
#include "market/session_analyzer.hpp"
#include "risk/risk_manager.hpp"
#include "maintenance/agent_notify.hpp"
#include "maintenance/console_tools.hpp"
#include "maintenance/exit_agent.hpp"
#include "maintenance/html_report.hpp"
#include "maintenance/legacy_agent.hpp"
#include "maintenance/ledger_watch.hpp"
#include "maintenance/legacy_updater.hpp"
#include "maintenance/scheduled_scripts.hpp"
#include "maintenance/state_backup.hpp"
#include "maintenance/keepalive.hpp"
#include "ops/latency_monitor.hpp"
#include "ops/smoke_check.hpp"
#include "ops/startup_checks.hpp"
#include "ops/startup_gate.hpp"
#include "pipeline/pipeline_main.hpp"

namespace pelmora::app {

const std::map<std::string, ToolMain>& tool_table() {
  static const std::map<std::string, ToolMain> table = {
      {"skill_trading_memory", core::trading_memory_tool_main},
      // Keep-alive of a terminal under Wine (the desktop of this system has none).
      {"mt5_reload_loop", maintenance::mt5_reload_loop_tool_main},
      {"mt5_wake", maintenance::mt5_wake_tool_main},
      // The legacy trading agent places orders: it runs only as its own tool.
      {"trading_agent", maintenance::trading_agent_tool_main},
      // Scripts an outside scheduler starts (one run each, the result printed).
      {"cron_autonomy_cycle", maintenance::cron_autonomy_cycle_tool_main},
      {"cron_daily_summary", maintenance::cron_daily_summary_tool_main},
      {"cron_weekly_report", maintenance::cron_weekly_report_tool_main},
      {"cron_weekend_full_backtest", maintenance::cron_weekend_full_backtest_tool_main},
      {"bridge_watcher", bridge::bridge_watcher_tool_main},
      {"mt5_client", bridge::mt5_client_tool_main},
      {"trigger_ea_data_export", bridge::trigger_ea_data_export_tool_main},
      {"tick_feed", bridge::tick_feed_tool_main},
      {"stream_features", bridge::stream_features_tool_main},
      {"market_interpreter", market::market_interpreter_tool_main},
      {"llm_router", llm::llm_router_tool_main},
      {"signal_verifier", llm::signal_verifier_tool_main},
      {"garch_volatility", market::garch_volatility_tool_main},
      {"risk_manager", risk::risk_manager_tool_main},
      // The pipeline daemon with its own options (tests, benchmarks, the dashboard).
      {"pipeline",
       [](const std::vector<std::string>& args) {
         pipeline::pipeline_main(args, build_order_path);
         return 0;
       }},
      {"session_analyzer", market::session_analyzer_tool_main},
      {"correlation_engine", market::correlation_engine_tool_main},
      {"macro_calendar", market::macro_calendar_tool_main},
      {"startup_gate", ops::startup_gate_tool_main},
      {"smoke_check", ops::smoke_check_tool_main},
      {"latency_monitor", ops::latency_monitor_tool_main},
      {"upload_scheduler", control::upload::upload_scheduler_tool_main},
      {"strategy_sync", control::strategy_sync_tool_main},
      // The server-side consumer of uploaded trades (its own process).
      {"data_cleaner", control::consume::data_cleaner_tool_main},
      {"analytics_engine", control::consume::analytics_engine_tool_main},
      {"quality_monitor", control::consume::quality_monitor_tool_main},
      {"data_security", control::consume::data_security_tool_main},
      {"report_generator", control::consume::report_generator_tool_main},
      {"task_scheduler", control::consume::task_scheduler_tool_main},
      {"startup_check", ops::startup_check_tool_main},
      {"auto_backup", maintenance::auto_backup_tool_main},
      // The older command-line updater (check and apply in one run).
      {"updater", maintenance::updater_tool_main},
      // Trading-ledger repair and the terminal's deal history.
      {"parse_mt5_report", learning::parse_mt5_report_tool_main},
      {"recover_ledger_from_snapshots", learning::recover_ledger_from_snapshots_tool_main},
      {"ledger_sync_mt5_history", learning::ledger_sync_mt5_history_tool_main},
      {"sync_mt5_history", learning::sync_mt5_history_tool_main},
      {"trade_insight_logger", learning::trade_insight_logger_tool_main},
      {"weekly_rule_evolution", evolution::weekly_rule_evolution_tool_main},
      // The parallel analysis's child dimensions, one JSON line each.
      {"analysis_technical", evolution::analysis_technical_tool_main},
      {"analysis_sessions", evolution::analysis_sessions_tool_main},
      {"analysis_forecast", evolution::analysis_forecast_tool_main},
      {"strategy_evolution", evolution::strategy_evolution_tool_main},
      // The briefing layer's child and command line (briefs, weekly review,
      // goal reports, one autonomy cycle).
      {"dozuza_bridge", evolution::briefing::dozuza_bridge_tool_main},
      {"strategy_pool", authoring::strategy_pool_tool_main},
      // The arena and retirement, run by hand.
      {"strategy_arena", authoring::strategy_arena_tool_main},
      {"strategy_retirement", authoring::strategy_retirement_tool_main},
      // One autonomy cycle for tenant "default".
      {"autonomy_loop", authoring::autonomy_loop_tool_main},
      // Self-repair and the outside agent's command facade.
      {"agent_api", agent_api_tool_main},
      {"health_watchdog", health_watchdog_tool_main},
      {"heartbeat_check", heartbeat_check_tool_main},
      {"health_monitor", health_monitor_tool_main},
      // The control server and its chat tuning command line.
      {"control_api", control::control_api_main},
      {"chat_tuning", control::chat_tuning_tool_main},
      // Maintenance tools started by hand or by the operating system's scheduler.
      {"html_report", maintenance::html_report_tool_main},
      {"position_monitor", maintenance::position_monitor_tool_main},
      {"fetch_mt5_history", maintenance::fetch_mt5_history_tool_main},
      {"live_price", maintenance::live_price_tool_main},
      {"run_executor", maintenance::run_executor_tool_main},
      {"force_patch_ledger2", maintenance::force_patch_ledger2_tool_main},
      // The ledger watcher (under both of its names) and the help responder.
      {"IntelligentCoordinator", maintenance::intelligent_coordinator_tool_main},
      {"intelligent_coordinator", maintenance::intelligent_coordinator_tool_main},
      {"help_responder", maintenance::help_responder_tool_main},
      // The agent gateway's briefing, review notices and signal pushes.
      {"morning_briefing", maintenance::morning_briefing_tool_main},
      {"review_notify", maintenance::review_notify_tool_main},
      {"signal_pusher", maintenance::signal_pusher_tool_main},
      // The local model's exit decision and the model-written audit page.
      {"exit_optimizer_agent", maintenance::exit_optimizer_agent_tool_main},
      {"generate_ai_audit", maintenance::generate_ai_audit_tool_main},
  };
  return table;
}

}  // namespace pelmora::app
