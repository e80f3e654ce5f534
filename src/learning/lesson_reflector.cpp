/*
 * Turns newly closed trades into short lessons and gives the best of them back as prompt text. A
 * cycle picks the trades past the cursor, lets them move the effectiveness of stored lessons,
 * groups them by context into winning or losing patterns, asks the model about patterns whose
 * context is not cooling down, and saves new lessons before the cursor. The prompt side ranks the
 * stored lessons for a context and looks for small winning groups of trades. Both sides meet in
 * the lesson file, which is loaded, changed and saved without a lock here, so cycles must not
 * overlap.
 */
#include "learning/lesson_reflector.hpp"

#include <algorithm>
#include <cmath>
#include <exception>
#include <map>
#include <vector>

#include "base/bounded_json.hpp"
#include "base/clock.hpp"
#include "base/file_io.hpp"
#include "base/json_utils.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "core/app_paths.hpp"
#include "core/learning_store.hpp"
#include "llm/llm_call.hpp"
#include "llm/llm_config.hpp"

namespace pelmora::learning {

namespace fs = std::filesystem;

namespace {

// Used twice: as the fewest new trades a cycle needs before it looks for patterns, and as the
// fewest trades one context needs to become a pattern.
constexpr int kMinCluster = 3;
constexpr std::size_t kLessonsPerType = 8;
constexpr double kLessonLifetime = 30 * 86400.0;
// Seconds during which a context that already has a lesson gets no further one, whether offensive
// or defensive.
constexpr double kContextCooldown = 86400.0;
constexpr int kTradesPerCycle = 100;
constexpr int kTradesPerScan = 200;
// The absolute profit or loss at which a trade moves effectiveness with full weight; smaller
// amounts weigh in proportion.
constexpr double kFullWeightPnl = 50.0;

// A missing, unreadable or non-finite value gives the fallback. The sorts below depend on this,
// since a NaN would break their ordering.
double lesson_number(const Json& map, std::string_view key, double fallback) {
  const Json* v = base::json_find(map, key);
  auto x = v ? base::json_to_number(*v, false) : std::nullopt;
  return (x && std::isfinite(*x)) ? *x : fallback;
}

// Missing and null fields both read as empty text, so such trades share a group instead of being
// dropped.
std::string context_text(const Json& trade, std::string_view key) {
  const Json* v = base::json_find(trade, key);
  return (!v || v->is_null()) ? std::string() : base::json_text(*v);
}

// Anything but exactly 1 counts as a loss, a missing flag included.
bool trade_won(const Json& t) { return lesson_number(t, "is_win", 0.0) == 1.0; }

// The prefix alone decides, so a type without it, even an empty one, is handled as defensive.
bool is_offensive(const Json& lesson) { return base::json_text_or(lesson, "lesson_type").starts_with("OFFENSIVE"); }

std::string signed_fixed(double x, int d) { return (x >= 0 ? "+" : "") + base::format_fixed(x, d); }

// One context whose trades lean clearly one way. `wr` is a fraction from 0 to 1 and stays the
// share of wins in defensive patterns too, unlike `hits`.
struct Pattern {
  bool offensive = false;
  std::string regime, session, side;
  int n = 0;
  int hits = 0;  // wins (offensive) or losses (defensive)
  double wr = 0.0;
  double total_pnl = 0.0;
  std::vector<Json> members;
};

struct Group {
  std::string regime, session, side;
  std::vector<Json> members;
};

// Trades grouped by (regime, session, side), in the order the contexts first
// occur.
std::vector<Group> group_trades(const Json& trades) {
  std::vector<Group> groups;
  // Maps a context to its position in `groups`; the map is sorted by key, so the vector is what
  // keeps the order of first occurrence.
  std::map<std::tuple<std::string, std::string, std::string>, std::size_t> index;
  for (const auto& t : trades) {
    auto key = std::make_tuple(context_text(t, "regime"), context_text(t, "session"), context_text(t, "side"));
    // `groups.size()` is the position a new group is about to take, so the index entry has to be
    // made before the push. For a known context nothing is inserted and `it` points at the earlier
    // position.
    auto [it, fresh] = index.try_emplace(key, groups.size());
    if (fresh) groups.push_back(Group{std::get<0>(key), std::get<1>(key), std::get<2>(key), {}});
    groups[it->second].members.push_back(t);
  }
  return groups;
}

// Keeps the groups that are large enough and clearly one-sided; the rest yield nothing.
std::vector<Pattern> extract_patterns(const Json& trades, bool offensive) {
  std::vector<Pattern> out;
  for (auto& g : group_trades(trades)) {
    const int n = static_cast<int>(g.members.size());
    if (n < kMinCluster) continue;
    int wins = 0;
    double total = 0.0;
    for (const auto& t : g.members) {
      wins += trade_won(t);
      total += lesson_number(t, "pnl", 0.0);
    }
    const double wr = static_cast<double>(wins) / n;
    // Rate, count and money must agree. Five trades with 3 wins (0.6) and a positive total are
    // offensive; five with 2 wins (0.4), so 3 losses, and a negative total are defensive. Rates
    // between 0.4 and 0.6 fit neither, and no group can fit both.
    const bool fits = offensive ? (wins >= 2 && wr >= 0.6 && total > 0) : (n - wins >= 2 && wr <= 0.4 && total < 0);
    if (!fits) continue;
    // The members are moved out of the group, so nothing may read `g.members` after this.
    out.push_back(Pattern{offensive, g.regime, g.session, g.side, n, offensive ? wins : n - wins, wr, total,
                          std::move(g.members)});
  }
  return out;
}

// Builds the model's instructions: the totals describe the whole group, while the trade lines are
// only a sample of it.
std::string lesson_prompt(const Pattern& p) {
  const std::string label = p.regime + "/" + p.session + "/" + p.side;
  std::string s;
  s += p.offensive ? "You are a trading coach identifying what strategies are working for a gold (XAUUSD) trader.\n"
                   : "You are a trading coach identifying what's causing losses for a gold (XAUUSD) trader.\n";
  s += p.offensive ? "Give ONE concise, actionable offensive lesson that names the market condition, the direction "
                     "and what to do.\n\n"
                   : "Give ONE concise, actionable defensive lesson that names the market condition, the direction "
                     "and what to do differently.\n\n";
  s += std::string(p.offensive ? "Recent wins in " : "Recent losses in ") + label + " (" + std::to_string(p.n) +
       " trades, win_rate=" + base::format_fixed(p.wr * 100.0, 0) + "%, total_pnl=" + signed_fixed(p.total_pnl, 1) +
       "):\n";
  std::vector<std::string> lines;
  // Limits the sample to the last five members in group order, which bounds the prompt's length:
  // with 7 members the loop starts at index 2.
  const std::size_t from = p.members.size() > 5 ? p.members.size() - 5 : 0;
  for (std::size_t i = from; i < p.members.size(); ++i) {
    const Json& t = p.members[i];
    std::string side = base::to_upper(context_text(t, "side"));
    if (side.empty()) side = "?";
    const Json* adx = base::json_find(t, "adx_value");
    lines.push_back("  " + side + " PnL=" + signed_fixed(lesson_number(t, "pnl", 0.0), 1) +
                    " ADX=" + (adx ? base::json_text(*adx) : std::string("?")) +
                    " outcome=" + (trade_won(t) ? "WIN" : "LOSS"));
  }
  s += base::join(lines, "\n") + "\n\n";
  s += "Rules:\n- Be brief: one sentence, under 100 characters.\n";
  s += p.offensive ? "- Focus on what to REPLICATE, not avoid.\n" : "- Focus on what to AVOID or how to ADAPT.\n";
  s += "- Include specific conditions (regime, session, ADX level if consistent).\n";
  // This answer is the model's way to decline; generate_lesson turns it into null.
  s += "- If no clear pattern: output {\"skip\": true}\n";
  s += std::string("Output JSON: {\"lesson_type\":\"") + (p.offensive ? "OFFENSIVE_FAVOR" : "DEFENSIVE_AVOID") +
       "\",\"lesson_text\":\"...\",\"confidence\":0.0-1.0}";
  return s;
}

// One pattern's lesson, or null.
Json generate_lesson(const Pattern& p, const Json& existing, double now) {
  // The cooldown is tested before the model is called, so a blocked context costs no request. A
  // lesson without `created_at` reads as time 0 and does not block.
  for (const auto& l : existing)
    if (base::json_text_or(l, "regime") == p.regime && base::json_text_or(l, "session") == p.session &&
        base::json_text_or(l, "side") == p.side && std::fabs(now - lesson_number(l, "created_at", 0.0)) < kContextCooldown)
      return nullptr;
  Json reply;
  // Covers both the call and the reading of its answer, so an exception from either costs one
  // lesson and not the cycle.
  try {
    llm::LlmOptions options;
    options.temperature = 0.3;
    options.max_tokens = 200;
    options.timeout_s = 30;
    const std::string text = llm::call_llm(llm::ROLE_TREND_ANALYST, lesson_prompt(p), options);
    if (base::trim(text).empty()) return nullptr;
    reply = base::extract_json_block(text);
  } catch (const std::exception& e) {
    base::log_warning(std::string("[lesson_reflector] LLM lesson generation failed: ") + e.what());
    return nullptr;
  }
  if (!reply.is_object() || base::json_truthy(base::json_at(reply, "skip"))) return nullptr;
  const std::string text = base::trim(base::json_text_or(reply, "lesson_text"));
  // Texts under ten characters are too short to name a condition and an action, and an absent text
  // lands here as well.
  if (base::utf8_length(text) < 10) return nullptr;
  std::string type = base::json_text_or(reply, "lesson_type");
  // The fallback type keeps the pattern's prefix, so is_offensive still sorts the lesson to the
  // right side.
  if (type.empty()) type = std::string(p.offensive ? "OFFENSIVE" : "DEFENSIVE") + "_AVOID";
  double conf = lesson_number(reply, "confidence", 0.0);
  // An absent or unreadable confidence arrives here as 0, so an explicit 0 from the model becomes
  // 0.5 too.
  if (conf == 0.0) conf = 0.5;
  // `created_at` starts both the cooldown and the fading. `win_count` is turned back into wins for
  // defensive patterns: 5 trades with 4 losses have `hits` 4 and store 5 - 4 = 1.
  return Json{{"lesson_type", type},
              {"lesson_text", text},
              {"confidence", base::round_half_even(conf, 2)},
              {"regime", p.regime},
              {"session", p.session},
              {"side", p.side},
              {"created_at", now},
              {"last_applied", 0.0},
              {"effectiveness", 0.0},
              {"hit_count", p.n},
              {"win_count", p.offensive ? p.hits : p.n - p.hits}};
}

// Later trades of a lesson's context move its effectiveness.
void update_effectiveness(const Json& trades) {
  // Loads and saves the lesson file itself, so a caller holding an earlier copy must load again or
  // its save would undo these changes.
  Json lessons = load_lessons();
  bool changed = false;
  for (const auto& t : trades) {
    const std::string regime = context_text(t, "regime"), session = context_text(t, "session"),
                      side = context_text(t, "side");
    const bool won = trade_won(t);
    // Scales by size up to a limit: a result of -25 gives 0.5, and 50 or more either way gives 1.
    const double m = std::min(1.0, std::fabs(lesson_number(t, "pnl", 0.0)) / kFullWeightPnl);
    for (auto& l : lessons) {
      if (base::json_text_or(l, "regime") != regime || base::json_text_or(l, "session") != session ||
          base::json_text_or(l, "side") != side)
        continue;
      const bool offensive = is_offensive(l);
      // A win supports an offensive lesson and a loss supports a defensive one. With a size of 25
      // a win adds 0.05 to an offensive lesson and a loss takes 0.05 away. Only a win against a
      // defensive lesson has a fixed step, -0.05 whatever its size.
      const double delta = won ? (offensive ? 0.1 * m : -0.05) : (offensive ? -0.1 * m : 0.1 * m);
      // The clamp applies after each trade, so a long run in one direction cannot build up beyond
      // 1 and a later opposite trade shows at once.
      l["effectiveness"] =
          base::round_half_even(std::clamp(lesson_number(l, "effectiveness", 0.0) + delta, -1.0, 1.0), 3);
      l["hit_count"] = static_cast<long long>(lesson_number(l, "hit_count", 0.0)) + 1;
      changed = true;
    }
  }
  if (changed) save_lessons(lessons);
}

// Falling back to 0 makes every trade with a positive id count as new.
long long read_cursor() {
  const auto text = base::read_text(reflection_cursor_path());
  if (!text) return 0;
  return base::integer_from_text(base::trim(*text)).value_or(0);
}

// The folder error is ignored because the write would then fail and be logged. After a failed
// write the next cycle sees the same trades as new.
void save_cursor(long long id) {
  std::error_code ec;
  fs::create_directories(reflection_cursor_path().parent_path(), ec);
  if (!base::atomic_write_text(reflection_cursor_path(), std::to_string(id)))
    base::log_warning("[lesson_reflector] save_cursor failed: cannot write " + reflection_cursor_path().string());
}

// The bound keeps the cast within the integer range and below 2^53, where a double still holds
// whole numbers exactly. An id outside it, or none, becomes 0 and so never lies past a cursor of 0
// or more.
long long trade_id(const Json& t) {
  const double id = lesson_number(t, "id", 0.0);
  return std::fabs(id) < 9e15 ? static_cast<long long>(id) : 0;
}

bool is_unavailable(core::LearningStore& brain) {
  return dynamic_cast<core::UnavailableLearningStore*>(&brain) != nullptr;
}

}  // namespace

fs::path reflection_cursor_path() { return core::get_data_dir() / "learning" / "reflection_cursor.txt"; }
fs::path lessons_path() { return core::get_data_dir() / "learning" / "lessons.json"; }

// A file that does not exist yet is the normal first state and stays silent; one that cannot be
// parsed is logged.
Json load_lessons() {
  std::error_code ec;
  if (!fs::exists(lessons_path(), ec)) return Json::array();
  const base::BoundedJson read = base::read_bounded_json(lessons_path());
  if (!read.value) {
    base::log_warning("[lesson_reflector] load_lessons failed: " + lessons_path().string() + " is not valid JSON");
    return Json::array();
  }
  return read.value->is_array() ? *read.value : Json::array();
}

// Drops expired lessons, sorts, then caps each type. The sort has to come first, because the cap
// keeps whatever it meets first. Lessons without `created_at` read as time 0 and are dropped as
// expired.
bool save_lessons(const Json& lessons) {
  const double now = base::now_epoch();
  std::vector<Json> kept;
  if (lessons.is_array())
    for (const auto& l : lessons)
      if (now - lesson_number(l, "created_at", 0.0) < kLessonLifetime) kept.push_back(l);
  // Being stable, the sort leaves lessons of equal effectiveness in their earlier order.
  std::stable_sort(kept.begin(), kept.end(), [](const Json& a, const Json& b) {
    return lesson_number(a, "effectiveness", 0.0) > lesson_number(b, "effectiveness", 0.0);
  });
  std::map<std::string, std::size_t> per_type;
  Json out = Json::array();
  for (auto& l : kept) {
    const std::string type = base::json_text_or(l, "lesson_type", "DEFENSIVE_AVOID");
    // Counts before comparing, so the 8th lesson of a type stays and the 9th is left out.
    if (++per_type[type] > kLessonsPerType) continue;
    out.push_back(std::move(l));
  }
  std::error_code ec;
  fs::create_directories(lessons_path().parent_path(), ec);
  if (!base::atomic_write_text(lessons_path(), base::dump_pretty(out, 2))) {
    base::log_warning("[lesson_reflector] save_lessons failed: cannot write " + lessons_path().string());
    return false;
  }
  return true;
}

// Fades in a straight line: 0.8 at 15 of 30 days shows 0.8 * 0.5 = 0.4. A lesson without
// `created_at` is treated as new and does not fade.
double decayed_confidence(const Json& lesson, double now) {
  const double age = now - lesson_number(lesson, "created_at", now);
  if (age >= kLessonLifetime) return 0.0;
  const double c = lesson_number(lesson, "confidence", 0.5) * (1.0 - age / kLessonLifetime);
  return base::round_half_even(std::max(0.0, c), 2);
}

// Asks for a single trade, so a caller can test cheaply whether a cycle has anything to do.
bool has_trades_past_cursor(core::LearningStore& brain) {
  const Json newest = brain.query_recent_closed_trades(1);
  return newest.is_array() && !newest.empty() && trade_id(newest[0]) > read_cursor();
}

Json run_reflection_cycle(core::LearningStore& brain) {
  if (is_unavailable(brain))
    return Json{{"new_offensive", 0}, {"new_defensive", 0}, {"trades_analyzed", 0}, {"error", "no_brain"}};
  const long long cursor = read_cursor();
  const Json recent = brain.query_recent_closed_trades(kTradesPerCycle);
  Json fresh = Json::array();
  // Starting from the old cursor means the saved value can never move backwards.
  long long highest = cursor;
  if (recent.is_array())
    for (const auto& t : recent)
      if (trade_id(t) > cursor) {
        fresh.push_back(t);
        highest = std::max(highest, trade_id(t));
      }
  // Must run before new lessons are made: otherwise they would be scored by the very trades they
  // came from.
  if (!fresh.empty()) update_effectiveness(fresh);
  if (fresh.size() < static_cast<std::size_t>(kMinCluster)) {
    // Too few for a pattern, but these trades have already moved effectiveness, so the cursor
    // passes them to keep them from counting twice.
    if (!fresh.empty()) save_cursor(highest);
    return Json{{"new_offensive", 0}, {"new_defensive", 0}, {"trades_analyzed", fresh.size()}};
  }
  // Loaded only now, after update_effectiveness has saved its changes, because this copy is
  // written back below.
  Json existing = load_lessons();
  std::vector<Pattern> patterns = extract_patterns(fresh, true);
  for (auto& p : extract_patterns(fresh, false)) patterns.push_back(std::move(p));
  const double now = base::now_epoch();
  Json made = Json::array();
  for (const auto& p : patterns) {
    // The cooldown test sees the lessons made earlier in this cycle together with the stored ones.
    Json pool = existing;
    for (const auto& l : made) pool.push_back(l);
    Json lesson = generate_lesson(p, pool, now);
    if (!lesson.is_null()) made.push_back(std::move(lesson));
  }
  if (!made.empty()) {
    Json all = existing;
    for (const auto& l : made) all.push_back(l);
    save_lessons(all);
  }
  // Saved last, so a cycle cut short during the model calls finds the same trades again. It also
  // moves when no pattern gave a lesson.
  save_cursor(highest);
  int offensive = 0;
  for (const auto& l : made) offensive += is_offensive(l);
  return Json{{"new_offensive", offensive},
              {"new_defensive", static_cast<int>(made.size()) - offensive},
              {"trades_analyzed", fresh.size()}};
}

// Works on copies, so the faded confidence is returned but not written to the file.
Json get_active_lessons(int limit, std::string_view regime, std::string_view session, std::string_view side) {
  const double now = base::now_epoch();
  std::vector<std::pair<double, Json>> scored;
  for (Json l : load_lessons()) {
    if (!l.is_object()) continue;
    l["confidence"] = decayed_confidence(l, now);
    // Effectiveness adds between -2 and 2 to the context points: 0.5 with the same regime and
    // session scores 1 + 3 + 2 = 6.
    double score = lesson_number(l, "effectiveness", 0.0) * 2;
    if (!regime.empty() && base::json_text_or(l, "regime") == regime) score += 3;
    if (!session.empty() && base::json_text_or(l, "session") == session) score += 2;
    if (!side.empty() && base::json_text_or(l, "side") == side) score += 1;
    scored.emplace_back(score, std::move(l));
  }
  std::stable_sort(scored.begin(), scored.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  Json out = Json::array();
  // The limit cuts before the confidence test, so a faded lesson among the first leaves a shorter
  // result and the next one does not move up. A negative limit counts as 0.
  for (std::size_t i = 0; i < scored.size() && i < static_cast<std::size_t>(std::max(0, limit)); ++i)
    if (lesson_number(scored[i].second, "confidence", 0.0) > 0.05) out.push_back(scored[i].second);
  return out;
}

Json scan_opportunities(core::LearningStore& brain, int limit) {
  try {
    const Json trades = brain.query_recent_closed_trades(kTradesPerScan);
    if (!trades.is_array()) return Json::array();
    struct Opportunity {
      double win_rate;
      std::size_t n;
      Json record;
    };
    std::vector<Opportunity> found;
    for (const auto& g : group_trades(trades)) {
      const std::size_t n = g.members.size();
      // Larger groups are no longer low experience, and a single trade says too little.
      if (n < 2 || n > 4) continue;
      int wins = 0;
      double total = 0.0;
      for (const auto& t : g.members) {
        wins += trade_won(t);
        total += lesson_number(t, "pnl", 0.0);
      }
      const double wr = static_cast<double>(wins) / n;
      // In practice this asks for 2 wins of 2, at least 2 of 3 (0.67) or at least 3 of 4 (0.75).
      if (wr < 0.6 || !(total > 0)) continue;
      found.push_back(Opportunity{wr, n,
                                  Json{{"regime", g.regime},
                                       {"session", g.session},
                                       {"side", g.side},
                                       {"n", n},
                                       {"wins", wins},
                                       {"win_rate", base::round_half_even(wr, 2)},
                                       {"avg_pnl", base::round_half_even(total / n, 2)}}});
    }
    // Compares the unrounded rates; on a tie the context with fewer trades comes first, so 2 of 2
    // goes before 3 of 3.
    std::stable_sort(found.begin(), found.end(), [](const auto& a, const auto& b) {
      return a.win_rate != b.win_rate ? a.win_rate > b.win_rate : a.n < b.n;
    });
    Json out = Json::array();
    for (std::size_t i = 0; i < found.size() && i < static_cast<std::size_t>(std::max(0, limit)); ++i)
      out.push_back(found[i].record);
    return out;
  } catch (const std::exception& e) {
    // No opportunities: the block goes without them.
    base::log_warning_once(std::string("[lesson_reflector] opportunity scan failed: ") + e.what());
    return Json::array();
  }
}

// A value that is not an array counts as empty, which is how the null default for the
// opportunities works.
std::string _format_lessons_for_prompt(const Json& lessons, const Json& opportunities) {
  const bool any_lessons = lessons.is_array() && !lessons.empty();
  const bool any_opps = opportunities.is_array() && !opportunities.empty();
  if (!any_lessons && !any_opps) return "";
  std::vector<std::string> lines{"\n## Trading Lessons (accumulated from your own experience)"};
  auto lesson_line = [](const Json& l) {
    return "  → " + base::json_text_or(l, "lesson_text") + "  [confidence: " +
           base::format_fixed(lesson_number(l, "confidence", 0.5) * 100.0, 0) +
           "%, eff: " + signed_fixed(lesson_number(l, "effectiveness", 0.0), 1) + "]";
  };
  if (any_lessons) {
    std::vector<std::string> good, careful;
    // Splitting keeps the incoming order, so each list stays ranked best first.
    for (const auto& l : lessons) (is_offensive(l) ? good : careful).push_back(lesson_line(l));
    if (!good.empty()) {
      lines.push_back("\nWhat has been working for you:");
      lines.insert(lines.end(), good.begin(), good.end());
    }
    if (!careful.empty()) {
      lines.push_back("\nWhat to be careful about:");
      lines.insert(lines.end(), careful.begin(), careful.end());
    }
  }
  if (any_opps) {
    lines.push_back("\n## Low-Experience Opportunities (test with 0.01 lots)");
    for (const auto& o : opportunities)
      lines.push_back("  → " + base::json_text_or(o, "session") + "/" + base::json_text_or(o, "side") + " in " +
                      base::json_text_or(o, "regime") + ": " + base::json_text(base::json_at(o, "wins")) + "/" +
                      base::json_text(base::json_at(o, "n")) + " wins (" +
                      base::format_fixed(lesson_number(o, "win_rate", 0.0) * 100.0, 0) + "%), avg PnL " +
                      signed_fixed(lesson_number(o, "avg_pnl", 0.0), 1) + "  — consider mini position");
  }
  return base::join(lines, "\n") + "\n";
}

// The context steers only the lessons; the opportunities are the same for any regime, session and
// side.
std::string lesson_prompt_block(core::LearningStore& brain, std::string_view regime, std::string_view session,
                                std::string_view side) {
  return _format_lessons_for_prompt(get_active_lessons(4, regime, session, side), scan_opportunities(brain, 3));
}

}  // namespace pelmora::learning
