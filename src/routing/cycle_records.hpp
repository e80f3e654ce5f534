#pragma once
// Records of what flows through one decision cycle. Each is read once,
// where the cycle takes it from a file or a peer, and handed on by
// reference; the fields a stage reads are typed, and `doc` (where a record
// has one) is the form the files show, written as it stands.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "core/trading_types.hpp"
#include "indicators/bar.hpp"

namespace pelmora::routing {

// The cycle's bars, made clean once and typed once, as the generators and
// the market readings take them (oldest first); the files show them as the
// snapshot's `bars` maps.
struct CycleBars {
  indicators::Bars bars;

  // The typed bars of bar maps, read leniently (see bars_from_json_lenient).
  static CycleBars of(const Json& maps);
  bool empty() const { return bars.empty(); }
  std::size_t size() const { return bars.size(); }
};

// Bar for bar the same values (a missing open or volume equals only a
// missing one).
bool same_bars(const indicators::Bars& a, const indicators::Bars& b);

// Where a snapshot's clean bar maps go back when the snapshot is done with
// them: to the source that made them, which makes its next bars of them
// (each map taken only where it is still, bit for bit, the bar it stands
// for) instead of freeing them now and making them anew then. It holds one
// list at most: a list put replaces the one before.
class BarsHandBack {
 public:
  void put(Json bars) noexcept;
  Json take();  // the list put last, or null; the place is left empty

 private:
  std::mutex mutex_;
  Json bars_;
};

// The advisor's market snapshot of the cycle.
struct MarketSnapshot {
  // As read, its blocks checked and its bars made clean by the loading; the
  // engine request, the plug-ins and the terminal mirror take it whole.
  Json doc = Json::object();
  CycleBars bars;  // typed once the loading made them ready
  // Where the doc's `bars` go when the snapshot ends (or is assigned over);
  // a copy goes nowhere and leaves its own to be freed.
  std::shared_ptr<BarsHandBack> bars_hand_back;

  MarketSnapshot() = default;
  MarketSnapshot(const MarketSnapshot& other) : doc(other.doc), bars(other.bars) {}
  MarketSnapshot(MarketSnapshot&& other) noexcept = default;
  MarketSnapshot& operator=(const MarketSnapshot& other);
  MarketSnapshot& operator=(MarketSnapshot&& other) noexcept;
  ~MarketSnapshot() { hand_back_bars(); }

 private:
  void hand_back_bars() noexcept;
};

// Who a route selected: the winner its `selection` names, and the ids the
// route itself carries.
struct RouteSelection {
  // Each as written, trimmed; empty when absent.
  std::string selection_mode;      // of `selection`
  std::string winner_strategy_id;  // of `selection`
  std::string winner_instance_id;  // of `selection`
  std::string selected_strategy_id;
  std::string selected_instance_id;

  // Reads a route map; anything but a map (or a `selection` that is no map)
  // reads as empty.
  static RouteSelection of(const Json& route);
};

// The route a routed scheduler snapshot carries, as the cycle's later
// stages read it.
struct RouteView {
  // Each as written, trimmed; empty when absent.
  std::string regime;
  std::string effective_macro_direction;
  std::string entry_policy;
  RouteSelection selection;

  static RouteView of(const Json& routed_snapshot);
};

// The scheduler snapshot of the cycle: the running instances and, once
// routed, the route with its candidates.
struct SchedulerSnapshot {
  // As built and routed; the routing log, the boards and the runtime
  // snapshot write it.
  Json doc = Json::object();
  std::string mode;
  std::size_t active_instances = 0;
  std::size_t active_strategies = 0;
  RouteView route;

  // Reads the snapshot once; anything but a map reads as an empty one.
  static SchedulerSnapshot of(Json doc);
};

// One instance signal's identity and intent, read once.
struct InstanceSignal {
  std::string signal_id;
  std::optional<core::Action> action;  // absent when missing, blank or not an action word
  std::optional<core::Side> side;      // the same for the side

  static InstanceSignal of(const Json& signal);
  // An OPEN to BUY or SELL.
  bool opens_entry() const;
};

// The cycle's instance signals: the list as the envelope and the boards
// write it, and each signal's head typed.
struct SignalBook {
  Json doc = Json::array();
  std::vector<InstanceSignal> heads;  // one per element of `doc`
  // Changes with every read of the list and every signal set (a stamp no
  // other book of the process has held), so a stage can tell the list it
  // worked from is still the list.
  std::uint64_t revision = 0;

  // Reads the list once; anything but a list reads as an empty one.
  static SignalBook of(Json doc);
  // Takes the list back after a stage changed it in place.
  void reread();
  // Sets one signal and reads its head again.
  void set(std::size_t index, Json signal);
  std::size_t size() const { return heads.size(); }
  bool empty() const { return heads.empty(); }
};

// The aggregated decision of the cycle's instance signals.
struct AggregatedDecision {
  // The aggregation's record; the later stages add their decisions to it
  // (execution, risk, guards) and the envelope and the boards write it.
  Json doc = Json::object();
  double confidence = 0.0;

  // Reads the record once; anything but a map reads as an empty one.
  static AggregatedDecision of(Json doc);
};

}  // namespace pelmora::routing
