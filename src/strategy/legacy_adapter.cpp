/*
 * Feeds market snapshots to a signal generator and translates the Signal it returns into a
 * StrategyIntent. Parameters are layered on the way in: the snapshot's over those stored by
 * initialize, with symbol calibration filling only the keys still absent. On the way out the
 * payload's words decide the action, and entry and exit plans are attached unless that action is
 * hold. The risk check reads the finished intent and the portfolio and adds remarks without
 * blocking. The calibration function is shared by all adapters and guarded by a mutex.
 */
#include "strategy/legacy_adapter.hpp"

#include <mutex>

#include "base/text.hpp"
#include "core/trading_types.hpp"
#include "strategy/strategy_contracts.hpp"
#include "base/log.hpp"

namespace pelmora::strategy {

namespace {
// Guards g_calibration, which can be replaced while adapters are handling snapshots.
std::mutex g_calib_mu;
SymbolCalibrationFn g_calibration;

// A missing key and a null both give an empty text, which callers treat as "use the default".
// Values that are not strings are converted, not rejected.
std::string payload_text(const Json& payload, const char* key) {
  auto it = payload.find(key);
  if (it == payload.end() || it->is_null()) return "";
  return it->is_string() ? it->get<std::string>() : base::py_str(*it);
}

const std::vector<std::string> kTimeframes = timeframe_words({Timeframe::m1, Timeframe::m5, Timeframe::m15, Timeframe::h1});
}  // namespace

// Replaces the function for every adapter from its next snapshot on; an empty function switches
// calibration off.
void set_symbol_calibration(SymbolCalibrationFn fn) {
  std::lock_guard lk(g_calib_mu);
  g_calibration = std::move(fn);
}

LegacySignalStrategyAdapter::LegacySignalStrategyAdapter(BuiltinStrategySpec spec,
                                                         std::shared_ptr<BaseSignalGenerator> generator,
                                                         std::string instance_id)
    : spec_(std::move(spec)), generator_(std::move(generator)), instance_id_(std::move(instance_id)) {}

// The manifest, the intent and its tags take their id from here, so they agree even when the spec
// holds an alias.
std::string LegacySignalStrategyAdapter::get_strategy_id() const { return canonical_strategy_id(spec_.strategy_id); }

StrategyManifest LegacySignalStrategyAdapter::manifest() {
  const std::string cid = get_strategy_id();
  StrategyManifest m{cid, spec_.name, spec_.version, spec_.kind, spec_.entrypoint};
  m.description = spec_.description;
  m.capabilities = spec_.capabilities;
  m.supported_symbols = {"XAUUSD"};
  m.supported_timeframes = kTimeframes;
  m.params_schema = generator_->get_params_schema();
  m.tags = {cid, strategy_style(cid)};
  m.default_mode = spec_.default_mode;
  m.trust_level = spec_.trust_level;
  return m;
}

void LegacySignalStrategyAdapter::initialize(const StrategyInitContext& ctx) {
  ctx_ = ctx;
  params_ = ctx.config.is_object() ? ctx.config : Json::object();
  // An instance id given at construction wins; the context's strategy id only fills an empty one.
  if (instance_id_.empty()) instance_id_ = canonical_strategy_id(ctx.strategy_id);
}

StrategyIntent LegacySignalStrategyAdapter::on_market_snapshot(const MarketSnapshot& snapshot) {
  Json params = overlay_params(params_, snapshot.params);
  if (!snapshot.symbol.empty()) {
    if (!params.contains("_symbol")) params["_symbol"] = snapshot.symbol;
    // The function is copied under the lock and called after its release, so a slow calibration
    // does not block others, and one that calls set_symbol_calibration does not deadlock.
    SymbolCalibrationFn calib;
    {
      std::lock_guard lk(g_calib_mu);
      calib = g_calibration;
    }
    if (calib) {
      try {
        // An installed function that returns nothing still leads to the defaults 1.0 and 0.01. If
        // it throws, neither key is added.
        std::optional<Json> c = calib(snapshot.symbol);
        Json cal = c && c->is_object() ? *c : Json::object();
        if (!params.contains("atr_floor"))
          params["atr_floor"] = cal.contains("atr_floor") && !cal["atr_floor"].is_null() ? cal["atr_floor"] : Json(1.0);
        if (!params.contains("_pip_size"))
          params["_pip_size"] = cal.contains("pip_size") && !cal["pip_size"].is_null() ? cal["pip_size"] : Json(0.01);
      } catch (...) {
        // Silent by design: calibration failures are swallowed; the generator
        // falls back to its own floors.
      }
    }
  }

  // Runs outside any try block, so an exception from the generator, such as one for a bad
  // parameter, reaches the caller.
  Signal signal = generator_->analyze(indicators::bars_from_json(snapshot.bars), params);
  const Json payload = signal.payload.is_object() ? signal.payload : Json::object();

  // The payload's words upper-cased; the intent keeps the side's word.
  std::string side = base::to_upper(payload_text(payload, "side"));
  if (side.empty()) side = to_text(Side::buy);
  std::string raw = base::to_upper(payload_text(payload, "action"));
  if (raw.empty()) raw = to_text(Action::hold);
  const auto raw_side = side_from_text(raw);
  const auto raw_action = action_from_text(raw);
  const auto side_value = side_from_text(side);
  Action action = Action::hold;
  // Entry payloads carry the side's word as their action, which maps to open here. The words for
  // hold, open and close stand for themselves. Side::none is tested before the last branch, which
  // would otherwise let the separate side field decide.
  if (raw_side && is_entry_side(*raw_side)) action = Action::open;
  else if (raw_action == Action::hold || raw_action == Action::open || raw_action == Action::close) action = *raw_action;
  else if (raw_side == Side::none) action = Action::hold;
  else action = side_value && is_entry_side(*side_value) ? Action::open : Action::hold;

  double confidence = 0.0;
  // A missing or null confidence stays 0 without a warning; only a value that cannot be read as a
  // number is logged.
  if (auto it = payload.find("confidence"); it != payload.end() && !it->is_null()) {
    try {
      confidence = indicators::to_number(*it);
    } catch (const std::exception& e) {
      // A confidence that is no number counts as none.
      base::log_warning_once("[legacy_adapter] " + get_strategy_id() + ": confidence is not a number, taken as 0: " +
                             e.what());
      confidence = 0.0;
    }
  }

  const std::string cid = get_strategy_id();
  const std::string style = strategy_style(cid);
  // Before initialize has run there is no context, so the revision reads "manual" and an empty
  // instance id falls back to the strategy id.
  StrategyIntent intent{cid,
                        spec_.version,
                        ctx_ ? ctx_->config_revision : std::string("manual"),
                        instance_id_.empty() ? cid : instance_id_,
                        std::string(to_text(action)),
                        side,
                        confidence};
  // Close intents get both plans as well. Prices absent from the payload become null, so the keys
  // are present whenever a plan is.
  if (action != Action::hold) {
    intent.entry_plan = Json{{"entry", payload.value("entry", Json(nullptr))}, {"side", side}};
    intent.exit_plan = Json{{"sl", payload.value("sl", Json(nullptr))}, {"tp", payload.value("tp", Json(nullptr))}};
  }
  intent.reason = payload_text(payload, "reason");
  intent.tags = {cid, spec_.kind, style};
  // payload is const, and operator[] on a const object requires the key to exist, so contains has
  // to be checked first.
  intent.diagnostics = Json{{"schema_version", signal.schema_version},
                            {"trace_id", signal.trace_id},
                            {"indicators", payload.contains("indicators") && payload["indicators"].is_object()
                                               ? payload["indicators"]
                                               : Json::object()},
                            {"vol_ratio", snapshot.vol_ratio},
                            {"runtime_contract", get_strategy_runtime_contract(cid).to_json()}};
  return intent;
}

StrategyRiskOpinion LegacySignalStrategyAdapter::on_risk_check(const StrategyIntent& intent,
                                                               const PortfolioStateView& portfolio) {
  StrategyRiskOpinion o;
  o.allow = true;
  // A hold ends here with score 0, so the confidence and position remarks are made only for
  // intents that act.
  if (written_exactly(action_from_text(intent.action), intent.action) == Action::hold) {
    o.reasons = {"no action"};
    o.score = 0.0;
    return o;
  }
  o.score = intent.confidence;
  // The remarks add up and leave allow at true: a confidence of 0.45 yields "low confidence
  // (0.45)" and a score of 0.45, while exactly 0.5 draws no remark.
  if (intent.confidence < 0.5) o.reasons.push_back("low confidence (" + base::format_fixed(intent.confidence, 2) + ")");
  // A plain text comparison: intent.side was upper-cased when the intent was built here, so
  // position_side must use the same spelling to match.
  if (portfolio.position_side != "FLAT" && portfolio.position_side == intent.side)
    o.reasons.push_back("already positioned " + portfolio.position_side +
                        ", size=" + base::shortest_repr(portfolio.position_size));
  if (o.reasons.empty()) o.reasons.push_back("legacy signal OK");
  return o;
}

}  // namespace pelmora::strategy
