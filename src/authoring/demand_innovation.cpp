/*
 * Decides whether another strategy is wanted, has it generated and keeps a history of the
 * attempts. innovate() takes the caller's demand text or gets one from analyze_gaps(), which
 * searches the manifests for uncovered market regimes and directions and for a live set without a
 * positive score. can_innovate() then applies the total, cooldown and daily limits,
 * StrategyCodeGenerator writes the plug-in, and its code may go to the review board. The history
 * ties the runs together: the constructor loads it from an NDJSON log, record() adds to log and
 * memory, and can_innovate() reads it.
 */
#include "authoring/demand_innovation.hpp"

#include <algorithm>
#include <fstream>
#include <map>

#include "authoring/code_generator.hpp"
#include "authoring/review_board.hpp"
#include "base/bounded_json.hpp"
#include "base/clock.hpp"
#include "base/log.hpp"
#include "base/ndjson.hpp"
#include "base/text.hpp"
#include "core/app_paths.hpp"
#include "core/trading_types.hpp"
#include "risk/pnl_feedback_scorer.hpp"
#include "strategy/plugin_files.hpp"

namespace pelmora::authoring {

namespace fs = std::filesystem;

namespace {

// Failed generations take up places as well as successes; record() drops the oldest rows from
// memory beyond this number.
constexpr std::size_t kHistoryKept = 100;

fs::path innovation_history_path() { return core::get_logs_dir() / "innovation_history.ndjson"; }

// The name is the key in the report. The keywords must be lower case, because they are looked up
// in lower-cased manifest text.
struct Regime {
  const char* name;
  std::vector<const char*> keywords;
};

// Keywords match as substrings and regimes do not exclude each other: "strong_trend" also contains
// "trend", so such a manifest counts for STRONG_TREND and WEAK_TREND alike.
const std::vector<Regime>& regimes() {
  static const std::vector<Regime> r = {{"STRONG_TREND", {"strong_trend", "breakout", "extreme_trend"}},
                                        {"WEAK_TREND", {"weak_trend", "trending", "trend"}},
                                        {"RANGING", {"ranging", "range", "consolidation"}},
                                        {"TRANSITION", {"transition", "uncertain", "drifting"}}};
  return r;
}

// The portfolio: every manifest of the strategies folder in file-name order,
// one per strategy id (a later file replaces an earlier one in its place).
std::vector<Json> portfolio() {
  std::vector<fs::path> files;
  std::error_code ec;
  // A folder that is missing or cannot be read sets ec, the loop does not run, and the portfolio
  // is empty instead of an exception.
  for (fs::directory_iterator it(core::get_project_dir() / "strategies", ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    // The suffix is 14 characters long, so a file called just .manifest.json, with no id in front,
    // is passed over.
    if (name.size() > 14 && name.ends_with(".manifest.json")) files.push_back(it->path());
  }
  // Directory iteration has no fixed order; sorting makes it predictable which of two manifests
  // with one id wins.
  std::sort(files.begin(), files.end());
  std::vector<Json> out;
  std::map<std::string, std::size_t> at;
  for (const fs::path& f : files) {
    const strategy::PluginManifestRead m = strategy::read_plugin_manifest(f);
    if (!m.value || !m.value->is_object()) continue;
    const Json* id = base::json_find(*m.value, "strategy_id");
    if (!id || !id->is_string() || id->get<std::string>().empty()) continue;
    auto found = at.find(id->get<std::string>());
    if (found != at.end()) {
      // With the same id in a.manifest.json and c.manifest.json, the content of c ends up at the
      // position of a, and the total counts the id once.
      out[found->second] = *m.value;
    } else {
      at[id->get<std::string>()] = out.size();
      out.push_back(*m.value);
    }
  }
  return out;
}

std::string lower_text(const Json& m, const char* key) { return base::to_lower(base::json_text_or(m, key)); }

// A missing or non-array tags field gives an empty list, and entries that are not strings are
// skipped.
std::vector<std::string> lower_tags(const Json& m) {
  std::vector<std::string> out;
  const Json* tags = base::json_find(m, "tags");
  if (tags && tags->is_array())
    for (const Json& t : *tags)
      if (t.is_string()) out.push_back(base::to_lower(t.get<std::string>()));
  return out;
}

bool contains(const std::string& text, const char* word) { return text.find(word) != std::string::npos; }

// A missing or non-text level gives an empty string, which analyze_gaps() counts as active, being
// neither "retired" nor "sandbox".
std::string level_of(const Json& m) {
  const Json* v = base::json_find(m, "trust_level");
  return v && v->is_string() ? v->get<std::string>() : "";
}

}  // namespace

// Uses only characters that id_forms_paths() accepts. "No strategy covers RANGING market regime"
// with the stamp 0307_1405 gives ddi_no_strategy_covers_ranging_mar_0307_1405, the slug being cut
// to 30 characters.
std::string innovation_strategy_id(const std::string& demand_signal) {
  std::string slug;
  for (unsigned char c : base::to_lower(demand_signal)) {
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
      slug += static_cast<char>(c);
    } else if (slug.empty() || slug.back() != '_') {
      slug += '_';
    }
  }
  while (!slug.empty() && slug.front() == '_') slug.erase(slug.begin());
  while (!slug.empty() && slug.back() == '_') slug.pop_back();
  // The cut may end on an underscore and so leave a double one before the stamp; ids may hold
  // that, and to_class_name() skips the empty part.
  slug = slug.substr(0, 30);
  const std::string stamp = base::fmt_utc(base::now(), "%m%d_%H%M");
  return slug.empty() ? "ddi_auto_" + stamp : "ddi_" + slug + "_" + stamp;
}

// Without a history file the stream yields no line and the history starts empty, so neither the
// cooldown nor the daily limit holds anything back.
DemandDrivenInnovation::DemandDrivenInnovation(InnovationConfig config) : config_(config) {
  std::ifstream in(innovation_history_path());
  std::string line;
  base::JsonLimits l;
  // The limit of 1 MiB applies to one line, not to the whole log.
  l.max_bytes = std::size_t{1} << 20;
  while (std::getline(in, line)) {
    if (base::trim(line).empty()) continue;
    base::BoundedJson row = base::parse_bounded_json(line, l);
    if (!row.value || !row.value->is_object()) break;  // the lines before a damaged one count
    history_.push_back(std::move(*row.value));
  }
}

Json DemandDrivenInnovation::analyze_gaps() const {
  const std::vector<Json> manifests = portfolio();
  long long active = 0;
  Json by_regime = Json::object();
  for (const Regime& r : regimes()) by_regime[r.name] = 0;
  long long buy = 0, sell = 0;
  std::vector<Json> live;
  const std::string buy_word = base::to_lower(core::to_text(core::Side::buy));
  const std::string sell_word = base::to_lower(core::to_text(core::Side::sell));
  for (const Json& m : manifests) {
    const std::string level = level_of(m);
    if (level != "retired" && level != "sandbox") ++active;
    if (level == "live_reduced" || level == "live_full" || level == "proven") live.push_back(m);
    // Retired strategies cover nothing. Sandbox ones do count from here on, though not as active,
    // so a gap already answered by a sandbox plug-in is not reported again.
    if (level == "retired") continue;
    const std::string name = lower_text(m, "name"), description = lower_text(m, "description");
    const std::vector<std::string> tags = lower_tags(m);
    const std::string text = description + " " + name + " " + base::join(tags, ", ");
    for (const Regime& r : regimes())
      if (std::any_of(r.keywords.begin(), r.keywords.end(), [&](const char* k) { return contains(text, k); }))
        by_regime[r.name] = by_regime[r.name].get<long long>() + 1;
    auto tagged = [&](const char* w) { return std::find(tags.begin(), tags.end(), w) != tags.end(); };
    if (contains(name, buy_word.c_str()) || contains(description, buy_word.c_str()) || tagged("long")) ++buy;
    if (contains(name, sell_word.c_str()) || contains(description, sell_word.c_str()) || tagged("short")) ++sell;
    // These are added on top of the hits above, so the totals count hits and not strategies: the
    // tags "long" and "both" alone give buy 2 and sell 1. The gap test asks only whether a total
    // is zero.
    if (tagged("both") || contains(name, "reversal")) ++buy, ++sell;
  }
  Json gaps = Json::array();
  for (const Regime& r : regimes())
    if (by_regime[r.name].get<long long>() == 0)
      gaps.push_back(Json{{"type", "regime"},
                          {"dimension", r.name},
                          {"description", std::string("No strategy covers ") + r.name + " market regime"}});
  for (auto [side, n] : {std::pair<core::Side, long long>{core::Side::buy, buy}, {core::Side::sell, sell}})
    if (n == 0) {
      const std::string dir(core::to_text(side));
      gaps.push_back(Json{{"type", "direction"},
                          {"dimension", dir},
                          {"description", "No strategy specializes in " + dir + " direction"}});
    }
  bool vacuum = false;
  // A single live strategy is not judged. From two on, one score above 0 is enough to rule the
  // vacuum out, and a score of exactly 0 does not help.
  if (live.size() >= 2) {
    const risk::PnLFeedbackScorer scorer(0.25, 0.35, 0.4, 30.0, 1);
    vacuum = std::none_of(live.begin(), live.end(), [&](const Json& m) {
      return base::json_num(scorer.score_strategy(base::json_text_or(m, "strategy_id")), "live_score") > 0.0;
    });
  }
  // An empty portfolio gives four regime gaps and two direction gaps, so severity 6; a vacuum adds
  // 2 to whatever gaps there are.
  const long long severity = static_cast<long long>(gaps.size()) + (vacuum ? 2 : 0);
  std::vector<std::string> parts;
  for (const Json& g : gaps) parts.push_back(g["description"].get<std::string>());
  if (vacuum)
    parts.push_back(
        "All live strategies are currently losing money. Generate a strategy that uses a completely different "
        "approach than existing strategies, preferably counter-trend or mean-reversion on extreme RSI levels.");
  // Reached with no gap and no vacuum. From three manifests on, nothing is added, so the demand
  // text stays empty and the severity is 0.
  if (parts.empty() && manifests.size() < 3)
    parts.push_back(
        "Generate a diversified gold trading strategy that complements the existing portfolio with a unique signal "
        "source.");
  Json out = Json::object();
  out["analyzed_at"] = base::fmt_iso_utc(base::now());
  out["total_strategies"] = static_cast<long long>(manifests.size());
  out["active_strategies"] = active;
  Json by_direction = Json::object();
  by_direction[std::string(core::to_text(core::Side::buy))] = buy;
  by_direction[std::string(core::to_text(core::Side::sell))] = sell;
  out["coverage"] = Json{{"by_regime", by_regime}, {"by_direction", by_direction}};
  out["gaps"] = gaps;
  out["performance_vacuum"] = vacuum;
  out["severity"] = severity;
  out["demand_signal"] = base::join(parts, "; ");
  return out;
}

bool DemandDrivenInnovation::can_innovate(long long manifests) const {
  if (manifests >= config_.max_strategies_total) return false;
  // Walks back from the newest row to the last success that carries a time; that row alone decides
  // the cooldown. An age exactly equal to the cooldown passes.
  for (auto it = history_.rbegin(); it != history_.rend(); ++it) {
    if (!base::json_bool(*it, "innovated") || base::json_text_or(*it, "generated_at").empty()) continue;
    if (auto t = base::parse_iso(base::json_text_or(*it, "generated_at"))) {
      if (base::to_epoch(base::now()) - base::to_epoch(*t) < config_.cooldown_hours * 3600.0) return false;
    }
    break;
  }
  // The day is the UTC day, matching the UTC times innovate() stores in generated_at, so the daily
  // count starts again at midnight UTC.
  const std::string today = base::fmt_utc(base::now(), "%Y-%m-%d");
  long long today_count = 0;
  for (const Json& e : history_)
    if (base::json_bool(e, "innovated") && contains(base::json_text_or(e, "generated_at"), today.c_str()))
      ++today_count;
  return today_count < config_.max_innovations_per_day;
}

void DemandDrivenInnovation::record(const Json& entry) {
  base::append_ndjson(innovation_history_path(), entry);
  history_.push_back(entry);
  // Erases from the front, so the newest rows stay: with 101 rows, one goes.
  if (history_.size() > kHistoryKept) history_.erase(history_.begin(), history_.end() - kHistoryKept);
}

// Counts successes among the rows held in memory, not among all rows of the log.
long long DemandDrivenInnovation::get_innovation_count() const {
  return std::count_if(history_.begin(), history_.end(), [](const Json& e) { return base::json_bool(e, "innovated"); });
}

Json DemandDrivenInnovation::innovate(const std::string& demand_signal) {
  std::string signal = demand_signal;
  // Stands in when the caller brings a demand text; the severity is computed only when the text
  // has to come from the analysis.
  long long severity = config_.min_gap_severity;
  if (signal.empty()) {
    const Json gaps = analyze_gaps();
    signal = gaps["demand_signal"].get<std::string>();
    severity = gaps["severity"].get<long long>();
  }
  // Both conditions must hold, so a demand text goes ahead at any severity. With a threshold of 0
  // or less, even an empty text passes and the id starts with ddi_auto_.
  if (signal.empty() && severity < config_.min_gap_severity)
    return Json{{"innovated", false},
                {"reason", "No demand signal and severity below threshold"},
                {"strategy_id", ""},
                {"file_path", ""}};
  // A refusal here or above is only returned, not recorded, so repeated calls during a cooldown
  // add no rows to the history.
  if (!can_innovate(static_cast<long long>(portfolio().size())))
    return Json{{"innovated", false},
                {"reason", "Cooldown active or max strategies reached"},
                {"strategy_id", ""},
                {"file_path", ""}};
  const std::string id = innovation_strategy_id(signal);
  StrategyCodeGenerator generator;
  // The files are already written when this returns a valid result. A GenerationError is not
  // caught here, so a failed write reaches the caller and leaves no history row.
  const Json result = generator.generate(signal, id, base::utf8_truncate(signal, 60));
  if (!base::json_bool(result, "valid")) {
    const Json errors = result.value("errors", Json::array());
    // With innovated false, this row neither starts the cooldown nor uses up the daily limit, so
    // another attempt may follow at once.
    record(Json{{"innovated", false},
                {"strategy_id", id},
                {"reason", "generation failed"},
                {"errors", errors},
                {"logged_at", base::fmt_iso_utc(base::now())}});
    return Json{
        {"innovated", false}, {"strategy_id", id}, {"reason", "Code generation validation failed"}, {"errors", errors}};
  }
  bool submitted = false;
  if (config_.auto_submit_to_review) {
    try {
      StrategyReviewBoard().submit(id, "demand_driven", base::json_text_or(result, "code"));
      submitted = true;
    } catch (const std::exception& e) {
      // The strategy stays at "sandbox" without a review entry; the history
      // says so.
      base::log_warning(std::string("[innovation] review submission failed: ") + base::printable_for_log(e.what()));
    }
  }
  Json entry = Json::object();
  entry["innovated"] = true;
  entry["strategy_id"] = id;
  entry["demand_signal"] = signal;
  entry["file_path"] = result.value("file_path", Json(""));
  entry["manifest_path"] = result.value("manifest_path", Json(""));
  entry["review_submitted"] = submitted;
  // can_innovate() reads this field for the cooldown and the daily count; a success stored without
  // it would hold nothing back.
  entry["generated_at"] = base::fmt_iso_utc(base::now());
  entry["logged_at"] = base::fmt_iso_utc(base::now());
  record(entry);
  return entry;
}

}  // namespace pelmora::authoring
