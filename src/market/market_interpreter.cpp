/*
 * Turns fetched bars into a market snapshot file and a set of blackboard entries. Bars and the
 * macro input feed the rule-based local structure, which goes into the model prompt and is also
 * the base that a parsed answer is merged over. Whichever snapshot results, merged or local, then
 * gets its multipliers normalised and its time fields set before it is written. The blackboard
 * mirror comes last and reads that same finished snapshot, so the order of steps in
 * run_market_interpreter matters.
 */
#include "market/market_interpreter.hpp"

#include <algorithm>
#include <cmath>
#include <iostream>

#include "base/clock.hpp"
#include "base/file_io.hpp"
#include "base/json_utils.hpp"
#include "base/text.hpp"
#include "core/blackboard.hpp"
#include "core/trading_context.hpp"
#include "core/trading_types.hpp"
#include "market/agent_decision_contract.hpp"
#include "market/direction_registry.hpp"
#include "market/interpreter_services.hpp"
#include "market/market_structure.hpp"

namespace pelmora::market {

namespace {

// The trend test in compute_local_structure needs 39 bars, so 40 leaves one to spare; with a value
// below 39 that rule would not fire.
constexpr int kInterpreterM5Bars = 40;
constexpr int kInterpreterH1Bars = 20;
constexpr int kInterpreterAttempts = 3;

// The last `count` bars in the prompt's form.
Json interpreter_prompt_bars(const Json& bars, std::size_t count) {
  Json out = Json::array();
  // The sizes are unsigned, so the comparison comes before the subtraction: 40 bars with a count
  // of 20 start at 20, while 7 bars with a count of 10 start at 0 instead of wrapping round.
  const std::size_t start = bars.size() > count ? bars.size() - count : 0;
  for (std::size_t i = start; i < bars.size(); ++i) {
    const Json& b = bars[i];
    auto field = [&](const char* key, const Json& fallback) {
      const Json* v = base::json_find(b, key);
      return (v && !v->is_null()) ? *v : fallback;
    };
    out.push_back(Json{{"time", field("time", "")},
                       {"open", field("open", 0)},
                       {"high", field("high", 0)},
                       {"low", field("low", 0)},
                       {"close", field("close", 0)},
                       {"vol", field("tick_volume", 0)}});
  }
  return out;
}

// The answer format shown to the model. Its keys are the same 22 as kStructureMergeKeys, and the
// two must change together: a key added here alone would be asked for and then dropped by
// merge_structure_snapshot.
Json interpreter_answer_example() {
  return Json{{"view", "BULLISH_REPRICING"},
              {"market_structure", "SHOCK_REPRICING"},
              {"dominant_direction", "BULLISH"},
              {"shock_direction", "BULLISH"},
              {"pullback_phase", "FIRST_PULLBACK"},
              {"pullback_depth_bucket", "NORMAL"},
              {"pullback_quality", "HEALTHY"},
              {"confirmation_state", "READY"},
              {"retrace_ratio", 0.38},
              {"session_name", "ASIA_LONDON_OVERLAP"},
              {"session_execution_bias", "OPEN_DRIVE_WINDOW"},
              {"regime_subtype", "FLAG_COMPRESSION"},
              {"volatility_state", "LOW"},
              {"liquidity_state", "THIN"},
              {"continuation_bias", "BULLISH"},
              {"entry_timing_hint", "WAIT_PULLBACK"},
              {"llm_confidence", 0.76},
              {"counter_trend_risk", "HIGH"},
              {"execution_advice", "BLOCK_COUNTER_TREND"},
              {"buy_multiplier", 0.95},
              {"sell_multiplier", 0.45},
              {"reason", "..."}};
}

// The headings name 10 H1 and 20 M5 bars as fixed text, so they hold only while the caller trims
// to those counts. The macro argument must be an object, because its confidence is read with
// value().
std::string interpreter_prompt(const Json& macro, const Json& local, const Json& memory, const Json& h1,
                               const Json& m5) {
  const std::string identity = core::get_trading_context().role_identity_en();
  std::string p;
  p += "You are the real-time market interpreter of an algorithmic trading system for " + identity + ".\n";
  p += "Your job is to find in the recent M5 and H1 price action what fixed rules miss: opening drive or open "
       "extension, event impulse or shock repricing, high-open or low-open continuation traps, the first pullback "
       "after a violent move, and fake continuation as against a healthy pullback.\n\n";
  p += "Current macro direction: " + base::json_text_or(macro, "direction", "NEUTRAL") +
       " (confidence: " + base::py_str(macro.value("confidence", Json(0.5))) + ")\n\n";
  p += "Local structure (rule-based):\n" + base::dump_pretty(local, 2) + "\n\n";
  p += "Structure memory (most recent last):\n" + base::dump_pretty(memory, 2) + "\n\n";
  p += "Last 10 H1 bars (oldest first):\n" + base::dump_line(h1) + "\n\n";
  p += "Last 20 M5 bars (oldest first):\n" + base::dump_line(m5) + "\n\n";
  p += "Judge:\n"
       "1. The market structure now.\n"
       "2. The dominant direction.\n"
       "3. The shock direction, and whether the market is in the first pullback after it.\n"
       "4. The pullback's depth, quality and confirmation.\n"
       "5. The counter-trend risk.\n"
       "6. Whether execution should block counter-trend entries, wait, or go limit-only.\n"
       "7. Special structures: OPEN_DRIVE, FAILED_BREAKOUT, LIQUIDITY_SWEEP, GAP_CONTINUATION, "
       "IMPULSE_EXHAUSTION.\n"
       "8. Buy and sell multipliers for the next 10 to 15 minutes.\n"
       "9. Fine-grained regime labels for routing.\n\n";
  p += "Output EXACTLY in this JSON format:\n" + base::dump_pretty(interpreter_answer_example(), 2) + "\n";
  return p;
}

// A multiplier as published: a number (missing, zero or of another kind
// reads 1.0), clamped to 0.1..2.0, 3 decimals.
double interpreter_multiplier(const Json& snapshot, const char* key) {
  const Json* v = base::json_find(snapshot, key);
  auto x = v ? base::json_to_number(*v, /*booleans=*/false) : std::nullopt;
  // The finite test has to come before the clamp, since a NaN would pass through std::clamp
  // unchanged. A number outside the range is pulled in, not replaced: 2.7 gives 2.0 and -1 gives
  // 0.1.
  double m = (x && std::isfinite(*x) && *x != 0.0) ? *x : 1.0;
  return base::round_half_even(std::clamp(m, 0.1, 2.0), 3);
}

// Mirrors the reading into the blackboard, key by key in the documented
// order; stops at the first key the snapshot lacks.
void interpreter_sync_blackboard(const Json& snap, std::ostream& out) {
  std::vector<core::BlackboardEntry> entries;
  const char* ns = "Market_Interpreter";
  for (const char* key : {"view", "buy_multiplier", "sell_multiplier", "reason"}) {
    const Json* v = base::json_find(snap, key);
    // A snapshot taken from the local structure alone has no view, so the loop stops at its first
    // key with nothing gathered and the board is not touched. If the model gave a view but no
    // reason, the view and both multipliers are written, while status and last_updated are not.
    if (!v || v->is_null()) {
      if (!entries.empty()) core::global_blackboard().update_many(entries);
      out << "Failed to sync to blackboard: '" << key << "'" << std::endl;
      return;
    }
    entries.push_back({ns, key, *v});
  }
  const std::pair<const char*, Json> with_defaults[] = {
      {"market_structure", "UNCERTAIN"},   {"dominant_direction", "MIXED"},      {"shock_direction", "NONE"},
      {"pullback_phase", "NONE"},          {"counter_trend_risk", "LOW"},        {"execution_advice", "ALLOW_FOLLOW"},
      {"regime_subtype", "STRUCTURE_UNCLEAR"}, {"volatility_state", "NORMAL"},   {"liquidity_state", "NORMAL"},
      {"continuation_bias", "NEUTRAL"},    {"entry_timing_hint", "WAIT_CLEAR_SIGNAL"}, {"llm_confidence", 0.55}};
  for (const auto& [key, fallback] : with_defaults) {
    const Json* v = base::json_find(snap, key);
    entries.push_back({ns, key, (v && !v->is_null()) ? *v : fallback});
  }
  entries.push_back({ns, "status", "DONE"});
  entries.push_back({ns, "last_updated", base::now_epoch()});
  auto& board = core::global_blackboard();
  board.update_many(entries);
  auto text_of = [&](const char* key, const char* fallback) { return base::json_text_or(snap, key, fallback); };
  // Both multipliers are looked up directly, which relies on the first loop having returned
  // already if either was missing. The other parts use the same defaults as the entries above.
  board.add_log(ns, "ANALYSIS",
                "盘面解读: " + text_of("market_structure", "UNCERTAIN") + "->" +
                    text_of("regime_subtype", "STRUCTURE_UNCLEAR") + " " + text_of("shock_direction", "NONE") + " " +
                    text_of("pullback_phase", "NONE") + " (BUY x" + base::py_str(snap["buy_multiplier"]) + " SELL x" +
                    base::py_str(snap["sell_multiplier"]) + ")");
}

}  // namespace

std::optional<Json> interpreter_json_block(std::string_view text, std::ostream& out) {
  try {
    Json value = base::extract_json_block(text);
    if (!value.is_object()) throw std::invalid_argument("No JSON object found in response");
    return value;
  } catch (const std::exception& e) {
    // Documented: an answer without a JSON object is no reading; the caller
    // counts the attempt as failed.
    out << "Error parsing JSON: " << e.what() << std::endl;
    return std::nullopt;
  }
}

Json interpreter_macro_input() {
  Json macro{{"direction", "NEUTRAL"}, {"confidence", 0.5}};
  try {
    const Json section = load_agent_decision_contract()["macro"];
    const std::string direction = base::json_text_or(section, "direction", "");
    // Any other text, including an empty or missing direction, leaves the default in place. A
    // confidence that is not a number becomes 0.5 while the direction is kept.
    if (direction == "LONG" || direction == "SHORT" || direction == "NEUTRAL") {
      const Json* c = base::json_find(section, "confidence");
      macro = Json{{"direction", direction}, {"confidence", (c && c->is_number()) ? *c : Json(0.5)}};
    }
    // NEUTRAL can come from the contract or from the default, and both cases look for the day
    // file. The file's object replaces the whole input, so a contract confidence of 0.7 gives way
    // to whatever the file holds. An exception while loading the contract skips this step, since
    // both share one try block.
    if (macro["direction"] == "NEUTRAL") {
      auto day = base::read_json(direction_day_file(base::local_day(base::now())));
      if (day && day->is_object()) macro = *day;
    }
  } catch (const std::exception&) {
    // Documented: the macro input is advisory; on any failure the run keeps
    // what it has so far.
  }
  return macro;
}

void run_market_interpreter(std::ostream& out) {
  out << "[" << base::fmt_local(base::now(), "%Y-%m-%d %H:%M:%S") << "] Gathering data for Market Interpreter..."
      << std::endl;
  Json m5, h1;
  try {
    m5 = read_market_bars(kInterpreterM5Bars, std::string(to_text(Timeframe::m5)));
    h1 = read_market_bars(kInterpreterH1Bars, std::string(to_text(Timeframe::h1)));
  } catch (const std::exception& e) {
    // A bar feed that cannot be reached gives no bars: the run stops below,
    // before any model call or write.
    out << "Bar read failed: " << e.what() << std::endl;
    // A failed H1 read empties m5 too, even if the M5 bars had arrived, so the size test below
    // ends the run for either failure.
    m5 = Json::array();
  }
  if (!h1.is_array()) h1 = Json::array();
  if (m5.size() < 10) {
    out << "Not enough M5 bars fetched. Aborting." << std::endl;
    return;
  }

  const Json macro = interpreter_macro_input();
  const Json local = compute_local_structure(m5, h1, macro);
  const Json memory = get_structure_memory_context();
  // Built once before the loop, so each attempt sends the same text and a retry does not fetch
  // newer bars.
  const std::string prompt =
      interpreter_prompt(macro, local, memory, interpreter_prompt_bars(h1, 10), interpreter_prompt_bars(m5, 20));

  Json snapshot;
  std::string last_error;
  // A null snapshot means that no attempt has succeeded yet; it keeps the loop going and
  // afterwards selects the fallback.
  for (int attempt = 1; attempt <= kInterpreterAttempts && snapshot.is_null(); ++attempt) {
    try {
      const std::string answer = call_llm(kRoleTrendAnalyst, prompt, 0.1, 1500, 120.0);
      if (base::trim(answer).empty()) throw LlmCallError("LLM returned empty output.");
      auto reading = interpreter_json_block(answer, out);
      if (!reading) throw LlmCallError("Invalid JSON returned by LLM: " + base::utf8_truncate(answer, 300));
      snapshot = merge_structure_snapshot(*reading, local);
      // The source field is not a merge key, so without this line a model reading would still
      // carry local_structure_rule from the local structure.
      snapshot["source"] = "market_interpreter_llm";
    } catch (const std::exception& e) {
      // Documented: a failed attempt prints its line and the next one runs;
      // after the last the local structure is published.
      last_error = e.what();
      out << "Market Interpreter attempt " << attempt << "/" << kInterpreterAttempts
          << " failed: " << base::utf8_truncate(last_error, 120) << std::endl;
      // The pause grows with the attempt number, 1 and then 2; the last failure goes straight on
      // to the fallback.
      if (attempt < kInterpreterAttempts) base::sleep_for(attempt);
    }
  }
  if (snapshot.is_null()) {
    out << "Market Interpreter all " << kInterpreterAttempts
        << " attempts failed: " << base::utf8_truncate(last_error, 200) << std::endl;
    snapshot = local;
  }

  // The merge copies the model's multipliers unchecked, so text or an out-of-range number can
  // still be in the snapshot here. Replacing both before the write gives the file and the
  // blackboard the same bounded numbers.
  snapshot["buy_multiplier"] = interpreter_multiplier(snapshot, "buy_multiplier");
  snapshot["sell_multiplier"] = interpreter_multiplier(snapshot, "sell_multiplier");
  // The clock is read once, after the attempts, so time spent on retries does not shorten the
  // validity: a snapshot stamped 1000 is valid until 1030.
  const double now = base::now_epoch();
  snapshot["timestamp"] = now;
  snapshot["valid_until"] = now + kStructureSnapshotTtlSec;
  if (write_structure_snapshot(snapshot)) out << "Successfully saved signal override: " << base::dump_line(snapshot) << std::endl;
  else out << "Failed to save structure snapshot: " << structure_snapshot_path().string() << std::endl;

  try {
    interpreter_sync_blackboard(snapshot, out);
  } catch (const std::exception& e) {
    // Documented: the blackboard sync stops at its first failure; the
    // snapshot file is already written.
    out << "Failed to sync to blackboard: " << e.what() << std::endl;
  }
}

// The result is 0 even when the run stopped early or the write failed, so the exit code does not
// tell whether a snapshot was published.
int market_interpreter_tool_main(const std::vector<std::string>& /*args*/) {
  run_market_interpreter(std::cout);
  return 0;
}

}  // namespace pelmora::market
