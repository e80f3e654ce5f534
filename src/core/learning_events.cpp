/*
 * Writes trade-decision events to per-type JSON-lines journals and condenses a closed position
 * into a fingerprint with its outcome labels. The record functions for the stages all go through
 * one append, which throws on failure; the closure correction first rewrites matching journal
 * lines, then uses the same append. The pattern half touches no files: fingerprint and
 * classification are combined into a pattern, which is then merged into the caller's state. That
 * pattern carries no `seen_at`, so a caller that wants a time in the memory has to add it between
 * the two steps.
 */
#include "core/learning_events.hpp"

#include <filesystem>
#include <optional>
#include <stdexcept>

#include "base/clock.hpp"
#include "base/ndjson.hpp"
#include "base/text.hpp"
#include "core/app_paths.hpp"
#include "core/kept_files.hpp"
#include "core/trading_types.hpp"

namespace pelmora::core {

namespace {

// Applied after each insert: a memory of 40 that gains a new fingerprint reaches 41 and loses one,
// while one that arrives with 45 loses six.
constexpr std::size_t kPatternMemoryKeep = 40;

// `type` serves as both the file stem and the `event_type` value, so it has to be usable as a file
// name.
void learning_event_append(std::string_view type, std::string_view decision_id, std::string_view source,
                           const Json& payload) {
  const auto dir = get_data_dir() / "learning" / "events";
  std::filesystem::create_directories(dir);
  const auto path = dir / (std::string(type) + ".jsonl");
  Json line = Json::object();
  line["event_type"] = std::string(type);
  line["decision_id"] = std::string(decision_id);
  line["source"] = source.empty() ? std::string("unknown") : std::string(source);
  // The time is that of the append; a caller that needs the time of the event itself has to put it
  // in the payload.
  line["event_time"] = base::fmt_utc_z(base::now());
  line["payload"] = payload.is_object() ? payload : Json::object();
  // Kept to its bound by the append itself, under the journal's lock.
  if (!append_kept_journal(path, base::dump_line(line) + "\n"))
    throw std::runtime_error("cannot append to " + path.string());
}

// The value under `key` when the state has it (even null), else under
// `fallback` when given.
const Json* learning_pick(const Json& state, const char* key, const char* fallback = nullptr) {
  if (!state.is_object()) return nullptr;
  // The returned pointer refers into `state` and must not outlive it. A null under `key` still
  // ends the search: with `position_session` null and `session_name` "LONDON", the session becomes
  // UNKNOWN.
  if (auto it = state.find(key); it != state.end()) return &*it;
  if (fallback)
    if (auto it = state.find(fallback); it != state.end()) return &*it;
  return nullptr;
}

// A fingerprint field: the value's text, upper-cased unless `keep_case`;
// `fallback` for an absent, null or empty value.
std::string learning_fingerprint_field(const Json* v, bool keep_case, const char* fallback) {
  std::string text = v ? base::json_text(*v) : std::string();
  if (text.empty()) return fallback;
  return keep_case ? text : base::to_upper(text);
}

}  // namespace

void record_observation(std::string_view decision_id, std::string_view source, const Json& payload) {
  learning_event_append("observations", decision_id, source, payload);
}

void record_proposal(std::string_view decision_id, std::string_view source, const Json& payload) {
  learning_event_append("proposals", decision_id, source, payload);
}

void record_risk_verdict(std::string_view decision_id, std::string_view source, const Json& payload) {
  learning_event_append("risk_verdicts", decision_id, source, payload);
}

void record_execution(std::string_view decision_id, std::string_view source, const Json& payload) {
  learning_event_append("executions", decision_id, source, payload);
}

// The "closures" name is also spelled out in the path that record_closure_correction rewrites; the
// two have to change together.
void record_closure(std::string_view decision_id, std::string_view source, const Json& payload) {
  learning_event_append("closures", decision_id, source, payload);
}

void record_closure_correction(std::string_view decision_id, long long ticket, double exit_price, double pnl,
                               std::string_view figure_source, const Json& corrected_from) {
  const auto path = get_data_dir() / "learning" / "events" / "closures.jsonl";
  std::error_code ec;
  // With no journal yet, or when the check itself fails, there is nothing to rewrite and only the
  // correction event is appended.
  if (std::filesystem::exists(path, ec)) {
    const bool rewritten = base::edit_journal(path, [&](const std::string& current) {
      std::string out;
      bool changed = false;
      const std::string needle = std::to_string(ticket);
      for (const std::string& line : base::split(current, '\n')) {
        // Splitting text that ends in a newline leaves an empty last piece; skipping it keeps each
        // rewrite from adding a blank line.
        if (line.empty()) continue;
        std::optional<Json> record;
        // The digits are only a cheap filter that spares parsing most lines. Ticket 12 also hits a
        // line holding 123, so the parsed payload's ticket decides below.
        if (line.find(needle) != std::string::npos) record = base::parse_json(base::trim(line));
        // Indexing a record without a payload adds a null one, but only to the parsed copy; such a
        // line is written back from its original text.
        Json* payload = record && record->is_object() ? &(*record)["payload"] : nullptr;
        if (payload && payload->is_object() && base::json_int(*payload, "ticket") == ticket) {
          (*payload)["exit_price"] = exit_price;
          (*payload)["realized_pnl"] = pnl;
          out += base::dump_line(*record);
          changed = true;
        } else {
          out += line;
        }
        out += '\n';
      }
      return changed ? base::JournalEdit::rewrite_to(std::move(out)) : base::JournalEdit::leave_as_is();
    });
    // Throwing here keeps the journal from gaining a correction event for a rewrite that did not
    // happen.
    if (!rewritten) throw std::runtime_error("cannot rewrite " + path.string());
  }
  // This event carries the ticket too, so a later correction of the same ticket also updates its
  // price and profit, while its `corrected_from` stays as written.
  Json payload = Json::object();
  payload["ticket"] = ticket;
  payload["exit_price"] = exit_price;
  payload["realized_pnl"] = pnl;
  payload["done_reason"] = "close_figure_corrected";
  payload["recovered"] = true;
  payload["recovery_source"] = std::string(figure_source);
  payload["corrected_from"] = corrected_from;
  learning_event_append("closures", decision_id, "bridge.gold_trader", payload);
}

// The id depends on the exact dump: changing a key, a default or the casing gives the same setup a
// new id, and entries already in `pattern_memory` no longer match it.
std::pair<std::string, Json> build_closure_fingerprint(const Json& state) {
  // Keys inserted in sorted order, so the one-line dump is the key-sorted form.
  Json fp = Json::object();
  fp["agent_direction"] = learning_fingerprint_field(learning_pick(state, "position_agent_direction"), false, "UNKNOWN");
  fp["entry_style"] = learning_fingerprint_field(learning_pick(state, "position_entry_style"), false, "UNKNOWN");
  fp["regime"] = learning_fingerprint_field(learning_pick(state, "position_regime"), false, "UNKNOWN");
  fp["session"] = learning_fingerprint_field(learning_pick(state, "position_session", "session_name"), false, "UNKNOWN");
  fp["side"] = learning_fingerprint_field(learning_pick(state, "position_side"), false, "");
  fp["strategy_id"] = learning_fingerprint_field(
      learning_pick(state, "position_entry_owner_strategy_id", "position_strategy_id"), true, "");
  return {base::sha256_hex(base::dump_line(fp)).substr(0, 16), fp};
}

std::pair<std::string, std::string> classify_failure_success(const Json& state, double pnl, double exit_price,
                                                             std::string_view close_action) {
  // The sign of `pnl` is tested before the close action, so a profitable TIME_STOP counts as a
  // win. A NaN fails both comparisons and ends as BREAKEVEN.
  if (pnl > 0) {
    double entry = 0.0;
    if (const Json* e = learning_pick(state, "position_entry"))
      entry = base::json_to_number(*e, false).value_or(0.0);
    const Json* s = learning_pick(state, "position_side");
    const std::optional<Side> held = side_from_text(s ? base::to_upper(base::json_text(*s)) : std::string());
    // A buy entered at 2000 and closed at 2010 is a TREND_CAPTURE; a win closed at 1999 is a
    // PROFITABLE_EXIT. A missing or unreadable entry stays 0 and can't count as beyond.
    const bool beyond =
        entry > 0 && ((held == Side::buy && exit_price > entry) || (held == Side::sell && exit_price < entry));
    return {"NONE", beyond ? "TREND_CAPTURE" : "PROFITABLE_EXIT"};
  }
  if (pnl < 0) {
    if (close_action == "TIME_STOP") return {"TIME_STOP", "NONE"};
    if (close_action == "SL" || close_action == "STOP" || close_action == "STOPLOSS") return {"STOP_LOSS", "NONE"};
    return {"LOSS_EXIT", "NONE"};
  }
  return {"BREAKEVEN", "BREAKEVEN"};
}

// Classification uses the unrounded `pnl`: 0.004 is labelled a win although the pattern stores
// 0.0.
Json record_closure_pattern(const Json& state, double pnl, double exit_price, std::string_view close_action) {
  auto [id, fp] = build_closure_fingerprint(state);
  auto [failure, success] = classify_failure_success(state, pnl, exit_price, close_action);
  return Json{{"fingerprint_id", id},       {"fingerprint", fp},
              {"failure_mode", failure},    {"success_mode", success},
              {"pnl", base::round_half_even(pnl, 2)}};
}

void attach_runtime_adaptation(Json& state, const Json& pattern) {
  if (!state.is_object() || !pattern.is_object()) return;
  const Json* idv = learning_pick(pattern, "fingerprint_id");
  const std::string id = idv ? base::json_text(*idv) : std::string();
  if (id.empty()) return;
  // A `pattern_memory` of another type is replaced by an empty map, since the keyed insert and the
  // trimming below need one.
  if (!state.contains("pattern_memory") || !state["pattern_memory"].is_object()) state["pattern_memory"] = Json::object();
  Json& memory = state["pattern_memory"];
  // A known fingerprint keeps its place in the order: re-seeing it does not
  // save it from being dropped as one of the oldest.
  memory[id] = Json{{"last_seen_at", pattern.value("seen_at", Json())},
                    {"failure_mode", pattern.value("failure_mode", Json("NONE"))},
                    {"success_mode", pattern.value("success_mode", Json("NONE"))},
                    {"pnl", pattern.value("pnl", Json(0.0))}};
  while (memory.size() > kPatternMemoryKeep) memory.erase(memory.begin());
}

}  // namespace pelmora::core
