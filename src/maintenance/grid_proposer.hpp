#pragma once
// The grid proposer: proposes grid entries inside two price zones, a selling
// zone above and a buying zone below, taken from the day's agent direction
// file (`logs/agent_decisions/direction_<YYYYMMDD>.json`, `trade_plan.grid_zones`)
// or from fixed defaults, and hands them to the position book's request
// writer. A library: nothing in the engine calls it. While the pipeline owns
// entries the position book refuses OPEN requests from other writers, so a
// grid order is then not written.
//
// Unreadable request or report files are skipped; any failure while loading
// the zones falls back to the defaults (logged).

#include <filesystem>
#include <functional>
#include <iosfwd>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/json.hpp"

namespace pelmora::maintenance {

namespace fs = std::filesystem;

struct GridZone {
  double enter_min = 0;
  double enter_max = 0;
  double sl = 0;
  double tp1 = 0;
  double tp2 = 0;
};

// `short_zone` and `buy_zone`.
using GridZones = std::map<std::string, GridZone>;
const GridZones& default_grid_zones();

struct GridConfig {
  bool enabled = true;
  double position_size = 0.05;
  int max_grid_positions = 3;
  double cooldown_seconds = 180;
  bool stop_on_position = true;
};

struct GridFolders {
  fs::path request_dir;    // the bridge's to_ea folder
  fs::path archive_dir;    // archived reports
  fs::path decisions_dir;  // logs/agent_decisions
};

class GridProposer {
 public:
  // Folders of the running installation; the agent direction from the
  // macro direction store.
  GridProposer();
  GridProposer(GridConfig config, GridFolders folders, std::function<std::string()> agent_direction, std::ostream& out);

  // Grid orders for the quote and the trader state; an empty symbol asks the
  // position book for the traded symbol.
  std::vector<Json> check_grid_signals(double bid, double ask, const Json& state, const std::string& symbol = {});
  // True when the request was written.
  bool write_grid_order(const Json& order);
  std::string format_grid_summary() const;

  // The zones, cached for 300 s of the process clock.
  GridZones load_grid_zones_from_agent();
  bool has_recent_grid_activity(const std::string& side, const std::string& zone_name, double cooldown_seconds);

 private:
  void grid_log(const std::string& msg, const std::string& level = "INFO");

  GridConfig config_;
  GridFolders folders_;
  std::function<std::string()> agent_direction_;
  std::ostream* out_;
  std::optional<GridZones> cached_;
  double cached_at_ = 0;
};

}  // namespace pelmora::maintenance
