/*
 * Measures how far the win rate differs between the ranges or values of each trade factor, and
 * reports the result as JSON records and Markdown notes. score_all_factors builds the sorted array
 * of records, and the later steps work on that same array: compute_oos_validation adds oos_status,
 * and annotate_factor_trends or detect_decay sets trend and change_pct.
 * generate_factor_leaderboard_md only reads the array, so it must run after those steps to show
 * their results. The state shared between runs is the snapshot file of earlier scores:
 * annotate_factor_trends reads it, while detect_decay reads and then replaces it, so a comparison
 * with the older scores has to come before detect_decay.
 */
#include "learning/factor_scoring.hpp"

#include <algorithm>
#include <cmath>
#include <set>
#include <string>

#include "base/bounded_json.hpp"
#include "base/clock.hpp"
#include "base/file_io.hpp"
#include "base/text.hpp"
#include "core/app_paths.hpp"
#include "learning/knowledge_notes.hpp"
#include "learning/trading_brain.hpp"
#include "positions/state_db.hpp"

namespace pelmora::learning {

namespace fs = std::filesystem;

namespace {

// Each name here needs ranges in factor_buckets; a name without them would get no buckets and a
// score of 0.0.
constexpr std::string_view kNumericFactors[] = {
    "confidence",           "adx_value",              "atr_value",      "vol_ratio",           "spread",
    "agent_confidence",     "strategy_win_rate_20",   "strategy_profit_factor", "daily_loss_pct",
    "strategy_loss_streak"};
// These have no fixed ranges: score_categorical takes their values from the recent trades.
constexpr std::string_view kCategoricalFactors[] = {"side",          "regime",          "session",
                                                    "agent_direction", "agent_aligned", "macro_authority",
                                                    "risk_level",    "strategy_id",     "cooldown_active",
                                                    "direction_quality"};

// A missing key and a value that cannot be read as a number both give the fallback, so callers
// need no check of their own.
double factor_number(const Json& obj, std::string_view key, double fallback = 0.0) {
  const Json* v = base::json_find_set(obj, key);
  return v ? base::json_to_number(*v).value_or(fallback) : fallback;
}

std::string factor_range(double low, double high) { return base::shortest_repr(low) + "-" + base::shortest_repr(high); }

// (highest - lowest) x 100 to one decimal over at least two rates; else 0.0.
double factor_spread(const std::vector<double>& rates) {
  // Rates of 0.4, 0.55 and 0.625 give 22.5. With rates between 0 and 1 the score stays between 0
  // and 100.
  if (rates.size() < 2) return 0.0;
  const auto [lo, hi] = std::minmax_element(rates.begin(), rates.end());
  return base::round_half_even((*hi - *lo) * 100.0, 1);
}

std::string factor_pct(double rate) { return base::format_fixed(rate * 100.0, 0) + "%"; }

// Every bucket is listed in the record, but only those with at least 3 trades enter the score. Win
// rates of 0.4 over 5 trades, 0.7 over 8 and 0.9 over 2 give 30.0 from the first two, which is
// significant (10.0 or more).
Json score_numeric(TradingBrain& brain, std::string_view feature) {
  Json buckets = Json::array();
  std::vector<double> qualifying;
  double best_rate = -1.0;
  std::string best_range;
  for (const auto& [low, high] : factor_buckets(feature)) {
    const Json b = brain.query_win_rate_by_bucket(feature, low, high);
    const double wr = factor_number(b, "win_rate");
    if (factor_number(b, "n") >= 3) qualifying.push_back(wr);
    // The strict comparison keeps the lower range when two buckets have equal win rates.
    if (wr > best_rate) {
      best_rate = wr;
      best_range = factor_range(low, high);
    }
    buckets.push_back(Json{{"range", factor_range(low, high)}, {"n", b.value("n", Json(0))}, {"win_rate", wr}});
  }
  const double score = factor_spread(qualifying);
  // The trend starts as "stable" here and is overwritten once set_factor_trend has compared the
  // score with the snapshot.
  return Json{{"feature", std::string(feature)},
              {"type", "numeric"},
              {"importance_score", score},
              {"buckets", std::move(buckets)},
              {"direction", "higher=" + best_range + " (wr=" + factor_pct(best_rate) + ")"},
              {"is_significant", score >= 10.0},
              {"trend", "stable"}};
}

// The recent rows only tell which values occur; the win rate of each value comes from a query of
// its own. Unlike a numeric bucket, a value with fewer than 3 trades is left out of the record
// altogether, and with no value left the direction reads "best=?" and the score is 0.0.
Json score_categorical(TradingBrain& brain, std::string_view feature, const Json& recent) {
  std::set<std::string> distinct;
  for (const Json& row : recent) {
    const Json* v = base::json_find_set(row, feature);
    if (!v) continue;
    // Values are compared as trimmed text, so blank ones are dropped and spellings that differ
    // only in outer spaces count as one. The set also fixes an alphabetical order, so the first
    // value in it wins a tie for best.
    std::string t = base::trim(base::json_text(*v));
    if (!t.empty()) distinct.insert(std::move(t));
  }
  Json values = Json::array();
  std::vector<double> rates;
  std::string best = "?";
  double best_rate = -1.0;
  for (const std::string& value : distinct) {
    const Json stats = brain.query_win_rate(Json{{std::string(feature), value}});
    if (factor_number(stats, "n") < 3) continue;
    const double wr = factor_number(stats, "win_rate");
    rates.push_back(wr);
    if (wr > best_rate) {
      best_rate = wr;
      best = value;
    }
    values.push_back(Json{{"value", value}, {"n", stats.value("n", Json(0))}, {"win_rate", wr}});
  }
  const double score = factor_spread(rates);
  return Json{{"feature", std::string(feature)},
              {"type", "categorical"},
              {"importance_score", score},
              {"values", std::move(values)},
              {"direction", "best=" + best},
              {"is_significant", score >= 10.0},
              {"trend", "stable"}};
}

std::string trend_icon(const std::string& trend) {
  if (trend == "improving") return "↑";
  if (trend == "decaying") return "↓";
  if (trend == "critical") return "↓↓";
  return "→";
}

// The statuses are those compute_oos_validation sets; "insufficient_data" and a record that never
// went through it both show as "?".
std::string oos_icon(const std::string& status) {
  if (status == "validated") return "✅";
  if (status == "robust") return "💪";
  if (status == "overfit") return "⚠️";
  if (status == "weak") return "❌";
  if (status == "categorical_skip") return "-";
  return "?";
}

// A side's importance from its buckets with at least 3 trades; absent with
// fewer than two of them.
std::optional<double> side_importance(const std::vector<std::pair<long long, long long>>& counts) {
  // Trades and wins of (10, 4), (2, 2) and (8, 6) leave the rates 0.4 and 0.75, so the result is
  // 35.0. The minimum of 3 also keeps the division away from zero. An absent result means it could
  // not be judged, which differs from a spread of 0.0.
  std::vector<double> rates;
  for (const auto& [n, wins] : counts)
    if (n >= 3) rates.push_back(base::round_half_even(static_cast<double>(wins) / static_cast<double>(n), 4));
  if (rates.size() < 2) return std::nullopt;
  return factor_spread(rates);
}

}  // namespace

fs::path factor_decay_state_path() { return core::get_data_dir() / "learning" / "factor_decay_state.json"; }

std::vector<std::pair<double, double>> factor_buckets(std::string_view f) {
  if (f == "confidence") return {{0.0, 0.6}, {0.6, 0.8}, {0.8, 1.01}};
  if (f == "adx_value") return {{0.0, 20.0}, {20.0, 28.0}, {28.0, 100.0}};
  if (f == "vol_ratio") return {{0.0, 0.85}, {0.85, 1.25}, {1.25, 10.0}};
  if (f == "agent_confidence") return {{0.0, 0.55}, {0.55, 0.75}, {0.75, 1.01}};
  if (f == "strategy_win_rate_20") return {{0.0, 0.4}, {0.4, 0.6}, {0.6, 1.01}};
  if (f == "strategy_profit_factor") return {{0.0, 1.0}, {1.0, 2.0}, {2.0, 100.0}};
  // For whole numbers these ranges mean 0, 1 to 2, and 3 to 99.
  if (f == "strategy_loss_streak") return {{0.0, 1.0}, {1.0, 3.0}, {3.0, 100.0}};
  if (f == "daily_loss_pct") return {{0.0, 0.5}, {0.5, 1.5}, {1.5, 100.0}};
  if (f == "atr_value" || f == "spread") return {{0.0, 0.4}, {0.4, 0.7}, {0.7, 100.0}};
  return {};
}

Json score_all_factors(TradingBrain& brain) {
  if (!brain.available()) return Json::array();
  std::vector<Json> records;
  for (std::string_view f : kNumericFactors) records.push_back(score_numeric(brain, f));
  const Json recent = brain.query_recent_trades(1000);
  for (std::string_view f : kCategoricalFactors) records.push_back(score_categorical(brain, f, recent));
  // Highest score first; the leaderboard takes its ranks and its top and bottom lists from this
  // order without sorting again. Being stable, the sort leaves equal scores in table order,
  // numeric factors before categorical ones.
  std::stable_sort(records.begin(), records.end(), [](const Json& a, const Json& b) {
    return factor_number(a, "importance_score") > factor_number(b, "importance_score");
  });
  return Json(records);
}

// Counts trades and wins per range for the given ids in one query. The result has one pair per
// range, in the order of `buckets`, and stays at zeros when there is nothing to ask or the query
// throws.
std::vector<std::pair<long long, long long>> bucket_counts_for_ids(TradingBrain& brain, std::string_view feature,
                                                                   const std::vector<std::pair<double, double>>& buckets,
                                                                   const std::vector<long long>& ids) {
  std::vector<std::pair<long long, long long>> out(buckets.size(), {0, 0});
  // A column name cannot be bound as a parameter and is pasted into the SQL text below, so the
  // column check has to come first. Empty lists would give a statement without ids or without
  // columns.
  if (ids.empty() || buckets.empty() || !is_trade_event_column(feature)) return out;
  try {
    const std::string column(feature);
    std::string sql = "SELECT ";
    // Each range adds two result columns, its trades and then its wins. A row whose column is NULL
    // matches no range and adds 0, and COALESCE turns the NULL sum of an empty selection into 0.
    for (std::size_t i = 0; i < buckets.size(); ++i) {
      const std::string in_bucket = column + " >= ? AND " + column + " < ?";
      sql += (i ? ", " : "") + std::string("COALESCE(SUM(CASE WHEN ") + in_bucket + " THEN 1 ELSE 0 END), 0), " +
             "COALESCE(SUM(CASE WHEN " + in_bucket + " AND is_win = 1 THEN 1 ELSE 0 END), 0)";
    }
    sql += " FROM trade_events WHERE id IN (";
    for (std::size_t i = 0; i < ids.size(); ++i) sql += i ? ",?" : "?";
    sql += ")";
    auto stmt = brain.connection().prepare(sql);
    int k = 1;
    // The values must follow the order of the placeholders: low, high for the trades, low, high
    // again for the wins, then the ids. With three ranges that is 12 parameters, so the first id
    // is number 13.
    for (const auto& [low, high] : buckets) {
      for (int twice = 0; twice < 2; ++twice) {
        stmt.bind_double(k++, low);
        stmt.bind_double(k++, high);
      }
    }
    for (long long id : ids) stmt.bind_int64(k++, id);
    // A sum without GROUP BY yields a single row; range i is read from columns 2i and 2i + 1.
    if (stmt.step())
      for (std::size_t i = 0; i < buckets.size(); ++i)
        out[i] = {stmt.column_int64(static_cast<int>(2 * i)), stmt.column_int64(static_cast<int>(2 * i + 1))};
  } catch (const std::exception&) {
    // Zero counts: the check then reads "insufficient_data".
  }
  return out;
}

// Scores each numeric factor separately on two parts of the recent trades and compares the two,
// changing the records in place. Without a store the records stay as they are and get no
// oos_status.
void compute_oos_validation(TradingBrain& brain, Json& factors, double train_ratio) {
  if (!brain.available() || !factors.is_array()) return;
  const Json recent = brain.query_recent_trades(2000);
  if (!recent.is_array() || recent.size() < 20) {
    for (Json& f : factors) f["oos_status"] = "insufficient_data";
    return;
  }
  // Rounded down: 41 trades at a ratio of 0.5 give 20 for training and 21 for testing. The rows
  // are divided in the order the query returned them. A ratio of 1.0 leaves the test side empty,
  // which ends as "insufficient_data".
  const auto split = static_cast<std::size_t>(std::floor(static_cast<double>(recent.size()) * train_ratio));
  std::vector<long long> train;
  std::vector<long long> test;
  for (std::size_t i = 0; i < recent.size(); ++i)
    (i < split ? train : test).push_back(static_cast<long long>(factor_number(recent[i], "id")));
  for (Json& f : factors) {
    if (base::json_text_or(f, "type") != "numeric") {
      f["oos_status"] = "categorical_skip";
      continue;
    }
    const std::string feature = base::json_text_or(f, "feature");
    const auto buckets = factor_buckets(feature);
    const auto train_imp = side_importance(bucket_counts_for_ids(brain, feature, buckets, train));
    const auto test_imp = side_importance(bucket_counts_for_ids(brain, feature, buckets, test));
    // One side that cannot be judged is enough to stop here, and then neither importance is stored
    // in the record.
    if (!train_imp || !test_imp) {
      f["oos_status"] = "insufficient_data";
      continue;
    }
    f["train_importance"] = *train_imp;
    f["test_importance"] = *test_imp;
    // Training and test scores of 22 and 4 read "overfit", 22 and 6 "validated", 6 and 8 "robust",
    // 6 and 5 "weak". A strong training score only needs 5.0 in the test, while a weak one has to
    // be matched.
    if (*train_imp >= 10.0)
      f["oos_status"] = *test_imp < 5.0 ? "overfit" : "validated";
    else
      f["oos_status"] = *test_imp >= *train_imp ? "robust" : "weak";
  }
}

// Expects the records sorted by score, highest first. The board is written before the factor
// pages, so an absent result can also mean that the board and some pages exist but a later page
// failed.
std::optional<fs::path> generate_factor_leaderboard_md(const Json& factors) {
  try {
    if (!factors.is_array()) return std::nullopt;
    const fs::path dir = ensure_knowledge_subdir("factors");
    const std::string now = base::fmt_local_iso(base::now());
    std::vector<std::string> lines{"---", "updated: " + now, "tags: [factors, leaderboard]", "---", "",
                                   "# Factor Leaderboard", "",
                                   "> 按盈利贡献度排名 | 每20笔自动更新 | OOS = Out-of-Sample验证", "",
                                   "| Rank | Factor | Type | Score | Trend | OOS | Best Direction |",
                                   "|------|--------|------|-------|-------|-----|----------------|"};
    const std::size_t n = factors.size();
    for (std::size_t i = 0; i < n && i < 15; ++i) {
      const Json& f = factors[i];
      lines.push_back("| " + std::to_string(i + 1) + " | [[factors/" + base::json_text_or(f, "feature") + "]] | " +
                      base::json_text_or(f, "type") + " | " +
                      base::format_fixed(factor_number(f, "importance_score"), 1) + " | " +
                      trend_icon(base::json_text_or(f, "trend")) + " | " +
                      oos_icon(base::json_text_or(f, "oos_status")) + " | " +
                      base::utf8_truncate(base::json_text_or(f, "direction"), 40) + " |");
    }
    auto driver = [&](const Json& f) {
      return "- [[factors/" + base::json_text_or(f, "feature") + "]] — score=" +
             base::format_fixed(factor_number(f, "importance_score"), 1);
    };
    lines.insert(lines.end(), {"", "## Top 5 Profit Drivers", ""});
    for (std::size_t i = 0; i < n && i < 5; ++i) lines.push_back(driver(factors[i]));
    lines.insert(lines.end(), {"", "## Bottom 5 Drag Factors", ""});
    // With fewer than 10 records the two lists overlap: 7 records give indexes 0 to 4 above and 2
    // to 6 here. With 5 or fewer both lists hold all of them.
    for (std::size_t i = n > 5 ? n - 5 : 0; i < n; ++i) lines.push_back(driver(factors[i]));
    const auto board = write_note(dir, "LEADERBOARD.md", base::join(lines, "\n"));
    if (!board) return std::nullopt;
    // The pages cover the same records as the two lists, which are the ones linked there. An index
    // in both lists comes up twice and yields the same text each time.
    std::vector<std::size_t> pages;
    for (std::size_t i = 0; i < n && i < 5; ++i) pages.push_back(i);
    for (std::size_t i = n > 5 ? n - 5 : 0; i < n; ++i) pages.push_back(i);
    for (std::size_t i : pages) {
      const Json& f = factors[i];
      const std::string name = base::json_text_or(f, "feature");
      const double score = factor_number(f, "importance_score");
      std::string t = "---\nfeature: " + name + "\ntype: " + base::json_text_or(f, "type") +
                      "\nscore: " + note_plain(f.value("importance_score", Json(0.0))) +
                      "\ntrend: " + base::json_text_or(f, "trend", "stable") +
                      "\nsignificant: " + (base::json_truthy(f.value("is_significant", Json(false))) ? "True" : "False") +
                      "\nupdated: " + now + "\ntags: [factor, " + name + "]\n---\n\n# " + name + "\n\n";
      t += "## Score\n- Importance: " + base::format_fixed(score, 1) + "/100\n- Type: " +
           base::json_text_or(f, "type") + "\n- Direction: " + base::json_text_or(f, "direction", "N/A") + "\n";
      t += "\n## Related\n- Back to [[factors/LEADERBOARD]]\n- Back to [[INDEX]]\n";
      if (!write_note(dir, note_component(name, "factor") + ".md", t)) return std::nullopt;
    }
    return board;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

namespace {

// The saved snapshot's factor map and time ("never" without one).
std::pair<Json, std::string> saved_factor_snapshot() {
  // A missing or unreadable snapshot leaves an empty map, so each factor is then compared with its
  // own current score and comes out as unchanged.
  Json previous = Json::object();
  std::string previous_ts = "never";
  const base::BoundedJson snapshot = base::read_bounded_json(factor_decay_state_path());
  if (snapshot.value && snapshot.value->is_object()) {
    const Json* map = base::json_find(*snapshot.value, "factors");
    if (map && map->is_object()) previous = *map;
    previous_ts = base::json_text_or(*snapshot.value, "ts", "never");
  }
  return {previous, previous_ts};
}

// Sets trend and change_pct of one record against the previous score.
void set_factor_trend(Json& f, const Json& previous) {
  const std::string name = base::json_text_or(f, "feature");
  const double curr = factor_number(f, "importance_score");
  // A factor the snapshot does not know takes its current score as the previous one, which makes
  // the change 0.0.
  const double prev = previous.contains(name) ? factor_number(previous, name, curr) : curr;
  // The test of prev avoids a division by zero. If either score is 0 the change is 0.0 and the
  // trend "stable".
  const double change = prev > 0 && curr > 0 ? base::round_half_even((curr - prev) / prev * 100.0, 1) : 0.0;
  // From 20.0, a score of 13.0 is -35 % and "critical", 16.0 is -20 % and "warning", 27.0 is +35 %
  // and "improving". The -30 test must stay ahead of the -15 test, which would catch the same
  // drops.
  f["trend"] = change <= -30 ? "critical" : change <= -15 ? "warning" : change >= 30 ? "improving" : "stable";
  f["change_pct"] = change;
}

}  // namespace

// Leaves the snapshot file alone, so it can run before detect_decay, or repeatedly, without losing
// the scores to compare with. Anything but an array is replaced by an empty one.
void annotate_factor_trends(Json& factors) {
  if (!factors.is_array()) {
    factors = Json::array();
    return;
  }
  const Json previous = saved_factor_snapshot().first;
  for (Json& f : factors) set_factor_trend(f, previous);
}

Json detect_decay(Json& factors) {
  Json decaying = Json::array();
  Json improving = Json::array();
  // Has to be read before the snapshot is rewritten further down, or each factor would be compared
  // with the score just saved.
  auto [previous, previous_ts] = saved_factor_snapshot();
  Json current = Json::object();
  if (factors.is_array()) {
    for (Json& f : factors) {
      const std::string name = base::json_text_or(f, "feature");
      const double curr = factor_number(f, "importance_score");
      // The same rule as in set_factor_trend, repeated because that function does not keep the
      // previous score in the record; change both together, or the report's scores and percentage
      // will disagree.
      const double prev = previous.contains(name) ? factor_number(previous, name, curr) : curr;
      set_factor_trend(f, previous);
      const std::string level = base::json_text_or(f, "trend");
      const double change = factor_number(f, "change_pct");
      if (level == "critical" || level == "warning")
        decaying.push_back(Json{{"feature", name}, {"prev_score", prev}, {"curr_score", curr}, {"change_pct", change},
                                {"level", level}});
      else if (level == "improving")
        improving.push_back(Json{{"feature", name}, {"prev_score", prev}, {"curr_score", curr}, {"change_pct", change}});
      // The new snapshot holds only the factors of this call. One that is left out has no earlier
      // score on the next run and reads as unchanged there.
      current[name] = f.value("importance_score", Json(0.0));
    }
  }
  std::error_code ec;
  fs::create_directories(factor_decay_state_path().parent_path(), ec);
  // The snapshot is replaced on every call, so changes are measured from the last call and not
  // from a fixed base: two drops of 10 % in a row stay "stable" both times.
  base::atomic_write_text(factor_decay_state_path(),
                          base::dump_pretty(Json{{"ts", base::fmt_utc(base::now(), "%Y-%m-%dT%H:%M:%S")},
                                                 {"factors", current}},
                                            2, /*ascii=*/true));
  std::vector<std::string> lines{"---", "updated: " + base::fmt_local_iso(base::now()),
                                 "previous_snapshot: " + previous_ts, "tags: [factors, decay]", "---", "",
                                 "# Factor Decay Report", ""};
  // The plus sign is added by hand since a negative number brings its own, as in "20.0 → 13.0
  // (-35.0%)".
  auto line = [](const std::string& icon, const Json& r) {
    return "- " + icon + " **" + base::json_text_or(r, "feature") + "**: " +
           base::format_fixed(factor_number(r, "prev_score"), 1) + " → " +
           base::format_fixed(factor_number(r, "curr_score"), 1) + " (" +
           (factor_number(r, "change_pct") >= 0 ? "+" : "") + base::format_fixed(factor_number(r, "change_pct"), 1) +
           "%)";
  };
  if (!decaying.empty()) {
    lines.insert(lines.end(), {"## Decaying Factors", ""});
    for (const Json& r : decaying) lines.push_back(line(r["level"] == "critical" ? "🔴" : "🟡", r));
    lines.push_back("");
  }
  if (!improving.empty()) {
    lines.insert(lines.end(), {"## Improving Factors", ""});
    for (const Json& r : improving) lines.push_back(line("🟢", r));
    lines.push_back("");
  }
  // Also the text of a first run, when there is no snapshot to compare with.
  if (decaying.empty() && improving.empty()) {
    lines.push_back("No significant changes detected since last snapshot.");
    lines.push_back("");
  }
  const std::string report = base::join(lines, "\n");
  write_note(ensure_knowledge_subdir("factors"), "DECAY.md", report);
  // The report text is returned along with the lists whatever became of the note, as the result of
  // write_note is not used.
  return Json{{"decaying", decaying}, {"improving", improving}, {"report_md", report}};
}

}  // namespace pelmora::learning
