/*
 * Builds JSON views of what the trading runtime did, along two paths. On the first, the execution
 * state's signals and the published runs of unsent outcomes become flat rows, sorted newest first,
 * which the collectors then cap, filter or fold into counted runs. On the second, the newest JSON
 * object in the runtime log becomes the arbitration payload: scored contributors, a summary and
 * normalised selection data. That payload is kept in a process-wide cache tied to the log's path,
 * time and size; the signal rows are rebuilt on each call. Missing fields mostly turn into empty
 * text, zero or empty containers.
 */
#include "dashboard/status/arbitration.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <mutex>
#include <optional>

#include "base/clock.hpp"
#include "base/text.hpp"
#include "bridge/execution_state.hpp"
#include "core/trading_types.hpp"
#include "dashboard/status/journals.hpp"
#include "dashboard/status/log_files.hpp"
#include "dashboard/status/runtime_artifacts.hpp"
#include "dashboard/status/scheduler_records.hpp"

namespace pelmora::dashboard {

namespace {

// Returns a copy, and an empty array for anything that is not an array, so callers can loop over a
// missing or mistyped field without a check.
Json list_of(const Json& obj, std::string_view key) {
  const Json& v = base::json_at(obj, key);
  return v.is_array() ? v : Json::array();
}

// A number field: absent, null and unreadable values read as 0.
double number_of(const Json& obj, std::string_view key, int decimals) {
  const Json& v = base::json_at(obj, key);
  // Booleans are turned away here, so a flag in a number field reads as 0 whatever the conversion
  // would make of it.
  if (v.is_null() || v.is_boolean()) return 0.0;
  auto n = base::json_to_number(v, false);
  if (!n || !std::isfinite(*n)) return 0.0;
  return base::round_half_even(*n, decimals);
}

std::string hold_word() { return std::string(core::to_text(core::Action::hold)); }
std::string none_word() { return std::string(core::to_text(core::Side::none)); }

// The answer when there is no log or no usable line in it. It has just these three keys and a
// shorter summary; a full payload adds scheduler, selection, canonicalMarket and
// executionDecision, so readers must cope without them.
Json placeholder() {
  return Json{{"generatedAt", ""},
              {"summary",
               {{"finalAction", "UNKNOWN"},
                {"finalSide", none_word()},
                {"holdMode", "unknown"},
                {"reason", "暂无运行解释数据"}}},
              {"contributors", Json::array()}};
}

// One payload for one state of one file. A hit needs path, mtime and size to match together, and
// mu guards the other fields.
struct ArbitrationCache {
  std::mutex mu;
  std::string path;
  double mtime = 0.0;
  long long size = -1;
  std::optional<Json> value;
};
ArbitrationCache& arbitration_cache() {
  // Allocated once and not deleted, so the mutex and the value stay usable even while other static
  // objects are destroyed at exit.
  static ArbitrationCache* c = new ArbitrationCache();
  return *c;
}

// Flattens one signal into a display row. Most fields take the first non-empty value from a list
// of sources, usually the newest event's metadata, then the signal's metadata, then the signal
// itself; `key` stands in for a missing id.
Json signal_row(const std::string& key, const Json& entry) {
  const Json history = list_of(entry, "history");
  // back() on an empty array is undefined, hence the test for emptiness first. A last event that
  // is not an object counts as an event without fields.
  const Json latest = !history.empty() && history.back().is_object() ? history.back() : Json::object();
  const Json meta = base::json_map_at(entry, "metadata");
  const Json latest_meta = base::json_map_at(latest, "metadata");
  double latest_ts = 0.0;
  // The first value that parses wins: the newest event's time, then the update time, then the
  // creation time. If none parses, latest_ts stays 0 and the row sorts behind the dated ones.
  for (const Json* v : {&base::json_at(latest, "ts"), &base::json_at(entry, "updated_at"), &base::json_at(entry, "created_at")})
    if (auto t = _parse_timestamp_value(*v)) {
      latest_ts = *t;
      break;
    }
  Json row = Json::object();
  row["signalId"] = _first_non_empty_str({base::json_at(entry, "signal_id"), Json(key)});
  row["traceId"] = _first_non_empty_str({base::json_at(entry, "trace_id"), base::json_at(entry, "signal_id"), Json(key)});
  row["state"] =
      base::to_upper(_first_non_empty_str({base::json_at(entry, "state"), Json(core::to_text(core::OrderStatus::created))}));
  row["latestTs"] = latest_ts;
  // A time of 0 means unknown and gives empty text; formatting it would show the clock time of the
  // epoch as if it were real.
  row["latestTime"] = latest_ts > 0.0 ? base::fmt_local(base::from_epoch(latest_ts), "%H:%M:%S") : std::string();
  row["reason"] =
      _first_non_empty_str({base::json_at(latest, "reason"), base::json_at(latest_meta, "reject_reason"), base::json_at(meta, "reject_reason")});
  // A cooldown's refusal: the length in force and when it ends.
  if (const auto until = base::json_to_number(base::json_at(latest_meta, "cooldown_until"), false); until && *until > 0)
    row["cooldown"] = Json{{"inForceSec", base::json_int(latest_meta, "cooldown_sec")}, {"untilTs", *until}};
  // The side and the strategy of the newest event that names them: a fill's
  // event carries no metadata, the VALIDATED and SENT events before it carry
  // the signal's attribution.
  std::vector<Json> side_candidates{base::json_at(latest_meta, "side"), base::json_at(latest_meta, "final_side"),
                                    base::json_at(meta, "side"), base::json_at(entry, "side"), base::json_at(latest, "side")};
  std::vector<Json> strategy_candidates;
  // Walks from the newest event to the oldest. The strategy names found here go in ahead of the
  // signal's own metadata, which is added further down, but the sides go in behind the five
  // sources listed above. An older event therefore outranks that metadata for the strategy and not
  // for the side.
  for (auto it = history.rbegin(); it != history.rend(); ++it) {
    const Json event_meta = it->is_object() ? base::json_map_at(*it, "metadata") : Json::object();
    for (const char* key : {"entry_owner_strategy_id", "attributed_strategy_id", "strategy_id", "selected_strategy_id"})
      strategy_candidates.push_back(base::json_at(event_meta, key));
    side_candidates.push_back(base::json_at(event_meta, "side"));
  }
  std::string side;
  for (const Json& v : side_candidates) {
    side = _first_non_empty_str({v});
    // NONE is what a refused signal was turned into, not the side it asked for.
    if (!side.empty() && base::to_upper(side) != none_word()) break;
    // Without this, a NONE in the last candidate would survive the loop and be shown as the side;
    // the row carries empty text instead.
    side.clear();
  }
  row["side"] = side;
  for (const char* key : {"entry_owner_strategy_id", "attributed_strategy_id", "strategy_id", "strategy"})
    strategy_candidates.push_back(base::json_at(meta, key));
  for (const char* key : {"entry_owner_strategy_id", "strategy_id"}) strategy_candidates.push_back(base::json_at(entry, key));
  std::string strategy_id;
  // Once a name is found the later candidates are passed over, so the order in which they were
  // pushed is their rank.
  for (const Json& v : strategy_candidates)
    if (strategy_id.empty()) strategy_id = _first_non_empty_str({v});
  row["strategyId"] = strategy_id;
  row["action"] = _first_non_empty_str({base::json_at(latest_meta, "action"), base::json_at(latest_meta, "final_action"),
                                        base::json_at(meta, "action"), base::json_at(entry, "action"), base::json_at(latest, "action")});
  // Stays null when no source holds a usable price, and is otherwise copied as it stands, without
  // conversion to a number.
  Json entry_price = nullptr;
  for (const Json* v : {&base::json_at(latest_meta, "entry"), &base::json_at(meta, "entry"), &base::json_at(entry, "entry")})
    if (base::json_truthy(*v)) {
      entry_price = *v;
      break;
    }
  row["entry"] = entry_price;
  // A close's booking names its exit price and profit: the row reads as the
  // close it is, not as the fill and bookkeeping reason of an entry.
  const auto exit_price = base::json_to_number(base::json_at(latest_meta, "exit_price"), false);
  const auto realized = base::json_to_number(base::json_at(latest_meta, "realized_pnl"), false);
  // Both numbers must be present and finite, but only the exit price must be positive: an exit of
  // 101.5 with a profit of -3 is a valid losing close. A row without both gets no `close` key.
  if (exit_price && realized && std::isfinite(*exit_price) && std::isfinite(*realized) && *exit_price > 0.0)
    row["close"] = Json{{"exit", *exit_price}, {"pnl", *realized}};
  // The entry style and materialised action as the signal's events last
  // name them (a pending entry's VALIDATED event; its ACKED carries none).
  std::vector<Json> style_candidates{base::json_at(latest_meta, "entry_style"), base::json_at(meta, "entry_style"),
                                     base::json_at(entry, "entry_style")};
  std::vector<Json> materialized_candidates{base::json_at(latest_meta, "materialized_action"),
                                            base::json_at(meta, "materialized_action"),
                                            base::json_at(entry, "materialized_action")};
  // The history is a last resort here, newest event first, behind the newest metadata and the
  // signal's own fields.
  for (auto it = history.rbegin(); it != history.rend(); ++it) {
    const Json event_meta = it->is_object() ? base::json_map_at(*it, "metadata") : Json::object();
    style_candidates.push_back(base::json_at(event_meta, "entry_style"));
    materialized_candidates.push_back(base::json_at(event_meta, "materialized_action"));
  }
  const auto first_named = [](const std::vector<Json>& values) {
    for (const Json& v : values)
      if (std::string text = _first_non_empty_str({v}); !text.empty()) return text;
    return std::string();
  };
  row["entryStyle"] = first_named(style_candidates);
  row["materializedAction"] = first_named(materialized_candidates);
  Json tail = Json::array();
  // Keeps the last four events: with 10 events the copy runs from index 6 to 9. The comparison
  // comes first because 3 - 4 in an unsigned type would wrap to a huge index.
  const std::size_t from = history.size() > 4 ? history.size() - 4 : 0;
  for (std::size_t i = from; i < history.size(); ++i) tail.push_back(history[i]);
  row["history"] = tail;
  return row;
}

// The blocked reasons of an envelope, by the first source that has any.
Json blocked_reasons_of(const Json& aggregated, const Json& report, const Json& signal) {
  Json out = Json::array();
  auto from_list = [&](const Json& list) {
    for (const auto& item : list) {
      const std::string text = base::json_text(item);
      // Blank items are dropped, yet the text that is kept goes in untrimmed.
      if (!base::trim(text).empty()) out.push_back(text);
    }
  };
  from_list(list_of(aggregated, "blocked_reasons"));
  if (out.empty()) from_list(list_of(base::json_map_at(report, "hold_diagnostics"), "blocked_reasons"));
  // The last source gives at most one reason, and is asked only when both lists came up empty, so
  // reasons from different sources are never mixed.
  if (out.empty()) {
    const std::string single =
        _first_non_empty_str({base::json_at(report, "reason"), base::json_at(signal, "materialized_reason"), base::json_at(signal, "reject_reason")});
    if (!single.empty()) out.push_back(single);
  }
  return out;
}

}  // namespace

bool _is_terminal_execution_state(std::string_view state) {
  // Case and surrounding blanks do not matter. A word that is no known status counts as not
  // terminal, so such a row can still be listed as active.
  const std::string word = base::to_upper(base::trim(state));
  if (word == "VETOED") return true;
  const auto s = core::order_status_from_text(word);
  return s && (*s == core::OrderStatus::filled || *s == core::OrderStatus::timeout ||
               *s == core::OrderStatus::rejected || *s == core::OrderStatus::reconciled);
}

namespace {

// Every signal of the execution state as a row, newest first, and each run
// of outcomes that never reached the terminal as the row of its last signal
// with its count (`runCount`) and first time (`runFirstTs`): the run's own
// fields name its outcome.
std::vector<Json> execution_rows_newest_first() {
  const Json state = _runtime_execution_state_payload();
  const Json signals = base::json_map_at(state, "signals");
  std::vector<Json> rows;
  for (auto it = signals.begin(); it != signals.end(); ++it)
    if (it.value().is_object()) rows.push_back(signal_row(it.key(), it.value()));
  // The array is copied out of the temporary that load_unsent_runs returns; a reference to its
  // element would dangle after this statement.
  const Json runs = bridge::load_unsent_runs(_runtime_execution_state_file())["runs"];
  for (const Json& run : runs) {
    if (!run.is_object()) continue;
    // The run's stored entry fills the row first, and the lines below then overwrite it with what
    // the run itself says.
    Json row = signal_row(base::json_text_or(run, "signal_id"), base::json_map_at(run, "entry"));
    row["state"] = base::to_upper(base::json_text_or(run, "state", row["state"].get<std::string>()));
    // The reason is replaced outright, whereas side, strategy and materialised action below are
    // replaced only where the run names one.
    row["reason"] = base::json_text_or(run, "reason");
    for (const auto& [field, key] : {std::pair{"side", "side"}, std::pair{"strategyId", "strategy_id"},
                                     std::pair{"materializedAction", "materialized_action"}})
      if (std::string named = base::json_text_or(run, key); !named.empty()) row[field] = named;
    // A missing, zero or negative count still stands for the one signal the row shows.
    row["runCount"] = std::max<long long>(1, base::json_int(run, "count"));
    const std::optional<double> first = _parse_timestamp_value(base::json_at(run, "first_at"));
    // Must come before latestTs is overwritten below: without a readable first_at, the run begins
    // at the time its stored entry gives, not at last_at.
    row["runFirstTs"] = first.value_or(row["latestTs"].get<double>());
    if (const std::optional<double> last = _parse_timestamp_value(base::json_at(run, "last_at"))) {
      row["latestTs"] = *last;
      row["latestTime"] = base::fmt_local(base::from_epoch(*last), "%H:%M:%S");
    }
    rows.push_back(std::move(row));
  }
  // Newest first. The sort is stable, so at equal times signals stay ahead of runs and each group
  // keeps its own order, which keeps the folding of neighbours repeatable.
  std::stable_sort(rows.begin(), rows.end(), [](const Json& a, const Json& b) {
    return a["latestTs"].get<double>() > b["latestTs"].get<double>();
  });
  return rows;
}

// Whether a row is a pending entry's registration: ACKED as a soft limit or
// an armed confirmation, which sends no order.
bool is_pending_entry_registration(const Json& row) {
  const std::string kind = base::to_upper(base::json_text(row["materializedAction"]));
  return row["state"].get<std::string>() == core::to_text(core::OrderStatus::acked) &&
         (kind == "OPEN_LIMIT" || kind == "ARM_WAIT_CONFIRMATION");
}

// Whether a row repeats an outcome every cycle may bring again: a refusal,
// or a pending entry registered again. Fills and orders on their way are
// each an order of their own, however alike.
bool repeats_an_outcome(const Json& row) {
  if (row["state"].get<std::string>() == core::to_text(core::OrderStatus::rejected)) return true;
  return is_pending_entry_registration(row);
}

// Compares five fields exactly. Entry price, cooldown and ids are left out, so refusals that
// differ just in those still fold together.
bool same_outcome(const Json& a, const Json& b) {
  for (const char* key : {"state", "reason", "strategyId", "side", "materializedAction"})
    if (a[key] != b[key]) return false;
  return true;
}

}  // namespace

// Folds neighbouring rows with the same repeatable outcome into one run. The rows come newest
// first, so a run keeps the fields of its newest signal while its first time moves back. Just
// neighbours fold: refusals A, A, B, A give three runs, with counts 2, 1 and 1.
Json _collect_execution_signal_runs(std::size_t limit) {
  Json runs = Json::array();
  // A row of a published run stands for its count of signals, from its first time.
  const auto first_of = [](const Json& row) {
    const double ts = row.contains("runFirstTs") ? row["runFirstTs"].get<double>() : row["latestTs"].get<double>();
    return std::pair{ts, ts > 0.0 ? base::fmt_local(base::from_epoch(ts), "%H:%M:%S") : std::string()};
  };
  for (Json& row : execution_rows_newest_first()) {
    const long long count = row.contains("runCount") ? row["runCount"].get<long long>() : 1;
    const auto [first_ts, first_time] = first_of(row);
    if (!runs.empty()) {
      Json& run = runs.back();
      if (repeats_an_outcome(row) && same_outcome(run, row)) {
        // Adds the row's whole count: a single refusal followed by a published run of 5 and one
        // more refusal gives 1 + 5 + 1 = 7.
        run["count"] = run["count"].get<long long>() + count;
        run["firstTs"] = first_ts;
        run["firstTime"] = first_time;
        continue;
      }
    }
    // Checked after the folding, so the last run allowed still absorbs the older rows that match
    // it. With a limit of 2, the loop ends at the first row that would open a third run.
    if (runs.size() >= limit) break;
    row["count"] = count;
    row["firstTs"] = first_ts;
    row["firstTime"] = first_time;
    // These two were working fields of published runs; count, firstTs and firstTime now carry
    // their content, so rows from both sources leave with the same counting keys.
    row.erase("runCount");
    row.erase("runFirstTs");
    runs.push_back(std::move(row));
  }
  return runs;
}

// Looks at the newest run alone. A refusal followed by a newer fill or order is no longer the last
// word, and the result is null, as it is with no signals.
Json _last_refusal_payload() {
  const Json runs = _collect_execution_signal_runs(1);
  if (runs.empty() || runs[0]["state"] != core::to_text(core::OrderStatus::rejected)) return nullptr;
  const Json& run = runs[0];
  Json out = Json::object();
  out["reason"] = run["reason"];
  out["strategyId"] = run["strategyId"];
  out["side"] = run["side"];
  out["signalId"] = run["signalId"];
  out["ts"] = run["latestTs"];
  out["time"] = run["latestTime"];
  out["count"] = run["count"];
  out["firstTs"] = run["firstTs"];
  out["firstTime"] = run["firstTime"];
  // The stored cooldown holds its end time, so the seconds left are worked out afresh on each
  // call. The key is absent for a refusal without one.
  if (const Json* cooldown = base::json_find(run, "cooldown")) out["cooldown"] = _cooldown_in_force_view(*cooldown);
  return out;
}

Json _cooldown_in_force_view(const Json& cooldown) {
  const double until = base::json_num(cooldown, "untilTs");
  // Rounds up, so a cooldown still running does not show 0: ending at 1012.3 with the clock at
  // 1000, it has 13 s left. One that has passed is held at 0 instead of going negative.
  const double left = std::max(0.0, std::ceil(until - base::now_epoch()));
  return Json{{"inForceSec", base::json_int(cooldown, "inForceSec")},
              {"leftSec", static_cast<long long>(left)},
              {"untilTs", until}};
}

// Gives two lists, each capped at `limit` on its own, and a row may stand in both. The loop does
// not stop when `recent` is full, because an unfinished order further back must still reach
// `active`.
Json _collect_execution_signal_rows(std::size_t limit) {
  const std::vector<Json> rows = execution_rows_newest_first();
  Json active = Json::array();
  Json recent = Json::array();
  for (const auto& row : rows) {
    if (recent.size() < limit) recent.push_back(row);
    // A pending entry's registration (a soft limit or an armed confirmation)
    // sends no order: nothing of it is in flight.
    if (active.size() < limit && !_is_terminal_execution_state(row["state"].get<std::string>()) &&
        !is_pending_entry_registration(row))
      active.push_back(row);
  }
  return Json{{"active", active}, {"recent", recent}};
}

// Searches the tail of the file backwards for the last line that parses as an object. A last line
// still being written fails to parse and the one before it is used; if nothing in the tail fits,
// the result is an empty object.
Json _read_latest_jsonl_dict_from_path(const fs::path& path, std::size_t max_bytes, std::size_t max_lines) {
  const auto lines = _read_tail_lines(path, max_bytes, max_lines);
  for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
    if (base::trim(*it).empty()) continue;
    auto parsed = base::parse_json(*it);
    if (parsed && parsed->is_object()) return std::move(*parsed);
  }
  return Json::object();
}

Json _read_latest_jsonl_dict(const std::vector<fs::path>& paths) {
  auto path = _resolve_existing_file(paths);
  // No existing file gives the same empty object as a file without a usable line, so callers
  // cannot tell the two apart.
  return path ? _read_latest_jsonl_dict_from_path(*path) : Json::object();
}

// Explains a signal by the first thing that says something: its stated reason, then up to four
// pieces of evidence joined with " | ", then its mode or action, and the hold word at the end.
std::string _signal_reason_summary(const Json& signal) {
  const std::string reason = _first_non_empty_str({base::json_at(signal, "materialized_reason"), base::json_at(signal, "reject_reason")});
  if (!reason.empty()) return reason;
  const Json evidence = list_of(base::json_map_at(signal, "trace"), "evidence");
  if (!evidence.empty()) {
    std::vector<std::string> parts;
    for (std::size_t i = 0; i < evidence.size() && i < 4; ++i) parts.push_back(base::json_text(evidence[i]));
    return base::join(parts, " | ");
  }
  // A `mode` that is found shuts out `action`: if its text is empty, the answer is the hold word.
  const Json& chosen = base::json_find(signal, "mode") ? base::json_at(signal, "mode") : base::json_at(signal, "action");
  return _first_non_empty_str({chosen, Json(hold_word())});
}

// The order of the tests decides the label. On a hold, one contributor that wanted to act on an
// entry side makes it a suppressed conflict, even when blocked reasons exist; those count next,
// and a hold with neither is proactive.
std::string _hold_mode_label(std::string_view aggregated_action, const Json& contributors,
                             const Json& blocked_reasons) {
  if (base::to_upper(aggregated_action) != hold_word()) return "executed";
  if (contributors.is_array())
    for (const auto& c : contributors) {
      if (!c.is_object()) continue;
      const std::string action = base::to_upper(_first_non_empty_str({base::json_at(c, "action"), Json(hold_word())}));
      const auto side = core::side_from_text(base::to_upper(_first_non_empty_str({base::json_at(c, "side"), Json(none_word())})));
      if (action != hold_word() && side && core::is_entry_side(*side)) return "conflict_suppressed_hold";
    }
  if (blocked_reasons.is_array() && !blocked_reasons.empty()) return "blocked_hold";
  return "proactive_hold";
}

Json _build_runtime_arbitration_payload() {
  auto path = _resolve_existing_file(_runtime_log_candidates("runtime.log"));
  if (!path) return placeholder();
  struct stat st {};
  // Taken before the log is read. If a line is appended in between, the payload is stored under
  // the older size and the next call rebuilds it; taken afterwards, an old payload could pass for
  // the new file.
  const bool identified = ::stat(path->c_str(), &st) == 0;
  const double mtime =
      identified ? static_cast<double>(st.st_mtim.tv_sec) + static_cast<double>(st.st_mtim.tv_nsec) / 1e9 : 0.0;
  const long long size = identified ? static_cast<long long>(st.st_size) : -1;
  auto& cache = arbitration_cache();
  if (identified) {
    std::lock_guard lk(cache.mu);
    // Size is compared as well as time, because an append may leave the same time value after the
    // conversion to double. The payload is copied while the lock is held.
    if (cache.value && cache.path == path->string() && cache.mtime == mtime && cache.size == size) return *cache.value;
  }
  const Json envelope = _read_latest_jsonl_dict_from_path(*path);
  // Returns without storing anything, so a log that gains its first usable line is picked up on
  // the next call.
  if (envelope.empty()) return placeholder();

  const Json signal = base::json_map_at(envelope, "signal");
  const Json report = base::json_map_at(envelope, "execution_report");
  const Json aggregated = base::json_map_at(envelope, "_aggregated_intent");
  const Json intents = list_of(envelope, "_strategy_intents");
  const Json scheduler = base::json_map_at(envelope, "_scheduler");

  // Indexes the strategies' own intents by instance, so the contributor loop can look up what each
  // one said. Intents without an id are left out, and of two with the same id the later one wins.
  std::map<std::string, Json> intent_by_instance;
  for (const auto& intent : intents) {
    if (!intent.is_object()) continue;
    const std::string id = _first_non_empty_str({base::json_at(intent, "_instance_id")});
    if (!id.empty()) intent_by_instance[id] = intent;
  }
  const Json blocked = blocked_reasons_of(aggregated, report, signal);

  // Taken from the aggregated intent alone, with no fallback to the signal; contributors are
  // measured against these two, while the summary's final action and side may come from the
  // signal.
  const std::string agg_action = base::to_upper(_first_non_empty_str({base::json_at(aggregated, "action"), Json(hold_word())}));
  const std::string agg_side = base::to_upper(_first_non_empty_str({base::json_at(aggregated, "side"), Json(none_word())}));
  const std::string selected_instance = base::json_text(base::json_at(aggregated, "selected_instance_id"));
  std::vector<Json> rows;
  for (const auto& row : list_of(aggregated, "contributors")) {
    if (!row.is_object()) continue;
    const std::string instance = base::trim(base::json_text(base::json_at(row, "instance_id")));
    const auto found = intent_by_instance.find(instance);
    // A contributor without a matching intent gets an empty object, which the reason fields below
    // test for and which yields empty overrides.
    const Json intent = found != intent_by_instance.end() ? found->second : Json::object();
    const std::string action = base::to_upper(_first_non_empty_str({base::json_at(row, "action"), Json(hold_word())}));
    const std::string side = base::to_upper(_first_non_empty_str({base::json_at(row, "side"), Json(none_word())}));
    const double signed_score = number_of(row, "signed_score", 6);
    // For a contributor that acts, the sign of the score decides and not the side. A score of -0.4
    // is support_sell with an absolute score of 0.4; 0.0000004 has already been rounded to 0 at
    // six decimals and is neutral.
    std::string classification = "hold";
    if (action != hold_word())
      classification = signed_score > 0 ? "support_buy" : signed_score < 0 ? "support_sell" : "neutral";
    // A contributor that wanted to act is marked when the aggregate held, or else when its side
    // differs from the aggregate's. One that held itself is not marked, so wasSuppressed is false
    // for it.
    std::string suppression;
    if (agg_action == hold_word() && action != hold_word())
      suppression = "conflict_or_low_net_score";
    else if (action != hold_word() && side != agg_side)
      suppression = "opposite_side_offset";
    Json c = Json::object();
    c["instanceId"] = instance;
    c["strategyId"] = base::json_text(base::json_at(row, "strategy_id"));
    c["action"] = action;
    c["side"] = side;
    c["weight"] = number_of(row, "weight", 4);
    c["confidence"] = number_of(row, "confidence", 4);
    c["signedScore"] = signed_score;
    c["absoluteScore"] = base::round_half_even(std::fabs(signed_score), 6);
    c["classification"] = classification;
    c["suppressionReason"] = suppression;
    c["wasSuppressed"] = !suppression.empty();
    c["wasSelected"] = instance == selected_instance;
    // The intent's own wording is preferred, as it can draw on evidence and mode; the contributor
    // row's reason serves when no intent matched.
    c["rawReason"] = !intent.empty() ? _signal_reason_summary(intent) : base::json_text(base::json_at(row, "reason"));
    c["rawRejectReason"] = !intent.empty() ? base::json_text(base::json_at(intent, "reject_reason")) : std::string();
    const Json overrides = base::json_map_at(intent, "param_overrides");
    c["paramOverrides"] = overrides;
    rows.push_back(std::move(c));
  }
  // Strongest score first, whatever its sign. At equal scores the selected instance leads, then
  // the instance id decides, so two rows at 0.6 keep the same order from one build to the next.
  std::stable_sort(rows.begin(), rows.end(), [](const Json& a, const Json& b) {
    const double sa = a["absoluteScore"].get<double>(), sb = b["absoluteScore"].get<double>();
    if (sa != sb) return sa > sb;
    const bool pa = a["wasSelected"].get<bool>(), pb = b["wasSelected"].get<bool>();
    if (pa != pb) return pa;
    return a["instanceId"].get<std::string>() < b["instanceId"].get<std::string>();
  });

  // An `action` found in the aggregate is used even if its text is empty, and then becomes
  // UNKNOWN; the signal's action is read only where the aggregate has none. The side follows the
  // same rule, ending in the none word.
  const Json& final_action_src =
      base::json_find(aggregated, "action") ? base::json_at(aggregated, "action") : base::json_at(signal, "action");
  const Json& final_side_src = base::json_find(aggregated, "side") ? base::json_at(aggregated, "side") : base::json_at(signal, "side");
  const std::string final_action = base::to_upper(_first_non_empty_str({final_action_src, Json("UNKNOWN")}));
  const std::string final_side = base::to_upper(_first_non_empty_str({final_side_src, Json(none_word())}));
  const std::string hold_mode = _hold_mode_label(final_action, list_of(aggregated, "contributors"), blocked);

  const std::string given_strategy = _first_non_empty_str(
      {base::json_at(aggregated, "selected_strategy_id"), base::json_at(signal, "selected_strategy_id"), base::json_at(signal, "strategy_id")});
  const Json route = base::json_map_at(scheduler, "route");
  // Gathers the places where a selection may be named into one record for the resolver. The pair
  // it returns, not given_strategy, is what the summary shows and what both normalisers are handed
  // below.
  Json resolver_record = Json::object();
  resolver_record["selected_strategy_id"] = given_strategy;
  resolver_record["selected_instance_id"] = base::json_text(base::json_at(aggregated, "selected_instance_id"));
  resolver_record["selection"] = base::json_map_at(aggregated, "selection");
  resolver_record["execution_decision"] = base::json_map_at(aggregated, "execution_decision");
  resolver_record["route"] = route;
  const auto [sel_strategy, sel_instance] = _resolve_scheduler_selected_fields(resolver_record);

  Json contributors = Json::array();
  // Moves the sorted rows out one by one, so `rows` must not be read after this loop.
  for (auto& r : rows) contributors.push_back(std::move(r));
  Json summary = Json::object();
  summary["finalAction"] = final_action;
  summary["finalSide"] = final_side;
  summary["netScore"] = number_of(aggregated, "net_score", 6);
  summary["confidence"] = number_of(aggregated, "confidence", 4);
  summary["selectedInstanceId"] = sel_instance;
  summary["selectedStrategyId"] = sel_strategy;
  summary["holdMode"] = hold_mode;
  // Only the first blocked reason becomes the headline; the full list follows in blockedReasons.
  summary["reason"] = !blocked.empty() ? base::json_text(blocked[0]) : _signal_reason_summary(signal);
  summary["blockedReasons"] = blocked;
  Json payload = Json::object();
  payload["generatedAt"] = _first_non_empty_str({base::json_at(envelope, "timestamp"), base::json_at(envelope, "generated_at")});
  payload["scheduler"] = Json{{"mode", base::json_text(base::json_at(scheduler, "mode"))},
                              {"arbiter", base::json_text(base::json_at(scheduler, "arbiter"))},
                              {"reason", base::json_text(base::json_at(scheduler, "reason"))}};
  payload["summary"] = summary;
  payload["contributors"] = contributors;
  payload["selection"] = _normalize_route_selection(base::json_map_at(aggregated, "selection"), sel_strategy, sel_instance);
  payload["canonicalMarket"] = _normalize_canonical_market_snapshot(base::json_map_at(aggregated, "canonical_market_snapshot"));
  payload["executionDecision"] =
      _normalize_execution_decision(base::json_map_at(aggregated, "execution_decision"), route, sel_strategy, sel_instance);
  // Without a file identity nothing is stored, as a later call could not tell whether the payload
  // is still current. The lock was not held during the build, so two threads may both build, and
  // the later one's payload stays.
  if (identified) {
    std::lock_guard lk(cache.mu);
    cache.path = path->string();
    cache.mtime = mtime;
    cache.size = size;
    cache.value = payload;
  }
  return payload;
}

void reset_arbitration_cache() {
  auto& cache = arbitration_cache();
  std::lock_guard lk(cache.mu);
  // Dropping the value is enough to force a rebuild, since a lookup needs one before it compares
  // path, time and size.
  cache.value.reset();
  cache.path.clear();
}

}  // namespace pelmora::dashboard
