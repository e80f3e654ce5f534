/*
 * Binds the service table of dispatch to the engine's real functions. Most entries are thin
 * forwards that fix an argument or adapt a signature, and the table itself holds no state of a
 * cycle. Callers receive it by reference and can be handed another table with the same fields.
 */
#include "pipeline/dispatch/dispatch_services.hpp"

#include "bridge/bar_feed.hpp"
#include "bridge/dispatch.hpp"
#include "bridge/price_digits.hpp"
#include "core/trading_types.hpp"
#include "pipeline/daemon/cycle_stages.hpp"
#include "pipeline/daemon/entry_guards.hpp"
#include "pipeline/outputs/runtime_blackboard.hpp"
#include "positions/trader_state.hpp"
#include "risk/risk_manager.hpp"
#include "routing/hold_diagnostics.hpp"
#include "routing/market_context_cache.hpp"

namespace pelmora::pipeline {

namespace {

// The cycle's unified market context, through the cycle's one cache.
Json dispatch_resolve_market_context(const Json& agent_context, const Json& engine_request, const Json& mt5_snapshot) {
  return routing::_resolve_market_context_cached(agent_context, engine_request, mt5_snapshot);
}

// The multi-strategy blackboard publication after a report.
void dispatch_publish_blackboard(const PipelineRunContext& ctx, const Json& report) {
  // The context supplies the project root and three documents of the cycle; the report is passed
  // on as the caller left it, so it should be complete by then.
  _sync_multi_strategy_blackboard(ctx.project_root, ctx.scheduler.doc, ctx.signals.doc,
                                  ctx.aggregated.doc, report);
}

}  // namespace

// The table is a function-local static: built on the first call, with initialisation that is safe
// across threads, and then shared. Its reference stays valid until static destruction.
const DispatchServices& default_dispatch_services() {
  static const DispatchServices services = [] {
    DispatchServices s;
    s.resolve_market_context = dispatch_resolve_market_context;
    s.detect_falling_knife_risk = [](const PipelineRunContext& ctx, const std::string& side) {
      return _detect_falling_knife_risk(ctx, side);
    };
    s.publish_dispatch_blackboard = dispatch_publish_blackboard;
    s.hold_diagnostics_summary = [](const Json& intent) { return routing::_hold_diagnostics_summary(intent); };
    // The stage table is looked up when a message is sent, not while this table is being built, so
    // neither initialisation depends on the other.
    s.mailbox_emit = [](const std::filesystem::path& root, const std::string& role, const std::string& kind,
                        const std::string& text, const std::string& key, double interval) {
      default_cycle_stages().mailbox_emit(root, role, kind, text, key, interval);
    };
    // The manager is created inside the call, so nothing it holds as an object carries over to the
    // next evaluation.
    s.evaluate_risk = [](const Json& signal, const Json& context) {
      risk::GoldRiskManager manager;
      return manager.evaluate(signal, context);
    };
    s.evaluate_position_tier = [](const risk::PositionTierContext& context) {
      return risk::evaluate_position_tier(context);
    };
    // The timeframe is fixed to M5 here and the caller picks the count: 12 bars span one hour.
    s.read_breaker_bars = [](int count, const std::string& symbol) {
      return bridge::read_bars_from_ea(count, 15, std::string(to_text(Timeframe::m5)), symbol);
    };
    s.load_trader_state = [] { return positions::load_state(); };
    // The signal travels as a mutable reference, so a caller should not assume its document is
    // unchanged after the order.
    s.dispatch_execution = [](Json& signal, const std::string& mode, const std::string& symbol,
                              const std::optional<std::filesystem::path>& report_path, const std::string& intent_id) {
      return bridge::dispatch_execution(signal, mode, symbol, report_path, intent_id);
    };
    s.get_point = [](const std::string& symbol) { return bridge::get_point(symbol); };
    return s;
  }();
  return services;
}

}  // namespace pelmora::pipeline
