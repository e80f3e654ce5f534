#pragma once
// The self-calibrating decision thresholds of one process: every name of
// core's threshold table at its starting value, drifted by the outcomes the
// decision path reports, and persisted in `meta_decision_thresholds.json`
// (one line of JSON: name -> {current, history (the last 200 outcomes
// {applied, correct, ts})}).
//
// Calibration after each outcome of a name: from 10 outcomes on, over the
// last 30, with at least 3 applied and 3 not applied: a false-positive rate
// (applied and wrong / applied) over the name's limit raises the value, else
// a false-negative rate (not applied and right / not applied) over the limit
// lowers it; otherwise the value reverts towards its default by 2 % of the
// distance when that exceeds 0.001. The win-rate thresholds step by 0.03
// within default +- 0.1 (limits 0.35), the others by a factor 1.15 within
// half to twice their default (limits 0.4); new values have 4 decimals.
//
// The file is read once, on the first call; a damaged file is logged and the
// defaults stay. It is replaced atomically (temporary file, then rename)
// after every recorded outcome and every reset, so no outcome is lost when
// the process ends and a torn write leaves the previous file whole; a failed write is logged and memory keeps the value.
// Each process rewrites the whole file from its own view (the last writer
// wins). Nothing here throws for file problems.

#include <deque>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "core/learning_store.hpp"

namespace pelmora::learning {

class DecisionThresholds {
 public:
  explicit DecisionThresholds(std::filesystem::path file);

  // The value in force; an unknown name is registered at 1.0 first.
  double get_threshold(std::string_view name);
  // Registers a name with `starting_value`, else the table's, else 1.0; no
  // effect for a known name.
  void register_threshold(std::string_view name, std::optional<double> starting_value = std::nullopt);
  // Appends the outcome (now) and calibrates the name.
  void record_outcome(std::string_view name, bool applied, bool correct);
  // A known name returns to its default with no history, and the file is
  // written; an unknown one is ignored.
  void reset(std::string_view name);
  // name -> {current, default, samples}, ordered by name.
  Json summary();

  const std::filesystem::path& file() const { return file_; }

 private:
  struct Outcome {
    bool applied;
    bool correct;
    double ts;
  };
  struct Entry {
    std::string name;
    double current;
    double starting_value;
    core::ThresholdDrift drift;
    std::deque<Outcome> history;
  };
  void load_locked();
  Entry& entry_locked(std::string_view name, std::optional<double> starting_value = std::nullopt);
  // True when the value moved (and the file was written).
  bool calibrate_locked(Entry& e);
  void save_locked();

  std::filesystem::path file_;
  std::mutex mu_;
  bool loaded_ = false;
  std::vector<Entry> entries_;  // in registration order, the file's order
};

}  // namespace pelmora::learning
