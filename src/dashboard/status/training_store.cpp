/*
 * Keeps the dashboard's training status record and gathers the figures shown beside it. Reading
 * and writing both lay the given fields over a full set of defaults and pass the result through
 * the same normalisation, so a record has its basic keys whatever the file or caller left out. The
 * quality snapshot and the candidate value come from an installable set of services, handed out as
 * a copy under a mutex; the snapshot falls back to a file when they deliver nothing. Live metrics
 * are collected from three summary files in the logs scope. The profit curve is built from the
 * best-parameters file and cached by that file's modification time.
 */
#include "dashboard/status/training_store.hpp"

#include <cmath>
#include <mutex>
#include <stdexcept>

#include "base/bounded_json.hpp"
#include "base/clock.hpp"
#include "base/file_io.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "dashboard/status/journals.hpp"
#include "dashboard/status/runtime_artifacts.hpp"

namespace pelmora::dashboard {

namespace {

constexpr const char* kMiddleDot = " \u00b7 ";

struct Preset {
  const char* id;
  const char* symbol;
  int lookback_days;
  const char* interval;
};
// The first row has the same symbol, days and interval as `training_runtime_config`, so the
// default label resolves to this preset. If only one of the two changes, the default dataset
// resolves to "custom".
constexpr Preset kPresets[] = {
    {"gc_f_5m_10d", "GC=F", 10, "5m"},
    {"gc_f_5m_30d", "GC=F", 30, "5m"},
    {"gc_f_15m_30d", "GC=F", 30, "15m"},
};
constexpr const char* kPresetSource = "Yahoo Finance";

// Builds texts such as "GC=F · 10d · 5m · Yahoo Finance". `_resolve_training_dataset` compares
// labels as whole strings, so a change of format stops stored labels from matching their preset.
std::string dataset_label(const std::string& symbol, long long days, const std::string& interval,
                          const std::string& source) {
  return symbol + kMiddleDot + std::to_string(days) + "d" + kMiddleDot + interval + kMiddleDot + source;
}

bool is_one_of(const std::string& v, std::initializer_list<std::string_view> words) {
  for (auto w : words) {
    if (v == w) return true;
  }
  return false;
}

// A value as a whole number: a number or numeric text with its fraction cut
// off; absent for anything else or out of range.
std::optional<long long> whole_value(const Json& v) {
  auto n = base::json_to_number(v);
  if (!n || !std::isfinite(*n)) return std::nullopt;
  return base::whole_part(*n);
}

// Empty (absent, null, "") reads as 0; otherwise the conversion or absent.
std::optional<long long> whole_or_zero(const Json* v) {
  // The dereference below relies on `json_blank` accepting the null pointer of an absent key.
  if (base::json_blank(v)) return 0;
  return whole_value(*v);
}

// Like `whole_or_zero`, but keeps the fraction. An absent result means that a value is there and
// cannot be read as a finite number, which lets callers tell a broken field from a missing one.
std::optional<double> number_or_zero_when_blank(const Json* v) {
  if (base::json_blank(v)) return 0.0;
  auto n = base::json_to_number(*v);
  if (!n || !std::isfinite(*n)) return std::nullopt;
  return *n;
}

// Runs after the overlay on both the read and the write path. Stored engine fields win over the
// runtime configuration one by one, so a partial `trainingEngine` is filled up, and one that is no
// object is replaced by the configuration.
void normalise_record(Json& record) {
  record["activeDataset"] = _normalize_training_dataset(base::json_text_or(record, "activeDataset"));
  record["analysisModel"] = _normalize_analysis_model(base::json_text_or(record, "analysisModel"));
  record["activeModel"] = _normalize_analysis_model(base::json_text_or(record, "activeModel"));
  Json engine = training_runtime_config();
  if (const Json* stored = base::json_find(record, "trainingEngine"); stored && stored->is_object()) {
    for (auto it = stored->begin(); it != stored->end(); ++it) engine[it.key()] = it.value();
  }
  record["trainingEngine"] = std::move(engine);
}

// The word ends the reason given to the recovery, as in
// "training_status_invalid_json:JSONDecodeError". Faults without a case of their own share
// "ValueError".
const char* error_kind(base::JsonFault fault) {
  switch (fault) {
    case base::JsonFault::unreadable:
      return "OSError";
    case base::JsonFault::invalid:
      return "JSONDecodeError";
    default:
      return "ValueError";
  }
}

// Guards the installed services. Take it around each use of `installed_services`, the first one
// included.
std::mutex& services_mutex() {
  static std::mutex m;
  return m;
}
std::optional<evolution::TrainingServices>& installed_services() {
  static std::optional<evolution::TrainingServices> s;
  return s;
}

// An absent `mtime` means nothing is cached. `curve` holds the already compacted points for the
// file as it was at `mtime`.
struct PnlCurveCache {
  std::mutex lock;
  std::optional<fs::file_time_type> mtime;
  Json curve;
};
PnlCurveCache& pnl_cache() {
  static PnlCurveCache c;
  return c;
}

// Always yields a path: when the lookup finds nothing, it is the plain place in the logs folder,
// and the reader then deals with a missing file.
fs::path logs_scope_file(const std::string& name) {
  if (auto p = _resolve_runtime_artifact(ArtifactScope::logs, name)) return *p;
  return runtime_folders().logs_dir / name;
}

}  // namespace

// These texts are stored in the status record under `autoPilotStage`, so renaming one changes the
// file's content. The line after the switch answers "idle" for a value outside the enumerators.
std::string_view to_text(AutopilotStage stage) {
  switch (stage) {
    case AutopilotStage::idle: return "idle";
    case AutopilotStage::reactivated: return "reactivated";
    case AutopilotStage::training_running: return "training_running";
    case AutopilotStage::starting_training: return "starting_training";
    case AutopilotStage::waiting_dynamic_trigger: return "waiting_dynamic_trigger";
    case AutopilotStage::generating_suggestion: return "generating_suggestion";
    case AutopilotStage::repairing: return "repairing";
    case AutopilotStage::approving_observe: return "approving_observe";
    case AutopilotStage::error: return "error";
    case AutopilotStage::waiting_gates: return "waiting_gates";
    case AutopilotStage::waiting_dynamic_evidence: return "waiting_dynamic_evidence";
    case AutopilotStage::frozen_by_dynamic_trigger: return "frozen_by_dynamic_trigger";
    case AutopilotStage::await_manual_review: return "await_manual_review";
    case AutopilotStage::await_manual_promote: return "await_manual_promote";
    case AutopilotStage::stopped: return "stopped";
  }
  return to_text(AutopilotStage::idle);
}

Json training_runtime_config() {
  return Json{{"engine", "Grid Search"}, {"source", kPresetSource}, {"symbol", "GC=F"},
              {"lookbackDays", 10},      {"interval", "5m"},        {"mode", "train"}};
}

Json _get_training_dataset_presets() {
  Json out = Json::array();
  for (const Preset& p : kPresets) {
    out.push_back(Json{{"id", p.id},
                       {"label", dataset_label(p.symbol, p.lookback_days, p.interval, kPresetSource)},
                       {"symbol", p.symbol},
                       {"lookbackDays", p.lookback_days},
                       {"interval", p.interval},
                       {"source", kPresetSource}});
  }
  return out;
}

std::string _default_training_dataset_label() {
  const Json c = training_runtime_config();
  return dataset_label(c["symbol"].get<std::string>(), c["lookbackDays"].get<long long>(),
                       c["interval"].get<std::string>(), c["source"].get<std::string>());
}

// Blank text and the placeholder words give way to the default label. The comparison is exact and
// case-sensitive after trimming, and any other text is kept as a label of its own.
std::string _normalize_training_dataset(std::string_view dataset) {
  std::string v = base::trim(dataset);
  if (is_one_of(v, {"", "loading", "TRAINING_BLOCKED", "-"})) return _default_training_dataset_label();
  return v;
}

// Accepts a preset's id or its label. Any other text becomes a "custom" entry that carries the
// text as label, while symbol, days and interval come from the runtime configuration and are not
// parsed out of the label.
Json _resolve_training_dataset(std::string_view dataset) {
  const std::string v = _normalize_training_dataset(dataset);
  for (const Json& preset : _get_training_dataset_presets()) {
    if (preset["id"] == v || preset["label"] == v) return preset;
  }
  const Json c = training_runtime_config();
  return Json{{"id", "custom"},        {"label", v},
              {"symbol", c["symbol"]}, {"lookbackDays", c["lookbackDays"]},
              {"interval", c["interval"]}, {"source", c["source"]}};
}

// "hybrid-ensemble" is treated like a placeholder, so records that still hold it show the default
// model.
std::string _normalize_analysis_model(std::string_view model) {
  std::string v = base::trim(model);
  if (is_one_of(v, {"", "hybrid-ensemble", "loading", "-"})) return std::string(DEFAULT_ANALYSIS_MODEL);
  return v;
}

// The base layer of every record read or written. A field that views expect must have an entry of
// the right type here, or records without it lack the key.
Json _training_status_defaults() {
  return Json{{"isTraining", false},
              {"progress", 0.0},
              {"currentBar", 0},
              {"totalBars", 0},
              {"currentEpoch", 0},
              {"totalEpochs", 0},
              {"winRate", 0.0},
              {"pnl", 0.0},
              {"totalTrades", 0},
              {"activeDataset", _default_training_dataset_label()},
              {"activeModel", DEFAULT_ANALYSIS_MODEL},
              {"analysisModel", DEFAULT_ANALYSIS_MODEL},
              {"trainingEngine", training_runtime_config()},
              {"pnlHistory", Json::array()},
              {"qualityGate", Json::object()},
              {"readyForTraining", false},
              {"blockedReasons", Json::array()},
              {"closureCoveragePct", 0.0},
              {"criticalAnomalies", 0},
              {"recoveredClosedRatioPct", 0.0},
              {"naturalClosedRatioPct", 0.0},
              {"naturalClosedTransitions", 0},
              {"recoveredClosedTransitions", 0},
              {"usableTradeCount", 0},
              {"excludedIncompleteCount", 0},
              {"excludedRecoveredCount", 0},
              {"samplePolicy", Json::object()},
              {"qualitySnapshotId", ""},
              {"qualitySnapshotAt", ""},
              {"errorDispatch", Json::object()},
              {"repairCycle", Json::object()},
              {"autoPilotEnabled", false},
              {"autoPilotStage", to_text(AutopilotStage::idle)},
              {"autoPilotMessage", kAutopilotIdleMessage},
              {"autoPilotLastActionAt", ""},
              {"autoPilotLastError", ""}};
}

fs::path training_status_file() { return runtime_folders().data_dir / "offline" / "training_status.json"; }
fs::path training_pid_file() { return runtime_folders().data_dir / "offline" / "training_pid.txt"; }

std::string training_local_now() { return base::fmt_local_iso_micros(base::now()); }

Json _read_training_status_payload() {
  Json record = _training_status_defaults();
  fs::path file = training_status_file();
  // The resolver may name another copy of the file. Without one, the read uses the path that
  // `_write_training_status_payload` writes to.
  if (auto found = _resolve_runtime_artifact(ArtifactScope::data, "offline/training_status.json")) file = *found;
  std::error_code ec;
  if (fs::exists(file, ec)) {
    const base::BoundedJson read = base::read_bounded_json(file);
    // Only an object is laid over the defaults; valid JSON of another type leaves them as they
    // are. A file that vanished after the existence check is no corruption, while any other fault
    // starts the recovery and this call answers with the defaults.
    if (read.value) {
      if (read.value->is_object()) {
        for (auto it = read.value->begin(); it != read.value->end(); ++it) record[it.key()] = it.value();
      }
    } else if (read.fault != base::JsonFault::missing) {
      _recover_corrupt_json_file(file, _training_status_defaults(),
                                 std::string("training_status_invalid_json:") + error_kind(read.fault));
    }
  }
  normalise_record(record);
  return record;
}

// The payload is laid over the defaults, not over the file's present content: a field left out
// goes back to its default. To change one field, read the record, alter it and pass it whole.
fs::path _write_training_status_payload(const Json& payload) {
  const fs::path target = training_status_file();
  std::error_code ec;
  fs::create_directories(target.parent_path(), ec);
  Json record = _training_status_defaults();
  if (payload.is_object()) {
    for (auto it = payload.begin(); it != payload.end(); ++it) record[it.key()] = it.value();
  }
  normalise_record(record);
  const Json* gate = base::json_find(record, "qualityGate");
  if (gate && gate->is_object() && !gate->empty()) {
    // A copy, so that the gate's values are read independently of the assignments to `record`
    // below.
    const Json g = *gate;
    const std::pair<const char*, const char*> counts[] = {{"usableTradeCount", "usable_trade_count"},
                                                          {"excludedIncompleteCount", "excluded_incomplete_count"},
                                                          {"excludedRecoveredCount", "excluded_recovered_count"}};
    // A non-empty gate overrides the payload's own counts, which keeps both in step. A key missing
    // from the gate leaves the count alone, 12.7 is stored as 12, and a value that is no number
    // becomes 0.
    for (const auto& [key, gate_key] : counts) {
      if (const Json* v = base::json_find(g, gate_key)) record[key] = whole_or_zero(v).value_or(0);
    }
    if (const Json* v = base::json_find(g, "sample_policy")) record["samplePolicy"] = v->is_null() ? Json::object() : *v;
    if (base::json_find(g, "snapshot_id")) record["qualitySnapshotId"] = base::json_text_or(g, "snapshot_id");
    if (base::json_find(g, "generated_at")) record["qualitySnapshotAt"] = base::json_text_or(g, "generated_at");
  }
  // A folder that could not be created was passed over above; it shows up here as a failed write,
  // and the caller learns of it by the exception.
  if (!base::atomic_write_json(target, record)) {
    throw std::runtime_error("cannot write " + target.string());
  }
  return target;
}

// Passing nullopt drops the installed set, and the next use builds the standard one again.
void install_training_services(std::optional<evolution::TrainingServices> services) {
  std::lock_guard<std::mutex> g(services_mutex());
  installed_services() = std::move(services);
}

// The standard set is built on first use, under the lock, so that two first callers do not both
// build it. The copy lets callers run the services without holding the mutex, and a later install
// does not disturb a call under way.
evolution::TrainingServices training_services_in_use() {
  std::lock_guard<std::mutex> g(services_mutex());
  if (!installed_services()) installed_services() = evolution::training_services();
  return *installed_services();
}

// A forced read tries a recomputation, then the file. Otherwise the order is: a stored snapshot
// that is young enough, a recomputation, the stored one despite its age, the file. The result is
// always an object, empty when no source delivers.
Json _read_training_quality_snapshot(bool force_refresh, const Json& repair_cycle) {
  auto fallback = [] {
    auto file = _resolve_runtime_artifact(ArtifactScope::data, "offline/training_quality_snapshot.json");
    return file ? _read_json_file(*file) : Json::object();
  };
  auto usable = [](const Json& v) { return v.is_object() && !v.empty(); };
  try {
    // The reference binds to the returned copy and keeps it alive until the end of the try block.
    const evolution::TrainingServices& s = training_services_in_use();
    auto recompute = [&] {
      return s.evaluate_readiness ? s.evaluate_readiness(true, repair_cycle, "gui_backend") : Json::object();
    };
    if (force_refresh) {
      Json fresh = recompute();
      return usable(fresh) ? fresh : fallback();
    }
    const Json current = s.read_quality_snapshot ? s.read_quality_snapshot() : Json::object();
    if (usable(current)) {
      // A snapshot whose `generated_at` cannot be read counts as too old and leads to a
      // recomputation, but it stays available as the second choice.
      auto at = _parse_timestamp_value(base::json_at(current, "generated_at"));
      if (at && base::now_epoch() - *at <= kQualitySnapshotMaxAgeSec) return current;
    }
    Json fresh = recompute();
    if (usable(fresh)) return fresh;
    if (usable(current)) return current;
  } catch (const std::exception& e) {
    // The views show the file copy while the snapshot service fails.
    base::log_warning_once(std::string("[training] quality snapshot unavailable: ") + e.what());
  }
  // Reached after an exception or when the services gave nothing usable. The file may hold JSON of
  // another type, hence the last check.
  Json f = fallback();
  return f.is_object() ? f : Json::object();
}

Json _read_training_candidate_value() {
  try {
    const evolution::TrainingServices& s = training_services_in_use();
    if (!s.candidate_value) return Json::object();
    Json v = s.candidate_value(_read_training_quality_snapshot(false), false);
    return v.is_object() ? v : Json::object();
  } catch (const std::exception& e) {
    // No candidate value: the approval summary shows none.
    base::log_warning_once(std::string("[training] candidate value unavailable: ") + e.what());
    return Json::object();
  }
}

// Reduces the rows to at most `limit` points of epoch and loss, keeping their order.
Json _compact_training_pnl_history(const Json& rows, std::size_t limit) {
  Json points = Json::array();
  if (!rows.is_array()) return points;
  for (const Json& row : rows) {
    if (!row.is_object()) continue;
    // A missing epoch or loss counts as 0 and the row stays; a value that cannot be read drops the
    // row.
    auto epoch = whole_or_zero(base::json_find(row, "epoch"));
    auto loss = number_or_zero_when_blank(base::json_find(row, "loss"));
    if (!epoch || !loss) continue;
    points.push_back(Json{{"epoch", *epoch}, {"loss", base::round_half_even(*loss, 2)}});
  }
  const std::size_t n = points.size();
  if (n <= limit) return points;
  // Keeps the newest points: none for 0, the last for 1, the last two for 2. The spacing below
  // divides by `limit - 1`, so a limit of 1 must not reach it.
  if (limit <= 2) return Json(std::vector<Json>(points.end() - static_cast<std::ptrdiff_t>(limit), points.end()));
  Json kept = Json::array();
  kept.push_back(points[0]);
  // Spreads the inner points evenly between the fixed ends. Six points with a limit of 3 give 1 *
  // 5 / 2 = 2.5, rounded to 2, so indices 0, 2 and 5 stay. As n exceeds the limit, the step is
  // larger than 1 and no index is taken twice.
  for (std::size_t i = 1; i + 1 < limit; ++i) {
    // Nearest index, ties to the even one (the default rounding mode).
    const double at = static_cast<double>(i) * static_cast<double>(n - 1) / static_cast<double>(limit - 1);
    kept.push_back(points[static_cast<std::size_t>(std::nearbyint(at))]);
  }
  kept.push_back(points[n - 1]);
  return kept;
}

// Turns the trades list into a running profit curve in the shape the training chart uses: `epoch`
// is the trade's position and `loss` the total profit so far.
Json _load_best_params_pnl_history(const fs::path& best_file) {
  std::error_code ec;
  // Taken before the file is read. If the file is replaced in between, the cache holds the older
  // time and the next call reads again; taken afterwards, an old curve could pass for the new
  // file.
  const auto mtime = fs::last_write_time(best_file, ec);
  if (ec) return Json::array();
  PnlCurveCache& cache = pnl_cache();
  {
    std::lock_guard<std::mutex> g(cache.lock);
    if (cache.mtime && *cache.mtime == mtime && cache.curve.is_array()) return cache.curve;
  }
  Json curve = Json::array();
  const base::BoundedJson read = base::read_bounded_json(best_file);
  if (read.value && read.value->is_object()) {
    const Json stats = base::json_map_at(*read.value, "stats");
    const Json* trades = base::json_find(stats, "trades_list");
    if (trades && trades->is_array()) {
      double total = 0.0;
      long long position = 0;
      for (const Json& item : *trades) {
        // Counted before the type check, so an entry that is no object leaves a gap: with a bad
        // second entry the epochs run 1, 3.
        ++position;
        if (!item.is_object()) continue;
        auto pnl = number_or_zero_when_blank(base::json_find(item, "pnl"));
        if (!pnl) {
          // One unreadable profit would falsify every later total, so the whole curve is dropped.
          // A blank one counts as 0 and keeps its point.
          curve = Json::array();
          break;
        }
        // The total keeps full precision and only the stored point is rounded: two trades of
        // 10.004 show 10.0 and 20.01, where adding rounded values would show 20.0.
        total += *pnl;
        curve.push_back(Json{{"epoch", position}, {"loss", base::round_half_even(total, 2)}});
      }
    }
  }
  curve = _compact_training_pnl_history(curve);
  std::lock_guard<std::mutex> g(cache.lock);
  // An empty curve is cached too, so a file without usable trades is not parsed again until its
  // time changes. The lock was free during the read, so callers may compute in parallel and the
  // last one's result stays.
  cache.mtime = mtime;
  cache.curve = curve;
  return curve;
}

void _reset_best_params_pnl_cache() {
  std::lock_guard<std::mutex> g(pnl_cache().lock);
  pnl_cache().mtime.reset();
  pnl_cache().curve = Json();
}

// Starts from zeros and fills in what each summary file offers, so one missing file costs its own
// fields and leaves the others.
Json _read_live_training_metrics() {
  Json m{{"source", "training_status"},
         {"updatedAt", ""},
         {"updatedTs", 0.0},
         {"totalTrades", 0},
         {"winRate", 0.0},
         {"drawdown", 0.0},
         {"shadowClosedTrades", 0},
         {"shadowWinRatePct", 0.0},
         {"shadowMaxDrawdownAbs", 0.0},
         {"learnerLiveSelections", 0},
         {"baselineSelections", 0},
         {"lastReason", ""}};
  double newest = 0.0;
  auto read_summary = [&](const std::string& name) -> std::optional<Json> {
    const fs::path file = logs_scope_file(name);
    const base::BoundedJson read = base::read_bounded_json(file);
    if (!read.value) return std::nullopt;
    // A file that parses counts towards the update time even when its content is no object and
    // yields only zeros.
    newest = std::max(newest, _file_mtime_ts(file));
    return read.value->is_object() ? *read.value : Json::object();
  };
  auto as_int = [](const Json& obj, const char* key) { return whole_or_zero(base::json_find(obj, key)).value_or(0); };
  auto as_num = [](const Json& obj, const char* key) { return number_or_zero_when_blank(base::json_find(obj, key)).value_or(0.0); };
  if (auto gov = read_summary("auto_governance_status_latest.json")) {
    Json aggregate = base::json_map_at(base::json_map_at(*gov, "evidence"), "aggregateMetrics");
    // Without aggregate metrics the monthly goal window supplies the same three fields. If that is
    // no object either, `source` stays "training_status" and the figures stay 0.
    if (aggregate.empty()) aggregate = base::json_at(base::json_map_at(*gov, "goal_targets"), "window_month");
    if (aggregate.is_object()) {
      m["source"] = "auto_governance";
      m["totalTrades"] = as_int(aggregate, "closed_trades");
      m["winRate"] = as_num(aggregate, "win_rate_pct");
      m["drawdown"] = as_num(aggregate, "max_drawdown_pct");
    }
  }
  if (auto shadow = read_summary("shadow_learner_summary_latest.json")) {
    m["shadowClosedTrades"] = as_int(*shadow, "shadowClosedTrades");
    m["shadowWinRatePct"] = as_num(*shadow, "shadowWinRatePct");
    m["shadowMaxDrawdownAbs"] = as_num(*shadow, "shadowMaxDrawdownAbs");
  }
  if (auto live = read_summary("live_learner_summary_latest.json")) {
    m["learnerLiveSelections"] = as_int(*live, "learnerLiveSelections");
    m["baselineSelections"] = as_int(*live, "baselineSelections");
    m["lastReason"] = base::json_text_or(*live, "lastReason");
  }
  // The time is that of the newest summary read, not of the oldest. With none readable, both
  // fields keep their empty defaults.
  if (newest > 0.0) {
    m["updatedTs"] = newest;
    m["updatedAt"] = base::fmt_local_iso_micros(base::from_epoch(newest));
  }
  return m;
}

Json quality_recovery_counters(const Json& snapshot) {
  const Json recovery = base::json_map_at(snapshot, "recovery");
  // The gate's own snapshot keeps the counters flat; older ones nest them.
  auto pick = [&](const char* key) -> const Json* {
    // The nested value wins over the flat one. The pointer may lead into the local `recovery`, so
    // it must be used before this function returns.
    if (const Json* v = base::json_find_set(recovery, key)) return v;
    return base::json_find_set(snapshot, key);
  };
  return Json{{"naturalClosedRatioPct", number_or_zero_when_blank(pick("natural_closed_ratio_pct")).value_or(0.0)},
              {"naturalClosedTransitions", whole_or_zero(pick("natural_closed_transitions")).value_or(0)},
              {"recoveredClosedTransitions", whole_or_zero(pick("recovered_closed_transitions")).value_or(0)}};
}

}  // namespace pelmora::dashboard
