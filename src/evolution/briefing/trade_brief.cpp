// The trade-factor snapshot and trade brief, and the macro context.
#include <algorithm>
#include <exception>
#include <string>
#include <vector>

#include "base/clock.hpp"
#include "base/json.hpp"
#include "base/text.hpp"
#include "core/app_paths.hpp"
#include "evolution/briefing/briefing.hpp"
#include "evolution/briefing/briefing_files.hpp"

namespace pelmora::evolution::briefing {

namespace trade_brief_detail {

// Two ages for the same file: an unforced refresh reuses a snapshot up to 120 s old, while
// scheduling starts a child once it is older than 90 s.
constexpr double kSnapshotFreshSec = 120.0;
constexpr double kScheduleFreshSec = 90.0;
constexpr int kTradeModelTimeoutS = 45;
constexpr int kMacroModelTimeoutS = 90;

// Turns one group entry into a flat row with a fixed set of keys. The entry's map key serves as
// the name when the stats carry none, and a missing live_multiplier reads as 1.0, which leaves a
// product unchanged.
Json bucket_row(const std::string& key, const Json& stats) {
  const std::string name = base::json_text_or(stats, "name", key);
  return Json{{"name", name},
              {"trades", base::json_int(stats, "trades")},
              {"win_rate_pct", base::json_num(stats, "win_rate_pct")},
              {"avg_pnl", base::json_num(stats, "avg_pnl")},
              {"total_pnl", base::json_num(stats, "total_pnl")},
              {"profit_factor", base::json_num(stats, "profit_factor")},
              {"block", base::json_bool(stats, "block")},
              {"usable", base::json_bool(stats, "usable")},
              {"live_multiplier", base::json_num(stats, "live_multiplier", 1.0)},
              {"confidence_bias", base::json_num(stats, "confidence_bias")}};
}

// The three rows with the most trades, then the highest win rate, then the
// highest total PnL.
Json top_rows(const Json& group) {
  std::vector<Json> rows;
  if (group.is_object())
    for (auto it = group.begin(); it != group.end(); ++it)
      if (it.value().is_object()) rows.push_back(bucket_row(it.key(), it.value()));
  // Rows with 10 trades at 40%, 10 trades at 55% and 12 trades at 30% come out as 12, then 10 at
  // 55%, then 10 at 40%. The stable sort keeps full ties in the group's own order.
  std::stable_sort(rows.begin(), rows.end(), [](const Json& a, const Json& b) {
    const long long ta = base::json_int(a, "trades"), tb = base::json_int(b, "trades");
    if (ta != tb) return ta > tb;
    const double wa = base::json_num(a, "win_rate_pct"), wb = base::json_num(b, "win_rate_pct");
    if (wa != wb) return wa > wb;
    return base::json_num(a, "total_pnl") > base::json_num(b, "total_pnl");
  });
  Json out = Json::array();
  for (std::size_t i = 0; i < rows.size() && i < 3; ++i) out.push_back(rows[i]);
  return out;
}

// A negative number brings its own minus, so only the plus is added: 3.5 gives "+3.50" with two
// decimals, -3.5 gives "-3.50", and zero counts as positive.
std::string signed_fixed(double x, int decimals) { return (x >= 0 ? "+" : "") + base::format_fixed(x, decimals); }

std::string trade_prompt(const Json& snapshot) {
  return "你是 Dozuza Core 的交易知识整理员。请先调用 trading_factors_query（action=summary）获取交易因子摘要，"
         "再结合下面的本地快照，总结最佳时段/行情组合、失败模式与应当回避的做法。\n"
         "本地快照(JSON):\n" +
         base::dump_pretty(bounded_numbers(snapshot), 2) +
         "\n只输出 JSON，不要任何解释，键为: generated_at, source(\"dozuza\"), best_session_regime(list), "
         "failure_patterns(list), regime_direction(list), what_to_avoid(list), memory_explainability(list), "
         "summary(map)。";
}

// build_macro_context stores the reply as the whole record, so the keys asked for here become the
// layout of the macro context file after a successful pass.
std::string macro_prompt(const Json& session_data, const Json& structure_snapshot, const Json& structure_memory,
                         const Json& trade_snapshot) {
  return "你是 Dozuza Core 的宏观上下文压缩器。请根据以下资料压缩出当前宏观偏向与需要回避的模式。\n"
         "时段数据(JSON):\n" +
         base::dump_pretty(bounded_numbers(session_data), 2) + "\n结构快照(JSON):\n" +
         base::dump_pretty(bounded_numbers(structure_snapshot), 2) + "\n近期结构记忆(JSON):\n" +
         base::dump_pretty(bounded_numbers(structure_memory), 2) + "\n交易快照(JSON):\n" +
         base::dump_pretty(bounded_numbers(trade_snapshot), 2) +
         "\n只输出 JSON，键为: generated_at, source(\"dozuza\"), recommended_biases(list), avoid_patterns(list), "
         "best_session_regime(list), summary{macro_bias(\"LONG|SHORT|NEUTRAL\"), focus, caution}。";
}

}  // namespace trade_brief_detail

// Condenses the performance factors to at most three rows for each of four groups. A missing or
// malformed group becomes an empty list, so the four keys are present even when the factors file
// could not be read.
Json local_trade_snapshot(const Json& performance_factors) {
  namespace d = trade_brief_detail;
  const Json quality = base::json_map_at(performance_factors, "quality");
  Json top = Json::object();
  for (const char* group : {"session", "regime", "strategy", "interpreter"})
    top[group] = d::top_rows(base::json_at(performance_factors, group));
  return Json{{"generated_at", base::fmt_utc_z(base::now())},
              {"source", "local"},
              {"quality", quality},
              {"top_buckets", top},
              {"summary",
               {{"usable_trade_count", base::json_int(quality, "usable_trade_count")},
                {"excluded_incomplete_count", base::json_int(quality, "excluded_incomplete_count")},
                {"excluded_recovered_count", base::json_int(quality, "excluded_recovered_count")},
                {"ready", base::json_bool(quality, "ready")}}},
              {"today_summary", base::json_map_at(performance_factors, "today_summary")}};
}

// Works from the snapshot alone and copies its time and source, so the two files of one refresh
// carry the same generated_at.
Json local_trade_brief(const Json& snapshot) {
  namespace d = trade_brief_detail;
  const Json& top = base::json_at(snapshot, "top_buckets");
  const Json& sessions = base::json_at(top, "session");
  const Json& regimes = base::json_at(top, "regime");
  // The first row is the one with the most trades, not the most profit: top_rows ranks by count
  // before win rate and PnL. A losing session can therefore be "best" and appear among the caution
  // sessions too.
  const Json best_session = sessions.is_array() && !sessions.empty() ? sessions[0] : Json::object();
  const Json best_regime = regimes.is_array() && !regimes.empty() ? regimes[0] : Json::object();
  // Looks only at the rows kept in the snapshot, at most three. A blocked session is listed
  // whatever its average, and an unblocked one only when its average PnL is below zero; exactly 0
  // is not listed.
  Json caution = Json::array();
  if (sessions.is_array())
    for (const auto& row : sessions)
      if (base::json_bool(row, "block") || base::json_num(row, "avg_pnl") < 0) caution.push_back(row);

  const Json today = base::json_map_at(snapshot, "today_summary");
  const std::string date = base::json_text(base::json_at(today, "date_utc"));
  Json narrative = Json::array();
  if (base::json_int(today, "trade_count") > 0) {
    // With 3 trades, a total of 12.5 and a win rate of 66.67, the line reads 3, "+12.50" and
    // "66.7%".
    const Json stats = base::json_map_at(today, "stats");
    narrative.push_back("今日(" + date + ") 真实交易 " + std::to_string(base::json_int(today, "trade_count")) +
                        " 笔，PnL " + d::signed_fixed(base::json_num(stats, "total_pnl"), 2) + "，胜率 " +
                        base::format_fixed(base::json_num(stats, "win_rate_pct"), 1) + "%");
  } else {
    narrative.push_back("今日(" + date + ") 无真实成交");
  }
  narrative.push_back("历史窗口样本 " +
                      std::to_string(base::json_int(base::json_at(snapshot, "summary"), "usable_trade_count")) +
                      " 笔（用于策略参考，不代表今日表现）");
  const std::string best_name = base::json_text(base::json_at(best_session, "name"));
  const double best_win = base::json_num(best_session, "win_rate_pct");
  // A win rate of 0 is treated like a missing one, and the line is left out.
  if (!best_name.empty() && best_win != 0.0)
    narrative.push_back("强势时段: " + best_name + " 胜率" + base::shortest_repr(best_win) + "%");

  return Json{
      {"generated_at", base::json_at(snapshot, "generated_at")},
      {"source", base::json_at(snapshot, "source")},
      {"today_summary", today},
      {"highlights", {{"best_session", best_session}, {"best_regime", best_regime}, {"caution_sessions", caution}}},
      {"narrative", narrative}};
}

// Returns the snapshot, not the brief. An unforced call on a fresh file returns before anything is
// built, so neither file is touched; otherwise both are rebuilt together.
Json refresh_trade_post_event_snapshots(bool force) {
  namespace d = trade_brief_detail;
  if (!force && is_fresh(factor_snapshot_path(), d::kSnapshotFreshSec)) return read_brief_json(factor_snapshot_path());
  Json snapshot = local_trade_snapshot(read_brief_json(core::get_logs_dir() / "performance_factors.json"));
  // The brief is derived before the model is asked, so both local parts are complete if the call
  // throws.
  Json brief = local_trade_brief(snapshot);
  try {
    const Json reply =
        run_briefing_agent("gold-dozuza-trade-factors", d::trade_prompt(snapshot), d::kTradeModelTimeoutS);
    // The snapshot keeps the whole reply, which build_macro_context later reads for
    // best_session_regime; the brief gets just three of its lists.
    snapshot["dozuza"] = reply;
    brief["dozuza"] = Json{{"best_session_regime", base::json_at(reply, "best_session_regime")},
                           {"failure_patterns", base::json_at(reply, "failure_patterns")},
                           {"what_to_avoid", base::json_at(reply, "what_to_avoid")}};
    snapshot["source"] = "local+dozuza";
    brief["source"] = "local+dozuza";
  } catch (const std::exception& e) {
    // Documented: the local snapshot and brief are written with the failure.
    snapshot["dozuza_error"] = e.what();
    brief["dozuza_error"] = e.what();
  }
  // A pass whose model call failed is written as well. That renews the snapshot's age, so
  // schedule_trade_post_event_refresh then holds off for 90 s instead of starting another child at
  // once.
  write_brief_json(factor_snapshot_path(), snapshot);
  write_brief_json(trade_brief_path(), brief);
  return snapshot;
}

// False means either that the snapshot is still fresh or that the child could not be started; the
// caller cannot tell which.
bool schedule_trade_post_event_refresh() {
  if (is_fresh(factor_snapshot_path(), trade_brief_detail::kScheduleFreshSec)) return false;
  return spawn_briefing_child({"trade"});
}

Json load_trade_snapshot(double max_age_sec) {
  if (is_fresh(factor_snapshot_path(), max_age_sec)) return read_brief_json(factor_snapshot_path());
  // A stale snapshot is rebuilt right here, model call included, so the caller may wait. Force is
  // needed when max_age_sec is under 120: with a limit of 60 and a file 100 s old, an unforced
  // refresh would return the very file just rejected.
  return refresh_trade_post_event_snapshots(true);
}

Json build_macro_context(const Json& session_data, const Json& structure_snapshot, const Json& structure_memory) {
  namespace d = trade_brief_detail;
  // Accepts a snapshot up to 15 minutes old. An older one brings a trade pass first, so this
  // function can wait for two model calls in a row, with limits of 45 s and 90 s.
  const Json snapshot = load_trade_snapshot(900.0);
  // Empty when the snapshot's own model pass failed, since it then has no "dozuza" part.
  const Json best = first_n(base::json_at(base::json_at(snapshot, "dozuza"), "best_session_regime"), 3);
  Json record{{"generated_at", base::fmt_utc_z(base::now())},
              {"source", "local"},
              {"recommended_biases", Json::array()},
              {"avoid_patterns", Json::array()},
              {"best_session_regime", best},
              {"summary",
               {{"session_direction", base::json_text_or(session_data, "overall_direction", "NEUTRAL")},
                {"session_name", base::json_text_or(session_data, "session_name", "UNKNOWN")},
                {"market_structure", base::json_text_or(structure_snapshot, "market_structure", "UNKNOWN")}}}};
  try {
    Json reply = run_briefing_agent("gold-dozuza-macro-context",
                                    d::macro_prompt(session_data, structure_snapshot, structure_memory, snapshot),
                                    d::kMacroModelTimeoutS);
    if (!reply.contains("source")) reply["source"] = "dozuza";
    // The reply replaces the local record entirely; nothing is merged, so session_name or the
    // local best sessions survive only if the model returns them. The move comes last in the
    // block, so a failure before it leaves the local record whole for the catch.
    record = std::move(reply);
  } catch (const std::exception& e) {
    // Documented: the local record is written with the failure.
    record["dozuza_error"] = e.what();
  }
  write_brief_json(macro_context_path(), record);
  return record;
}

Json load_macro_context() { return read_brief_json(macro_context_path()); }

}  // namespace pelmora::evolution::briefing
