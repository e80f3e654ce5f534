/*
 * Finds trading contexts with a poor win rate and keeps each as one row per lesson type in the
 * `loss_lessons` table. The learner tests fixed templates first, then the regime and session
 * groups, and stores and notes the new findings as not applied. Applying and dismissing switch a
 * row's flag, while a severe execution drift enters as a rule already applied. The functions that
 * reach the database create the table first where needed, and report failures through their return
 * value instead of throwing.
 */
#include "learning/loss_lessons.hpp"

#include <cmath>
#include <string>
#include <vector>

#include "base/text.hpp"
#include "learning/brain_rows.hpp"
#include "learning/knowledge_notes.hpp"
#include "learning/trading_brain.hpp"
#include "positions/state_db.hpp"

namespace pelmora::learning {

namespace {

// The unique lesson type is what lets the inserts below use OR IGNORE: a second row of a type is
// dropped and the first one, with its applied flag, stays.
constexpr const char* kLossLessonsTable = R"SQL(
CREATE TABLE IF NOT EXISTS loss_lessons (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  learned_at TEXT DEFAULT (datetime('now')),
  lesson_type TEXT NOT NULL UNIQUE,
  label TEXT DEFAULT '',
  conditions TEXT DEFAULT '[]',
  loss_count INTEGER DEFAULT 0,
  total_pnl REAL DEFAULT 0.0,
  win_rate REAL DEFAULT 0.0,
  avoidance_rule TEXT DEFAULT '',
  action TEXT DEFAULT '',
  applied INTEGER DEFAULT 0,
  applied_at TEXT DEFAULT '',
  created_at TEXT DEFAULT (datetime('now')));
)SQL";

// A known losing situation: the conditions that describe it, and the rule text and action stored
// once the statistics confirm it.
struct LessonTemplate {
  const char* type;
  const char* label;
  Json conditions;
  const char* rule;
  const char* action;
};

Json lesson_condition(const char* feature, const char* op, Json value) {
  return Json{{"feature", feature}, {"op", op}, {"value", std::move(value)}};
}

// Built once on first use and kept for the life of the program, so the returned reference stays
// valid.
const std::vector<LessonTemplate>& lesson_templates() {
  static const std::vector<LessonTemplate> templates{
      {"COUNTER_AGENT_TREND", "逆势交易失败",
       Json::array({lesson_condition("agent_aligned", "=", 0), lesson_condition("regime", "=", "TRENDING")}),
       "当 AI 方向为 LONG/SHORT 且市场为 TRENDING 时, 禁止逆势信号", "require_alignment_or_skip"},
      {"HIGH_CONF_LOW_ADX", "高信心低ADX陷阱",
       Json::array({lesson_condition("confidence", ">=", 0.75), lesson_condition("adx_value", "<", 20)}),
       "ADX<20 时高信心信号不可靠, 降低信心度或跳过", "cap_confidence_at_0.70"},
      {"ASIA_HIGH_VOL", "亚洲盘高波动陷阱",
       Json::array({lesson_condition("session", "=", "ASIA"), lesson_condition("vol_ratio", ">=", 1.5)}),
       "亚洲盘 + 高波动时信号质量差, 限制入场或缩小仓位", "limit_only_or_reduce_size"},
      {"LOSS_STREAK_OVERTRADE", "连亏后过度交易", Json::array({lesson_condition("strategy_loss_streak", ">=", 3)}),
       "连亏 >= 3 时信号胜率极低, 暂停或极小仓位", "require_cooldown_or_min_size"},
  };
  return templates;
}

// True when a row of the type exists, or when the test itself fails (then
// the lesson counts as existing and is not added).
bool lesson_exists(positions::StateDb& db, const std::string& type) {
  try {
    auto stmt = db.prepare("SELECT COUNT(*) FROM loss_lessons WHERE lesson_type = ?");
    stmt.bind_text(1, type);
    // A count query gives one row, so getting none is treated like a failed test.
    return !stmt.step() || stmt.column_int64(0) > 0;
  } catch (const std::exception&) {
    return true;
  }
}

// The statement must have a single placeholder, for the lesson type. True means it ran without an
// exception, not that a row matched.
bool lesson_update(TradingBrain& brain, std::string_view sql, std::string_view lesson_type) {
  try {
    if (!brain.available()) return false;
    positions::StateDb& db = brain.connection();
    ensure_loss_lessons_table(db);
    auto stmt = db.prepare(sql);
    stmt.bind_text(1, lesson_type);
    stmt.step();
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace

// Does nothing when the table exists, so callers run it before their statements without checking.
void ensure_loss_lessons_table(positions::StateDb& db) { db.exec(kLossLessonsTable); }

// Both insert paths use this one form, so conditions are stored alike whichever function wrote
// them.
std::string lesson_conditions_text(const Json& conditions) { return base::dump_line(conditions, /*ascii=*/true); }

// Answers the lessons found new in this run. They are collected in two passes and stored
// afterwards; an exception in the first pass skips the rest and returns what was gathered.
Json learn_lessons(TradingBrain& brain, int min_samples, double max_win_rate) {
  Json added = Json::array();
  try {
    if (!brain.available()) return added;
    positions::StateDb& db = brain.connection();
    ensure_loss_lessons_table(db);
    auto lesson = [](const std::string& type, const std::string& label, const Json& conditions, long long losses,
                     double total_pnl, double win_rate, const std::string& rule, const std::string& action) {
      return Json{{"lesson_type", type}, {"label", label},     {"conditions", conditions},
                  {"loss_count", losses}, {"total_pnl", total_pnl}, {"win_rate", win_rate},
                  {"avoidance_rule", rule}, {"action", action},  {"applied", 0}};
    };
    for (const LessonTemplate& t : lesson_templates()) {
      // The query takes plain feature and value pairs, so the equality conditions are copied over.
      // COUNTER_AGENT_TREND becomes agent_aligned 0 and regime TRENDING.
      Json filters = Json::object();
      for (const Json& c : t.conditions)
        if (c["op"] == "=") filters[c["feature"].get<std::string>()] = c["value"];
      // With no pairs the empty statistics stand in, which avoids a query without a filter.
      const Json stats = filters.empty() ? core::LearningStore::empty_win_rate() : brain.query_win_rate(filters);
      const long long n = stats.value("n", 0LL);
      const double wr = stats.value("win_rate", 0.0);
      // The win rate must lie strictly below the limit; the negated form also rejects NaN. The
      // table is asked last, only for lessons whose numbers pass.
      if (n < min_samples || !(wr < max_win_rate) || lesson_exists(db, t.type)) continue;
      // The total is rebuilt from the average: -12.5 over 8 trades gives -100.
      added.push_back(lesson(t.type, t.label, t.conditions, n - stats.value("wins", 0LL),
                             base::round_half_even(stats.value("avg_pnl", 0.0) * static_cast<double>(n), 2), wr, t.rule,
                             t.action));
    }
    for (const Json& g : brain.query_by_regime_session()) {
      const long long n = g.value("n", 0LL);
      const double wr = g.value("win_rate", 0.0);
      if (n < min_samples || !(wr < max_win_rate)) continue;
      const std::string regime = base::json_text(g.value("regime", Json("")));
      const std::string session = base::json_text(g.value("session", Json("")));
      // The type doubles as the key: regime TRENDING and session ASIA give LOW_WR_TRENDING_ASIA. A
      // pair that has its row is skipped in later runs, even if its numbers have changed since.
      const std::string type = "LOW_WR_" + regime + "_" + session;
      if (lesson_exists(db, type)) continue;
      const Json conditions =
          Json::array({lesson_condition("regime", "=", regime), lesson_condition("session", "=", session)});
      // The wins are worked out from the rate and rounded down: 10 trades at 0.35 give 3.5, so 3
      // wins and 7 losses.
      const long long wins = static_cast<long long>(std::floor(static_cast<double>(n) * wr));
      added.push_back(lesson(type, regime + "/" + session + " 低胜率", conditions, n - wins,
                             base::round_half_even(g.value("avg_pnl", 0.0) * static_cast<double>(n), 2), wr,
                             "在 " + regime + "/" + session + " 组合下胜率仅 " + base::format_fixed(wr * 100.0, 0) +
                                 "%, 降低仓位或跳过",
                             "reduce_size_or_skip"));
    }
    for (const Json& l : added) {
      // The inner try belongs to a single lesson, so the loop goes on after a failed insert.
      try {
        auto stmt = db.prepare(
            "INSERT OR IGNORE INTO loss_lessons (lesson_type, label, conditions, loss_count, total_pnl, win_rate, "
            "avoidance_rule, action, applied) VALUES (?, ?, ?, ?, ?, ?, ?, ?, 0)");
        // The positions follow the column list above; columns not listed there take the table's
        // defaults.
        stmt.bind_text(1, l["lesson_type"].get<std::string>());
        stmt.bind_text(2, l["label"].get<std::string>());
        stmt.bind_text(3, lesson_conditions_text(l["conditions"]));
        stmt.bind_int64(4, l["loss_count"].get<long long>());
        stmt.bind_double(5, l["total_pnl"].get<double>());
        stmt.bind_double(6, l["win_rate"].get<double>());
        stmt.bind_text(7, l["avoidance_rule"].get<std::string>());
        stmt.bind_text(8, l["action"].get<std::string>());
        stmt.step();
      } catch (const std::exception&) {
        // One lesson that cannot be stored does not stop the others.
      }
      // Stands outside the inner try, so the note is written whether or not the row was stored.
      write_lesson_note(l);
    }
  } catch (const std::exception&) {
    // The learner answers what it found before the failure.
  }
  return added;
}

// The test for `applied = 0` keeps the first time stamp when a lesson is applied again; that call
// still answers true. The time is UTC.
bool apply_lesson(TradingBrain& brain, std::string_view lesson_type) {
  return lesson_update(brain,
                       "UPDATE loss_lessons SET applied = 1, applied_at = strftime('%Y-%m-%dT%H:%M:%S', 'now') "
                       "WHERE lesson_type = ? AND applied = 0",
                       lesson_type);
}

// Clears the flag and the stamp but keeps the row, so the learner still finds the type and does
// not add it again.
bool dismiss_lesson(TradingBrain& brain, std::string_view lesson_type) {
  return lesson_update(brain, "UPDATE loss_lessons SET applied = 0, applied_at = '' WHERE lesson_type = ?",
                       lesson_type);
}

// Returns the lesson type, also when a row of that type was already there and the insert was
// ignored; an empty string means failure.
std::string insert_execution_drift_rule(TradingBrain& brain, const Json& drift) {
  try {
    positions::StateDb& db = brain.connection();
    ensure_loss_lessons_table(db);
    const std::string regime = base::json_text(drift.value("regime", Json("")));
    const std::string session = base::json_text(drift.value("session", Json("")));
    const std::string type = "EXECUTION_DRIFT_" + regime + "_" + session;
    const Json conditions =
        Json::array({lesson_condition("regime", "=", regime), lesson_condition("session", "=", session)});
    // Both rates are fractions and are shown as whole percentages: 0.6 and 0.35 read as 60% and
    // 35%. The actual rate is the one stored as `win_rate`.
    const double expected = drift.value("expected_wr", 0.0);
    const double actual = drift.value("actual_wr", 0.0);
    // Inserted with `applied` 1, so the rule needs no call to apply_lesson; label, total and time
    // stamp keep their defaults.
    auto stmt = db.prepare(
        "INSERT OR IGNORE INTO loss_lessons (lesson_type, conditions, loss_count, win_rate, avoidance_rule, action, "
        "applied) VALUES (?, ?, ?, ?, ?, ?, 1)");
    stmt.bind_text(1, type);
    stmt.bind_text(2, lesson_conditions_text(conditions));
    stmt.bind_int64(3, drift.value("n", 0LL));
    stmt.bind_double(4, actual);
    stmt.bind_text(5, "Severe execution drift: expected wr=" + base::format_fixed(expected * 100.0, 0) +
                          "% actual=" + base::format_fixed(actual * 100.0, 0) + "%");
    stmt.bind_text(6, "limit_only_or_reduce_size");
    stmt.step();
    return type;
  } catch (const std::exception&) {
    return "";
  }
}

}  // namespace pelmora::learning
