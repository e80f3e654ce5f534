#pragma once
// The expert-advisor live source: the pipeline daemon's market source with
// `--source ea_feed`. Each poll picks the freshest status or snapshot file
// the advisor wrote, selects the traded symbol's quote and bars, measures how
// old the data is and returns one `mt5_snapshot` record, with a fallback
// trade plan from three indicator votes. The file is parsed and its bars
// read once per change of its content: while it stays the same file (its
// identity settled) or holds the same bytes, a poll reuses that work.

#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/bar_fields.hpp"
#include "base/json.hpp"
#include "core/trading_types.hpp"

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

// Mean true range of the last 14 bars (fewer when fewer); 0 under two bars.
double true_range_mean14(const std::vector<double>& highs, const std::vector<double>& lows,
                         const std::vector<double>& closes);

// The fallback plan's indicator votes: each of EMA9/EMA21, MACD/signal and
// price/Bollinger middle votes buy or sell, with its evidence text.
struct PlanVotes {
  int buy = 0;
  int sell = 0;
  Json evidence = Json::array();
};
PlanVotes plan_votes(double ema9, double ema21, double macd, double macd_signal, double last, double bb_mid);

// The fallback plan's levels from its votes: OPEN on the side with at least
// two votes and more than the other, at 0.6 + 0.1 per vote, entering at the
// ask (BUY) or the bid (SELL) with the stop max(1.5 x ATR, stop_floor) and the
// target max(2 x ATR, target_floor) away; otherwise HOLD at 0.45, and
// "indicator_signal_weak" joins the evidence when nothing voted.
struct PlanLevels {
  Action action = Action::hold;
  Side side = Side::none;
  double confidence = 0.45;
  double entry = 0, stop = 0, target = 0;
};
PlanLevels plan_levels(PlanVotes& votes, double bid, double ask, double atr14, double stop_floor, double target_floor);

class EABridgeLiveSource {
 public:
  EABridgeLiveSource(std::string symbol, std::string timeframe, std::optional<fs::path> project_root = {});

  // Runs the file selection; true when the chosen file, or its folder, exists.
  bool connect();
  void close() {}
  // The `mt5_snapshot` record, or absent when there is no usable data.
  std::optional<Json> snapshot();
  // The same record with its `bars` null in their place, and the fields of
  // the file's bars, shared with the source's reading of the file instead of
  // copied: for a reader that makes its own list of them (the bars' maps are
  // never built).
  struct SharedBarsSnapshot {
    Json record;
    std::shared_ptr<const base::RawBars> bars;  // never null; unchanged while held
  };
  std::optional<SharedBarsSnapshot> snapshot_sharing_bars();

  std::string symbol;
  std::string timeframe;
  fs::path project_root;
  fs::path snapshot_path;

 private:
  void select_snapshot_path();
  std::optional<SharedBarsSnapshot> snapshot_of_file();

  // What the last content of the chosen file gave, reused while the file
  // stays the same (see the source file).
  struct FileView;
  struct FileMemo;
  // Reads the parsed file into the view, moving what the view keeps out of
  // the file.
  static void read_view(Json& file, const std::vector<base::PulledBars>& pulled, const std::string& symbol,
                        const std::string& timeframe, FileView& view, std::vector<double>& closes);
  // The file's bars the view took, as the whole reading of its bytes holds
  // them.
  static const Json& whole_bars(FileMemo& memo);
  std::shared_ptr<FileMemo> memo_;
  // The candidate files of the last poll and the folders and root they were
  // made of (one entry, made again when any of these differs).
  struct CandidateMemo {
    std::optional<std::pair<fs::path, fs::path>> folders;
    fs::path root;
    std::vector<fs::path> paths;
  };
  std::optional<CandidateMemo> candidates_;
  std::vector<double> closes_;  // the bars' closes while a view is read, its storage kept
};

}  // namespace pelmora::bridge
