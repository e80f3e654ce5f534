#pragma once
// Records of what flows through one decision cycle. Each is read once,
// where the cycle takes it from a file or a peer, and handed on by
// reference; the fields a stage reads are typed, and `doc` (where a record
// has one) is the form the files show, written as it stands.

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

// The route the routed scheduler snapshot carries, as the cycle's later
// stages read it.
struct RouteView {
  std::string regime;
  std::string route_family;
  std::string effective_macro_direction;

  static RouteView of(const Json& routed_snapshot);
};

// The aggregated decision of the cycle's instance signals.
struct AggregatedDecision {
  Json doc = Json::object();  // the aggregation's record, as the envelope and the boards write it
  std::optional<core::Action> action;
  double confidence = 0.0;
  std::string selected_instance_id;
  std::string selected_strategy_id;

  // Reads the record once; anything but a map reads as an empty one.
  static AggregatedDecision of(Json doc);
};

}  // namespace pelmora::routing
