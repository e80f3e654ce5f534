/*
 * Keeps a folder of generated Python strategies and evolves it in cycles. A cycle prunes
 * strategies whose latest scores are negative, condenses the trading ledger into weakness figures,
 * asks the trainer model for a new strategy, lets the model critique and revise it, and saves the
 * survivor. The steps share data through the files named in the paths struct and through the
 * ranking and insights passed from step to step. Model failures are logged and end the step,
 * whereas failed moves and writes throw to the caller. The command-line entry at the end runs
 * single steps, one cycle, an endless loop or a status report.
 */
#include "authoring/strategy_pool.hpp"

#include <algorithm>
#include <cmath>
#include <iostream>
#include <map>

#include "base/bounded_json.hpp"
#include "base/clock.hpp"
#include "base/file_io.hpp"
#include "base/ndjson.hpp"
#include "base/safe_name.hpp"
#include "base/text.hpp"
#include "core/app_paths.hpp"
#include "core/trading_types.hpp"
#include "llm/llm_call.hpp"
#include "llm/llm_config.hpp"

namespace pelmora::authoring {

namespace fs = std::filesystem;

namespace {

// Bounds the insights to the newest ledger rows, so the figures follow recent trading rather than
// the whole history.
constexpr std::size_t kInsightRows = 200;
// A revision must be longer than this, in characters, to replace the current code: 100 is refused,
// 101 is taken.
constexpr std::size_t kRevisionMinChars = 100;
// Ids that pruning passes over however poor their scores. The match is exact, so a new built-in
// strategy has to be added here to be spared.
const std::vector<std::string> kBuiltIn = {"wyckoff", "breakout", "ema_macd", "mean_reversion", "trend_following"};

// Gate for ids that come from the ranking file before they are matched against file names.
// Letters, digits, "_" and "-" pass; a dot, a slash or an empty id does not.
bool plain_id(const std::string& id) {
  if (id.empty() || !base::is_safe_name(id)) return false;
  return std::all_of(id.begin(), id.end(),
                     [](unsigned char c) { return std::isalnum(c) || c == '_' || c == '-'; });
}

// A missing, boolean, unreadable or non-finite value becomes the fallback. Keeping NaN out matters
// beyond the arithmetic: the sorts below compare these numbers, and NaN would break the strict
// ordering std::stable_sort requires.
double num(const Json& row, std::string_view key, double fallback = 0.0) {
  const Json* v = base::json_find_set(row, key);
  if (!v || v->is_boolean()) return fallback;
  auto n = base::json_to_number(*v, false);
  return n && std::isfinite(*n) ? *n : fallback;
}

// True when `path` lies inside `folder` (after resolving "." and "..").
bool inside(const fs::path& folder, const fs::path& path) {
  // weakly_canonical accepts a path whose last parts do not exist yet, which is needed because the
  // pool file is checked before it is written.
  const fs::path f = fs::weakly_canonical(folder), p = fs::weakly_canonical(path);
  auto [a, b] = std::mismatch(f.begin(), f.end(), p.begin(), p.end());
  // The folder must be used up and the path must have something left, so the folder itself does
  // not count as inside. Comparing whole components keeps /d/pool_old/x out of /d/pool, which a
  // plain text prefix would let in.
  return a == f.end() && b != p.end();
}

// Hours 0 to 6 are ASIA, 7 to 12 LONDON and 13 to 23 NEW_YORK. The hour is used as written in the
// timestamp, with no time zone conversion.
std::string session_of_hour(long long h) { return h <= 6 ? "ASIA" : h <= 12 ? "LONDON" : "NEW_YORK"; }

// Takes the digits between the "T" (or, without one, the first space) and the next colon: a stamp
// ending in "T14:30:00" gives 14. Text without a readable hour from 0 to 23 gives 0, and so counts
// towards ASIA.
long long hour_of(const std::string& ts) {
  std::size_t at = ts.find('T');
  if (at == std::string::npos) at = ts.find(' ');
  if (at == std::string::npos) return 0;
  const std::size_t colon = ts.find(':', at + 1);
  if (colon == std::string::npos) return 0;
  auto h = base::integer_from_text(ts.substr(at + 1, colon - at - 1));
  return h && *h >= 0 && *h <= 23 ? *h : 0;
}

// The single route to the model in this code. Callers choose the temperature by step: 0.7 to
// invent a strategy, 0.5 to revise it, 0.3 to judge it. Errors thrown by the call pass through to
// the caller's own handler.
std::string call_trainer(const std::string& prompt, double temperature, int max_tokens, int timeout_s) {
  llm::LlmOptions o;
  o.temperature = temperature;
  o.max_tokens = max_tokens;
  o.timeout_s = timeout_s;
  return llm::call_llm(llm::ROLE_TRAINER, prompt, o);
}

std::string fixed(double x, int n) { return base::format_fixed(x, n); }

}  // namespace

StrategyPoolPaths StrategyPoolPaths::from_storage() {
  StrategyPoolPaths p;
  const fs::path data = core::get_data_dir();
  const fs::path logs = core::get_logs_dir();
  p.pool = data / "strategy_pool";
  // The graveyard lies inside the pool folder. The pool scans do not descend into subfolders, so
  // buried files are neither pruned again nor counted as strategies.
  p.graveyard = p.pool / "graveyard";
  p.ranking = data / "offline" / "strategy_ranking.json";
  p.prune_history = logs / "prune_history.json";
  p.log = logs / "evolution_pipeline.log";
  p.ledger = logs / "trading_ledger.ndjson";
  return p;
}

StrategyPool::StrategyPool(StrategyPoolPaths paths) : paths_(std::move(paths)) {}

void StrategyPool::log(const std::string& message) const {
  std::cout << message << "\n" << std::flush;
  // A log line that cannot be written is dropped; the printed line stays.
  base::append_text(paths_.log, "[" + base::fmt_iso_utc(base::now()) + "] " + message + "\n");
}

// A missing, unreadable or non-array file gives an empty array, so callers need just one test for
// "no ranking".
Json StrategyPool::load_ranking() const {
  auto read = base::read_bounded_json(paths_.ranking);
  if (!read.value || !read.value->is_array()) return Json::array();
  return *read.value;
}

// Groups the ranking rows by strategy, picks those whose last three scores are all below zero,
// moves their files to the graveyard and records the reason. Returns the ids concerned; a dry run
// returns the same candidates but moves nothing and leaves the history file alone.
std::vector<std::string> StrategyPool::auto_prune_strategies(bool dry_run) {
  std::error_code ec;
  fs::create_directories(paths_.graveyard, ec);
  const Json ranking = load_ranking();
  if (ranking.empty()) {
    log("[prune] No ranking data found — skipping");
    return {};
  }
  // The map iterates in alphabetical order, so this list keeps the order of first appearance. Rows
  // of one strategy stay in file order, which makes the last rows in the file count as the newest;
  // `ts` is not used for sorting.
  std::vector<std::string> order;
  std::map<std::string, std::vector<Json>> history;
  for (const Json& e : ranking) {
    if (!e.is_object()) continue;
    const std::string id = base::json_text_or(e, "strategy_id", "unknown");
    if (!history.count(id)) order.push_back(id);
    // A row without a usable score is stored as 0, which is not below zero and therefore breaks a
    // losing run.
    history[id].push_back(Json{{"score", num(e, "score")},
                               {"win_rate", base::json_at(e, "win_rate")},
                               {"pnl", base::json_at(e, "total_pnl")},
                               {"trades", base::json_at(e, "total_trades")},
                               {"ts", base::json_text_or(e, "ts", base::fmt_iso_utc(base::now()))}});
  }
  std::vector<std::string> candidates;
  for (const auto& id : order) {
    const auto& h = history[id];
    // The size test must come before the `h.end() - 3` below, which would otherwise point before
    // the start of a shorter history.
    if (std::find(kBuiltIn.begin(), kBuiltIn.end(), id) != kBuiltIn.end() || h.size() < 3) continue;
    // Scores 5, -1, -2, -0.5 make a candidate, since the early gain lies outside the window.
    // Scores -1, -2, 0 do not.
    if (std::all_of(h.end() - 3, h.end(), [](const Json& x) { return x["score"].get<double>() < 0; }))
      candidates.push_back(id);
  }
  if (candidates.empty()) {
    log("[prune] All " + std::to_string(order.size()) + " strategies healthy — no candidates");
    return {};
  }
  Json prune_history = Json::object();
  if (auto read = base::read_bounded_json(paths_.prune_history); read.value && read.value->is_object())
    prune_history = *read.value;
  std::vector<std::string> pruned;
  for (const auto& id : candidates) {
    const auto& h = history[id];
    Json last = Json::array();
    for (auto it = h.end() - 3; it != h.end(); ++it) last.push_back((*it)["score"]);
    log("[prune] Eliminating " + id + ": last 3 scores " + base::py_repr(last));
    if (dry_run) {
      pruned.push_back(id);
      continue;
    }
    // An id that fails this test has no files moved, yet it still gets its history record and is
    // returned as pruned.
    if (plain_id(id)) {
      std::vector<fs::path> files;
      for (fs::directory_iterator it(paths_.pool, ec), end; !ec && it != end; it.increment(ec))
        if (it->is_regular_file() && it->path().filename().string().rfind(id, 0) == 0) files.push_back(it->path());
      // The files are collected and sorted before the first move, so the folder does not change
      // under the iterator and the moves run in a fixed order.
      std::sort(files.begin(), files.end());
      for (const auto& f : files) {
        const fs::path to = paths_.graveyard / f.filename();
        fs::rename(f, to);  // a failed move ends the prune with its error
        log("[prune] Moved " + f.filename().string() + " → graveyard/");
      }
    }
    // Indexing adds a null for an id seen for the first time, which the next line turns into an
    // array. Later prunes of the same id append to it.
    Json& records = prune_history[id];
    if (!records.is_array()) records = Json::array();
    records.push_back(Json{{"pruned_at", base::fmt_iso_utc(base::now())},
                           {"last_scores", last},
                           {"last_win_rate", h.back()["win_rate"]},
                           {"last_pnl", h.back()["pnl"]}});
    pruned.push_back(id);
  }
  if (!dry_run && !pruned.empty()) {
    if (!base::atomic_write_text(paths_.prune_history, base::dump_pretty(prune_history, 2, true)))
      throw std::runtime_error("cannot write " + paths_.prune_history.string());
    log("[prune] Done — " + std::to_string(pruned.size()) + " strategies pruned");
  }
  return pruned;
}

// Summarises the newest ledger rows for the prompts. It does not pass standard exceptions on: the
// result then carries `available` false and a reason, so readers must check `available` before
// using the figures.
Json StrategyPool::extract_ledger_insights() const {
  try {
    std::error_code ec;
    if (!fs::exists(paths_.ledger, ec)) return Json{{"available", false}, {"reason", "Ledger file not found"}};
    std::vector<Json> rows;
    for (Json& r : base::read_ndjson(paths_.ledger))
      if (r.is_object()) rows.push_back(std::move(r));
    if (rows.empty()) return Json{{"available", false}, {"reason", "Ledger empty"}};
    // With 450 rows the first 250 go and the newest 200 stay, given that the ledger is appended in
    // time order.
    if (rows.size() > kInsightRows) rows.erase(rows.begin(), rows.end() - kInsightRows);
    std::vector<const Json*> losses;
    std::size_t wins = 0;
    std::vector<std::string> side_order;
    std::map<std::string, int> by_side;
    std::map<std::string, int> by_session{{"ASIA", 0}, {"LONDON", 0}, {"NEW_YORK", 0}};
    for (const Json& r : rows) {
      const double p = num(r, "pnl");
      if (p > 0) ++wins;
      // A trade with zero or missing pnl counts in the total but is neither win nor loss. Of 10
      // trades with 4 wins and 5 losses, the win rate is 40 and the loss rate 50, so the two need
      // not add up to 100.
      if (p >= 0) continue;
      // Points into `rows`, which must not grow, shrink or move from here on.
      losses.push_back(&r);
      const std::string side = base::to_upper(base::json_text_or(r, "side", core::to_text(core::Side::buy)));
      if (!by_side.count(side)) side_order.push_back(side);
      ++by_side[side];
      ++by_session[session_of_hour(hour_of(base::json_text(base::json_at(r, "ts"))))];
    }
    std::string worst_side = "N/A";
    int worst_side_losses = 0;
    for (const auto& s : side_order)
      if (by_side[s] > worst_side_losses) {
        worst_side = s;
        worst_side_losses = by_side[s];
      }
    // Starts from ASIA, so a ledger without losses reports ASIA with 0 losses. Ties go to the
    // earlier name in the loop's list.
    std::string worst_session = "ASIA";
    int worst_session_losses = 0;
    for (const char* s : {"ASIA", "LONDON", "NEW_YORK"})
      if (by_session[s] > worst_session_losses) {
        worst_session = s;
        worst_session_losses = by_session[s];
      }
    std::vector<const Json*> sorted = losses;
    // Ascending pnl puts the largest loss first, so the three samples below are the worst trades;
    // equal losses keep their ledger order.
    std::stable_sort(sorted.begin(), sorted.end(),
                     [](const Json* a, const Json* b) { return num(*a, "pnl") < num(*b, "pnl"); });
    Json samples = Json::array();
    for (std::size_t i = 0; i < sorted.size() && i < 3; ++i)
      samples.push_back(Json{{"side", base::json_at(*sorted[i], "side")},
                             {"entry", base::json_at(*sorted[i], "entry")},
                             {"exit", base::json_at(*sorted[i], "exit")},
                             {"pnl", base::json_at(*sorted[i], "pnl")},
                             {"ts", base::utf8_truncate(base::json_text(base::json_at(*sorted[i], "ts")), 19)}});
    // Cannot be zero, because empty ledgers returned earlier. As a double it also keeps the
    // divisions below from truncating: 7 losses in 30 trades give 23.3.
    const double n = static_cast<double>(rows.size());
    return Json{{"available", true},
                {"total_trades", rows.size()},
                {"loss_count", losses.size()},
                {"win_count", wins},
                {"loss_rate", base::round_half_even(losses.size() / n * 100.0, 1)},
                {"recent_win_rate", base::round_half_even(wins / n * 100.0, 1)},
                {"worst_side", worst_side},
                {"worst_side_losses", worst_side_losses},
                {"worst_session", worst_session},
                {"worst_session_losses", worst_session_losses},
                {"sample_losses", samples}};
  } catch (const std::exception& e) {
    return Json{{"available", false}, {"reason", e.what()}};
  }
}

// Builds the request from the three best ranking rows by score, the ledger figures when available,
// and a fixed task. Rows that are not maps are left out, and an empty ranking is stated in words
// so the section is not blank.
std::string StrategyPool::build_generation_prompt(const Json& ranking, const Json& insights) {
  std::string p = "You are a professional quantitative trading strategist for XAUUSD (Gold).\n\n";
  p += "## Current Strategy Rankings\n";
  std::vector<const Json*> entries;
  if (ranking.is_array())
    for (const Json& e : ranking)
      if (e.is_object()) entries.push_back(&e);
  std::stable_sort(entries.begin(), entries.end(),
                   [](const Json* a, const Json* b) { return num(*a, "score") > num(*b, "score"); });
  if (entries.empty()) p += "No ranking data available.\n";
  for (std::size_t i = 0; i < entries.size() && i < 3; ++i)
    p += "  #" + std::to_string(i + 1) + ": " + base::json_text_or(*entries[i], "strategy_id", "unknown") +
         " — score=" + fixed(num(*entries[i], "score"), 2) + ", win_rate=" + fixed(num(*entries[i], "win_rate"), 1) +
         "%, pnl=$" + fixed(num(*entries[i], "total_pnl"), 2) + "\n";
  // The figures are read by plain index, so a map marked available must carry every field that
  // extract_ledger_insights writes.
  if (insights.is_object() && base::json_bool(insights, "available")) {
    p += "\nReal Trading Ledger Insights (last " + base::json_text(insights["total_trades"]) + " trades):\n";
    p += "- Loss Rate: " + base::json_text(insights["loss_rate"]) + "% (" + base::json_text(insights["loss_count"]) +
         " losses)\n";
    p += "- Recent Win Rate: " + base::json_text(insights["recent_win_rate"]) + "% (" +
         base::json_text(insights["win_count"]) + " wins)\n";
    p += "- Worst Side: " + base::json_text(insights["worst_side"]) + " (" +
         base::json_text(insights["worst_side_losses"]) + " losses)\n";
    p += "- Worst Session: " + base::json_text(insights["worst_session"]) + " (" +
         base::json_text(insights["worst_session_losses"]) + " losses)\n";
    p += "- Sample Losses:\n" + base::dump_pretty(base::json_at(insights, "sample_losses"), 2) + "\n";
  }
  p += "\n## Task\nGenerate a NEW Python strategy for XAUUSD gold trading. The strategy should:\n"
       "1. Be a class with a constructor that sets its parameters, a method generate_signal(market_data) returning a "
       "dict with 'direction' (LONG/SHORT/NEUTRAL), 'confidence' (0-1) and 'reason', get_params() and "
       "update_params(params)\n"
       "2. Use indicators that address the weakness patterns seen in the ledger\n"
       "3. Include risk management: stop-loss and take-profit in ATR multiples, position sizing by volatility\n"
       "4. Keep all imports inside the file\n"
       "5. Carry a docstring explaining when the strategy works best\n\n"
       "Output the complete Python code for the strategy class. Use strategy class name: EvolvedStrategy.";
  return p;
}

std::string StrategyPool::build_critique_prompt(const std::string& code, const Json& /*ranking*/, const Json& insights) {
  // Missing figures, or insights that are not a map, show as "N/A", so the critique can still be
  // requested without a ledger.
  auto field = [&](const char* k) {
    const Json* v = insights.is_object() ? base::json_find_set(insights, k) : nullptr;
    return v ? base::json_text(*v) : std::string("N/A");
  };
  // The reply format asked for at the end is a contract: critique_and_regenerate reads `verdict`,
  // `improvements` and `risk_assessment` by these names, and compares the verdict in upper case.
  return "You are a senior quantitative trading strategist reviewing a candidate strategy for XAUUSD.\n\n"
         "## Ledger Context\n- Recent Win Rate: " + field("recent_win_rate") + "%\n- Worst Session: " +
         field("worst_session") + "\n- Worst Side: " + field("worst_side") +
         "\n\n## Candidate Strategy Code\n```python\n" + code +
         "\n```\n\n## Review Criteria\n"
         "1. Overfitting: does the logic rely on fragile, curve-fitted thresholds?\n"
         "2. Risk Management: are stop-loss, take-profit and sizing sound?\n"
         "3. Edge Cases: low volume, spread spikes, news events\n"
         "4. Addressing Weaknesses: does it address the ledger's weak side and session?\n"
         "5. Code Quality: is it complete, self-contained and correct?\n\n"
         "## Output Format\n```json\n{\n  \"verdict\": \"APPROVE|REVISE|REJECT\",\n  \"confidence\": 0.8,\n"
         "  \"issues\": [\"...\"],\n  \"improvements\": \"...\",\n  \"risk_assessment\": \"...\"\n}\n```";
}

// Prefers the first block marked as Python, then the first fenced block, then the whole reply as
// it stands.
std::string StrategyPool::extract_code(const std::string& reply) {
  const std::string marker = "```python";
  if (auto at = reply.find(marker); at != std::string::npos) {
    const std::size_t from = at + marker.size();
    // A reply cut off before its closing fence still yields code: everything after the opening
    // fence is taken.
    const std::size_t end = reply.find("```", from);
    return base::trim(reply.substr(from, end == std::string::npos ? std::string::npos : end - from));
  }
  if (auto first = reply.find("```"); first != std::string::npos) {
    const std::size_t from = first + 3;
    const std::size_t end = reply.find("```", from);
    return base::trim(reply.substr(from, end == std::string::npos ? std::string::npos : end - from));
  }
  return reply;
}

// Returns nothing when the prompt or model call throws; the error is logged. Insights that are
// empty or not a map are replaced by a fresh reading of the ledger, so a caller may pass null.
std::optional<std::string> StrategyPool::generate_strategy(const Json& ranking, const Json& insights_in) {
  const Json insights = insights_in.is_object() && !insights_in.empty() ? insights_in : extract_ledger_insights();
  log("[generate] Calling LLM to generate new strategy...");
  try {
    const std::string code = extract_code(call_trainer(build_generation_prompt(ranking, insights), 0.7, 2000, 180));
    log("[generate] Generated " + std::to_string(base::utf8_length(code)) + " chars of strategy code");
    return code;
  } catch (const std::exception& e) {
    log(std::string("[generate] Failed: ") + e.what());
    return std::nullopt;
  }
}

// Alternates critique and revision until approval, rejection, a useless reply or the last round.
// Only a rejection returns nothing; in the other cases the latest accepted code comes back, so a
// failing model call does not discard the strategy.
std::optional<std::string> StrategyPool::critique_and_regenerate(const std::string& code_in, const Json& ranking,
                                                                 const Json& insights, int max_iterations) {
  std::string code = code_in;
  for (int i = 1; i <= max_iterations; ++i) {
    log("[critique] Iteration " + std::to_string(i) + "/" + std::to_string(max_iterations));
    try {
      const std::string reply = call_trainer(build_critique_prompt(code, ranking, insights), 0.3, 1500, 120);
      // Cutting from the first "{" to the last "}" drops the fences and prose a model may put
      // around its JSON.
      const auto open = reply.find('{');
      const auto close = reply.rfind('}');
      if (open == std::string::npos || close == std::string::npos || close < open) {
        log("[critique] No JSON found in response — keeping original");
        break;
      }
      auto parsed = base::parse_bounded_json(reply.substr(open, close - open + 1));
      if (!parsed.value || !parsed.value->is_object()) throw std::runtime_error("critique is not a JSON object: " + parsed.error);
      const Json& critique = *parsed.value;
      // A missing verdict counts as REVISE. The comparisons are exact, so text other than APPROVE
      // or REJECT also leads to a revision.
      const std::string verdict = base::json_text_or(critique, "verdict", "REVISE");
      if (verdict == "APPROVE") {
        log("[critique] Strategy APPROVED");
        break;
      }
      if (verdict == "REJECT") {
        log("[critique] Strategy REJECTED: " + base::json_text(base::json_at(critique, "risk_assessment")));
        return std::nullopt;
      }
      const std::string improvements = base::json_text(base::json_at(critique, "improvements"));
      if (improvements.empty()) {
        log("[critique] No improvements suggested — keeping current");
        break;
      }
      const std::string prompt = "Revise the following strategy based on this feedback:\n\nFEEDBACK:\n" + improvements +
                                 "\n\nORIGINAL CODE:\n```python\n" + code + "\n```\n\nOutput the complete revised code:";
      const std::string revised = extract_code(call_trainer(prompt, 0.5, 2000, 180));
      // Guards against swapping working text for a stub or a short refusal. The new code is then
      // the subject of the next critique round.
      if (base::utf8_length(revised) > kRevisionMinChars) {
        code = revised;
        log("[critique] Revised code: " + std::to_string(base::utf8_length(code)) + " chars");
      } else {
        log("[critique] Revision too short — keeping original");
        break;
      }
    } catch (const std::exception& e) {
      log(std::string("[critique] Error: ") + e.what());
      break;
    }
  }
  return code;
}

fs::path StrategyPool::new_pool_file() const {
  // Named by the local second; a second cycle within the same second gets
  // its own file instead of overwriting the first one's.
  const std::string stamp = base::fmt_local(base::now(), "%Y%m%d_%H%M%S");
  fs::path path = paths_.pool / ("evolved_" + stamp + ".py");
  // Numbering starts at 2, so files from one second are named with the bare stamp, then "_2", then
  // "_3".
  for (int n = 2; fs::exists(path); ++n) path = paths_.pool / ("evolved_" + stamp + "_" + std::to_string(n) + ".py");
  if (!inside(paths_.pool, path)) throw std::runtime_error("pool file outside the pool: " + path.string());
  return path;
}

// Runs the four steps in order and reports `pruned`, `generated` and `strategy_file`. A failed
// generation or a rejection returns early with `generated` false and a null file, while the pruned
// ids are still listed.
Json StrategyPool::run_evolution_cycle(bool dry_run) {
  std::error_code ec;
  fs::create_directories(paths_.graveyard, ec);
  Json result{{"pruned", Json::array()}, {"generated", false}, {"strategy_file", nullptr}};
  log("=== Starting evolution cycle ===");
  log("Step 1/4: Pruning...");
  for (const auto& id : auto_prune_strategies(dry_run)) result["pruned"].push_back(id);
  log("Step 2/4: Loading ranking & ledger insights...");
  // Read once here, so generation and critique argue from the same figures.
  const Json ranking = load_ranking();
  const Json insights = extract_ledger_insights();
  if (base::json_bool(insights, "available"))
    log("  Ledger: " + base::json_text(insights["total_trades"]) + " trades, loss_rate=" +
        base::json_text(insights["loss_rate"]) + "%, worst_session=" + base::json_text(insights["worst_session"]));
  log("Step 3/4: Generating new strategy...");
  auto code = generate_strategy(ranking, insights);
  if (!code) {
    log("[evolve] Strategy generation failed — cycle aborted");
    return result;
  }
  log("Step 4/4: Critiquing and refining...");
  auto final_code = critique_and_regenerate(*code, ranking, insights, 3);
  if (!final_code) {
    log("[evolve] Strategy rejected after critique — no new strategy saved");
    return result;
  }
  const fs::path file = new_pool_file();
  if (!base::atomic_write_text(file, *final_code)) throw std::runtime_error("cannot write " + file.string());
  log("[evolve] Saved evolved strategy → " + file.string());
  log("=== Evolution cycle complete ===");
  // Set only after the write has succeeded; a failed write has already thrown by now.
  result["generated"] = true;
  result["strategy_file"] = file.string();
  return result;
}

// Expects the program name in args[0] and looks at flags after it. The first match in the order of
// the branches wins, and without an action flag the status is printed. Returns 0 on success, 1 on
// an error and 2 for a bad interval.
int strategy_pool_tool_main(const std::vector<std::string>& args) {
  auto has = [&](const char* flag) { return std::find(args.begin() + 1, args.end(), flag) != args.end(); };
  double interval = 86400;
  // Runs to the end without stopping at a match, so the last of several intervals applies. Each
  // one is still checked, and a bad one ends the tool.
  for (std::size_t i = 1; i + 1 < args.size(); ++i)
    if (args[i] == "--interval") {
      auto v = base::finite_number_from_text(args[i + 1]);
      if (!v || *v <= 0) {
        std::cerr << "strategy_pool: --interval takes a number of seconds\n";
        return 2;
      }
      interval = *v;
    }
  try {
    StrategyPool pool;
    auto list_text = [](const std::vector<std::string>& ids) {
      Json l = Json::array();
      for (const auto& id : ids) l.push_back(id);
      return base::py_repr(l);
    };
    if (has("--prune")) {
      const auto ids = pool.auto_prune_strategies(false);
      std::cout << (ids.empty() ? std::string("No strategies pruned.") : "Pruned: " + list_text(ids)) << "\n";
    } else if (has("--prune-dry-run")) {
      const auto ids = pool.auto_prune_strategies(true);
      std::cout << (ids.empty() ? std::string("No candidates.") : "Would prune: " + list_text(ids)) << "\n";
    } else if (has("--evolve")) {
      // Log lines go to standard output as well, so the JSON result follows the cycle's own
      // messages there.
      std::cout << base::dump_pretty(pool.run_evolution_cycle(false), 2) << "\n";
    } else if (has("--auto")) {
      pool.log("Starting auto-evolution loop...");
      // Has no exit of its own; the process must be stopped from outside.
      while (true) {
        // Declared inside the loop, so a failed cycle logs null rather than the previous cycle's
        // result. The inner catch keeps one failure from ending the loop, and the next attempt
        // follows after the usual wait.
        Json result;
        try {
          result = pool.run_evolution_cycle(false);
        } catch (const std::exception& e) {
          pool.log(std::string("Auto-evolution error: ") + e.what());
        }
        pool.log("Cycle result: " + base::dump_line(result));
        pool.log("Sleeping " + base::shortest_repr(interval) + "s until next cycle...");
        base::sleep_for(interval);
      }
    } else {
      const auto& p = pool.paths();
      std::size_t strategies = 0, graveyard = 0;
      // A folder that does not exist sets the error code and leaves its count at 0. The second
      // iterator resets the code, so a missing pool does not affect the graveyard count.
      std::error_code ec;
      for (fs::directory_iterator it(p.pool, ec), end; !ec && it != end; it.increment(ec))
        if (it->path().extension() == ".py") ++strategies;
      for (fs::directory_iterator it(p.graveyard, ec), end; !ec && it != end; it.increment(ec)) ++graveyard;
      std::cout << "Strategy Pool: " << p.pool.string() << "\n  Strategies: " << strategies
                << "\n  Graveyard: " << graveyard << "\nRanking entries: " << pool.load_ranking().size()
                << "\nLedger insights: " << base::dump_pretty(pool.extract_ledger_insights(), 2) << "\n";
    }
    return 0;
  } catch (const std::exception& e) {
    std::cerr << "strategy_pool: " << e.what() << "\n";
    return 1;
  }
}

}  // namespace pelmora::authoring
