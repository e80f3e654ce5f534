#pragma once
// The generators' output record and the interface every generator follows.
//
// A generator turns a list of bars and a parameter map into one `Signal`: an
// entry proposal (side, entry, stop-loss, take-profit, confidence, reason and
// the indicator values behind it) or a HOLD with its reason. It keeps no
// account, position or order state.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.hpp"
#include "core/trading_types.hpp"
#include "indicators/bar.hpp"
#include "indicators/indicators.hpp"

namespace pelmora::strategy {

// Bars are the indicator library's; every generator speaks of them.
using indicators::Bar;
using indicators::Bars;
using indicators::Series;

inline constexpr std::string_view SIGNAL_SCHEMA_VERSION = "2.1.0";

// Keys the pipeline (or the legacy adapter) puts into a generator's
// parameter map besides the generator's own parameters.
inline constexpr std::string_view kParamLlmDirection = "_llm_direction";
inline constexpr std::string_view kParamLlmConfidence = "_llm_confidence";
inline constexpr std::string_view kParamSystemRouteFamily = "_system_route_family";
inline constexpr std::string_view kParamSystemRegime = "_system_regime";
inline constexpr std::string_view kParamAtrFloor = "atr_floor";

struct Signal {
  std::string schema_version{SIGNAL_SCHEMA_VERSION};
  std::string trace_id;
  std::string strategy_id;
  std::string timestamp;
  // The decision: `action`, `confidence`, `reason`, `indicators` and, as the
  // generator writes them, `side`, `entry`, `sl`, `tp`. Built with
  // hold_payload / entry_payload / full_payload so key order and presence
  // stay as readers expect.
  Json payload = Json::object();
  // Written only by the generators that allow a counter-direction entry.
  std::optional<bool> counter_direction_allowed;

  // The record as a map: schema_version, trace_id, strategy_id,
  // model_version (null), timestamp, payload[, _counter_direction_allowed].
  Json to_json() const&;
  // The same from a record no longer needed: its texts and payload move.
  Json to_json() &&;

  std::string action() const;     // payload `action`, HOLD when missing
  double confidence() const;      // payload `confidence`, 0.0 when missing
  std::string reason() const;     // payload `reason`
  // The side of an entry: an action that names a side (BUY or SELL as
  // written), or OPEN with such a `side`; absent for anything else.
  std::optional<Side> entry_side_value() const;
  // The same as its word, HOLD when there is no entry.
  std::string entry_side() const;
};

// HOLD payload with only action, confidence 0.0, reason and indicators.
Json hold_payload(std::string_view reason, Json indicators = Json::object());
// Entry payload: action, confidence, reason, indicators, side, entry, sl, tp.
Json entry_payload(std::string_view action, std::string_view side, double confidence, std::string_view reason,
                   Json indicators, double entry, double sl, double tp);
// The form with all eight keys on every payload (HOLD included): `side` null
// on HOLD, `entry`, `sl` and `tp` null when absent or zero.
Json full_payload(std::string_view action, std::optional<std::string> side, double confidence, std::string_view reason,
                  Json indicators, std::optional<double> entry, std::optional<double> sl, std::optional<double> tp);

// The time of an analysis: wall-clock time in UTC+08:00 with whole seconds
// and the "+08:00" suffix (true whatever the machine's zone) when
// `with_utc8_suffix`, else local wall-clock time without an offset.
std::string signal_timestamp(bool with_utc8_suffix);

// Trace ids: "sig_<epoch ms>"; `prefix` + `n` random lower-case hex digits.
std::string trace_id_epoch_ms(std::string_view prefix = "sig_");
std::string trace_id_random(std::string_view prefix, std::size_t n_hex);

// Counter-direction dampening: with `_llm_direction` BUY or SELL (any case)
// at `_llm_confidence` >= 0.4, an entry on the opposite side gets
// max(0.3, confidence x 0.5).
struct CounterDirection {
  std::optional<Side> direction;
  double confidence = 0.0;
  bool active = false;

  static CounterDirection from_params(const Json& params);
  double apply(Side side, double entry_confidence) const;
  // An entry side written as a word (BUY or SELL exactly); any other word
  // is no entry and keeps its confidence.
  double apply(std::string_view side, double entry_confidence) const;
};

class BaseSignalGenerator {
 public:
  // The contract a generator reports for itself; the engine's callers take
  // runtime contracts from the strategy contracts instead.
  static Json default_runtime_contract();

  virtual ~BaseSignalGenerator() = default;

  virtual Signal analyze(const Bars& bars, const Json& params = nullptr) = 0;
  virtual Json get_params_schema() const = 0;
  // The class name unless the generator overrides it.
  virtual std::string get_strategy_id() const { return class_name(); }
  virtual std::string class_name() const = 0;

  // default_runtime_contract() with `strategy_id` = get_strategy_id().
  Json get_runtime_contract() const;

  const Json& params() const { return params_; }

 protected:
  // `params_` = a copy of `defaults` (empty when not a map) overlaid key by
  // key with `params` when that is a map; any other value keeps the defaults.
  BaseSignalGenerator(const Json& defaults, const Json& params);

  Json params_;
};

// A copy of `base` overlaid key by key with `overlay` when that is a map.
Json overlay_params(const Json& base, const Json& overlay);

// The same overlay without a copy where it would change nothing: `base`
// itself when `base` is a map and every key of `overlay` is in it with a
// value of the same type and the same bits (a scalar; a map or list counts
// as a change), else the overlay made in `storage`. Equal to
// overlay_params(base, overlay) byte for byte either way; the answer lives
// as long as `base` and `storage` do.
const Json& overlaid_params(const Json& base, const Json& overlay, Json& storage);

}  // namespace pelmora::strategy
