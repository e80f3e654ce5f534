#include "llm/macro_commander.hpp"

#include <stdexcept>

#include "base/text.hpp"
#include "core/daemon_log.hpp"
#include "market/context_services.hpp"
#include "market/direction_registry.hpp"
#include "positions/direction_readers.hpp"
#include "positions/field_readers.hpp"
#include "positions/trader_adapters.hpp"

namespace pelmora::llm {

namespace {

constexpr double kTechnicalConfidence = 0.5;

std::string commander_session_direction(const Json& analysis) {
  std::string d = analysis.contains("regime_aware_direction")
                      ? positions::field_text(analysis, "regime_aware_direction")
                      : positions::field_text(analysis, "overall_direction");
  return base::to_upper(base::trim(d));
}

}  // namespace

Json technical_macro_direction(const Json& analysis) {
  Json out = Json::object();
  const bool failed = !analysis.is_object() || analysis.contains("error");
  const std::string session = failed ? std::string() : commander_session_direction(analysis);
  std::string direction = "NEUTRAL";
  if (session == "BULLISH" || session == "SLIGHTLY_BULLISH") direction = "LONG";
  if (session == "BEARISH" || session == "SLIGHTLY_BEARISH") direction = "SHORT";
  out["direction"] = direction;
  out["confidence"] = kTechnicalConfidence;
  out["reason"] = failed ? "technical fallback: session analysis unavailable"
                         : "technical: session direction " + (session.empty() ? std::string("NONE") : session);
  out["degraded"] = failed;
  return out;
}

void run_macro_analysis(bool force_refresh, const std::string& trigger_reason) {
  const Json analysis = market::analyze_all_sessions();
  if (!force_refresh) {
    const auto [stored, record] = market::load_macro_direction_record();
    const bool usable = !stored.empty() && record.is_object() && !base::json_truthy(record.value("degraded", Json()));
    if (usable) return;
  }
  const Json verdict = technical_macro_direction(analysis);
  positions::BookDirectionDecision decision;
  decision.direction = verdict["direction"].get<std::string>();
  decision.reason = verdict["reason"];
  decision.confidence = kTechnicalConfidence;
  decision.phase = "FRESH";
  decision.degraded = verdict["degraded"].get<bool>();
  decision.indicators = Json{{"overall_score", analysis.is_object() ? analysis.value("overall_score", Json(0.0))
                                                                     : Json(0.0)},
                             {"regime", analysis.is_object() ? analysis.value("regime", Json("UNKNOWN"))
                                                              : Json("UNKNOWN")}};
  decision.metadata = Json{{"engine", "technical"}, {"trigger_reason", trigger_reason}};
  positions::save_agent_direction(decision);
  if (!trigger_reason.empty() &&
      !positions::_runtime_blackboard_update("Macro_Commander", "trigger_reason", trigger_reason))
    core::daemon_log("Macro_Commander trigger_reason not written: " + trigger_reason, "WARN");
}

}  // namespace pelmora::llm
