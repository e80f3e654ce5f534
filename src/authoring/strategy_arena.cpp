/*
 * Ranks strategies against each other on shared price bars and keeps their standings between runs.
 * The constructor loads the saved standings; a tournament turns each entrant's sandbox, live and
 * paper scores into one blended score, sorts by it, derives allocation shares and bottom streaks,
 * then replaces the standings and writes the history and state files. The query methods read the
 * standings in memory and run nothing. Streaks depend on the previous standings, so these must be
 * loaded before a tournament and replaced only after its ranking loop. The command-line entry at
 * the end drives the same class.
 */
#include "authoring/strategy_arena.hpp"

#include <algorithm>
#include <cmath>
#include <iostream>
#include <numeric>

#include "base/bounded_json.hpp"
#include "base/clock.hpp"
#include "base/file_io.hpp"
#include "base/log.hpp"
#include "base/ndjson.hpp"
#include "base/text.hpp"
#include "core/app_paths.hpp"
#include "risk/pnl_feedback_scorer.hpp"
#include "strategy/dynamic_registry.hpp"
#include "strategy/plugin_host_client.hpp"
#include "strategy/sandbox.hpp"

namespace pelmora::authoring {

namespace fs = std::filesystem;

namespace {

fs::path arena_state_path() { return core::get_logs_dir() / "arena_state.json"; }
fs::path arena_history_path() { return core::get_logs_dir() / "arena_history.ndjson"; }

// Rounds x to n decimals, with ties going to the even neighbour. Reports and shares both go
// through it, so their figures agree.
double arena_r(double x, int n) { return base::round_half_even(x, n); }

// Tells whether a manifest's trust level lets it enter by discovery. The match is exact and
// case-sensitive, and an empty level is refused here, so discover() replaces it first.
bool arena_entrant_level(const std::string& level) {
  for (const char* ok : {"paper", "proven", "sandbox", "live_full", "live_reduced"})
    if (level == ok) return true;
  return false;
}

}  // namespace

// Uses the same nine keys that the constructor demands. A key renamed or dropped here alone would
// make the next load stop at the first entry. The blended score is stored unrounded, unlike in the
// reports.
Json ArenaStanding::to_json() const {
  return Json{{"strategy_id", strategy_id},     {"rank", rank},
              {"sandbox_score", sandbox_score}, {"live_score", live_score},
              {"blended_score", blended_score}, {"allocation_pct", allocation_pct},
              {"bottom_streak", bottom_streak}, {"retirement_flagged", retirement_flagged},
              {"trust_level", trust_level}};
}

// The logarithm keeps a few huge backtest scores from drowning the live and paper parts of the
// blend. A score of 99 gives ln(100) / 10 = 0.46, and the cap of 1 is reached near 22025. The
// negated comparison also sends NaN to 0.
double squash_sandbox_score(double score) {
  if (!(score > 0.0)) return 0.0;
  return std::min(1.0, std::log1p(score) / 10.0);
}

// Turns scores into shares in the same order as the input. With scores 0.6, 0.38 and 0.02 and a
// floor of 5, the raw shares are 0.6, 0.38 and 0.05; they add up to 1.03, so the result is 58.25,
// 36.89 and 4.85. Negative scores count as zero, and rounding can leave the sum a little off 100.
std::vector<double> arena_allocations(const std::vector<double>& blended, double min_allocation_pct) {
  const size_t n = blended.size();
  std::vector<double> out(n, 0.0);
  if (n == 0) return out;
  std::vector<double> clipped(n);
  for (size_t i = 0; i < n; ++i) clipped[i] = std::max(0.0, blended[i]);
  const double sum = std::accumulate(clipped.begin(), clipped.end(), 0.0);
  // With no positive score there is nothing to divide by, so the entrants share equally: three of
  // them get 33.33 each.
  if (sum <= 0.0) {
    for (double& v : out) v = arena_r(100.0 / static_cast<double>(n), 2);
    return out;
  }
  const double floor = min_allocation_pct / 100.0;
  std::vector<double> share(n);
  for (size_t i = 0; i < n; ++i) share[i] = std::max(clipped[i] / sum, floor);
  // Lifting small shares to the floor pushes the sum above 1, so the shares are divided by the new
  // total.
  const double total = std::accumulate(share.begin(), share.end(), 0.0);
  for (size_t i = 0; i < n; ++i) out[i] = arena_r(share[i] / total * 100.0, 2);
  return out;
}

// Restores the standings of the last saved tournament. A missing or unreadable file, or one of the
// wrong shape, leaves them empty, and every streak then starts from zero.
StrategyArena::StrategyArena(ArenaConfig config, strategy::DynamicStrategyRegistry* registry)
    : config_(config), registry_(registry) {
  // Reads at most 16 MiB of state.
  base::JsonLimits l;
  l.max_bytes = std::size_t{16} << 20;
  const base::BoundedJson doc = base::read_bounded_json(arena_state_path(), l);
  if (!doc.value || !doc.value->is_object()) return;
  const Json* standings = base::json_find(*doc.value, "standings");
  if (!standings || !standings->is_object()) return;
  for (auto it = standings->begin(); it != standings->end(); ++it) {
    const Json& s = it.value();
    // A damaged entry ends the loading; the entries before it stay.
    if (!s.is_object()) break;
    // at() throws on a missing key and get() on a wrong type. The standing is stored only after
    // all nine fields were read, so a half-read one never enters the map.
    try {
      ArenaStanding a;
      a.strategy_id = s.at("strategy_id").get<std::string>();
      a.rank = s.at("rank").get<long long>();
      a.sandbox_score = s.at("sandbox_score").get<double>();
      a.live_score = s.at("live_score").get<double>();
      a.blended_score = s.at("blended_score").get<double>();
      a.allocation_pct = s.at("allocation_pct").get<double>();
      a.bottom_streak = s.at("bottom_streak").get<long long>();
      a.retirement_flagged = s.at("retirement_flagged").get<bool>();
      a.trust_level = s.at("trust_level").get<std::string>();
      standings_[it.key()] = a;
    } catch (const std::exception& e) {
      base::log_warning_once(std::string("[arena] damaged standing in arena_state.json, loading stops: ") + e.what());
      break;
    }
  }
}

// Collects the ids for a tournament that was given none. The rescan comes first so that the list
// reflects the registry's current manifests; their order decides who gets in once the limit is
// reached.
std::vector<std::string> StrategyArena::discover() const {
  strategy::DynamicStrategyRegistry& reg = registry_ ? *registry_ : strategy::get_dynamic_strategy_registry();
  reg.rescan();
  std::vector<std::string> ids;
  for (const Json& m : reg.list_manifests()) {
    std::string level = base::json_text_or(m, "trust_level");
    // A manifest without a trust level competes as a sandbox strategy.
    if (level.empty()) level = "sandbox";
    if (!arena_entrant_level(level)) continue;
    ids.push_back(base::json_text_or(m, "strategy_id"));
    // The limit applies to discovery alone; ids passed to run_tournament by the caller are not
    // cut.
    if (static_cast<long long>(ids.size()) >= config_.max_strategies) break;
  }
  return ids;
}

// Runs the entrants one after another, ranks them and returns the report that is also appended to
// the history. An empty id list means discovery.
Json StrategyArena::run_tournament(const Json& bars, const std::vector<std::string>& strategy_ids) {
  // One clock reading serves both the id and the time stamp, so the two cannot disagree.
  const base::SysTime now = base::now();
  const std::string tournament_id = "T" + base::fmt_utc(now, "%Y%m%d-%H%M%S");
  const std::string ran_at = base::fmt_iso_utc(now);
  const std::vector<std::string> entrants = strategy_ids.empty() ? discover() : strategy_ids;
  // Too few entrants give a report with an error and empty results. This happens before any state
  // is touched, so the standings, the last sandbox results and both files stay as they were.
  if (static_cast<long long>(entrants.size()) < config_.min_strategies) {
    return Json{{"tournament_id", tournament_id},
                {"ran_at", ran_at},
                {"standings", Json::array()},
                {"allocations", Json::object()},
                {"retirement_flagged", Json::array()},
                {"error", "Need at least " + std::to_string(config_.min_strategies) + " strategies, found " +
                              std::to_string(entrants.size())}};
  }
  strategy::DynamicStrategyRegistry& reg = registry_ ? *registry_ : strategy::get_dynamic_strategy_registry();
  const risk::PnLFeedbackScorer scorer;
  last_results_ = Json::object();
  std::vector<double> blended;
  for (const std::string& id : entrants) {
    Json result;
    // The try block covers a single entrant, so one failing plug-in does not end the tournament
    // for the others.
    try {
      // The budget bounds the host's start, the module and every step.
      strategy::PluginBudgetScope budget(config_.entrant_budget_s);
      strategy::StrategySandbox box(reg.instantiate(id), bars);
      result = box.run();
    } catch (const std::exception& e) {
      // A failed run takes part with a zero sandbox score.
      base::log_warning(std::string("[arena] sandbox run of ") + base::printable_for_log(id) +
                        " failed: " + base::printable_for_log(e.what()));
      result = Json{{"score", 0.0}, {"error", "sandbox failed"}};
    }
    last_results_[id] = result;
    // This call is outside the try block: an exception from the scorer ends the tournament before
    // the standings or files change.
    const Json scores = scorer.score_strategy(id);
    const double squashed = squash_sandbox_score(base::json_num(result, "score"));
    // With the default weights, a squashed score of 0.46, a live score of 0.6 and a paper score of
    // 0.4 blend to 0.23 + 0.18 + 0.08 = 0.49.
    blended.push_back(config_.score_weight_sandbox * squashed +
                      config_.score_weight_live * base::json_num(scores, "live_score") +
                      config_.score_weight_paper * base::json_num(scores, "paper_score"));
  }
  // Sorts indices rather than scores, so that each position still leads back to its id. The stable
  // sort keeps entrant order on ties: scores 0.2, 0.5 and 0.5 give the order 1, 2, 0.
  std::vector<size_t> order(entrants.size());
  std::iota(order.begin(), order.end(), 0);
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return blended[a] > blended[b]; });
  std::vector<double> ranked_scores;
  for (size_t i : order) ranked_scores.push_back(blended[i]);
  const std::vector<double> shares = arena_allocations(ranked_scores, config_.min_allocation_pct);
  const size_t count = entrants.size();
  // The bottom group is a third of the field, rounded down, but at least two: 8 entrants give 2
  // and 12 give 4.
  const size_t bottom = std::max<size_t>(2, count / 3);
  std::map<std::string, ArenaStanding> next;
  Json standings = Json::array();
  Json allocations = Json::object();
  Json flagged = Json::array();
  for (size_t r = 0; r < order.size(); ++r) {
    const std::string& id = entrants[order[r]];
    ArenaStanding s;
    s.strategy_id = id;
    s.rank = static_cast<long long>(r + 1);
    s.blended_score = ranked_scores[r];
    s.allocation_pct = shares[r];
    auto prev = standings_.find(id);
    // With 8 entrants, positions 6 and 7, which are ranks 7 and 8, extend their streak. Anyone
    // above keeps the default 0, so one better finish clears the count. The min() keeps the
    // unsigned subtraction from wrapping when a single entrant runs.
    if (r >= count - std::min(bottom, count))
      s.bottom_streak = (prev != standings_.end() ? prev->second.bottom_streak : 0) + 1;
    s.retirement_flagged = s.bottom_streak >= config_.retirement_streak;
    // The trust level is carried over from the earlier standing; a newcomer keeps the default.
    if (prev != standings_.end()) s.trust_level = prev->second.trust_level;
    next[id] = s;
    standings.push_back(Json{{"strategy_id", id},
                             {"rank", s.rank},
                             {"blended_score", arena_r(s.blended_score, 4)},
                             {"allocation_pct", arena_r(s.allocation_pct, 2)},
                             {"bottom_streak", s.bottom_streak},
                             {"retirement_flagged", s.retirement_flagged}});
    allocations[id] = arena_r(s.allocation_pct, 2);
    if (s.retirement_flagged) flagged.push_back(id);
  }
  // The loop above reads the old streaks, so the swap has to wait until here. The map is replaced
  // whole: a strategy that sat this tournament out loses its standing and starts again from a
  // streak of zero.
  standings_ = std::move(next);
  Json report = Json::object();
  report["tournament_id"] = tournament_id;
  report["ran_at"] = ran_at;
  report["strategies_entered"] = static_cast<long long>(count);
  report["standings"] = standings;
  report["allocations"] = allocations;
  report["retirement_flagged"] = flagged;
  // The history line is written before the state file, so a failure here leaves the saved
  // standings at the previous tournament.
  base::append_ndjson(arena_history_path(), report);
  save();
  return report;
}

// Writes the whole standings map under a fresh time stamp and turns a failed write into an
// exception, so callers do not take unsaved standings for saved ones.
void StrategyArena::save() const {
  Json standings = Json::object();
  for (const auto& [id, s] : standings_) standings[id] = s.to_json();
  const Json doc{{"updated_at", base::fmt_iso_utc(base::now())}, {"standings", standings}};
  if (!base::atomic_write_json(arena_state_path(), doc))
    throw std::runtime_error("cannot write " + arena_state_path().string());
}

Json StrategyArena::get_allocations() const {
  Json out = Json::object();
  for (const Json& s : get_leaderboard()) out[s["strategy_id"].get<std::string>()] = s["allocation_pct"];
  return out;
}

// Sorts pointers into the map, which stays unchanged meanwhile, and copies rounded rows out. A
// tournament hands out distinct ranks, so the blended score decides only when a loaded file holds
// equal ones.
std::vector<Json> StrategyArena::get_leaderboard() const {
  std::vector<const ArenaStanding*> rows;
  for (const auto& [id, s] : standings_) rows.push_back(&s);
  std::stable_sort(rows.begin(), rows.end(), [](const ArenaStanding* a, const ArenaStanding* b) {
    if (a->rank != b->rank) return a->rank < b->rank;
    return a->blended_score > b->blended_score;
  });
  std::vector<Json> out;
  for (const ArenaStanding* s : rows)
    out.push_back(Json{{"strategy_id", s->strategy_id},
                       {"rank", s->rank},
                       {"blended_score", arena_r(s->blended_score, 4)},
                       {"allocation_pct", arena_r(s->allocation_pct, 2)},
                       {"bottom_streak", s->bottom_streak},
                       {"retirement_flagged", s->retirement_flagged},
                       {"trust_level", s->trust_level}});
  return out;
}

// The ids come in map order, which is alphabetical, not by rank.
std::vector<std::string> StrategyArena::get_retirement_candidates() const {
  std::vector<std::string> out;
  for (const auto& [id, s] : standings_)
    if (s.retirement_flagged) out.push_back(id);
  return out;
}

// Takes the first n of the leaderboard. The size is tested before each push, so n of zero or less
// gives an empty list.
std::vector<std::string> StrategyArena::get_top_strategies(int n) const {
  std::vector<std::string> out;
  for (const Json& s : get_leaderboard()) {
    if (static_cast<int>(out.size()) >= n) break;
    out.push_back(s["strategy_id"].get<std::string>());
  }
  return out;
}

// Clears the standings in memory and on disk. The history file and the last sandbox results are
// left alone.
void StrategyArena::reset() {
  standings_.clear();
  save();
}

// Returns 0 after printing a result, 1 when the bars cannot be used and 2 for bad arguments.
int strategy_arena_tool_main(const std::vector<std::string>& args) {
  fs::path bars_path = core::get_data_dir() / "offline" / "price_cache.json";
  std::vector<std::string> ids;
  bool leaderboard = false, reset = false;
  ArenaConfig config;
  for (size_t i = 1; i < args.size(); ++i) {  // args[0] names the tool
    // An option that needs a value but stands last fails this test and ends in the usage message.
    if (args[i] == "--budget" && i + 1 < args.size()) {
      const auto seconds = base::finite_number_from_text(args[++i]);
      if (!seconds || *seconds <= 0 || *seconds > 86400) {
        std::cerr << "strategy_arena: --budget takes seconds (0 < s <= 86400)\n";
        return 2;
      }
      config.entrant_budget_s = *seconds;
    } else if (args[i] == "--bars" && i + 1 < args.size()) {
      bars_path = args[++i];
    } else if (args[i] == "--ids" && i + 1 < args.size()) {
      // Blank parts are dropped, so "a,, b" gives a and b. If nothing remains, the tournament
      // falls back to discovery.
      for (const std::string& id : base::split(args[++i], ','))
        if (!base::trim(id).empty()) ids.push_back(base::trim(id));
    } else if (args[i] == "--leaderboard") {
      leaderboard = true;
    } else if (args[i] == "--reset") {
      reset = true;
    } else {
      std::cerr
          << "usage: strategy_arena.tool [--bars FILE] [--ids a,b,...] [--budget SECONDS] [--leaderboard] [--reset]\n";
      return 2;
    }
  }
  // Put in place before the arena exists, so it is ready when the entrants are instantiated.
  strategy::install_plugin_host_loader();
  StrategyArena arena(config);
  // Reset wins when both switches are given. Both return before the bars are read, so neither
  // needs a bars file.
  if (reset) {
    arena.reset();
    std::cout << base::dump_pretty(Json{{"reset", true}}) << std::endl;
    return 0;
  }
  if (leaderboard) {
    std::cout << base::dump_pretty(Json(arena.get_leaderboard())) << std::endl;
    return 0;
  }
  const base::BoundedJson bars = base::read_bounded_json(bars_path);
  if (!bars.value || !bars.value->is_array()) {
    std::cerr << "strategy_arena: no bars in " << bars_path.string() << "\n";
    return 1;
  }
  std::cout << base::dump_pretty(arena.run_tournament(*bars.value, ids)) << std::endl;
  return 0;
}

}  // namespace pelmora::authoring
