/*
 * Decides from recorded trades whether offline training may run, then scores and reshapes the
 * result for manual review. evaluate_gate gathers trade items, counts closed and recovered ones,
 * and derives percentages, anomalies and blocking reasons; ensure_training_quality_snapshot writes
 * that verdict to disk and keeps it in a process-wide cache that read_training_quality_snapshot
 * shares. The scoring function works on a snapshot passed to it, and its result can go with a
 * parameter payload into build_training_review_state, whose output public_training_review_state
 * narrows to four renamed fields. These last steps do not use the cache.
 */
#include "evolution/training_gate.hpp"

#include <algorithm>
#include <mutex>
#include <optional>
#include <vector>

#include "base/bounded_json.hpp"
#include "base/clock.hpp"
#include "base/json.hpp"
#include "base/ndjson.hpp"
#include "base/text.hpp"
#include "core/app_paths.hpp"
#include "core/effective_params.hpp"
#include "evolution/evolution_evidence.hpp"
#include "evolution/training_files.hpp"

namespace pelmora::evolution {

namespace {

constexpr std::size_t kFilesPerFolder = 10;
constexpr std::size_t kMaxRecordFileBytes = std::size_t(16) * 1024 * 1024;
constexpr int kMinTrades = 10;
constexpr double kMinClosurePct = 20.0;
// Above this share an anomaly is raised, but no blocking reason of its own: the verdict fails only
// when a second critical anomaly or another reason joins it.
constexpr double kMaxRecoveredPct = 50.0;
constexpr double kThinCoveragePct = 30.0;
constexpr std::size_t kThinCoverageItems = 10;
// The ledger's newest closes the gate reads when the bridge holds no records.
constexpr std::uintmax_t kLedgerTailBytes = std::uintmax_t(4) * 1024 * 1024;
constexpr int kMinRecoveredClosed = 5;
constexpr int kGateStaleDays = 30;
constexpr int kMaxCritical = 2;
constexpr const char* kNoTrades = "No completed trades found in ledger";
// Serves twice: as the start of the blocking reason and as the text the repair discount searches
// for. Both uses must keep the same wording, or the reason would outlive the discount.
constexpr const char* kTooManyCritical = "Too many critical anomalies";

// fresh() and store() take no lock themselves; the caller holds mu around them and while it uses
// the verdict. The age is measured on the monotonic clock, so setting the system time neither
// expires nor prolongs an entry.
struct GateCache {
  std::mutex mu;
  std::optional<Json> verdict;
  double stored_at = 0.0;
  bool fresh() const { return verdict && base::monotonic() - stored_at < kGateCacheSeconds; }
  void store(const Json& v) {
    verdict = v;
    stored_at = base::monotonic();
  }
};

GateCache& gate_cache() {
  static GateCache cache;
  return cache;
}

std::string pct(double v) { return base::py_str(Json(v)); }
double pct_of(double part, double whole) { return base::round_half_even(part / whole * 100.0, 1); }

// The items of the ten newest record files of one folder.
void collect_items(const fs::path& folder, std::vector<Json>& items) {
  std::vector<fs::path> files;
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return;  // a folder that cannot be listed is passed over
  for (const auto& e : it) {
    std::error_code fe;
    if (e.path().extension() == ".json" && e.is_regular_file(fe)) files.push_back(e.path());
  }
  // Newest means greatest by filename here; modification times are not looked at, so the names
  // must sort by time. The cap holds per folder, hence up to 20 files from archive and state
  // together.
  std::sort(files.begin(), files.end(), [](const fs::path& a, const fs::path& b) { return a.filename() > b.filename(); });
  if (files.size() > kFilesPerFolder) files.resize(kFilesPerFolder);
  base::JsonLimits limits;
  limits.max_bytes = kMaxRecordFileBytes;
  for (const auto& f : files) {
    base::BoundedJson r = base::read_bounded_json(f, limits);
    if (!r.value) continue;
    const Json* list = nullptr;
    if (r.value->is_array()) {
      list = &*r.value;
    } else if (r.value->is_object()) {
      const Json* trades = base::json_find(*r.value, "trades");
      const Json* entries = base::json_find(*r.value, "entries");
      // An empty trades array does not hide entries: the second list is used then. A file with
      // neither list adds nothing.
      if (trades && trades->is_array() && !trades->empty()) list = trades;
      else if (entries && entries->is_array()) list = entries;
    }
    if (list)
      for (const auto& item : *list) items.push_back(item);
  }
}

// The closes of the trading ledger (its newest kLedgerTailBytes), each as a
// record item: what the gate counts when the bridge's records hold none, so
// the training page and the ledger give one count of completed trades.
void collect_ledger_closes(const fs::path& ledger, std::vector<Json>& items) {
  const auto tail = base::read_journal_tail(ledger, kLedgerTailBytes);
  if (!tail) return;  // no ledger, no closes
  std::size_t pos = 0;
  while (pos < tail->size()) {
    std::size_t end = tail->find('\n', pos);
    if (end == std::string::npos) end = tail->size();
    const auto row = base::parse_json(std::string_view(*tail).substr(pos, end - pos));
    pos = end + 1;
    // Entry rows and unparsable lines are left out, so on this path every item is closed,
    // incomplete stays 0 and coverage is 100.0; too few trades is then the reason that can still
    // block.
    if (!row || !evidence_row_closed(*row)) continue;
    items.push_back(Json{{"closed", true}, {"recovered", base::json_truthy(base::json_at(*row, "recovered"))}});
  }
}

std::optional<long long> best_params_age_days(const fs::path& file) {
  auto doc = read_object(file);
  if (!doc) return std::nullopt;
  const std::string stamp = base::json_text_or(*doc, "last_updated");
  if (stamp.empty()) return std::nullopt;
  auto t = parse_local_stamp(stamp);
  if (!t) return std::nullopt;
  return whole_days_between(*t, base::now());
}

// Its single reason does not contain kTooManyCritical, so a repair discount cannot turn a verdict
// without trades into a ready one.
Json empty_verdict() {
  return Json{{"ready_for_training", false},
              {"blocked_reasons", Json::array({kNoTrades})},
              {"ledger_fallback", true},
              {"closure_coverage_pct", 0.0},
              {"critical_anomalies", 0},
              {"recovered_closed_ratio_pct", 0.0},
              {"natural_closed_ratio_pct", 0.0},
              {"usable_trade_count", 0},
              {"excluded_incomplete_count", 0},
              {"excluded_recovered_count", 0},
              {"sample_policy", Json::object()},
              {"anomalies", Json::array()}};
}

Json evaluate_gate(const GateOptions& o) {
  const fs::path data = core::get_app_dir() / "data";
  std::vector<Json> items;
  collect_items(data / "bridge" / "archive", items);
  collect_items(data / "bridge" / "state", items);
  // The ledger is a substitute and is not mixed with bridge records, so a trade present in both is
  // not counted twice. One bridge item is enough to leave the ledger unread.
  const bool from_ledger = items.empty();
  if (from_ledger) collect_ledger_closes(core::get_app_dir() / "logs" / "trading_ledger.ndjson", items);
  Json v;
  if (items.empty()) {
    v = empty_verdict();
  } else {
    int closed = 0, recovered_closed = 0, incomplete = 0;
    for (const auto& item : items) {
      if (!item.is_object()) continue;
      const bool is_closed = base::json_truthy(base::json_at(item, "closed"));
      if (!is_closed) {
        ++incomplete;
        continue;
      }
      ++closed;
      if (base::json_truthy(base::json_at(item, "recovered"))) ++recovered_closed;
    }
    const int natural_closed = closed - recovered_closed;
    // Example: 12 items with 9 closed, 5 of them recovered, give coverage 75.0, recovered 55.6 and
    // natural 44.4. That is one critical anomaly, below kMaxCritical, but 9 closes fall short of
    // kMinTrades, so training is blocked for that one reason. Without closes, max(closed, 1)
    // avoids a division by zero and both ratios are 0.0.
    const double coverage = pct_of(closed, static_cast<double>(items.size()));
    const double recovered_ratio = pct_of(recovered_closed, std::max(closed, 1));
    const double natural_ratio = pct_of(natural_closed, std::max(closed, 1));
    Json anomalies = Json::array();
    int critical = 0;
    auto anomaly = [&](std::string text, bool is_critical) {
      anomalies.push_back(std::move(text));
      if (is_critical) ++critical;
    };
    // Ten open items and no close raise this and the thin-coverage anomaly, which makes two
    // critical ones; the verdict then lists three reasons: coverage 0.0%, 0 closes and 2 critical
    // anomalies.
    if (closed == 0) anomaly("No closed trades — cannot compute win rate", true);
    if (recovered_ratio > kMaxRecoveredPct && closed >= kMinRecoveredClosed)
      anomaly("Recovered-closed ratio " + pct(recovered_ratio) + "% > 50% — ledger may be unreliable", true);
    if (coverage < kThinCoveragePct && items.size() >= kThinCoverageItems)
      anomaly("Closure coverage only " + pct(coverage) + "% — training data insufficient", true);
    // Not critical: old parameters are mentioned but do not block, since new training is what
    // would renew them.
    if (auto age = best_params_age_days(data / "offline" / "best_params.json"); age && *age > kGateStaleDays)
      anomaly("Best params are " + std::to_string(*age) + " days old — may be stale", false);
    Json reasons = Json::array();
    if (coverage < kMinClosurePct) reasons.push_back("Closure coverage too low (" + pct(coverage) + "%)");
    if (closed < kMinTrades) reasons.push_back("Too few closed trades (" + std::to_string(closed) + " < 10)");
    if (critical >= kMaxCritical) reasons.push_back(std::string(kTooManyCritical) + " (" + std::to_string(critical) + ")");
    v = Json{{"ready_for_training", reasons.empty()},
             {"blocked_reasons", reasons},
             {"ledger_fallback", from_ledger},
             {"closure_coverage_pct", coverage},
             {"critical_anomalies", critical},
             {"recovered_closed_ratio_pct", recovered_ratio},
             {"natural_closed_ratio_pct", natural_ratio},
             {"natural_closed_transitions", natural_closed},
             {"recovered_closed_transitions", recovered_closed},
             {"usable_trade_count", closed},
             {"excluded_incomplete_count", incomplete},
             {"excluded_recovered_count", recovered_closed},
             {"sample_policy", {{"min_trades", kMinTrades}, {"min_closure_pct", kMinClosurePct},
                                {"max_recovered_pct", kMaxRecoveredPct}}},
             {"anomalies", anomalies}};
  }
  // The repair cycle's fixes discount the critical anomalies they removed.
  if (o.repair_cycle.is_object() && !o.repair_cycle.empty()) {
    const double fixed = base::json_to_number(base::json_at(o.repair_cycle, "fixed_anomalies"), false).value_or(0.0);
    if (fixed > 0) {
      // The count does not fall below 0. Reasons about coverage or trade count stay, as a repair
      // adds no trades, so a blocked verdict turns ready only if the critical-anomaly reason was
      // its sole obstacle.
      const long long left = std::max(0LL, base::json_int(v, "critical_anomalies", 0) - static_cast<long long>(fixed));
      v["critical_anomalies"] = left;
      Json kept = Json::array();
      for (const auto& r : v["blocked_reasons"])
        if (base::json_text(r).find(kTooManyCritical) == std::string::npos) kept.push_back(r);
      v["blocked_reasons"] = kept;
      if (kept.empty()) v["ready_for_training"] = true;
    }
  }
  v["generated_at"] = base::fmt_utc_z(base::now());
  v["source"] = o.source;
  v["total_trades_scanned"] = items.size();
  return v;
}

}  // namespace

// The lock is held through evaluation and the file write, so callers arriving together wait and
// can then share one result instead of scanning the folders again. A fresh cached verdict is
// returned whatever repair_cycle or source the options carry; force_refresh makes them count. The
// mutex is not recursive, so nothing called under it may come back to the cache functions.
Json ensure_training_quality_snapshot(const GateOptions& options) {
  GateCache& cache = gate_cache();
  std::lock_guard lock(cache.mu);
  if (!options.force_refresh && cache.fresh()) return *cache.verdict;
  Json v = evaluate_gate(options);
  // A snapshot that cannot be written leaves the old one; the verdict stands.
  write_training_json(app_training_dir() / "training_quality_snapshot.json", v);
  cache.store(v);
  return v;
}

Json read_training_quality_snapshot() {
  GateCache& cache = gate_cache();
  std::lock_guard lock(cache.mu);
  if (cache.fresh()) return *cache.verdict;
  // Reads but does not evaluate: a missing snapshot gives {} and is not cached, so the next call
  // looks at the disk again. A loaded one counts as fresh from this read, not from its
  // generated_at.
  auto doc = read_object(app_training_dir() / "training_quality_snapshot.json");
  if (!doc) return Json::object();
  cache.store(*doc);
  return *doc;
}

void reset_training_quality_cache() {
  GateCache& cache = gate_cache();
  std::lock_guard lock(cache.mu);
  cache.verdict.reset();
}

Json evaluate_training_readiness(bool force_refresh, const Json& repair_cycle, const std::string& source) {
  return ensure_training_quality_snapshot(GateOptions{force_refresh, repair_cycle, source});
}

fs::path write_training_blocked_status(const fs::path& output_dir, const Json& gate) {
  fs::create_directories(output_dir);
  const fs::path path = output_dir / "training_status.json";
  // Starts from the existing status so that fields other than the ones set below survive. progress
  // is carried over, or 0.0 when absent, so a blocked run does not wipe the last figure.
  Json status = read_object_or_empty(path);
  const Json progress = status.contains("progress") ? status["progress"] : Json(0.0);
  Json reasons = Json::array();
  if (gate.is_object())
    if (const Json* r = base::json_find(gate, "blocked_reasons"); r && r->is_array()) reasons = *r;
  status["isTraining"] = false;
  status["blocked"] = true;
  status["progress"] = progress;
  status["qualityGate"] = gate;
  status["blockedReasons"] = reasons;
  status["updatedAt"] = base::fmt_local_iso_micros(base::now());
  write_training_json(path, status);
  return path;
}

// Adds up to 100 points (readiness 30, trades 25, coverage 20, anomalies 15, natural closes 10)
// and divides by 100. A ready snapshot with 24 trades, coverage 45, no anomaly and natural ratio
// 50 gets 30 + 18 + 14 + 15 + 5 = 82, so 0.82 and high priority. Bootstrap grants fixed points for
// the other four parts, but anomalies still count: 82 points with none, 67 with two.
Json evaluate_training_candidate_value(const Json& snapshot_in, bool bootstrap) {
  const Json snap = snapshot_in.is_object() ? snapshot_in : Json::object();
  auto number = [&](const char* key) {
    return base::json_to_number(base::json_at(snap, key), false).value_or(0.0);
  };
  auto shown = [&](const char* key) {
    const Json& v = base::json_at(snap, key);
    return v.is_number() ? base::py_str(v) : std::string("0");
  };
  bool ready = base::json_truthy(base::json_at(snap, "ready_for_training"));
  const double coverage = number("closure_coverage_pct"), usable = number("usable_trade_count"),
               anomalies = number("critical_anomalies"), natural = number("natural_closed_ratio_pct");
  int points = 0;
  Json reasons = Json::array();
  if (bootstrap) {
    reasons.push_back("Bootstrap mode: trade-history requirements waived");
    ready = true;
  }
  if (ready) {
    points += 30;
    reasons.push_back("Training quality gate passed");
  } else {
    reasons.push_back("Training quality gate not ready");
  }
  const std::string n = shown("usable_trade_count");
  if (bootstrap) {
    points += 18;
    reasons.push_back("Bootstrap: trade count requirement waived");
  } else if (usable >= 50) {
    points += 25;
    reasons.push_back("Strong trade sample (" + n + " closed trades)");
  } else if (usable >= 20) {
    points += 18;
    reasons.push_back("Adequate trade sample (" + n + " closed trades)");
  } else if (usable >= 10) {
    points += 10;
    reasons.push_back("Minimal trade sample (" + n + " closed trades)");
  } else {
    reasons.push_back("Insufficient trades (" + n + " < 10)");
  }
  const std::string c = shown("closure_coverage_pct");
  if (bootstrap) {
    points += 14;
    reasons.push_back("Bootstrap: closure coverage requirement waived");
  } else if (coverage >= 60) {
    points += 20;
    reasons.push_back("High closure coverage (" + c + "%)");
  } else if (coverage >= 40) {
    points += 14;
    reasons.push_back("Moderate closure coverage (" + c + "%)");
  } else if (coverage >= 20) {
    points += 8;
    reasons.push_back("Low closure coverage (" + c + "%)");
  } else {
    reasons.push_back("Very low closure coverage (" + c + "%)");
  }
  const std::string a = shown("critical_anomalies");
  // A count that yields no number reads as 0 and earns the full 15, so an empty snapshot still
  // scores 0.15; that is low priority and below the review limit of 0.3.
  if (anomalies <= 0) {
    points += 15;
    reasons.push_back("No critical anomalies detected");
  } else if (anomalies == 1) {
    points += 7;
    reasons.push_back(a + " critical anomaly — review advised");
  } else {
    reasons.push_back(a + " critical anomalies — data quality poor");
  }
  const std::string r = shown("natural_closed_ratio_pct");
  if (bootstrap) {
    points += 5;
    reasons.push_back("Bootstrap: natural-closed ratio requirement waived");
  } else if (natural >= 70) {
    points += 10;
    reasons.push_back("High natural-closed ratio (" + r + "%)");
  } else if (natural >= 40) {
    points += 5;
    reasons.push_back("Adequate natural-closed ratio (" + r + "%)");
  } else {
    reasons.push_back("Low natural-closed ratio (" + r + "%) — many recovered trades");
  }
  const double score = base::round_half_even(points / 100.0, 2);
  const char* priority = score >= 0.7 ? "high" : score >= 0.4 ? "medium" : "low";
  // These are sliding figures on the same maxima, not the stepped points behind the score, so
  // their sum can differ from it: 24 trades show 12.0 here but earn 18 points, and bootstrap
  // raises readiness alone.
  Json breakdown{{"readiness", ready ? 30 : 0},
                 {"trade_count", std::clamp(usable / 50.0 * 25.0, 0.0, 25.0)},
                 {"closure_coverage", std::clamp(coverage / 60.0 * 20.0, 0.0, 20.0)},
                 {"data_quality", std::clamp(15.0 - 7.0 * anomalies, 0.0, 15.0)},
                 {"natural_ratio", std::clamp(natural / 70.0 * 10.0, 0.0, 10.0)}};
  return Json{{"ready_for_manual_review", score >= 0.3},
              {"candidate_score", score},
              {"review_priority", priority},
              {"reasons", reasons},
              {"generated_at", base::fmt_utc_z(base::now())},
              {"score_breakdown", breakdown}};
}

Json extract_param_map(const Json& payload) {
  Json out = Json::object();
  if (!payload.is_object()) return out;
  const Json norm = core::normalize_effective_runtime_payload(payload);
  if (const Json* p = base::json_find(norm, "params"); p && p->is_object())
    for (auto it = p->begin(); it != p->end(); ++it) out[it.key()] = it.value();
  // Runs after params so that a suggestion of the same name replaces the value; among several for
  // one parameter the last wins. applied_value is preferred, with suggested_value as the fallback.
  if (const Json* s = base::json_find(norm, "suggestions"); s && s->is_array()) {
    for (const auto& e : *s) {
      if (!e.is_object()) continue;
      const std::string name = base::json_text_or(e, "param");
      if (name.empty()) continue;
      const Json* applied = base::json_find_set(e, "applied_value");
      out[name] = applied ? *applied : base::json_at(e, "suggested_value");
    }
  }
  return out;
}

Json build_training_review_state(const Json& payload_in, const Json& candidate_in) {
  const Json payload = payload_in.is_object() ? payload_in : Json::object();
  const Json candidate = candidate_in.is_object() ? candidate_in : Json::object();
  const Json map = extract_param_map(payload);
  // The flag may sit at the top or under offline_params; either one is enough. It is reported
  // apart and does not hold back review_ready.
  const bool pending = base::json_truthy(base::json_at(payload, "review_pending")) ||
                       base::json_truthy(base::json_at(base::json_map_at(payload, "offline_params"), "review_pending"));
  const Json* manual = base::json_find(candidate, "ready_for_manual_review");
  // A candidate without the flag, such as an empty one, counts as ready, so the parameter map then
  // decides alone.
  const bool candidate_ready = manual ? base::json_truthy(*manual) : true;
  return Json{{"effective_params", payload},
              {"candidate_value", candidate},
              {"effectiveParamMap", map},
              {"hasEffectiveParams", !map.empty()},
              {"trainingReviewPendingRaw", pending},
              {"review_ready", !map.empty() && candidate_ready}};
}

// Each field falls back on its own, so a partial or non-object state still gives the four keys.
// The candidate value and hasEffectiveParams are left out.
Json public_training_review_state(const Json& state_in) {
  const Json state = state_in.is_object() ? state_in : Json::object();
  auto field = [&](const char* key, Json fallback) {
    const Json* v = base::json_find(state, key);
    return v ? *v : fallback;
  };
  return Json{{"reviewReady", field("review_ready", false)},
              {"effectiveParams", field("effective_params", Json::object())},
              {"effectiveParamMap", field("effectiveParamMap", Json::object())},
              {"reviewPending", field("trainingReviewPendingRaw", false)}};
}

}  // namespace pelmora::evolution
