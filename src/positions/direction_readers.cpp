/*
 * Answers which way to trade, from two independent sources. The agent direction is read from the
 * blackboard files, then the decision contract, then the market store, and the first usable answer
 * wins; saving one writes the store first and then three mirrors, each of which may fail alone.
 * The technical trend bias is computed from M5, M15 and H1 bars and kept for a short time in a
 * process-wide cache, which shares one mutex with the replaceable bar reader. The last three
 * functions are retired entry points that change nothing.
 */
#include "positions/direction_readers.hpp"
#include "core/trading_types.hpp"

#include <algorithm>
#include <cmath>
#include <map>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "base/clock.hpp"
#include "base/file_io.hpp"
#include "base/file_lock.hpp"
#include "base/text.hpp"
#include "bridge/bar_feed.hpp"
#include "core/app_paths.hpp"
#include "core/blackboard.hpp"
#include "core/daemon_log.hpp"
#include "core/data_layer.hpp"
#include "core/trading_memory.hpp"
#include "indicators/bar.hpp"
#include "indicators/regime_indicators.hpp"
#include "market/agent_decision_contract.hpp"
#include "positions/trader_adapters.hpp"

namespace pelmora::positions {

namespace fs = std::filesystem;

namespace {

// The age in seconds given to a record without a time: large enough, at almost 28 hours, to look
// old rather than fresh, yet still an ordinary number that can be compared and stored.
constexpr double kDirectionNoTimeAge = 99999.0;
constexpr double kTrendCacheSeconds = 20.0;
constexpr int kTrendBars = 220;
constexpr std::size_t kTrendMinBars = 80;
// Checked inside trend_bias_component, which can be called on its own; kTrendMinBars is the
// stricter check that trend_compute makes on the raw series first.
constexpr std::size_t kTrendMinCloses = 60;

double direction_age(double updated_ts) {
  return updated_ts == 0.0 ? kDirectionNoTimeAge : base::now_epoch() - updated_ts;
}

// A field read as a number; `fallback` for anything else.
double direction_number(const Json& map, std::string_view key, double fallback) {
  const Json* v = base::json_find(map, key);
  auto x = v ? base::json_to_number(*v, false) : std::nullopt;
  return (x && std::isfinite(*x)) ? *x : fallback;
}

// The board of one file, kept for the process so that a file that has not
// changed is not read again; the runtime board is the pipeline's own (its
// writes are never read back).
std::shared_ptr<core::Blackboard> direction_board(const fs::path& file, bool runtime_board) {
  if (runtime_board) return core::runtime_blackboard();
  static std::mutex mu;
  static std::map<fs::path, std::shared_ptr<core::Blackboard>> boards;
  // The lock covers only the map. The caller reads the file after it is released, and its shared
  // pointer keeps the board alive even if the map is cleared meanwhile.
  std::lock_guard lock(mu);
  auto& board = boards[file];
  if (!board) {
    // The lookup above has already added an empty entry for this file, so the ninth distinct file
    // triggers the clearing. Clearing also invalidates the `board` reference, which is why the
    // entry is looked up again instead of assigned through it.
    if (boards.size() > 8) {  // another application folder: the old boards go
      boards.clear();
      return boards[file] = std::make_shared<core::Blackboard>(file);
    }
    board = std::make_shared<core::Blackboard>(file);
  }
  return board;
}

// The blackboard files the direction is looked for in, in their order, and
// whether each is the runtime board's; made again only when the
// application or log folder moved (one entry).
struct DirectionBoardFiles {
  std::string app, logs;
  std::vector<std::pair<fs::path, bool>> files;
};
std::shared_ptr<const DirectionBoardFiles> direction_board_files() {
  static std::mutex mu;
  static std::shared_ptr<const DirectionBoardFiles> kept;
  fs::path app = core::app_dir();
  fs::path logs = core::logs_dir();
  {
    // The lock is not held while a new list is built. Two threads may then both build one, and the
    // later one is kept; each list is complete and never changed afterwards, so either can be
    // used.
    std::lock_guard lock(mu);
    if (kept && kept->app == app.native() && kept->logs == logs.native()) return kept;
  }
  auto made = std::make_shared<DirectionBoardFiles>();
  made->app = app.native();
  made->logs = logs.native();
  const fs::path runtime = app / "blackboard_state.json";
  for (fs::path file : {app / "data" / "bridge" / "state" / "blackboard_state.json", runtime,
                        logs / "blackboard_state.json"}) {
    // Compared before the path is moved into the list. If the log folder is the application
    // folder, the third entry is the same file and is marked as the runtime board too.
    const bool is_runtime = file == runtime;
    made->files.emplace_back(std::move(file), is_runtime);
  }
  std::lock_guard lock(mu);
  kept = made;
  return made;
}

// The macro commander's entry of the first blackboard file that holds a
// bias; absent when none does or a file cannot be read.
std::optional<std::pair<std::string, Json>> direction_from_blackboards() {
  const std::shared_ptr<const DirectionBoardFiles> boards = direction_board_files();
  for (const auto& [file, runtime_board] : boards->files) {
    const core::Blackboard::FileNamespace read =
        direction_board(file, runtime_board)->read_file_namespace("Macro_Commander");
    if (read.file == core::Blackboard::FileState::missing) continue;
    // Documented: a file that cannot be read or parsed abandons the
    // blackboard step; the contract answers next.
    if (read.file == core::Blackboard::FileState::unreadable) return std::nullopt;
    // Null when the file exists without this namespace; the search then goes on to the next file,
    // whereas a namespace that is not a map ends it.
    const Json* ns = read.ns ? &*read.ns : nullptr;
    if (ns && !ns->is_object()) return std::nullopt;
    const std::string bias = ns ? base::trim(base::json_text_or(*ns, "bias", "")) : "";
    if (bias.empty()) continue;
    // Any non-empty bias is accepted, not just LONG or SHORT. A NEUTRAL bias on a board therefore
    // ends the whole search, and neither the contract nor the store is asked.
    const std::string direction = base::to_upper(bias);
    double updated_ts = direction_number(*ns, "ts", 0.0);
    if (updated_ts == 0.0) updated_ts = direction_number(*ns, "updated_ts", 0.0);
    Json meta{{"direction", direction},
              {"engine", "macro_commander"},
              {"confidence", direction_number(*ns, "confidence", 0.0)},
              {"reason", base::json_text_or(*ns, "trigger_reason", "")},
              {"source", "blackboard"},
              {"updated_ts", updated_ts},
              {"macro_age_sec", direction_age(updated_ts)},
              {"degraded", base::json_truthy(ns->value("degraded", Json()))}};
    return std::pair{direction, meta};
  }
  return std::nullopt;
}

// ---- trend bias ----

std::mutex& trend_mutex() {
  // Built on first use, so it is ready even if another static object's constructor calls in here.
  // It guards both the bar reader and the trend cache.
  static std::mutex mu;
  return mu;
}

TrendBarReader& trend_reader() {
  static TrendBarReader reader;
  return reader;
}

struct TrendCache {
  double at = 0.0;  // monotonic seconds
  std::string direction;
  Json record;
  bool filled = false;
};

TrendCache& trend_cache() {
  static TrendCache cache;
  return cache;
}

Json trend_read_bars(int count, const std::string& timeframe) {
  TrendBarReader reader;
  {
    // The reader is copied under the lock and called outside it. A slow read then blocks nobody,
    // and a reader that itself uses the trend functions cannot deadlock on this mutex.
    std::lock_guard lock(trend_mutex());
    reader = trend_reader();
  }
  if (reader) return reader(count, timeframe);
  return bridge::read_bars(count, timeframe);
}

Json trend_degraded(const char* reason) {
  return Json{{"engine", "direction_v2"}, {"direction", "NEUTRAL"}, {"reason", reason}, {"probability", 0.5}};
}

// Scores the three timeframes, adds a structure break, scales the sum by trend strength and lets
// trend_bias_verdict name the direction. Too few bars in any one series gives the degraded record,
// since the weights assume all three.
std::pair<std::string, Json> trend_compute() {
  Json m5, m15, h1;
  try {
    m5 = trend_read_bars(kTrendBars, std::string(to_text(Timeframe::m5)));
    m15 = trend_read_bars(kTrendBars, std::string(to_text(Timeframe::m15)));
    h1 = trend_read_bars(kTrendBars, std::string(to_text(Timeframe::h1)));
  } catch (const std::exception& e) {
    // Documented: an unreachable bar feed gives the degraded NEUTRAL record,
    // which is cached like any other.
    core::daemon_log(std::string("[trend_bias] bar feed unavailable: ") + e.what(), "WARN");
    return {"NEUTRAL", trend_degraded("read_bars_unavailable")};
  }
  for (const Json* series : {&m5, &m15, &h1})
    if (!series->is_array() || series->size() < kTrendMinBars) return {"NEUTRAL", trend_degraded("insufficient_bars")};

  const indicators::Bars b5 = indicators::bars_from_json_lenient(m5);
  auto [c5, s5] = trend_bias_component(indicators::closes_of(b5));
  auto [c15, s15] = trend_bias_component(indicators::closes_of(indicators::bars_from_json_lenient(m15)));
  auto [c1, s1] = trend_bias_component(indicators::closes_of(indicators::bars_from_json_lenient(h1)));
  // The weights add up to 1 and each score lies within -1 and 1, so the sum does too before the
  // break of structure. M5 at 0.8, M15 at 0.4 and H1 at -0.5 give 0.36 + 0.14 - 0.10 = 0.40.
  double raw = 0.45 * s5 + 0.35 * s15 + 0.2 * s1;

  // Break of structure: the last M5 close against the 20 bars before it.
  std::string event = "NONE";
  if (b5.size() > 20) {
    double high = b5[b5.size() - 21].high, low = b5[b5.size() - 21].low;
    // With 220 bars this covers indexes 199 to 218 and leaves out the last bar, 219. Were it
    // included, its close could not pass a range that contains its own high and low.
    for (std::size_t i = b5.size() - 21; i < b5.size() - 1; ++i) {
      high = std::max(high, b5[i].high);
      low = std::min(low, b5[i].low);
    }
    const double last = b5.back().close;
    // The step equals the verdict's threshold, but the scaling below still applies. From a sum of
    // 0, a break upward becomes 0.1296 at an ADX of 18, which is NEUTRAL, and 0.198 at 38, which
    // is LONG.
    if (last > high) raw += 0.18, event = "BOS_UP";
    else if (last < low) raw -= 0.18, event = "BOS_DOWN";
  }

  double adx = 0.0;
  try {
    adx = indicators::regime_adx_di(b5, 14).adx;
  } catch (const std::exception&) {
    adx = 0.0;  // documented: a failed ADX counts as 0
  }
  // The factor runs from 0.72 at an ADX of 18 or less to 1.10 at 38 or more; an ADX of 28 gives
  // 0.91. A failed ADX therefore weakens the score but does not discard it.
  raw *= 0.72 + 0.38 * std::clamp((adx - 18.0) / 20.0, 0.0, 1.0);

  const TrendVerdict v = trend_bias_verdict(raw, adx);
  const base::SysTime now = base::now();
  // The verdict uses the unrounded score; the record's `raw_score` is the same value after
  // scaling, rounded for display.
  Json record{{"engine", "direction_v2"},
              {"direction", v.direction},
              {"probability", base::round_half_even(v.probability, 4)},
              {"phase", v.phase},
              {"raw_score", base::round_half_even(raw, 4)},
              {"adx", base::round_half_even(adx, 2)},
              {"structure_event", event},
              {"components", {{"m5", c5}, {"m15", c15}, {"h1", c1}}},
              {"updated", base::fmt_local_iso(now) + "Z"},
              {"updated_ts", base::to_epoch(now)}};
  return {v.direction, record};
}

// Writes the direction into the trader-state mirror under its lock.
void direction_mirror_write(const Json& entry) {
  const fs::path mirror = core::agent_state_path();
  std::error_code ec;
  fs::create_directories(mirror.parent_path(), ec);
  // Held from before the read until after the publish, so another writer that takes this lock
  // cannot have its change overwritten by an older copy.
  base::FileLock lock(core::agent_state_lock_path(mirror),
                      {.blocking = false, .timeout = core::kAgentStateLockWaitSeconds});
  Json state = Json::object();
  if (fs::exists(mirror, ec)) {
    auto text = base::read_text(mirror);
    if (!text) throw std::runtime_error("cannot read " + mirror.string());
    auto parsed = base::parse_json(*text);
    // An existing mirror that cannot be parsed is an error, not an empty start: writing a fresh
    // map would wipe the other keys kept in it. Only a missing file starts empty.
    if (!parsed || !parsed->is_object()) throw std::runtime_error("not a JSON object: " + mirror.string());
    state = std::move(*parsed);
  }
  state["agent_direction"] = entry;
  // The mirror is a published view: replaced whole, not synced.
  if (!base::publish_view_json(mirror, state, 2)) throw std::runtime_error("cannot write " + mirror.string());
}

}  // namespace

std::pair<std::string, Json> get_agent_direction() {
  if (auto from_board = direction_from_blackboards()) return *from_board;

  // The kept contract's macro section, read in place (shared, never changed).
  const std::shared_ptr<const Json> kept_contract = market::kept_agent_decision_contract();
  // The reference points into the contract, which `kept_contract` keeps alive until the function
  // returns. The contract must have a `macro` key, because at() throws without one.
  const Json& macro = kept_contract->at("macro");
  const std::string contract_dir = base::json_text_or(macro, "direction", "");
  if (contract_dir == "LONG" || contract_dir == "SHORT") {
    // A copy, because the fields added below must not reach the shared contract.
    Json meta = macro;
    double updated_ts = direction_number(macro, "updated_ts", 0.0);
    // The ISO text is the fallback for a missing numeric time. If neither can be read, the time
    // stays 0 and the age becomes kDirectionNoTimeAge.
    if (updated_ts == 0.0) {
      if (auto t = base::parse_iso(base::json_text_or(macro, "updated_at", ""))) updated_ts = base::to_epoch(*t);
    }
    meta["engine"] = "macro_contract";
    meta["updated_ts"] = updated_ts;
    meta["macro_age_sec"] = direction_age(updated_ts);
    meta["degraded"] = base::json_truthy(macro.value("degraded", Json()));
    meta["source"] = "contract";
    return {contract_dir, meta};
  }

  // The store's answer is this call's own: its record moves on, not copied.
  auto [store_dir, store_meta] = market::get_agent_direction();
  if (store_dir == "LONG" || store_dir == "SHORT") return {std::move(store_dir), std::move(store_meta)};
  if (!store_meta.is_object()) store_meta = Json::object();
  // Any other word from the store is returned as NEUTRAL, but its record is passed on unchanged,
  // so the record may still hold a different word.
  return {"NEUTRAL", std::move(store_meta)};
}

// The store's write stands outside the try blocks: if it throws, the caller sees it and no mirror
// is touched. Once it succeeds, the mirrors run in turn and the store's record is returned
// whatever becomes of them.
Json save_agent_direction(const BookDirectionDecision& decision) {
  market::MacroDirectionDecision d = decision;
  d.direction = base::to_upper(base::trim(d.direction));
  // An empty direction carries no view: it is recorded as NEUTRAL.
  if (d.direction.empty()) d.direction = "NEUTRAL";
  const Json record = market::save_agent_direction(d);
  // The mirrors take the direction from the store's record rather than from the request, so they
  // show what was actually kept.
  const std::string direction = base::json_text_or(record, "direction", "NEUTRAL");
  const std::string reason = d.reason.is_null() ? "" : base::json_text(d.reason);
  const double confidence = (d.confidence && std::isfinite(*d.confidence)) ? *d.confidence : 0.5;
  core::daemon_log("Agent direction SAVED: " + direction + " (" + reason + ")");

  try {
    auto board = _get_runtime_blackboard();
    const Json ns = board->get("Macro_Commander").value_or(Json::object());
    const double stored_calls = direction_number(ns, "daily_calls", 0.0);
    // Converting a double too large for long long is undefined, so a count of 1e15 or more
    // restarts from 0. A stored 7 becomes 8 in the update below.
    const long long calls = std::abs(stored_calls) < 1e15 ? static_cast<long long>(stored_calls) : 0LL;
    if (!_runtime_blackboard_update_many({{"Macro_Commander", "bias", direction},
                                          {"Macro_Commander", "confidence", confidence},
                                          {"Macro_Commander", "status", "DONE"},
                                          {"Macro_Commander", "degraded", d.degraded},
                                          {"Macro_Commander", "daily_calls", calls + 1}}))
      throw std::runtime_error("blackboard update failed");
  } catch (const std::exception& e2) {
    // Documented: each mirror step fails alone with its log line.
    core::daemon_log(std::string("sync Macro_Commander failed: ") + e2.what(), "WARN");
  }

  try {
    core::AgentDecisionRow row;
    row.direction = direction;
    row.reason = reason;
    row.confidence = confidence;
    row.indicators = d.indicators.is_null() ? Json::object() : d.indicators;
    core::TradingMemory::from_environment().append_agent_decision(row);
  } catch (const std::exception& e2) {
    // Documented: each mirror step fails alone with its log line.
    core::daemon_log(std::string("append_agent_decision failed: ") + e2.what(), "WARN");
  }

  try {
    const base::SysTime now = base::now();
    std::string phase = base::to_upper(base::trim(d.phase.value_or("")));
    // A degraded direction shows the store's own phase and capped probability.
    if (phase.empty()) phase = d.degraded ? base::json_text_or(record, "phase", "DEGRADED") : "FRESH";
    double probability = (d.probability && std::isfinite(*d.probability)) ? *d.probability : confidence;
    // Without a stored probability a degraded direction is held below even odds: a confidence of
    // 0.8 is shown as 0.49.
    if (d.degraded) probability = direction_number(record, "probability", std::min(probability, 0.49));
    direction_mirror_write(Json{{"direction", direction},
                                {"confidence", confidence},
                                {"probability", probability},
                                {"reason", reason},
                                {"phase", phase},
                                {"degraded", d.degraded},
                                {"updated", base::fmt_utc_z(now)},
                                {"updated_ts", base::to_epoch(now)},
                                {"valid_until", base::to_epoch(now) + market::kDefaultMacroTtlSec},
                                {"source", "macro_llm_direction"},
                                // What the closure feedback of the thresholds reads: the tag
                                // applied to this direction, "" for none.
                                {"meta_override", d.meta_override}});
  } catch (const std::exception& e3) {
    // Documented: each mirror step fails alone with its log line; the mirror
    // keeps its previous content.
    core::daemon_log(std::string("sync agent_state agent_direction failed: ") + e3.what(), "WARN");
  }
  return record;
}

// Hands back the previous reader so that the caller can restore it; an empty reader means the
// bridge's bar feed. The cache is not cleared, so a result from the old reader can still be served
// until it expires, is reset or a refresh is forced.
TrendBarReader set_trend_bar_reader(TrendBarReader reader) {
  std::lock_guard lock(trend_mutex());
  return std::exchange(trend_reader(), std::move(reader));
}

// The logistic curve turns the score into a probability of rising, and the larger of p and 1 - p
// is reported, so it always speaks for the stronger side. Scores of 0.18 and -0.18 both give about
// 0.615, one as LONG and the other as SHORT.
TrendVerdict trend_bias_verdict(double raw, double adx) {
  const double p = 1.0 / (1.0 + std::exp(-std::clamp(2.6 * raw, -20.0, 20.0)));
  TrendVerdict v;
  v.direction = raw >= 0.18 ? "LONG" : raw <= -0.18 ? "SHORT" : "NEUTRAL";
  v.probability = std::clamp(std::max(p, 1.0 - p), 0.5, 0.98);
  v.phase = "EARLY";
  if (adx >= 35.0 && std::abs(raw) >= 0.45) v.phase = "MIDDLE";
  // A score of 0.5 is MIDDLE at an ADX of 40, EARLY at 25 and LATE at 15. A score of 0.20 is LONG
  // yet LATE at any ADX, because the direction starts at 0.18 and this limit is 0.22.
  if (std::abs(raw) < 0.22 || adx < 20.0) v.phase = "LATE";
  return v;
}

std::pair<Json, double> trend_bias_component(const std::vector<double>& closes) {
  if (closes.size() < kTrendMinCloses) return {Json::object(), 0.0};
  const auto e9s = indicators::regime_ema(closes, 9);
  const auto e21s = indicators::regime_ema(closes, 21);
  const auto e50s = indicators::regime_ema(closes, 50);
  const double e9 = e9s.back().value_or(0.0), e21 = e21s.back().value_or(0.0), e50 = e50s.back().value_or(0.0);
  // Three bars before the last one, so the slope below is a three-bar change. The length check
  // above keeps this index in range.
  const double e21_prev = e21s[e21s.size() - 4].value_or(0.0);
  // Needs a strict order of all three averages; a tie or a mixed order counts as no trend.
  const double trend = (e9 > e21 && e21 > e50) ? 1.0 : (e9 < e21 && e21 < e50) ? -1.0 : 0.0;
  // Measured against 0.02 percent of the average so that price levels compare: at 2000 the divisor
  // is 0.4, and a rise of 0.2 gives 0.5. The floor of 0.05 applies below 250 and prevents a
  // division by zero.
  const double slope = (e21 - e21_prev) / std::max(std::abs(e21_prev) * 0.0002, 0.05);
  const double spread = (e9 - e21) / std::max(std::abs(e21) * 0.00015, 0.05);
  // The order of the averages dominates, and tanh keeps a sudden jump from outweighing it. A trend
  // of 1, a slope of 0.5 and a spread of 1 give 0.6 + 0.116 + 0.114, about 0.83.
  const double score = std::clamp(0.6 * trend + 0.25 * std::tanh(slope) + 0.15 * std::tanh(spread), -1.0, 1.0);
  auto r = [](double x, int n) { return base::round_half_even(x, n); };
  Json component{{"ema9", r(e9, 3)},     {"ema21", r(e21, 3)},           {"ema50", r(e50, 3)},
                 {"trend", trend},       {"slope_score", r(slope, 4)},   {"spread_score", r(spread, 4)},
                 {"score", r(score, 4)}};
  // Only the record's copy is rounded; the score for further calculation keeps its full precision.
  return {component, score};
}

std::pair<std::string, Json> get_technical_trend_bias(bool force_refresh) {
  {
    std::lock_guard lock(trend_mutex());
    const TrendCache& c = trend_cache();
    if (!force_refresh && c.filled && base::monotonic() - c.at < kTrendCacheSeconds) return {c.direction, c.record};
  }
  // Computed without the lock, since reading bars can take long. Callers that arrive together may
  // each compute, and the last to finish fills the cache.
  auto [direction, record] = trend_compute();
  std::lock_guard lock(trend_mutex());
  TrendCache& c = trend_cache();
  // Taken after the computation, so the 20 seconds run from its end. The monotonic clock keeps
  // changes of the system time from stretching or cutting them.
  c.at = base::monotonic();
  c.direction = direction;
  c.record = record;
  c.filled = true;
  return {direction, record};
}

// Clears `filled`, so the next call computes anew; an installed bar reader stays in place.
void reset_trend_bias_cache() {
  std::lock_guard lock(trend_mutex());
  trend_cache() = TrendCache{};
}

// The argument is ignored and no state changes; the call only leaves a warning in the log.
void set_strategy_override(const std::optional<std::string>& /*strategy_type*/) {
  core::daemon_log(
      "[DEPRECATED] set_strategy_override called — strategy override is retired. Strategy selection is managed by "
      "pipeline's regime-directed routing.",
      "WARN");
}

std::string reset_signal_generator() {
  // No legacy generator is ever cached any more, so there is nothing to forget.
  core::daemon_log(
      "[DEPRECATED] reset_signal_generator called — pipeline manages all strategy lifecycle. Use "
      "unified_strategy_state APIs for strategy management.",
      "WARN");
  return "retired";
}

// A fixed answer: the strategy keys are present but null, so a caller that looks them up still
// finds them.
Json get_signal_generator_status() {
  return Json{{"status", "retired"},
              {"reason", "pipeline_manages_all_signal_generation"},
              {"strategy_type", nullptr},
              {"strategy_name", nullptr},
              {"strategy_id", nullptr},
              {"strategy_version", nullptr}};
}

}  // namespace pelmora::positions
