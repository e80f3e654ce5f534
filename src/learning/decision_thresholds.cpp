/*
 * Keeps a set of named values that drift with the outcomes reported for them, and mirrors the set
 * to one JSON file. The public calls that touch the entries take the mutex first and then reach
 * load_locked, directly or through entry_locked, so the first of them reads the file. The helpers
 * ending in _locked expect the mutex to be held and must not take it, because std::mutex is not
 * recursive. An outcome goes from record_outcome into the entry's history, then to
 * calibrate_locked, which moves the value and saves, or leaves the saving to its caller.
 */
#include "learning/decision_thresholds.hpp"

#include <algorithm>
#include <cmath>

#include "base/bounded_json.hpp"
#include "base/clock.hpp"
#include "base/file_io.hpp"
#include "base/log.hpp"
#include "base/text.hpp"

namespace pelmora::learning {

namespace {

constexpr std::size_t kMinOutcomes = 10;
constexpr std::size_t kWindow = 30;
constexpr std::size_t kMinEachSide = 3;
// Calibration looks at the last kWindow outcomes only; the older ones up to this count are just
// kept in memory and in the file.
constexpr std::size_t kHistoryKeep = 200;
constexpr double kMultiplicativeStep = 1.15;
constexpr double kAdditiveStep = 0.03;
constexpr double kAdditiveRange = 0.1;
constexpr double kRevertShare = 0.02;
constexpr double kRevertMin = 0.001;

double threshold_limit(core::ThresholdDrift drift) { return drift == core::ThresholdDrift::additive ? 0.35 : 0.4; }

// A rate as a whole percentage, "50%".
std::string threshold_percent(double rate) {
  return base::py_str(Json(static_cast<long long>(base::round_half_even(rate * 100.0, 0)))) + "%";
}

}  // namespace

DecisionThresholds::DecisionThresholds(std::filesystem::path file) : file_(std::move(file)) {}

void DecisionThresholds::load_locked() {
  if (loaded_) return;
  // Set before the file is read, so a missing or damaged file is not tried again on later calls.
  loaded_ = true;
  // The table's entries go in before any early return below, so the starting values are in force
  // whatever happens to the file.
  for (const auto& t : core::decision_thresholds())
    entries_.push_back(Entry{std::string(t.name), t.starting_value, t.starting_value, t.drift, {}});
  std::error_code ec;
  if (!std::filesystem::exists(file_, ec)) return;
  const base::BoundedJson doc = base::read_bounded_json(file_);
  if (!doc.value || !doc.value->is_object()) {
    base::log_warning("Failed to load persisted meta_decision thresholds: " +
                      (doc.error.empty() ? std::string("not a JSON object") : doc.error));
    return;
  }
  for (Entry& e : entries_) {
    const Json* stored = base::json_find(*doc.value, e.name);
    if (!stored || !stored->is_object()) continue;
    const Json* current = base::json_find_set(*stored, "current");
    const auto value = current && current->is_number() ? std::optional<double>(current->get<double>()) : std::nullopt;
    // A missing, non-numeric or non-finite stored value falls back to the starting value; the
    // stored history is still read.
    e.current = value && std::isfinite(*value) ? *value : e.starting_value;
    if (const Json* h = base::json_find(*stored, "history"); h && h->is_array()) {
      for (const Json& o : *h) {
        if (!o.is_object()) continue;
        e.history.push_back(Outcome{base::json_truthy(o.value("applied", Json(false))),
                                    base::json_truthy(o.value("correct", Json(false))),
                                    base::json_to_number(o.value("ts", Json(0.0)), false).value_or(0.0)});
      }
      while (e.history.size() > kHistoryKeep) e.history.pop_front();
    }
  }
}

// The reference points into the entries_ vector, and registering another name may reallocate it.
// Use it under the same lock and before the next call that can add an entry.
DecisionThresholds::Entry& DecisionThresholds::entry_locked(std::string_view name,
                                                            std::optional<double> starting_value) {
  load_locked();
  for (Entry& e : entries_)
    if (e.name == name) return e;
  const double start = starting_value.value_or(core::LearningStore::threshold_starting_value(name).value_or(1.0));
  // Table names were all added by load_locked, so only other names get here, and they drift
  // multiplicatively. Started at 1.0, such a value can move between 0.5 and 2.0.
  entries_.push_back(Entry{std::string(name), start, start, core::ThresholdDrift::multiplicative, {}});
  return entries_.back();
}

double DecisionThresholds::get_threshold(std::string_view name) {
  std::lock_guard lk(mu_);
  return entry_locked(name).current;
}

void DecisionThresholds::register_threshold(std::string_view name, std::optional<double> starting_value) {
  std::lock_guard lk(mu_);
  entry_locked(name, starting_value);
}

void DecisionThresholds::record_outcome(std::string_view name, bool applied, bool correct) {
  std::lock_guard lk(mu_);
  Entry& e = entry_locked(name);
  e.history.push_back(Outcome{applied, correct, base::now_epoch()});
  while (e.history.size() > kHistoryKeep) e.history.pop_front();
  // Every outcome reaches the file, whether or not it moves the value: an
  // outcome kept in memory only would be lost when the process ends.
  if (!calibrate_locked(e)) save_locked();
}

void DecisionThresholds::reset(std::string_view name) {
  std::lock_guard lk(mu_);
  load_locked();
  for (Entry& e : entries_) {
    if (e.name != name) continue;
    e.current = e.starting_value;
    e.history.clear();
    save_locked();
    return;
  }
}

Json DecisionThresholds::summary() {
  std::lock_guard lk(mu_);
  load_locked();
  // Pointers are sorted instead of the entries, so entries_ keeps the registration order that the
  // file is written in.
  std::vector<const Entry*> sorted;
  for (const Entry& e : entries_) sorted.push_back(&e);
  std::sort(sorted.begin(), sorted.end(), [](const Entry* a, const Entry* b) { return a->name < b->name; });
  Json out = Json::object();
  for (const Entry* e : sorted)
    out[e->name] = Json{{"current", e->current}, {"default", e->starting_value},
                        {"samples", static_cast<long long>(e->history.size())}};
  return out;
}

bool DecisionThresholds::calibrate_locked(Entry& e) {
  if (e.history.size() < kMinOutcomes) return false;
  // With 45 stored outcomes this is 15, so indexes 15 to 44 are judged.
  const std::size_t from = e.history.size() > kWindow ? e.history.size() - kWindow : 0;
  std::size_t applied = 0, applied_wrong = 0, held = 0, held_right = 0;
  for (std::size_t i = from; i < e.history.size(); ++i) {
    const Outcome& o = e.history[i];
    if (o.applied) {
      ++applied;
      applied_wrong += !o.correct;
    } else {
      ++held;
      held_right += o.correct;
    }
  }
  const bool additive = e.drift == core::ThresholdDrift::additive;
  const double limit = threshold_limit(e.drift);
  // Logs before assigning, because the message shows both the old and the new value. It also
  // saves, which is why the callers return true even when the value already sat at its bound.
  auto move_to = [&](double value, const char* rate_name, double rate, const char* verb) {
    value = base::round_half_even(value, 4);
    base::log_info("[meta_decision] " + e.name + " " + rate_name + "=" + threshold_percent(rate) + " > " +
                   threshold_percent(limit) + ", " + verb + ": " + base::py_str(Json(e.current)) + "→" +
                   base::py_str(Json(value)));
    e.current = value;
    save_locked();
  };
  // Both sides need enough samples: 28 applied and 2 held outcomes skip both rates and go on to
  // the reversion below.
  if (applied >= kMinEachSide && held >= kMinEachSide) {
    const double fp_rate = static_cast<double>(applied_wrong) / static_cast<double>(applied);
    const double fn_rate = static_cast<double>(held_right) / static_cast<double>(held);
    // The comparison is strict, so 7 wrong out of 20 applied (0.35) does not raise an additive
    // value. This rate is tested first, so raising wins when both are over the limit.
    if (fp_rate > limit) {
      // An additive value at 0.58 that started at 0.5 stops at 0.6 instead of 0.61; a
      // multiplicative one at 3.8 that started at 2.0 stops at 4.0 instead of 4.37.
      const double raised = additive ? std::min(e.starting_value + kAdditiveRange, e.current + kAdditiveStep)
                                     : std::min(e.starting_value * 2.0, e.current * kMultiplicativeStep);
      move_to(raised, "fp_rate", fp_rate, "tighten");
      return true;
    }
    if (fn_rate > limit) {
      const double lowered = additive ? std::max(e.starting_value - kAdditiveRange, e.current - kAdditiveStep)
                                      : std::max(e.starting_value * 0.5, e.current / kMultiplicativeStep);
      move_to(lowered, "fn_rate", fn_rate, "loosen");
      return true;
    }
  }
  // Neither side can be judged, or neither rate is over: drift back.
  const double gap = e.current - e.starting_value;
  // From 1.4 with a start of 1.0 the gap is 0.4 and the amount 0.008, giving 1.392. The reversion
  // stops once the gap is about 0.05, so a single additive step of 0.03 is not undone by it.
  const double amount = std::abs(gap) * kRevertShare;
  if (amount > kRevertMin) {
    e.current = base::round_half_even(gap > 0 ? e.current - amount : e.current + amount, 4);
    save_locked();
    return true;
  }
  return false;
}

// Starting value and drift kind are not written; on the next load they come from the table again.
void DecisionThresholds::save_locked() {
  Json doc = Json::object();
  for (const Entry& e : entries_) {
    Json history = Json::array();
    for (const Outcome& o : e.history) history.push_back(Json{{"applied", o.applied}, {"correct", o.correct}, {"ts", o.ts}});
    doc[e.name] = Json{{"current", e.current}, {"history", std::move(history)}};
  }
  // The error code is not looked at; if the folder cannot be made, the write below fails and logs
  // the warning.
  std::error_code ec;
  std::filesystem::create_directories(file_.parent_path(), ec);
  if (!base::atomic_write_text(file_, base::dump_line(doc) + "\n"))
    base::log_warning("Failed to save meta_decision thresholds: " + file_.string());
}

}  // namespace pelmora::learning
