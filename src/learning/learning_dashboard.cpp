/*
 * Builds the learning page's JSON from a full set of empty defaults, then overwrites one section
 * after another from the trade store and the ring state file. The store part comes first, because
 * it may pull closed trades in from the ledger and because it sets the trade count that ring
 * progress is later measured with; if it fails, the build ends there. The later sections run in
 * separate try blocks, so one failing query does not cost the others. A request can therefore
 * write to the store as well as read it.
 */
#include "learning/learning_dashboard.hpp"

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "base/clock.hpp"
#include "base/bounded_json.hpp"
#include "base/text.hpp"
#include "core/trading_memory.hpp"
#include "core/trading_types.hpp"
#include "learning/brain_rows.hpp"
#include "learning/learning_rings.hpp"
#include "learning/loss_lessons.hpp"
#include "learning/trading_brain.hpp"
#include "positions/state_db.hpp"

namespace pelmora::learning {

namespace {

// A value that is missing or cannot be read as a number gives the fallback, so callers can compare
// and convert the result without checking the row first.
double board_number(const Json& obj, std::string_view key, double fallback = 0.0) {
  const Json* v = base::json_find_set(obj, key);
  return v ? base::json_to_number(*v).value_or(fallback) : fallback;
}

// A ledger row that records a close: a CLOSE action, or a close time.
bool ledger_row_closed(const Json& row) {
  // The action decides first; the two time fields matter only for rows with another action, and a
  // time made of blanks counts as no time.
  const auto action = core::action_from_text(base::json_upper_or(row, "action"));
  if (action == core::Action::close) return true;
  return !base::trim(base::json_text_or(row, "closed_at")).empty() ||
         !base::trim(base::json_text_or(row, "close_time")).empty();
}

// Splits the stored lessons by their applied flag. The query sorts by win rate, so both lists run
// from the worst win rate upwards, and the total is the sum of the two lists.
Json board_lessons(TradingBrain& brain) {
  Json lessons{{"active", Json::array()}, {"pending", Json::array()}, {"total", 0}};
  positions::StateDb& db = brain.connection();
  // The select below names this table, so the table has to exist before the statement is prepared.
  ensure_loss_lessons_table(db);
  auto stmt = db.prepare(
      "SELECT lesson_type, label, win_rate, avoidance_rule, loss_count, applied, applied_at FROM loss_lessons "
      "ORDER BY win_rate ASC");
  const Json rows = rows_json(stmt);
  for (const Json& r : rows) {
    Json entry{{"type", r["lesson_type"]}, {"label", r["label"]},     {"win_rate", r["win_rate"]},
               {"rule", r["avoidance_rule"]}, {"loss_count", r["loss_count"]}};
    if (board_number(r, "applied") == 1) {
      // Only active entries carry this key; a reader of the pending list must not expect it.
      entry["applied_at"] = r["applied_at"];
      lessons["active"].push_back(entry);
    } else {
      lessons["pending"].push_back(entry);
    }
  }
  lessons["total"] = lessons["active"].size() + lessons["pending"].size();
  return lessons;
}

// Derives progress from the marks the rings left behind. It reads the file directly instead of
// through load_ring_state, which throws when a counter is missing; here a missing counter counts
// as 0 and a file that is no object gives an empty section.
Json board_scheduler(long long trade_count) {
  const base::BoundedJson read = base::read_bounded_json(ring_state_path());
  if (!read.value || !read.value->is_object()) return Json::object();
  const Json& s = *read.value;
  const double r2 = board_number(s, "last_ring2_trade_count");
  const double r3 = board_number(s, "last_ring3_trade_count");
  auto progress = [&](double last, double every) {
    if (trade_count <= 0) return 0.0;
    // Share of the interval covered since the last run, capped at 100 for a ring that is overdue.
    // With 47 trades, a ring 2 mark of 40 and a step of 20, this is 7 / 20 * 100 = 35.0, and the
    // next run is listed at 60.
    return base::round_half_even(std::min(100.0, (static_cast<double>(trade_count) - last) / every * 100.0), 1);
  };
  return Json{{"last_ring2_trade_count", static_cast<long long>(r2)},
              {"last_ring3_trade_count", static_cast<long long>(r3)},
              {"ring2_last_run", s.value("ring2_last_run_ts", Json(""))},
              {"ring3_last_run", s.value("ring3_last_run_ts", Json(""))},
              {"next_ring2_at", static_cast<long long>(r2) + kRing2Every},
              {"next_ring3_at", static_cast<long long>(r3) + kRing3Every},
              {"progress_ring2_pct", progress(r2, static_cast<double>(kRing2Every))},
              {"progress_ring3_pct", progress(r3, static_cast<double>(kRing3Every))}};
}

// Counts regime and session pairs among the 50 newest wins, not over the whole history. The first
// sort key is 0 for dated rows and 1 for undated ones, so wins without an opening time come last
// and fill only places left over.
Json board_win_patterns(TradingBrain& brain) {
  auto stmt = brain.connection().prepare(
      "SELECT regime, session FROM trade_events WHERE is_win = 1 "
      "ORDER BY (opened_at IS NULL OR opened_at = ''), opened_at DESC LIMIT 50");
  std::vector<std::pair<std::string, long long>> counts;
  while (stmt.step()) {
    const std::string regime = base::trim(stmt.column_text(0).value_or(""));
    const std::string session = base::trim(stmt.column_text(1).value_or(""));
    // A win lacking either half cannot form a pair, yet it has already used one of the 50 rows.
    if (regime.empty() || session.empty()) continue;
    const std::string combo = regime + "/" + session;
    // The vector keeps pairs in the order they were first met, which the tie rule below depends
    // on; a linear search is enough for at most 50 entries.
    auto it = std::find_if(counts.begin(), counts.end(), [&](const auto& c) { return c.first == combo; });
    if (it == counts.end())
      counts.emplace_back(combo, 1);
    else
      ++it->second;
  }
  // Stability settles ties in favour of the pair met first, that is, the one with the more recent
  // win. Wins read as A, B, B, A give 2 each, and A stays ahead.
  std::stable_sort(counts.begin(), counts.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
  Json out = Json::array();
  for (std::size_t i = 0; i < counts.size() && i < 5; ++i)
    out.push_back(Json{{"combo", counts[i].first},
                       {"wins", counts[i].second},
                       {"label", "Best: " + counts[i].first + " (" + std::to_string(counts[i].second) + " wins)"}});
  return out;
}

}  // namespace

long long backfill_trade_events_from_ledger(TradingBrain& brain) {
  try {
    if (!brain.available()) return 0;
    const std::vector<Json> trades = core::TradingMemory::from_environment().query_trades(std::nullopt, 3650.0);
    // The table is measured before and after the loop, so the result reflects rows really added,
    // not the number of calls to record_trade.
    const long long before = static_cast<long long>(board_number(brain.table_sizes(), "trade_events"));
    for (const Json& trade : trades) {
      if (!trade.is_object() || !ledger_row_closed(trade)) continue;
      try {
        const Json f = brain.extract_trade_features(trade, Json::object(), Json::object());
        // Only a row that yielded entry features is recorded; a missing outcome is passed on as an
        // empty object.
        if (f.is_object() && f.contains("entry_features"))
          brain.record_trade(f["entry_features"], f.value("outcome", Json::object()));
      } catch (const std::exception&) {
        // A row that cannot be read is skipped; the others still come in.
      }
    }
    const long long after = static_cast<long long>(board_number(brain.table_sizes(), "trade_events"));
    return std::max(0LL, after - before);
  } catch (const std::exception&) {
    return 0;
  }
}

Json build_learning_dashboard(TradingBrain& brain) {
  const std::string generated_at = brain_stamp_now();
  // Every key is present from the start, so each early return and each failed section still leaves
  // a payload of the same shape.
  Json payload{{"available", false},
               {"brain", Json::object()},
               {"performance", Json::object()},
               {"patterns", Json{{"win_patterns", Json::array()}, {"top_features", Json::array()}}},
               {"lessons", Json{{"active", Json::array()}, {"pending", Json::array()}, {"total", 0}}},
               {"scheduler", Json::object()},
               {"judgments", Json::object()},
               {"recent_events", Json::array()},
               {"generated_at", generated_at}};
  if (!brain.available()) return payload;
  long long trade_count = 0;
  try {
    Json sizes = brain.table_sizes();
    // The ledger is consulted only at a count of exactly 0, so a store that already has trades is
    // not filled again on later requests.
    if (board_number(sizes, "trade_events") == 0) {
      const long long inserted = backfill_trade_events_from_ledger(brain);
      if (inserted > 0) {
        // The sizes are read again so that the trade count and the brain section below include the
        // recovered rows.
        sizes = brain.table_sizes();
        payload["recent_events"].push_back(
            Json{{"type", "trade_backfill"},
                 {"ts", generated_at},
                 {"detail", "Recovered " + std::to_string(inserted) + " closed trades from trading ledger"}});
      }
    }
    trade_count = static_cast<long long>(board_number(sizes, "trade_events"));
    payload["available"] = trade_count > 0;
    // A count of -1 marks a table whose size was not reported, which keeps it apart from an empty
    // table.
    payload["brain"] = Json{{"table_sizes", sizes},
                            {"trade_count", sizes.value("trade_events", Json(-1))},
                            {"judgment_count", sizes.value("agent_judgments", Json(-1))},
                            {"db_path", brain.db_path().string()}};
  } catch (const std::exception&) {
    return payload;
  }
  try {
    const Json overall = brain.query_win_rate(Json::object());
    payload["performance"] = Json{{"overall", overall},
                                  {"aligned", brain.query_win_rate(Json{{"agent_aligned", 1}})},
                                  {"counter", brain.query_win_rate(Json{{"agent_aligned", 0}})},
                                  {"by_regime_session", brain.query_by_regime_session()}};
    // Added after the performance section is set, so it follows the backfill event when there is
    // one. The rate is a fraction: 0.58 over 40 trades reads "Overall WR: 58% (40 trades)".
    payload["recent_events"].push_back(
        Json{{"type", "performance_snapshot"},
             {"ts", generated_at},
             {"detail", "Overall WR: " + base::format_fixed(board_number(overall, "win_rate") * 100.0, 0) + "% (" +
                            base::json_text(overall.value("n", Json(0))) + " trades)"}});
  } catch (const std::exception&) {
    // The section keeps its default.
  }
  try {
    payload["patterns"]["win_patterns"] = board_win_patterns(brain);
  } catch (const std::exception&) {
    // The section keeps its default.
  }
  try {
    payload["lessons"] = board_lessons(brain);
  } catch (const std::exception&) {
    // The section keeps its default.
  }
  try {
    payload["scheduler"] = board_scheduler(trade_count);
  } catch (const std::exception&) {
    // The section keeps its default.
  }
  try {
    const Json j = brain.query_judgment_accuracy();
    payload["judgments"] =
        Json{{"total", j.value("n", Json(0))}, {"accuracy", j["accuracy"]}, {"avg_confidence", j["avg_confidence"]}};
  } catch (const std::exception&) {
    // The section keeps its default.
  }
  return payload;
}

}  // namespace pelmora::learning
