#pragma once
// The expert-advisor live source: the pipeline daemon's market source with
// `--source ea_feed`. Each poll picks the freshest status or snapshot file
// the advisor wrote, selects the traded symbol's quote and bars, measures how
// old the data is and returns one `mt5_snapshot` record, with a fallback
// trade plan from three indicator votes.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"

namespace pelmora::bridge {

namespace fs = std::filesystem;

// The status and snapshot files the source considers, in order (duplicates
// by path text dropped): under the common files folder when one was found,
// then under `<project_root>/bridge` and `<project_root>/data/bridge`.
std::vector<fs::path> candidate_snapshot_paths(const fs::path& project_root);

// True when the candidate equals the preferred symbol (both trimmed and
// upper-cased) or is it followed by a suffix without letters or digits.
bool live_symbol_matches_preferred(std::string_view candidate, std::string_view preferred);

// The 90th percentile: element round((count − 1) × 0.9) (halves to even) of
// the sorted values; 0 for none.
double percentile_90(std::vector<double> values);

// Exponential average of values[begin, end) with smoothing 2 / (period + 1),
// seeded with the window's first value; 0 for an empty window.
double ema_window(const std::vector<double>& values, std::size_t begin, std::size_t end, int period);

// The exponential average over the last `window` values (all when fewer).
double ema_last(const std::vector<double>& values, std::size_t window, int period);

class EABridgeLiveSource {
 public:
  EABridgeLiveSource(std::string symbol, std::string timeframe, std::optional<fs::path> project_root = {});

  // Runs the file selection; true when the chosen file, or its folder, exists.
  bool connect();
  void close() {}
  // The `mt5_snapshot` record, or absent when there is no usable data.
  std::optional<Json> snapshot();

  std::string symbol;
  std::string timeframe;
  fs::path project_root;
  fs::path snapshot_path;

 private:
  void select_snapshot_path();
};

}  // namespace pelmora::bridge
