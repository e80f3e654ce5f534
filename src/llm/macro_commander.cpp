/*
 * Picks a macro direction, stores it through the position book and reports which road produced it.
 * run_macro_analysis takes one session analysis and compares its score with the entry read from
 * the runtime blackboard; a small, recent change keeps the old bias, and anything else goes to the
 * Commander. An exception on the Commander road leads to _run_technical_fallback, which derives a
 * direction from the same analysis without a model. All three roads end in store_direction. The
 * blackboard entry links one run to the next, since the score and timestamp written now decide
 * whether a later run may skip the model.
 */
#include "llm/macro_commander.hpp"

#include <algorithm>
#include <cmath>
#include <exception>
#include <stdexcept>

#include "base/bounded_json.hpp"
#include "base/clock.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "core/app_paths.hpp"
#include "core/blackboard.hpp"
#include "core/learning_store.hpp"
#include "llm/commander_client.hpp"
#include "market/context_services.hpp"
#include "positions/direction_readers.hpp"
#include "positions/trader_adapters.hpp"

namespace pelmora::llm {

namespace {

// Regimes in which the fallback takes no side, whatever the technical label says. They are
// compared with an upper-cased regime, so an entry added here must be in upper case.
const char* const kFallbackNeutralRegimes[] = {"TRANSITION", "EXTREME", "FAKE_TREND", "VOLATILITY_SPIKE"};

// Reads a number from a JSON map. A missing, non-numeric or non-finite value gives the fallback,
// so NaN cannot slip into the comparisons of scores and ages.
double run_number(const Json& map, std::string_view key, double fallback) {
  const Json* v = base::json_find(map, key);
  auto x = v ? base::json_to_number(*v, false) : std::nullopt;
  return (x && std::isfinite(*x)) ? *x : fallback;
}

// The previous entry of the runtime blackboard: (bias, score, entry); an
// unreadable file or a score that is not a number means no previous
// direction.
struct PreviousDirection {
  // Trimmed and upper-cased; an empty text means there is no direction to keep, which closes the
  // stability shortcut.
  std::string bias;
  std::optional<double> score;
  // The whole blackboard section, from which the caller later takes confidence, degraded and
  // updated_ts.
  Json entry = Json::object();
};
// Returns the default, empty value for an unreadable file, a missing section or an exception, so
// the caller needs no error path of its own and simply moves on to the Commander.
PreviousDirection read_previous_direction() {
  PreviousDirection out;
  try {
    const auto read = positions::_get_runtime_blackboard()->read_file_namespace("Macro_Commander");
    if (read.file != core::Blackboard::FileState::readable || !read.ns || !read.ns->is_object()) return out;
    const Json* score = base::json_find(*read.ns, "session_score");
    // A missing score counts as 0.0 and still allows a previous direction, while a score that is
    // present but not a finite number discards the whole section.
    double session_score = 0.0;
    if (score) {
      const std::optional<double> number = base::json_to_number(*score, false);
      if (!(number && std::isfinite(*number))) return out;  // not numeric: the section counts as empty
      session_score = *number;
    }
    // The output is filled after the score check, so an entry with a bad score leaves no timestamp
    // or confidence behind either.
    out.entry = *read.ns;
    out.bias = base::to_upper(base::trim(base::json_text_or(*read.ns, "bias")));
    out.score = session_score;
  } catch (const std::exception& e) {
    // A damaged board is no previous direction.
    base::log_warning_once(std::string("[Commander] blackboard unreadable: ") + e.what());
  }
  return out;
}

// A threshold that is absent or not finite gives way to the caller's default, which keeps the
// shortcut's comparisons meaningful.
double threshold_or(std::string_view name, double fallback) {
  auto v = core::get_threshold(name);
  return (v && std::isfinite(*v)) ? *v : fallback;
}

// The run's keys of the blackboard entry and its broadcast line; a failure
// only logs.
void write_board(const std::vector<core::BlackboardEntry>& entries, const std::string& broadcast,
                 const std::string& failure_prefix) {
  try {
    // A false result is turned into an exception so that both kinds of failure end in the same
    // warning. The broadcast line is then skipped, because it would announce values the board did
    // not take.
    if (!positions::_runtime_blackboard_update_many(entries)) throw std::runtime_error("blackboard update failed");
    positions::_get_runtime_blackboard()->add_log("Macro_Commander", "BROADCAST", broadcast);
  } catch (const std::exception& e) {
    base::log_warning(failure_prefix + e.what());
  }
}

// The part of the analysis stored beside the direction. Missing values become 0.0 and UNKNOWN, so
// an empty analysis works too.
Json board_indicators(const Json& analysis) {
  return Json{{"overall_score", run_number(analysis, "overall_score", 0.0)},
              {"regime", base::json_text_or(analysis, "regime", "UNKNOWN")}};
}

// Common end of the three roads: fills the decision, saves it and builds the outcome. `vector` is
// the Commander's decision; the other roads pass a null value and leave the five detail slots at
// their defaults. An exception from the save is not caught here: on the Commander road it leads to
// the fallback, on the other two it reaches the caller of the run.
MacroRunOutcome store_direction(MacroRoad road, const std::string& direction, const std::string& reason,
                                double confidence, bool degraded, const Json& analysis, const Json& vector,
                                const std::string& meta_override) {
  positions::BookDirectionDecision d;
  d.direction = direction;
  d.reason = reason;
  d.confidence = confidence;
  d.degraded = degraded;
  d.indicators = board_indicators(analysis);
  d.meta_override = meta_override;
  if (vector.is_object())
    for (auto [key, slot] : {std::pair{"conviction", &d.conviction}, std::pair{"timeframe", &d.timeframe},
                             std::pair{"risk_appetite", &d.risk_appetite}, std::pair{"key_levels", &d.key_levels},
                             std::pair{"macro_regime", &d.macro_regime}})
      if (const Json* v = base::json_find(vector, key)) *slot = *v;
  const Json record = positions::save_agent_direction(d);
  MacroRunOutcome out;
  out.road = road;
  // The direction is taken from the record the writer returned, not from the argument, so callers
  // report what was stored. The argument serves only when the record has no such text.
  out.direction = base::json_text_or(record, "direction", direction);
  out.confidence = confidence;
  out.degraded = degraded;
  out.meta_override = meta_override;
  return out;
}

}  // namespace

// Each missing or wrongly shaped level of the file gives true, so shorts are switched off only by
// an explicit falsy value of allow_short.
bool _read_allow_short() {
  const base::BoundedJson read = base::read_bounded_json(core::get_config_dir() / "active_instances.json");
  if (!read.value || !read.value->is_object()) return true;
  const Json* macro = base::json_find(*read.value, "macro");
  if (!macro || !macro->is_object()) return true;
  const Json* allow = base::json_find(*macro, "allow_short");
  return allow ? base::json_truthy(*allow) : true;
}

// Label and regime decide the result without a model. Example: regime EXTREME with label BULLISH
// is defensive, so the direction stays NEUTRAL, while the confidence is still 0.6 because it
// follows the label alone.
Json technical_macro_direction(const Json& analysis, bool allow_short) {
  const Json a = analysis.is_object() ? analysis : Json::object();
  // The regime-aware label wins; overall_direction is used when that label is missing or blank.
  std::string label = base::trim(base::json_text_or(a, "regime_aware_direction"));
  if (label.empty()) label = base::to_upper(base::json_text_or(a, "overall_direction", kMacroNeutral));
  const std::string regime = base::json_text_or(a, "regime", "UNKNOWN");
  const std::string upper_regime = base::to_upper(regime);
  const std::string upper_label = base::to_upper(label);
  std::string direction = kMacroNeutral;
  const bool defensive = std::find(std::begin(kFallbackNeutralRegimes), std::end(kFallbackNeutralRegimes),
                                   upper_regime) != std::end(kFallbackNeutralRegimes);
  if (!defensive) {
    // A positive sign gives LONG. A negative one needs allow_short as well, and without it the
    // direction remains NEUTRAL. A zero sign changes nothing.
    const int sign = session_label_sign(upper_label);
    if (sign > 0) direction = kMacroLong;
    if (sign < 0 && allow_short) direction = kMacroShort;
  }
  const double confidence = (upper_label == "BULLISH" || upper_label == "BEARISH") ? 0.6 : 0.55;
  return Json{{"direction", direction},
              {"confidence", confidence},
              {"reason", "[Fallback] Regime=" + regime + " Technical=" + label},
              {"degraded", true}};
}

MacroRunOutcome _run_technical_fallback(const Json& analysis_in) {
  Json analysis = analysis_in;
  // A null analysis asks for a fresh one; run_macro_analysis hands over its own and so avoids a
  // second gathering.
  if (analysis.is_null()) {
    try {
      analysis = market::analyze_all_sessions();
    } catch (const std::exception& e) {
      base::log_warning(std::string("[Commander] Fallback: cannot get session data: ") + e.what());
      // With no market data at all a NEUTRAL direction is still stored, at confidence 0.5 and with
      // empty indicators, so the run ends with a degraded direction of its own.
      return store_direction(MacroRoad::fallback, kMacroNeutral, "[Fallback] Default NEUTRAL", 0.5, true,
                             Json::object(), Json(), "");
    }
  }
  const Json verdict = technical_macro_direction(analysis, _read_allow_short());
  const std::string direction = verdict["direction"].get<std::string>();
  const double confidence = verdict["confidence"].get<double>();
  base::log_info("Fallback to technical direction: " + direction + " (regime=" +
                 base::json_text_or(analysis, "regime", "UNKNOWN") + ", confidence=" + base::shortest_repr(confidence) +
                 ", degraded=True)");
  return store_direction(MacroRoad::fallback, direction, verdict["reason"].get<std::string>(), confidence, true,
                         analysis, Json(), "");
}

MacroRunOutcome run_macro_analysis(bool force_refresh, const std::string& trigger_reason) {
  // 1. The session analysis.
  base::log_info("Gathering market data for macro analysis...");
  Json analysis;
  try {
    analysis = market::analyze_all_sessions();
  } catch (const std::exception& e) {
    base::log_warning(std::string("Failed to get session data: ") + e.what());
    // The default outcome has road none, so stored() is false and nothing was written. The
    // technical fallback is not tried, since it reads the same session data.
    return MacroRunOutcome{};
  }
  // 2-4. Short permission, the previous direction, the thresholds.
  const bool allow_short = _read_allow_short();
  const PreviousDirection previous = read_previous_direction();
  const double max_age = threshold_or("max_age_sec", 7200.0);
  const double min_delta = threshold_or("min_score_delta", 1.5);
  const double score = run_number(analysis, "overall_score", 0.0);
  const double updated_ts = run_number(previous.entry, "updated_ts", 0.0);
  // Without a positive timestamp the age is set just past the limit, for example 7200 + 1 = 7201
  // s, so an entry of unknown age can never pass `age < max_age`.
  const double age = updated_ts > 0 ? base::now_epoch() - updated_ts : max_age + 1;

  // 5. The stability shortcut.
  if (!previous.bias.empty() && previous.score && !force_refresh) {
    const double delta = std::fabs(score - *previous.score);
    // Both limits are strict. With the defaults, a previous score of 3.0 and a new one of 4.2 give
    // 1.2 < 1.5 and keep the bias, while a move of exactly 1.5 goes to the Commander.
    if (delta < min_delta && age < max_age) {
      std::string bias = previous.bias;
      // The cached bias may date from a time when shorts were allowed, so the permission read in
      // this run is applied to it again before it is written anywhere.
      if (bias == kMacroShort && !allow_short) {
        base::log_info("[Commander] allow_short=False: converting cached SHORT → NEUTRAL");
        bias = kMacroNeutral;
      }
      base::log_info("[Commander] 状态无显著变化 (score_delta=" + base::format_fixed(delta, 2) + " < " +
                     base::shortest_repr(min_delta) + ", age=" + base::format_fixed(age, 0) + "s < " +
                     base::shortest_repr(max_age) + "s)，维持 " + bias);
      const std::string reason = "State stable (score_delta=" + base::format_fixed(delta, 2) + "). Maintained " + bias + ".";
      const double confidence = run_number(previous.entry, "confidence", 0.5);
      // A kept fallback stays a fallback: its degraded mark travels with it.
      const bool degraded = base::json_truthy(base::json_at(previous.entry, "degraded"));
      // updated_ts is left out of this list on purpose of the age rule: writing it here would
      // restart the age, and a calm market could then put off the next model decision without end.
      // session_score does take the new score, so the next delta is measured from this run.
      std::vector<core::BlackboardEntry> entries{{"Macro_Commander", "bias", bias},
                                                 {"Macro_Commander", "confidence", confidence},
                                                 {"Macro_Commander", "session_score", score},
                                                 {"Macro_Commander", "status", "DONE"},
                                                 {"Macro_Commander", "degraded", degraded}};
      if (!trigger_reason.empty()) entries.push_back({"Macro_Commander", "trigger_reason", trigger_reason});
      write_board(entries,
                  "[OK] 维持宏观定调: " + bias + "，置信度: " + base::format_fixed(confidence, 2) +
                      "。理由: " + base::utf8_truncate(reason, 30) + "...",
                  "[Commander] Failed to update blackboard: ");
      return store_direction(MacroRoad::stable, bias, "[DeepSeek] " + reason, confidence, degraded, analysis, Json(),
                             "");
    }
    if (age >= max_age)
      base::log_info("[Commander] 方向已过期 (" + base::format_fixed(age, 0) + "s >= " + base::shortest_repr(max_age) +
                     "s)，强制执行 LLM 重判");
  }

  // 6-9. The Commander.
  MacroRunOutcome stored;
  Json decision;
  // The try block covers the model call and the storing of its answer, so a failed save also ends
  // in the technical fallback.
  try {
    CommanderRequest req;
    req.session_data = analysis;
    req.current_regime = base::json_text_or(analysis, "regime", "UNKNOWN");
    req.macro_correlation = base::json_at(analysis, "macro_correlation");
    const Json detail = base::json_map_at(analysis, "regime_detail");
    // The ratio inside regime_detail comes first, then the one at the top level of the analysis,
    // then 1.0.
    req.vol_ratio = run_number(detail, "vol_ratio", run_number(analysis, "vol_ratio", 1.0));
    req.force_refresh = force_refresh;
    req.allow_short = allow_short;
    decision = call_commander(req);
    const std::string direction = base::json_text_or(decision, "direction", kMacroNeutral);
    const double confidence = run_number(decision, "confidence", 0.5);
    const std::string reason = base::json_text_or(decision, "reason");
    const bool degraded = base::json_truthy(base::json_at(decision, "degraded"));
    base::log_info("[Commander] Decision: " + direction + " (Conf: " + base::shortest_repr(confidence) + ") - " +
                   base::utf8_truncate(reason, 120));
    // The decision is passed as the vector too, which is how conviction, timeframe, risk appetite,
    // key levels and macro regime reach the stored record.
    stored = store_direction(MacroRoad::commander, direction, "[LLM] " + reason, confidence, degraded, analysis,
                             decision, base::json_text_or(decision, "meta_override"));
  } catch (const std::exception& e) {
    base::log_warning(std::string("Macro analysis failed: ") + e.what());
    return _run_technical_fallback(analysis);
  }
  // Written after the save and from the stored outcome, so the board shows the direction the book
  // holds. The fresh updated_ts starts the age that later runs compare with max_age. A board
  // failure is logged and leaves the outcome as it is.
  std::vector<core::BlackboardEntry> entries{{"Macro_Commander", "bias", stored.direction},
                                             {"Macro_Commander", "confidence", stored.confidence},
                                             {"Macro_Commander", "session_score", score},
                                             {"Macro_Commander", "status", "DONE"},
                                             {"Macro_Commander", "degraded", stored.degraded},
                                             {"Macro_Commander", "updated_ts", base::now_epoch()}};
  if (!trigger_reason.empty()) entries.push_back({"Macro_Commander", "trigger_reason", trigger_reason});
  write_board(entries,
              "[OK] 宏观定调: " + stored.direction + "，置信度: " + base::format_fixed(stored.confidence, 2) +
                  "。理由: " + base::utf8_truncate(base::json_text_or(decision, "reason"), 30) + "...",
              "[Commander] Failed to update blackboard after LLM: ");
  return stored;
}

}  // namespace pelmora::llm
