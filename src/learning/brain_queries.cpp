// The trading brain's read queries: the statistics the trading path, the
// Commander and the learning modules act on. Every query runs on the calling
// thread's connection and answers its documented default on any error.
#include <algorithm>
#include <cmath>

#include "base/log.hpp"
#include "base/text.hpp"
#include "learning/brain_rows.hpp"
#include "learning/trading_brain.hpp"
#include "positions/state_db.hpp"

namespace pelmora::learning {


namespace {

// The conditions query_composite_win_rate accepts, each a column of the same
// name.
constexpr std::string_view kCompositeConditionKeys[] = {"regime",          "session",        "side",
                                                         "agent_direction", "agent_aligned",  "strategy_id",
                                                         "risk_level",      "macro_authority", "exit_reason"};

// A regime filter applies unless the label is empty or UNKNOWN.
bool queries_regime_filter(std::string_view regime) { return !regime.empty() && regime != "UNKNOWN"; }

double queries_round(double x, int digits) { return base::round_half_even(x, digits); }

// wins / count, mean win / max(0.01, mean loss) over a list of pnls.
struct PnlSummary {
  // A pnl of 0 counts as a loss, so count - wins is the number of losses and loss_sum is never
  // above 0.
  long long count = 0;
  long long wins = 0;
  double win_sum = 0.0;
  double loss_sum = 0.0;
  double win_rate() const { return count ? static_cast<double>(wins) / static_cast<double>(count) : 0.0; }
  double payoff() const {
    // The count is raised to at least 1 so that a list without wins gives a mean of 0 instead of
    // dividing by zero.
    const double mean_win = win_sum / static_cast<double>(std::max<long long>(1, wins));
    const double mean_loss = std::abs(loss_sum) / static_cast<double>(std::max<long long>(1, count - wins));
    // Pnls of 30, 10 and -10 give 20 / 10 = 2. Without losses the floor of 0.01 divides instead,
    // so a mean win of 20 gives 2000.
    return mean_win / std::max(0.01, mean_loss);
  }
  void add(double pnl) {
    ++count;
    if (pnl > 0) {
      ++wins;
      win_sum += pnl;
    } else {
      loss_sum += pnl;
    }
  }
};

}  // namespace

// Joins the accepted conditions with AND as equality tests. When none is accepted, or the argument
// is not an object, the statistics cover the whole table.
Json TradingBrain::query_win_rate(const Json& conditions) {
  try {
    positions::StateDb* db = connection_or_null();
    if (!db) return empty_win_rate();
    std::string where;
    std::vector<Json> values;
    if (conditions.is_object()) {
      for (const auto& [key, value] : conditions.items()) {
        // Only names of the table's columns reach the SQL text; another
        // name is ignored, as a null condition is.
        if (value.is_null() || !is_trade_event_column(key)) continue;
        where += (where.empty() ? " WHERE " : " AND ") + key + " = ?";
        // Each value is stored in the same pass that adds its placeholder, so position i in the
        // list belongs to parameter i + 1.
        values.push_back(value);
      }
    }
    // Rows whose is_win is neither 0 nor 1 count in n but in neither wins nor losses: results 1,
    // 1, 0 and NULL give n 4, wins 2, losses 1 and a win rate of 0.5. COALESCE is there because
    // SUM over no rows is NULL.
    auto stmt = db->prepare(
        "SELECT COUNT(*), COALESCE(SUM(CASE WHEN is_win = 1 THEN 1 ELSE 0 END), 0), "
        "COALESCE(SUM(CASE WHEN is_win = 0 THEN 1 ELSE 0 END), 0), AVG(pnl), AVG(pnl_atr) FROM trade_events" +
        where);
    for (std::size_t i = 0; i < values.size(); ++i) bind_json(stmt, static_cast<int>(i) + 1, values[i]);
    if (!stmt.step()) return empty_win_rate();
    const long long n = stmt.column_int64(0);
    // An aggregate query yields a row even when nothing matches, so the count has to be tested
    // before it divides.
    if (n == 0) return empty_win_rate();
    const long long wins = stmt.column_int64(1);
    return Json{{"n", n},
                {"wins", wins},
                {"losses", stmt.column_int64(2)},
                {"win_rate", queries_round(static_cast<double>(wins) / static_cast<double>(n), 4)},
                {"avg_pnl", queries_round(column_number(stmt, 3), 2)},
                {"avg_pnl_atr", queries_round(column_number(stmt, 4), 4)}};
  } catch (const std::exception&) {
    return empty_win_rate();
  }
}

// The first sort term is 0 for rows with an opening time and 1 for rows without, which puts the
// undated ones last; within the dated rows the newest come first.
Json TradingBrain::query_recent_trades(int n) {
  try {
    positions::StateDb* db = connection_or_null();
    if (!db) return Json::array();
    auto stmt = db->prepare(
        "SELECT * FROM trade_events ORDER BY (opened_at IS NULL OR opened_at = ''), opened_at DESC LIMIT ?");
    stmt.bind_int64(1, n);
    return rows_json(stmt);
  } catch (const std::exception&) {
    return Json::array();
  }
}

Json TradingBrain::query_recent_closed_trades(int n) {
  try {
    positions::StateDb* db = connection_or_null();
    if (!db) return Json::array();
    // Keeps only rows with a decided result and a pnl. A NULL closing time sorts by the opening
    // time, while an empty string is not NULL and sorts as it stands.
    auto stmt = db->prepare(
        "SELECT id, side, pnl, is_win, regime, session, adx_value, vol_ratio, strategy_id, agent_direction, "
        "closed_at, opened_at, confidence FROM trade_events WHERE is_win IN (0, 1) AND pnl IS NOT NULL "
        "ORDER BY COALESCE(closed_at, opened_at) DESC LIMIT ?");
    stmt.bind_int64(1, n);
    return rows_json(stmt);
  } catch (const std::exception&) {
    return Json::array();
  }
}

// GROUP BY puts rows with a NULL session into a group of their own, and that group is reported
// with a null session. The win rate counts every row whose is_win is not 1 as 0, including
// undecided ones, while the average pnl skips NULL pnls. The largest groups come first.
Json TradingBrain::query_by_regime_session() {
  try {
    positions::StateDb* db = connection_or_null();
    if (!db) return Json::array();
    auto stmt = db->prepare(
        "SELECT regime, session, COUNT(*), AVG(CASE WHEN is_win = 1 THEN 1.0 ELSE 0.0 END), AVG(pnl) "
        "FROM trade_events WHERE regime IS NOT NULL AND regime != '' GROUP BY regime, session ORDER BY COUNT(*) DESC");
    Json rows = Json::array();
    while (stmt.step())
      rows.push_back(Json{{"regime", stmt.column_text(0).value_or("")},
                          {"session", stmt.column_text(1) ? Json(*stmt.column_text(1)) : Json()},
                          {"n", stmt.column_int64(2)},
                          {"win_rate", queries_round(column_number(stmt, 3), 4)},
                          {"avg_pnl", queries_round(column_number(stmt, 4), 2)}});
    return rows;
  } catch (const std::exception&) {
    return Json::array();
  }
}

// The range includes low and excludes high, so neighbouring buckets share no row: a value of 25
// falls in 25 to 30, not in 20 to 25. Rows where the feature is NULL match no bucket.
Json TradingBrain::query_win_rate_by_bucket(std::string_view feature, double low, double high) {
  const Json none{{"n", 0}, {"win_rate", 0.0}};
  // Only a column of the table names the bucketed feature; any other name
  // answers the empty result without reaching the SQL text.
  if (!is_trade_event_column(feature)) return none;
  try {
    positions::StateDb* db = connection_or_null();
    if (!db) return none;
    const std::string column(feature);
    auto stmt = db->prepare("SELECT COUNT(*), AVG(CASE WHEN is_win = 1 THEN 1.0 ELSE 0.0 END) FROM trade_events WHERE " +
                            column + " >= ? AND " + column + " < ?");
    stmt.bind_double(1, low);
    stmt.bind_double(2, high);
    if (!stmt.step() || stmt.column_int64(0) == 0) return none;
    return Json{{"n", stmt.column_int64(0)}, {"win_rate", queries_round(column_number(stmt, 1), 4)}};
  } catch (const std::exception&) {
    return none;
  }
}

// Counts only judgments with a validation time and a direction_correct of 0 or more; NULL fails
// that comparison too. An empty direction covers all directions.
Json TradingBrain::query_judgment_accuracy(std::string_view direction) {
  const Json none{{"n", 0}, {"accuracy", 0.0}, {"avg_confidence", 0.0}};
  try {
    positions::StateDb* db = connection_or_null();
    if (!db) return none;
    std::string sql =
        "SELECT COUNT(*), AVG(CASE WHEN direction_correct = 1 THEN 1.0 ELSE 0.0 END), AVG(confidence) "
        "FROM agent_judgments WHERE validated_at IS NOT NULL AND validated_at != '' AND direction_correct >= 0";
    if (!direction.empty()) sql += " AND direction = ?";
    auto stmt = db->prepare(sql);
    // Must test the same condition as the line that adds the placeholder, or the statement and its
    // bound values no longer match.
    if (!direction.empty()) stmt.bind_text(1, direction);
    if (!stmt.step() || stmt.column_int64(0) == 0) return none;
    return Json{{"n", stmt.column_int64(0)},
                {"accuracy", queries_round(column_number(stmt, 1), 4)},
                {"avg_confidence", queries_round(column_number(stmt, 2), 4)}};
  } catch (const std::exception&) {
    return none;
  }
}

// Selects judgments by the same validation rule as query_judgment_accuracy, newest first, so the
// cases listed are of the kind counted there. An empty regime lists all regimes; UNKNOWN is
// matched as an ordinary label here.
Json TradingBrain::query_recent_judgment_cases(std::string_view regime, int limit) {
  try {
    positions::StateDb* db = connection_or_null();
    if (!db) return Json::array();
    std::string sql =
        "SELECT judged_at, direction, confidence, regime, direction_correct, price_drift_pct FROM agent_judgments "
        "WHERE validated_at IS NOT NULL AND validated_at != '' AND direction_correct >= 0";
    if (!regime.empty()) sql += " AND regime = ?";
    sql += " ORDER BY judged_at DESC LIMIT ?";
    auto stmt = db->prepare(sql);
    // The limit is parameter 1 without a regime and parameter 2 with one; the running index covers
    // both.
    int i = 1;
    if (!regime.empty()) stmt.bind_text(i++, regime);
    stmt.bind_int64(i, limit);
    return rows_json(stmt);
  } catch (const std::exception&) {
    return Json::array();
  }
}

// Groups transitions by their pair of regimes, most frequent pair first. A NULL or negative
// is_valid is left out. AVG skips NULL returns, so an average for one horizon may rest on fewer
// rows than n.
Json TradingBrain::query_regime_transition_stats() {
  try {
    positions::StateDb* db = connection_or_null();
    if (!db) return Json::array();
    auto stmt = db->prepare(
        "SELECT from_regime, to_regime, COUNT(*), AVG(CASE WHEN is_valid = 1 THEN 1.0 ELSE 0.0 END), AVG(return_1h), "
        "AVG(return_4h), AVG(return_8h) FROM regime_transitions WHERE is_valid >= 0 GROUP BY from_regime, to_regime "
        "ORDER BY COUNT(*) DESC");
    Json rows = Json::array();
    while (stmt.step())
      rows.push_back(Json{{"from_regime", stmt.column_text(0).value_or("")},
                          {"to_regime", stmt.column_text(1).value_or("")},
                          {"n", stmt.column_int64(2)},
                          {"accuracy", queries_round(column_number(stmt, 3), 4)},
                          {"avg_return_1h", queries_round(column_number(stmt, 4), 4)},
                          {"avg_return_4h", queries_round(column_number(stmt, 5), 4)},
                          {"avg_return_8h", queries_round(column_number(stmt, 6), 4)}});
    return rows;
  } catch (const std::exception&) {
    return Json::array();
  }
}

// Reports -1 for a table that could not be counted, which keeps it apart from an empty table with
// 0. All three names are in the answer even when there is no connection.
Json TradingBrain::table_sizes() {
  Json out = Json::object();
  positions::StateDb* db = nullptr;
  try {
    db = connection_or_null();
  } catch (const std::exception&) {
    db = nullptr;  // every table then counts as unreadable
  }
  // Fixed table names only: nothing from a caller reaches this SQL.
  for (const char* table : {"trade_events", "agent_judgments", "regime_transitions"}) {
    long long count = -1;
    // Each table has its own try block, so a failure on one leaves the counts of the others
    // intact.
    try {
      if (db) {
        auto stmt = db->prepare(std::string("SELECT COUNT(*) FROM ") + table);
        if (stmt.step()) count = stmt.column_int64(0);
      }
    } catch (const std::exception&) {
      count = -1;
    }
    out[table] = count;
  }
  return out;
}

// Summarises the latest trades of one strategy through PnlSummary. An empty or UNKNOWN regime
// drops the regime filter instead of matching that label.
Json TradingBrain::get_strategy_win_rate(std::string_view strategy_id, std::string_view regime, int limit) {
  // The neutral answer: a win rate of one half, a factor of 1 and is_cold false. It carries the
  // number of rows found but leaves the pnl list empty, even when one or two were read.
  auto cold = [](long long count) {
    return Json{{"win_rate", 0.5}, {"profit_factor", 1.0}, {"trade_count", count}, {"is_cold", false},
                {"pnl_list", Json::array()}};
  };
  try {
    positions::StateDb* db = connection_or_null();
    if (!db) return cold(0);
    const bool by_regime = queries_regime_filter(regime);
    auto stmt = db->prepare(std::string("SELECT pnl FROM trade_events WHERE strategy_id = ?") +
                            (by_regime ? " AND regime = ?" : "") + " ORDER BY opened_at DESC LIMIT ?");
    int i = 1;
    stmt.bind_text(i++, strategy_id);
    if (by_regime) stmt.bind_text(i++, regime);
    stmt.bind_int64(i, limit);
    PnlSummary s;
    Json pnls = Json::array();
    while (stmt.step()) {
      const double pnl = column_number(stmt, 0);
      s.add(pnl);
      pnls.push_back(pnl);
    }
    // One or two trades would give extreme rates such as 0 or 1, so the neutral answer stands
    // until there are three.
    if (s.count < 3) return cold(s.count);
    const double win_rate = s.win_rate();
    // is_cold tests the unrounded rate and needs five trades: 1 win in 5 is cold, 1 in 4 is not,
    // and 2 in 5 is exactly 0.40 and so not cold. profit_factor is the ratio of mean win to mean
    // loss, not of the totals: 30, 10 and -10 give 2, not 4.
    return Json{{"win_rate", queries_round(win_rate, 4)},
                {"profit_factor", queries_round(s.payoff(), 4)},
                {"trade_count", s.count},
                {"is_cold", win_rate < 0.40 && s.count >= 5},
                {"pnl_list", std::move(pnls)}};
  } catch (const std::exception&) {
    return cold(0);
  }
}

// Turns the results of the last 20 trades into a factor around 1, and answers a neutral 1.0 when
// there is nothing to go by or the query fails.
double TradingBrain::get_strategy_performance_multiplier(std::string_view strategy_id, std::string_view regime) {
  try {
    positions::StateDb* db = connection_or_null();
    if (!db) return 1.0;
    const bool by_regime = queries_regime_filter(regime);
    auto stmt = db->prepare(std::string("SELECT pnl FROM trade_events WHERE strategy_id = ?") +
                            (by_regime ? " AND regime = ?" : "") + " ORDER BY opened_at DESC LIMIT 20");
    stmt.bind_text(1, strategy_id);
    if (by_regime) stmt.bind_text(2, regime);
    PnlSummary s;
    while (stmt.step()) s.add(column_number(stmt, 0));
    // A regime without trades falls back to the strategy's trades in all regimes. The repeated
    // call passes an empty regime, which turns the filter off, so it cannot repeat again.
    if (s.count == 0) return by_regime ? get_strategy_performance_multiplier(strategy_id, "") : 1.0;
    // 12 wins in 20 give 1.1, and a payoff of 2.5 lifts that to 1.2.
    double m = 1.0 + (s.win_rate() - 0.5);
    const double payoff = s.payoff();
    if (payoff > 2.0) m += 0.1;
    else if (payoff < 0.8) m -= 0.1;
    // The win rate alone stays within 0.5 to 1.5; the payoff step can pass either end. With losses
    // only, 0.5 - 0.1 = 0.4 is brought back to 0.5.
    return std::clamp(m, 0.5, 1.5);
  } catch (const std::exception&) {
    return 1.0;
  }
}

// Matches the regime exactly, with no exception for an empty or UNKNOWN label, and takes only
// decided trades. The win rate is null below three trades and marked reliable from five, so three
// or four give a rate that is not yet reliable.
Json TradingBrain::get_strategy_regime_stats(std::string_view strategy_id, std::string_view regime, int limit) {
  // Both n and trades carry the same count; reliable starts as false and is raised only on the
  // full answer.
  auto answer = [](long long n, Json win_rate) {
    return Json{{"n", n}, {"win_rate", std::move(win_rate)}, {"trades", n}, {"reliable", false}};
  };
  try {
    positions::StateDb* db = connection_or_null();
    if (!db) return answer(0, nullptr);
    auto stmt = db->prepare(
        "SELECT is_win FROM trade_events WHERE strategy_id = ? AND regime = ? AND is_win IN (0, 1) "
        "ORDER BY opened_at DESC LIMIT ?");
    stmt.bind_text(1, strategy_id);
    stmt.bind_text(2, regime);
    stmt.bind_int64(3, limit);
    long long n = 0, wins = 0;
    while (stmt.step()) {
      ++n;
      wins += stmt.column_int64(0) == 1;
    }
    if (n < 3) return answer(n, nullptr);
    Json out = answer(n, queries_round(static_cast<double>(wins) / static_cast<double>(n), 4));
    out["reliable"] = n >= 5;
    return out;
  } catch (const std::exception&) {
    return answer(0, nullptr);
  }
}

// Compares how often trades in a regime won with how often judgments in it were right, and says
// which of the two to trust. Neither is trusted when they are close or the data is thin.
Json TradingBrain::get_regime_llm_trust(std::string_view regime) {
  Json out{{"regime_accuracy", 0.5}, {"regime_count", 0}, {"llm_accuracy", 0.5}, {"llm_count", 0},
           {"trust_regime", false},  {"trust_llm", false},  {"sufficient_data", false}};
  try {
    positions::StateDb* db = connection_or_null();
    if (!db) return out;
    // Both statements return a count and a mean in the same two columns, so one helper reads them.
    // A side without rows counts as 0.5, which lets the comparison below work on it.
    auto side = [&](const char* sql) {
      auto stmt = db->prepare(sql);
      stmt.bind_text(1, regime);
      stmt.step();
      const long long n = stmt.column_int64(0);
      return std::pair<long long, double>{n, n > 0 ? column_number(stmt, 1) : 0.5};
    };
    const auto [regime_n, regime_acc] = side(
        "SELECT COUNT(*), AVG(CASE WHEN is_win = 1 THEN 1.0 ELSE 0.0 END) FROM trade_events "
        "WHERE regime = ? AND is_win IN (0, 1)");
    const auto [llm_n, llm_acc] = side(
        "SELECT COUNT(*), AVG(CASE WHEN direction_correct = 1 THEN 1.0 ELSE 0.0 END) FROM agent_judgments "
        "WHERE regime = ? AND direction_correct >= 0");
    // The samples are added together, so 10 trades without a judgment are enough.
    const bool sufficient = regime_n + llm_n >= 10;
    out["regime_accuracy"] = queries_round(regime_acc, 4);
    out["regime_count"] = regime_n;
    out["llm_accuracy"] = queries_round(llm_acc, 4);
    out["llm_count"] = llm_n;
    // A side must pass 0.55 and beat the other by more than 15 percent: 0.70 against 0.60 is
    // trusted because 0.70 exceeds 0.69, while 0.68 is not. Both flags cannot be true together.
    // The unrounded rates are compared.
    out["trust_regime"] = sufficient && regime_acc > 0.55 && regime_acc > 1.15 * llm_acc;
    out["trust_llm"] = sufficient && llm_acc > 0.55 && llm_acc > 1.15 * regime_acc;
    out["sufficient_data"] = sufficient;
    return out;
  } catch (const std::exception&) {
    // Built anew because some fields of out may already have been overwritten when the exception
    // came.
    return Json{{"regime_accuracy", 0.5}, {"regime_count", 0}, {"llm_accuracy", 0.5}, {"llm_count", 0},
                {"trust_regime", false},  {"trust_llm", false},  {"sufficient_data", false}};
  }
}

// Narrows decided trades by the listed conditions. Skipped conditions widen the selection instead
// of emptying it, so a call with nothing usable covers all decided trades.
Json TradingBrain::query_composite_win_rate(const Json& conditions, int min_samples) {
  std::string where;
  std::vector<std::string> values;
  if (conditions.is_object()) {
    for (const auto& [key, value] : conditions.items()) {
      const auto known = std::find(std::begin(kCompositeConditionKeys), std::end(kCompositeConditionKeys), key);
      if (known == std::end(kCompositeConditionKeys)) {
        base::log_warning("query_composite_win_rate ignored unknown condition key: " + base::printable_for_log(key));
        continue;
      }
      if (value.is_null()) continue;
      // Values are compared as trimmed text, and a value that is empty, UNKNOWN or NONE places no
      // restriction.
      const std::string text = base::trim(base::json_text(value));
      if (text.empty() || text == "UNKNOWN" || text == "NONE") continue;
      where += " AND " + std::string(*known) + " = ?";
      values.push_back(text);
    }
  }
  try {
    positions::StateDb* db = connection_or_null();
    if (!db) return empty_composite_win_rate();
    // The fixed WHERE comes first, which is why each condition is added with a leading AND. The
    // two CASE terms have no ELSE, so the other side's rows become NULL and AVG leaves them out:
    // pnls 10, 20 and -6 give an average win of 15 and loss of -6.
    auto stmt = db->prepare(
        "SELECT COUNT(*), COALESCE(SUM(CASE WHEN is_win = 1 THEN 1 ELSE 0 END), 0), AVG(pnl), SUM(pnl), "
        "AVG(CASE WHEN pnl > 0 THEN pnl END), AVG(CASE WHEN pnl <= 0 THEN pnl END) FROM trade_events "
        "WHERE is_win IN (0, 1)" +
        where);
    for (std::size_t i = 0; i < values.size(); ++i) stmt.bind_text(static_cast<int>(i) + 1, values[i]);
    if (!stmt.step()) return empty_composite_win_rate();
    const long long n = stmt.column_int64(0);
    if (n == 0) {
      Json out = empty_composite_win_rate();
      // With no trades this is true only for a min_samples of 0 or less.
      out["reliable"] = n >= min_samples;
      return out;
    }
    // Both averages are rounded before the ratio is taken, so profit_factor follows from the
    // figures reported: 12.346 and -5 become 12.35 and -5, giving 2.47.
    const double avg_win = queries_round(column_number(stmt, 4), 2);
    const double avg_loss = queries_round(column_number(stmt, 5), 2);
    return Json{{"win_rate", queries_round(static_cast<double>(stmt.column_int64(1)) / static_cast<double>(n), 4)},
                {"n", n},
                {"avg_pnl", queries_round(column_number(stmt, 2), 2)},
                {"net_pnl", queries_round(column_number(stmt, 3), 2)},
                {"avg_win", avg_win},
                {"avg_loss", avg_loss},
                {"profit_factor", queries_round(avg_win / std::max(0.01, std::abs(avg_loss)), 2)},
                {"reliable", n >= min_samples}};
  } catch (const std::exception& e) {
    base::log_warning("query_composite_win_rate failed for conditions " + base::dump_line(conditions) + ": " +
                      e.what());
    return empty_composite_win_rate();
  }
}

// Weights each perspective by how far its accuracy lies from the mean of the selected rows. Rows
// of the given regime and rows with an empty regime both take part, provided they have at least
// min_samples.
Json TradingBrain::get_perspective_weights(std::string_view regime, int min_samples) {
  const Json defaults{{"technical", 1.0}, {"macro", 1.0}, {"feedback", 1.0}};
  try {
    positions::StateDb* db = connection_or_null();
    if (!db) return defaults;
    auto stmt = db->prepare(
        "SELECT perspective, accuracy FROM prompt_perspective_stats WHERE (regime = ? OR regime = '') AND n >= ? "
        "ORDER BY accuracy DESC");
    stmt.bind_text(1, regime);
    stmt.bind_int64(2, min_samples);
    std::vector<std::pair<std::string, double>> rows;
    while (stmt.step()) rows.emplace_back(stmt.column_text(0).value_or(""), column_number(stmt, 1));
    if (rows.empty()) return defaults;
    double mean = 0.0;
    for (const auto& r : rows) mean += r.second;
    mean /= static_cast<double>(rows.size());
    Json weights = Json::object();
    // Accuracies of 0.6, 0.5 and 0.4 have a mean of 0.5 and give 1.2, 1.0 and 0.8; a single row is
    // its own mean and gives 1.0.
    for (const auto& [perspective, accuracy] : rows) weights[perspective] = queries_round(1.0 + (accuracy - mean) * 2.0, 4);
    // Fills in the perspectives that had no row, so these three keys are present in every answer.
    for (const char* p : {"technical", "macro", "feedback"})
      if (!weights.contains(p)) weights[p] = 1.0;
    return weights;
  } catch (const std::exception&) {
    return defaults;
  }
}

// Lists the lessons marked as applied, lowest win rate first. A statement that fails, for whatever
// cause, ends in the catch and gives an empty list.
Json TradingBrain::get_active_avoidance_rules() {
  try {
    positions::StateDb* db = connection_or_null();
    if (!db) return Json::array();
    // The lesson learner's table; absent until it has learnt a lesson, and
    // then there is no rule.
    auto stmt = db->prepare("SELECT * FROM loss_lessons WHERE applied = 1 ORDER BY win_rate ASC");
    return rows_json(stmt);
  } catch (const std::exception&) {
    return Json::array();
  }
}

}  // namespace pelmora::learning
