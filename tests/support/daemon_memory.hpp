#pragma once
// What a daemon run in this process remembers beyond its folder: tickets,
// answered orders and the caches of its readers. Forgotten between two runs
// on new folders, so each starts as a fresh process would.

#include "base/simd_json.hpp"
#include "bridge/bar_feed.hpp"
#include "bridge/data_hub.hpp"
#include "bridge/intent.hpp"
#include "bridge/price_digits.hpp"
#include "core/active_symbol.hpp"
#include "core/advisor_presence.hpp"
#include "core/app_paths.hpp"
#include "core/data_layer.hpp"
#include "market/agent_decision_contract.hpp"
#include "pipeline/daemon/exit_monitor.hpp"
#include "pipeline/daemon/run_context.hpp"
#include "pipeline/outputs/runtime_blackboard.hpp"
#include "positions/closure_bookkeeping.hpp"
#include "positions/direction_readers.hpp"
#include "positions/exit_action_writer.hpp"
#include "positions/exit_optimizer.hpp"
#include "positions/position_owner.hpp"
#include "positions/terminal_view.hpp"
#include "positions/trade_request.hpp"
#include "positions/trader_adapters.hpp"
#include "routing/routing_log.hpp"

namespace pelmora::testing {

inline void forget_daemon_process_memory() {
  core::reset_app_dir_cache();
  core::refresh_config_cache();
  core::reset_active_symbol_cache();
  routing::reset_routing_log_state();
  bridge::intent_store().clear();
  bridge::hub().reset();
  positions::reset_terminal_view_caches();
  positions::reset_trading_state_machine();
  pipeline::reset_runtime_blackboard_memory();
  pipeline::reset_run_context_memory();
  pipeline::reset_exit_monitor_state();
  positions::reset_closed_ticket_cache_for_tests();
  positions::reset_trend_bias_cache();
  positions::reset_exit_request_names();
  positions::reset_exit_optimizer_caches();
  positions::reset_position_owner_memory();
  positions::reset_open_refusal_memory();
  core::reset_advisor_presence_log();
  core::reset_quote_cache();
  bridge::reset_bar_feed_cache();
  bridge::reset_precision_cache();
  market::forget_kept_decision_contracts();
  base::forget_kept_simd_parses();
}

}  // namespace pelmora::testing
