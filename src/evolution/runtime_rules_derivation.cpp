/*
 * Turns trading performance figures and the weekly review into runtime rules per session and per
 * regime, and serves them to core. The review is first reduced to lists of names to favor or
 * avoid. Each session's and regime's statistics are then combined with those lists, and sessions
 * that pass the safety limits also go into the injected rules. The result is written to the rules
 * file together with a governance summary that covers the promotion gates. Readers get the stored
 * file if it exists. If it is missing, a single background thread derives it while callers go on
 * with the last rules kept in memory under a mutex, or with an empty object.
 */
#include "evolution/runtime_rules_derivation.hpp"

#include <algorithm>
#include <cmath>
#include <memory>
#include <mutex>
#include <set>
#include <vector>

#include "base/bounded_json.hpp"
#include "base/clock.hpp"
#include "base/env.hpp"
#include "base/file_io.hpp"
#include "base/log.hpp"
#include "base/named_thread.hpp"
#include "base/text.hpp"
#include "core/app_paths.hpp"
#include "core/effective_params.hpp"
#include "core/runtime_rules.hpp"
#include "evolution/briefing/briefing.hpp"
#include "evolution/rollout_manager.hpp"
#include "evolution/training_files.hpp"
#include "market/regime_vocabulary.hpp"

namespace pelmora::evolution {

namespace fs = std::filesystem;
using base::json_at;
using base::json_blank;
using base::json_find_set;
using base::json_int;
using base::json_map_at;
using base::json_num;
using base::json_str;
using base::json_text;
using base::json_text_or;
using base::json_truthy;

namespace {

// Upper case is required here: review texts are upper-cased before the search, so a lower-case
// entry would never match. Hits are passed through canonical_regime before they are listed.
constexpr const char* kRuleRegimes[] = {"EXTREME",       "RANGING",       "BREAKOUT",        "TRENDING",
                                        "UNCERTAIN",     "FAKE_TREND",    "TRANSITION",      "WEAK_TREND",
                                        "STRONG_TREND",  "EXTREME_TREND", "STEALTH_TREND",   "SHOCK_REPRICING",
                                        "VOLATILITY_SPIKE"};
// Age in seconds up to which an unforced refresh hands back the stored file instead of deriving
// again; the limit itself still counts as fresh.
constexpr double kFreshSeconds = 300.0;
// The largest profit factor a file carries (an unbounded one is written so).
constexpr double kProfitFactorCap = 999.0;

// Keeps stored deltas and sizes to four decimals, so 0.01234 becomes 0.0123.
double r4(double x) { return base::round_half_even(x, 4); }

// A number of a statistics map; text ("Infinity", "inf") read through the
// number reader, anything else the fallback.
double stat(const Json& m, std::string_view key, double fallback = 0.0) {
  const Json* v = json_find_set(m, key);
  if (!v) return fallback;
  if (v->is_number()) return v->get<double>();
  if (v->is_string()) {
    if (auto d = base::number_from_text(v->get<std::string>())) return *d;
  }
  return fallback;
}

// Maps a spelling to the market vocabulary's name. An unknown name comes back as it is, so its
// statistics still get a rule under their own key.
std::string canonical_regime(const std::string& upper) {
  if (auto r = market::regime_from_text(upper)) return std::string(market::to_text(*r));
  return upper;
}

std::string gmt_z() { return base::fmt_utc_z(base::now()); }

// An absent, damaged or non-object file reads as an empty map, so callers look up keys without
// checking first and land on their defaults.
Json read_map(const fs::path& p) {
  auto read = base::read_bounded_json(p);
  if (!read.value || !read.value->is_object()) return Json::object();
  return *read.value;
}

// A baseline configuration that fails to load counts as an empty section; the settings read from
// it then fall back to their defaults instead of stopping the derivation.
Json dozuza_section() {
  try {
    return json_map_at(core::load_baseline_config(), "dozuza");
  } catch (const std::exception&) {
    return Json::object();
  }
}

bool contains_any(const std::string& text, std::initializer_list<const char*> words) {
  for (const char* w : words)
    if (text.find(w) != std::string::npos) return true;
  return false;
}

void add_once(Json& list, const std::string& name) {
  for (const auto& v : list)
    if (v == name) return;
  list.push_back(name);
}

// Anything but an array counts as listing nothing. The comparison is exact, so the name must
// already be in the upper-case or canonical form the directives use.
bool listed(const Json& list, const std::string& name) {
  if (!list.is_array()) return false;
  return std::any_of(list.begin(), list.end(), [&](const Json& v) { return v == name; });
}

// One confidence step of a decision matrix. require_pullback is always an array: the two accepted
// pullback grades, or empty when no pullback is demanded.
Json tier(double min_conf, const char* mode, bool confirm, bool pullback) {
  Json t{{"min_confidence", min_conf}, {"mode", mode}, {"require_confirmation", confirm}};
  t["require_pullback"] = pullback ? Json::array({"HEALTHY", "STRONG"}) : Json::array();
  return t;
}

// The low step carries only a mode and no threshold, since it stands for whatever misses the other
// two.
Json matrix(Json high, Json mid, const char* low) {
  return Json{{"high_conf", std::move(high)}, {"mid_conf", std::move(mid)}, {"low_conf", {{"mode", low}}}};
}

// The checks run from strongest to weakest: a block wins over the action, and the action wins over
// the session's name. A session that the review favors but whose figures block it therefore still
// gets the blocking matrix. The two overlap matrices apply only while the action is neutral.
Json session_matrix(bool hard_block, const std::string& action, const std::string& name) {
  if (hard_block) {
    Json h = tier(0.82, "LIMIT", true, true);
    h["max_rsi_buy"] = 78;
    h["min_rsi_sell"] = 22;
    return matrix(h, tier(0.40, "REVIEW", false, false), "BLOCK");
  }
  if (action == "avoid") {
    Json h = tier(0.80, "ALLOW_MARKET_IF_TREND", true, true);
    h["min_adx"] = 24;
    h["max_rsi_buy"] = 80;
    h["min_rsi_sell"] = 20;
    return matrix(h, tier(0.68, "LIMIT", false, false), "REVIEW");
  }
  if (action == "favor") {
    Json h = tier(0.76, "ALLOW_MARKET_IF_TREND", false, false);
    h["min_adx"] = 20;
    return matrix(h, tier(0.64, "LIMIT", false, false), "REVIEW");
  }
  if (name == "LONDON_NY_OVERLAP") {
    Json h = tier(0.76, "ALLOW_MARKET_IF_TREND", false, false);
    h["min_adx"] = 22;
    h["max_rsi_buy"] = 82;
    h["min_rsi_sell"] = 18;
    return matrix(h, tier(0.64, "LIMIT", false, false), "REVIEW");
  }
  if (name == "ASIA_LONDON_OVERLAP") {
    Json h = tier(0.78, "ALLOW_MARKET_IF_TREND", true, true);
    h["min_adx"] = 22;
    h["max_rsi_buy"] = 80;
    h["min_rsi_sell"] = 20;
    return matrix(h, tier(0.66, "LIMIT", false, false), "REVIEW");
  }
  return matrix(tier(0.80, "LIMIT", true, true), tier(0.66, "LIMIT", false, false), "REVIEW");
}

// Takes the first of the four keys with a finite, non-zero number and cuts off any fraction. With
// sample_size 0 and trades 42 the result is 42; with none usable it is 0, which later counts as
// unreliable evidence.
long long sample_size(const Json& s) {
  for (const char* k : {"sample_size", "trade_count", "trades", "count"}) {
    double v = stat(s, k);
    if (v != 0.0 && std::isfinite(v)) return static_cast<long long>(v);
  }
  return 0;
}

struct SessionRule {
  std::string action = "neutral";
  bool limit_only = false;
  double delta = 0.0;
  double size = 1.0;
  std::vector<std::string> reasons;
  // Only ever tightens: the lower delta and the lower size survive. A rule at 0.03 and 1.02 given
  // avoid(-0.03, 0.9) ends at -0.03 and 0.9, while one already at -0.04 and 0.88 keeps its values.
  // Earlier reasons stay in the list.
  void avoid(double d, double s, const char* why) {
    action = "avoid";
    limit_only = true;
    delta = std::min(delta, d);
    size = std::min(size, s);
    reasons.emplace_back(why);
  }
};

// Judges in a fixed order: the statistics, then the review's favor and avoid lists, then the
// special cases of the two overlaps, and last the block. Later steps override the action of
// earlier ones, so moving one changes results. Missing figures read as 0, so a session without a
// profit factor starts in the avoid branch.
Json derive_session_rule(const std::string& name, const Json& s, const Json& directives) {
  const double W = stat(s, "win_rate_pct");
  const double PF = stat(s, "profit_factor");
  const double L = stat(s, "recent_loss_streak");
  const long long N = sample_size(s);
  // Below 40 trades the evidence counts as thin: no session can be blocked, and the two overlaps
  // get defaults instead of a verdict from their figures.
  const bool reliable = N >= 40;
  const double bias = stat(s, "confidence_bias");
  const double mult = stat(s, "live_multiplier", 1.0);

  SessionRule r;
  if (W >= 75 && PF >= 1.5) {
    r.action = "favor";
    // The bonus stays within 0 to 0.04: a bias of 0.06 gives 0.04 and one of -0.02 gives 0. The
    // size below has a floor of 1.0 but no ceiling here; the injection limits in
    // derive_runtime_rules catch large ones.
    r.delta = std::min(0.04, std::max(0.0, bias));
    r.size = std::max(1.0, mult);
    r.reasons.push_back("win_rate=" + base::format_fixed(W, 1));
    r.reasons.push_back("pf=" + base::format_fixed(std::min(PF, kProfitFactorCap), 2));
  } else if (PF < 0.8 || L >= 2) {
    // A weak profit factor costs more than a losing streak: 0.7 gives -0.04, while 1.2 with two
    // losses in a row gives -0.02. The multiplier can lower the size below 0.88 but not raise it
    // above.
    r.action = "avoid";
    r.limit_only = true;
    r.delta = PF < 0.8 ? -0.04 : -0.02;
    r.size = std::min(0.88, mult);
    r.reasons.push_back("pf=" + base::format_fixed(PF, 2));
    if (L > 0) r.reasons.push_back("loss_streak=" + std::to_string(static_cast<long long>(L)));
  }
  // extract_review_directives creates all the lists even for an empty review, so these lookups by
  // key find an array.
  if (listed(directives["favor_sessions"], name)) {
    r.action = "favor";
    r.delta = std::max(r.delta, 0.03);
    r.size = std::max(r.size, 1.02);
    r.reasons.emplace_back("weekly_review_favor");
  }
  // Applied after the favor list, so a session on both lists ends as avoid. The flag also switches
  // off the overlap cases below, which could otherwise turn the review's avoid back into favor or
  // neutral.
  const bool review_avoid = listed(directives["avoid_sessions"], name);
  if (review_avoid) r.avoid(-0.03, 0.9, "weekly_review_avoid");

  if (name == "ASIA_LONDON_OVERLAP" && !review_avoid) {
    // Thin evidence cancels the verdict reached so far. With 10 trades and a profit factor of 0.5,
    // the earlier avoid at -0.04 and 0.88 becomes neutral at 0 and 0.98. A favorable delta is
    // kept, and the size is held between 0.98 and 1.02.
    if (!reliable) {
      r.action = "neutral";
      r.limit_only = false;
      r.delta = std::max(r.delta, 0.0);
      r.size = std::max(0.98, std::min(r.size, 1.02));
      r.reasons.emplace_back("asia_london_overlap_cautious_default_low_evidence");
    } else if (PF >= 0.78 || (W >= 50 && L <= 1)) {
      r.action = "favor";
      r.limit_only = false;
      r.delta = std::max(r.delta, 0.01);
      r.size = std::max(r.size, 1.0);
      r.reasons.emplace_back("asia_london_overlap_cautious_opportunity");
    } else if (PF <= 0.55 && L >= 2 && W < 45) {
      r.avoid(-0.03, 0.9, "asia_london_overlap_evidence_deteriorated");
    }
  }
  if (name == "LONDON_NY_OVERLAP" && !review_avoid) {
    const bool low = !reliable;
    // Here thin evidence leads to favor, unlike the other overlap, which becomes neutral. Only
    // enough trades with clearly bad figures reach the avoid branch.
    if (low || PF >= 0.72 || (W >= 48 && L <= 1)) {
      r.action = "favor";
      r.limit_only = false;
      r.delta = std::max(r.delta, 0.01);
      r.size = std::max(r.size, 1.0);
      r.reasons.emplace_back(low ? "overlap_opportunity_default_low_evidence" : "overlap_opportunity_default");
    } else if (PF <= 0.5 && L >= 3 && W < 42) {
      r.avoid(-0.03, 0.9, "overlap_evidence_deteriorated");
    }
  }
  // Worked out from the figures alone, whatever the action. The overlaps need more trades and all
  // of their conditions at once; other sessions need 40 trades and either a profit factor of at
  // most 0.5 or four losses with a win rate below 40. LONDON with 40 trades at 0.5 is blocked,
  // while LONDON_NY_OVERLAP with the same figures is not.
  bool block = false;
  if (name == "LONDON_NY_OVERLAP")
    block = N >= 60 && PF <= 0.45 && L >= 4 && W < 40;
  else if (name == "ASIA_LONDON_OVERLAP")
    block = N >= 50 && PF <= 0.5 && L >= 3 && W < 42;
  else
    block = reliable && (PF <= 0.5 || (L >= 4 && W < 40));

  std::string reason;
  for (const auto& x : r.reasons) reason += (reason.empty() ? "" : " | ") + x;
  return Json{{"action", r.action},
              {"limit_only", r.limit_only},
              {"block", block},
              {"confidence_delta", r4(r.delta)},
              {"size_multiplier", r4(r.size)},
              {"decision_matrix", session_matrix(block, r.action, name)},
              {"sample_size", N},
              {"evidence_reliable", reliable},
              {"reason", reason.empty() ? std::string("derived_from_performance") : reason}};
}

// The key must already be canonical, because the review lists hold canonical names and are
// compared exactly. Missing figures read as 0 and give avoid, yet never a block, since that needs
// an average below zero.
Json derive_regime_rule(const std::string& key, const Json& s, const Json& directives) {
  const double PF = stat(s, "profit_factor");
  const double A = stat(s, "avg_pnl");
  const double bias = stat(s, "confidence_bias");
  const double mult = stat(s, "live_multiplier", 1.0);
  std::string action = "neutral";
  bool limit_only = false;
  double delta = 0.0, size = 1.0;
  if (PF >= 1.3 && A > 0) {
    action = "favor";
    delta = std::min(0.03, std::max(0.0, bias));
    size = std::max(1.0, mult);
  } else if (PF < 0.85 && A <= 0) {
    action = "avoid";
    limit_only = true;
    delta = -0.03;
    size = std::min(0.9, mult);
  }
  if (listed(directives["favor_regimes"], key)) {
    action = "favor";
    delta = std::max(delta, 0.02);
    size = std::max(size, 1.02);
  }
  // Comes after the favor list so that avoid wins for a regime named on both.
  if (listed(directives["avoid_regimes"], key)) {
    action = "avoid";
    limit_only = true;
    delta = std::min(delta, -0.03);
    size = std::min(size, 0.9);
  }
  // TRANSITION is cut in size rather than blocked. With a profit factor of 0.5 and an average of
  // -3 it ends as avoid with size 0.82 and block false; another regime with these figures and the
  // default multiplier has size 0.9 and block true.
  if (key == "TRANSITION" && action == "avoid") {
    limit_only = true;
    delta = std::min(delta, -0.02);
    size = std::min(size, 0.82);
  }
  const bool block = key != "TRANSITION" && PF <= 0.6 && A < 0;
  return Json{{"action", action},
              {"limit_only", limit_only},
              {"block", block},
              {"high_confidence_exception", key == "TRANSITION" ? Json(0.8) : Json(nullptr)},
              {"confidence_floor_delta", r4(delta)},
              {"size_multiplier", r4(size)},
              {"reason", "pf=" + base::format_fixed(std::min(PF, kProfitFactorCap), 2) +
                             " | avg_pnl=" + base::format_fixed(A, 2)}};
}

// Builds the governance entries and, as a side effect, may write the auto-governance status file.
// Deriving rules therefore touches more than the rules file.
Json governance_priority(const Json& performance_factors) {
  Json out = Json::array();
  const Json status = read_map(default_training_dir() / "training_status.json");
  const Json gate = json_map_at(status, "qualityGate");
  // Without a readable status file the gate map is empty, so training counts as not ready and the
  // message falls back to "training gate blocked".
  const bool ready = json_truthy(json_at(gate, "ready_for_training"));
  std::string message = "training gate ready";
  if (!ready) {
    std::string joined;
    const Json& reasons = json_at(gate, "blocked_reasons");
    if (reasons.is_array())
      for (const auto& r : reasons) joined += (joined.empty() ? "" : ", ") + json_text(r);
    message = joined.empty() ? std::string("training gate blocked") : joined;
  }
  out.push_back({{"type", "training_ready"}, {"count", ready ? 1 : 0}, {"message", message}});
  const long long critical = static_cast<long long>(stat(gate, "critical_anomalies"));
  out.push_back({{"type", "critical_anomalies"}, {"count", critical}, {"message", "critical=" + std::to_string(critical)}});
  const long long usable = static_cast<long long>(stat(json_map_at(performance_factors, "quality"), "usable_trade_count"));
  out.push_back({{"type", "usable_trade_count"}, {"count", usable}, {"message", "usable=" + std::to_string(usable)}});

  // Gate evaluation may throw, for example on a statistic that is not a number. It is caught here
  // so that the three entries above and the rules themselves still come out.
  try {
    const fs::path root = core::get_storage_root();
    const std::string mode = get_promotion_mode(root, "default");
    const Json gates = evaluate_promotion_gates(root, "default");
    // Gates are split in their given order. The next mode comes from the first pending gate,
    // otherwise from the first ready one, and is "paper" when there are none.
    std::vector<Json> pending, done;
    if (gates.is_array())
      for (const auto& g : gates) (json_truthy(json_at(g, "ready")) ? done : pending).push_back(g);
    std::string next = !pending.empty() ? json_str(pending.front(), "next_mode")
                       : !done.empty()  ? json_str(done.front(), "next_mode")
                                        : "paper";
    std::string msg = mode + "->" + next + ": ";
    if (pending.empty()) {
      msg += "all gates ready";
    } else {
      // Names at most three pending gates as gate=current/required, while the entry's count covers
      // all of them.
      for (size_t i = 0; i < pending.size() && i < 3; ++i)
        msg += (i ? ", " : "") + json_text_or(pending[i], "gate") + "=" + json_text(json_at(pending[i], "current")) +
               "/" + json_text(json_at(pending[i], "required"));
    }
    out.push_back({{"type", "promotion_pending"}, {"count", static_cast<long long>(pending.size())}, {"message", msg}});
    // With no ready gate nothing is written, and the status file keeps its previous content. The
    // record only reports: an action such as "promote_to_paper" does not change the tenant's mode
    // here.
    if (!done.empty() && !next.empty()) {
      const bool all = pending.empty();
      Json items = Json::array();
      for (const auto& g : done)
        items.push_back(
            Json{{"gate", json_at(g, "gate")}, {"current", json_at(g, "current")}, {"required", json_at(g, "required")}});
      Json record{{"status", all ? "PROMOTION_READY" : "PARTIAL_GATES_PASSED"},
                  {"current_mode", mode},
                  {"next_mode", next},
                  {"last_action", all ? "promote_to_" + next : std::string("gates_partial")},
                  {"gates_summary",
                   {{"total", static_cast<long long>(gates.size())},
                    {"ready", static_cast<long long>(done.size())},
                    {"pending", static_cast<long long>(pending.size())},
                    {"ready_items", items}}},
                  {"updated_at", base::fmt_iso_utc(base::now())},
                  {"source", "dozuza_bridge"}};
      if (!write_training_json(auto_governance_status_path(), record))
        base::log_warning_once("[runtime_rules] auto-governance status not written");
    }
  } catch (const std::exception& e) {
    base::log_warning_once(std::string("[runtime_rules] promotion gates unavailable: ") + e.what());
  }
  if (out.size() > 8) out.erase(out.begin() + 8, out.end());
  return out;
}

}  // namespace

fs::path auto_governance_status_path() { return core::get_logs_dir() / "auto_governance_status_latest.json"; }
fs::path weekly_review_path() { return core::get_app_dir() / "reports" / "dozuza_weekly_review.json"; }

// Reduces an item to one searchable line. For an object, the listed keys that hold text are joined
// in this order by " | ", other keys are ignored, and an object with none of them gives an empty
// text.
std::string review_item_text(const Json& item) {
  if (item.is_string()) return item.get<std::string>();
  if (item.is_object()) {
    std::string out;
    for (const char* k : {"name", "item", "pattern", "message", "detail", "task", "summary", "type"}) {
      const Json* v = json_find_set(item, k);
      if (json_blank(v)) continue;
      std::string t = json_text(*v);
      if (t.empty()) continue;
      out += (out.empty() ? "" : " | ") + t;
    }
    return out;
  }
  return json_text(item);
}

// Only the words of an item decide whether it favors or avoids, not the list it came from: an
// entry of best_patterns without one of the positive words favors nothing.
Json extract_review_directives(const Json& weekly_review) {
  Json d{{"avoid_sessions", Json::array()}, {"favor_sessions", Json::array()}, {"avoid_regimes", Json::array()},
         {"favor_regimes", Json::array()},  {"focus_topics", Json::array()},   {"skill_summary", Json::array()}};
  std::vector<std::string> texts;
  for (const char* key : {"best_patterns", "failure_patterns", "action_items", "memory_notes", "governance_notes"}) {
    const Json& list = json_at(weekly_review, key);
    if (!list.is_array()) continue;
    for (const auto& item : list) texts.push_back(review_item_text(item));
  }
  const Json& summary = json_at(json_at(weekly_review, "skill"), "summary");
  if (summary.is_array())
    for (const auto& s : summary) {
      std::string t = json_text(s);
      if (base::trim(t).empty()) continue;
      // Checked after blank entries are skipped, so the five places go to entries with text.
      if (d["skill_summary"].size() >= 5) break;
      d["skill_summary"].push_back(t);
    }
  const Json& actions = json_at(weekly_review, "action_items");
  if (actions.is_array())
    for (size_t i = 0; i < actions.size() && i < 5; ++i) d["focus_topics"].push_back(review_item_text(actions[i]));

  for (const auto& raw : texts) {
    const std::string text = base::to_upper(raw);
    // Words match anywhere in the text, also inside longer words. A text with both kinds counts as
    // negative: "good win rate but high risk in RANGING" puts the regime on the avoid list only.
    const bool positive = contains_any(text, {"BEST", "FAVOR", "WIN", "PROFIT", "GOOD", "PROMOTE"});
    const bool negative = contains_any(text, {"AVOID", "FAIL", "LOSS", "BLOCK", "UNDERPERFORM", "RISK"});
    for (const char* s : kRuleSessions) {
      if (text.find(s) == std::string::npos) continue;
      if (positive && !negative) add_once(d["favor_sessions"], s);
      if (negative) add_once(d["avoid_sessions"], s);
    }
    // A name may land on both lists through different texts. That is settled later, where the rule
    // functions apply avoid after favor.
    for (const char* r : kRuleRegimes) {
      if (text.find(r) == std::string::npos) continue;
      const std::string canon = canonical_regime(r);
      if (positive && !negative) add_once(d["favor_regimes"], canon);
      if (negative) add_once(d["avoid_regimes"], canon);
    }
  }
  return d;
}

bool runtime_rules_auto_inject() {
  // A non-blank environment value decides alone, before the configuration is read. Only 1, true
  // and yes, in any letter case, switch injection on; any other text, such as "on", switches it
  // off.
  if (auto v = base::get_env("DOZUZA_AUTO_INJECT"); v && !base::trim(*v).empty()) {
    const std::string low = base::to_lower(base::trim(*v));
    return low == "1" || low == "true" || low == "yes";
  }
  const Json* flag = json_find_set(dozuza_section(), "auto_inject");
  return flag ? json_truthy(*flag) : true;
}

Json runtime_rules_safety() {
  Json safety{{"min_sample_size", 60}, {"min_win_rate", 70.0}, {"max_confidence_delta", 0.2}, {"max_size_delta", 0.25}};
  const Json over = json_map_at(dozuza_section(), "safety");
  // The configuration can only replace the four limits above, and only with numbers. Unknown keys
  // and values given as text are ignored, so the default stays in force.
  for (auto it = over.begin(); it != over.end(); ++it)
    if (safety.contains(it.key()) && it.value().is_number()) safety[it.key()] = it.value();
  return safety;
}

// Computes the complete rules document without writing it; refresh_runtime_rules stores it. The
// trade snapshot has no influence on the result.
Json derive_runtime_rules(const Json& /*trade_snapshot*/, const Json& weekly_review, const Json& performance_factors) {
  const Json directives = extract_review_directives(weekly_review);
  const Json sessions = json_map_at(performance_factors, "session");
  const Json regimes = json_map_at(performance_factors, "regime");

  Json session_features = Json::object();
  for (auto it = sessions.begin(); it != sessions.end(); ++it) {
    if (!it.value().is_object()) continue;
    // Review directives and overlap checks use upper-case names, so the key is raised before the
    // rule is derived. Two keys that differ only in case share one entry, and the later one
    // replaces the earlier.
    const std::string name = base::to_upper(it.key());
    session_features[name] = derive_session_rule(name, it.value(), directives);
  }
  // This overlap always gets an entry, even with no performance data at all. It borrows LONDON's
  // matrix, including a blocking one, but its own action stays neutral. As it is absent from the
  // input sessions, the loop below never injects it.
  if (!session_features.contains("ASIA_LONDON_OVERLAP")) {
    Json m;
    if (session_features.contains("LONDON")) {
      m = session_features["LONDON"]["decision_matrix"];
    } else {
      Json h = tier(0.78, "ALLOW_MARKET_IF_TREND", true, true);
      h["min_adx"] = 22;
      m = matrix(h, tier(0.66, "LIMIT", false, false), "REVIEW");
    }
    session_features["ASIA_LONDON_OVERLAP"] = Json{{"action", "neutral"},
                                                   {"limit_only", false},
                                                   {"block", false},
                                                   {"confidence_delta", 0.0},
                                                   {"size_multiplier", 1.0},
                                                   {"decision_matrix", m},
                                                   {"sample_size", 0},
                                                   {"evidence_reliable", false},
                                                   {"reason", "asia_london_overlap_default_from_london"}};
  }

  Json regime_features = Json::object();
  for (auto it = regimes.begin(); it != regimes.end(); ++it) {
    if (!it.value().is_object()) continue;
    // Different spellings of one regime meet under the same canonical key, where the last one read
    // replaces the others.
    const std::string key = canonical_regime(base::to_upper(it.key()));
    regime_features[key] = derive_regime_rule(key, it.value(), directives);
  }

  const bool inject = runtime_rules_auto_inject();
  Json injected = Json::object();
  if (inject) {
    const Json safety = runtime_rules_safety();
    for (auto it = sessions.begin(); it != sessions.end(); ++it) {
      if (!it.value().is_object()) continue;
      const std::string name = base::to_upper(it.key());
      const Json& rule = session_features[name];
      const double delta = json_num(rule, "confidence_delta");
      const double size = json_num(rule, "size_multiplier", 1.0);
      // All four limits must hold. By default, LONDON with 60 trades, win rate 76, profit factor
      // 1.6, bias 0.06 and multiplier 1.1 gives 0.04 and 1.1 and is injected. With multiplier 1.4
      // the size is 0.4 away from 1.0, above 0.25, so it stays an offline feature.
      if (json_int(rule, "sample_size") >= json_num(safety, "min_sample_size") &&
          stat(it.value(), "win_rate_pct") >= json_num(safety, "min_win_rate") &&
          std::fabs(delta) <= json_num(safety, "max_confidence_delta") &&
          std::fabs(size - 1.0) <= json_num(safety, "max_size_delta"))
        injected[name] = Json{{"confidence_delta", rule["confidence_delta"]},
                              {"size_multiplier", rule["size_multiplier"]},
                              {"auto_injected", true}};
    }
  }

  // Regime results appear only as offline features, and regime_rules is always empty. policy_mode
  // tells whether injection was switched on, not whether a session passed the limits.
  return Json{{"generated_at", gmt_z()},
              {"source", "derived"},
              {"design_contract", read_map(core::get_app_dir() / "data" / "project_state" / "system_design_contract.json")},
              {"session_offline_features", session_features},
              {"regime_offline_features", regime_features},
              {"session_rules", injected},
              {"regime_rules", Json::object()},
              {"policy_mode", inject ? "semi_auto_low_risk" : "offline_features_only"},
              {"review_directives", directives},
              {"governance_priority", governance_priority(performance_factors)}};
}

// Runs on the caller's thread. Unless forced, a file at most 300 seconds old is returned as it is;
// one that is missing, too old, unreadable or not an object leads to a new derivation.
Json refresh_runtime_rules(bool force) {
  const fs::path path = core::runtime_rules_path();
  if (!force) {
    std::error_code ec;
    const auto mtime = fs::last_write_time(path, ec);
    if (!ec) {
      const double age = std::chrono::duration<double>(fs::file_time_type::clock::now() - mtime).count();
      if (age <= kFreshSeconds) {
        auto read = base::read_bounded_json(path);
        if (read.value && read.value->is_object()) return *read.value;
      }
    }
  }
  // The trade snapshot is brought up to date first (at most 30 minutes old).
  const Json snapshot = briefing::load_trade_snapshot(1800.0);
  // An absent review or factors file counts as empty, so a document is still produced. If writing
  // fails, the caller gets the new rules all the same and only a warning is logged.
  const Json rules = derive_runtime_rules(snapshot, read_map(weekly_review_path()),
                                          read_map(core::get_logs_dir() / "performance_factors.json"));
  if (!write_training_json(path, rules)) base::log_warning_once("[runtime_rules] rules file not written");
  return rules;
}

namespace {

// The thread that derives missing rules, one at a time, and its slot.
constexpr const char* kDerivationThread = "runtime-rules";

// The rules this process last read or derived: what a caller gets while a
// derivation runs. Never destroyed: the derivation's thread may still run
// when the process ends.
struct KeptRules {
  // Guards last_good, which callers and the derivation thread both use. The rules behind the
  // pointer are const, so replacing them means swapping the pointer, not editing them.
  std::mutex mu;
  std::shared_ptr<const Json> last_good;
};
KeptRules& kept_rules() {
  static auto* kept = new KeptRules;
  return *kept;
}

void keep_rules(std::shared_ptr<const Json> rules) {
  KeptRules& k = kept_rules();
  std::lock_guard lock(k.mu);
  k.last_good = std::move(rules);
}

// The last good rules, or the shipped default (no rules) before any.
Json kept_or_default_rules() {
  KeptRules& k = kept_rules();
  std::lock_guard lock(k.mu);
  return k.last_good ? *k.last_good : Json::object();
}

// Starts the derivation of the missing rules file on its own thread unless
// one runs already. Its model call waits for the model's own deadline, which
// no caller of the rules waits for.
void derive_in_background() {
  // The function captures nothing, so it does not depend on the caller's lifetime. It does not
  // look at the stop event, so a derivation once begun runs to its end or fails.
  base::ThreadRegistry::instance().ensure_singleton(kDerivationThread, kDerivationThread, [](base::StopEvent&) {
    try {
      // The result is kept even when the file could not be written. Callers then get it from
      // memory, though the next call still finds no file and starts another derivation.
      keep_rules(std::make_shared<const Json>(refresh_runtime_rules(true)));
    } catch (const std::exception& e) {
      // The callers go on with the rules they have; the next call that finds
      // the file missing tries again.
      base::log_warning_once(std::string("[runtime_rules] derivation failed: ") + e.what());
    }
  });
}

}  // namespace

// A forced call derives on the caller's thread, waits for the result and lets exceptions through.
// Otherwise the stored file is used whatever its age, and only a missing file starts the
// background derivation.
Json load_derived_runtime_rules(bool force_refresh) {
  const fs::path path = core::runtime_rules_path();
  std::error_code ec;
  if (force_refresh) {
    auto rules = std::make_shared<const Json>(refresh_runtime_rules(true));
    keep_rules(rules);
    return *rules;
  }
  if (fs::exists(path, ec)) {
    const auto read = core::read_runtime_rules_file();
    if (read->value && read->value->is_object()) {
      // This shared_ptr points at the rules inside the read result but shares ownership of the
      // whole result, so they stay alive without a copy.
      keep_rules(std::shared_ptr<const Json>(read, &*read->value));
      return *read->value;
    }
    // A file that exists but cannot be used gives no rules at all: neither the kept rules nor a
    // new derivation stands in for it. A forced refresh replaces it.
    base::log_warning_once("[runtime_rules] stored rules unreadable, none apply: " + read->error);
    return Json::object();
  }
  // Returns at once. The first caller in a process without a file therefore gets an empty object,
  // and later ones get the derived rules once they are kept.
  derive_in_background();
  return kept_or_default_rules();
}

// True also when the slot holds no thread, so it says that no derivation is pending, not that one
// succeeded.
bool wait_for_runtime_rules_derivation(double seconds) {
  const auto thread = base::ThreadRegistry::instance().slot(kDerivationThread);
  return !thread || thread->wait_finished(seconds);
}

// Registers the loader with core as a callback. The force flag passes straight through, so a core
// caller that sets it waits for a full derivation.
void install_runtime_rules_loader() {
  core::set_runtime_rules_loader([](bool force) { return load_derived_runtime_rules(force); });
}

}  // namespace pelmora::evolution
