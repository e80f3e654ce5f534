#pragma once
// The grid proposer: grid entries inside a selling zone above and a buying
// zone below the market, taken from the day's agent decision file
// (`trade_plan.grid_zones` of `agent_decisions/direction_<YYYYMMDD>.json`)
// or from fixed defaults, handed to the position book's request writer. A
// library only: nothing in the engine calls it.
//
// Zones are cached for 300 s. A zone and side with a recent grid request in
// the bridge's request folder, or a filled grid open among the archived
// reports, within the cooldown gets no new order. Unreadable request and
// report files are skipped; any failure while loading zones gives the
// defaults.

#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "base/json.hpp"

namespace pelmora::maintenance {

struct GridZone {
  std::string name;  // short_zone or buy_zone
  double enter_min = 0.0;
  double enter_max = 0.0;
  double sl = 0.0;
  double tp1 = 0.0;
  double tp2 = 0.0;
};

struct GridConfig {
  bool enabled = true;
  double position_size = 0.05;
  int max_grid_positions = 3;
  int cooldown_seconds = 180;
  bool stop_on_position = true;
};

class GridProposer {
 public:
  explicit GridProposer(std::ostream& log, GridConfig config = {}) : log_(log), config_(config) {}

  // The selling zone first, then the buying zone.
  std::vector<GridZone> load_zones();
  bool has_recent_grid_activity(const std::string& side, const std::string& zone_name, int cooldown_seconds);
  // Grid orders for the quote; `agent_direction` LONG, SHORT or anything else.
  std::vector<Json> check_grid_signals(double bid, double ask, const Json& state, const std::string& agent_direction,
                                       std::string symbol = {});
  bool write_grid_order(const Json& order);
  std::string format_summary();

 private:
  void log(const std::string& msg, const char* level = "INFO");
  std::ostream& log_;
  GridConfig config_;
  std::optional<std::vector<GridZone>> zones_;
  double zones_loaded_ = 0.0;  // monotonic
};

}  // namespace pelmora::maintenance
