/*
 * Carries data as public value types without constructors; the checks sit in from_json, so a
 * record filled in by hand is not checked at all. The initialisers below are part of the map
 * format: from_json keeps them for keys that are not sent, so changing one changes how shorter
 * maps are read. Free-form parts are held as Json and are tested only for being an object or an
 * array. AggregatedIntent is the one record that nests another, its list of contributions.
 */
#pragma once
// Plain records exchanged between the engine and strategy plug-ins.
//
// Fields are declared in the order their map form lists them; `to_json`
// writes one key per field in that order, absent optionals as null.
// `from_json` reads the map form back (missing keys take the defaults;
// a missing required field throws std::invalid_argument).

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/json.hpp"

namespace pelmora::strategy {

// from_json requires the first five fields, up to entrypoint. A new field becomes required only
// when from_json reads it with req_str, and it also needs its own line in to_json.
struct StrategyManifest {
  std::string strategy_id;
  std::string name;
  std::string version;
  std::string kind;
  std::string entrypoint;
  std::string description;
  std::string author;
  std::vector<std::string> tags;
  std::vector<std::string> capabilities;
  std::vector<std::string> supported_symbols;
  std::vector<std::string> supported_timeframes;
  // Set to {} because a default-built Json is null. Reading replaces it only with another object,
  // so it is still an object afterwards.
  Json params_schema = Json::object();
  std::string default_mode = "builtin";
  std::string trust_level = "builtin";

  Json to_json() const;
  static StrategyManifest from_json(const Json& j);
};

struct StrategyInitContext {
  std::string strategy_id;
  std::string strategy_version;
  std::string config_revision;
  std::string symbol;
  std::string timeframe;
  std::string mode;
  Json config = Json::object();
  Json shared_features = Json::object();
  Json env = Json::object();

  Json to_json() const;
  static StrategyInitContext from_json(const Json& j);
};

// Json holds its content by value, so copying a snapshot copies all its bars too.
struct MarketSnapshot {
  std::string symbol;
  std::string timeframe;
  long long timestamp_ms = 0;
  Json bars = Json::array();
  Json params = Json::object();
  // None of these four is worked out from the others here, so mid can be set while bid and ask are
  // not.
  std::optional<double> bid;
  std::optional<double> ask;
  std::optional<double> mid;
  std::optional<double> spread;
  Json indicators = Json::object();
  Json regime = Json::object();
  Json session = Json::object();
  Json macro = Json::object();
  double vol_ratio = 1.0;
  std::string session_mode = "NORMAL";

  Json to_json() const;
  // The same map with `bars` in place of this snapshot's bars.
  Json to_json_with_bars(Json bars) const;
  static MarketSnapshot from_json(const Json& j);
};

struct StrategyIntent {
  std::string strategy_id;
  std::string strategy_version;
  std::string config_revision;
  std::string instance_id;
  std::string action;
  std::string side;
  // from_json accepts 0 to 1 with both ends included. Direct assignment is not limited, so a
  // record set to 1.2 can be written but its map is refused when read back.
  double confidence = 0.0;
  long long priority = 50;
  long long ttl_ms = 30000;
  std::string reason;
  std::vector<std::string> tags;
  Json entry_plan = Json::object();
  Json exit_plan = Json::object();
  Json diagnostics = Json::object();

  Json to_json() const;
  static StrategyIntent from_json(const Json& j);
};

// A default-built opinion is a full approval in which allow and recommended_action agree. Nothing
// ties the two together, so code that sets allow to false must change recommended_action itself.
struct StrategyRiskOpinion {
  bool allow = true;
  std::string severity = "INFO";
  std::string recommended_action = "ALLOW";
  double score = 0.0;
  std::vector<std::string> reasons;
  Json overlays = Json::object();

  Json to_json() const;
  static StrategyRiskOpinion from_json(const Json& j);
};

struct TradeIntent {
  std::string strategy_id;
  std::string symbol;
  std::string instance_id;
  std::string action;
  std::string side;
  // Optional because 0.0 could not be told apart from a value that was not given.
  std::optional<double> quantity;
  std::optional<double> entry_price;
  std::optional<double> stop_loss;
  std::optional<double> take_profit;
  std::string time_in_force = "GTC";
  Json metadata = Json::object();

  Json to_json() const;
  static TradeIntent from_json(const Json& j);
};

struct RiskSnapshot {
  long long timestamp_ms = 0;
  std::string symbol;
  std::string account_id;
  std::string risk_state;
  // The two flags are independent of each other, and neither is derived from risk_state.
  bool block_new_orders = false;
  bool reduce_only = false;
  std::optional<double> margin_ratio;
  std::optional<double> exposure_ratio;
  std::optional<double> spread_risk;
  std::optional<double> volatility_risk;
  std::optional<double> event_risk;
  std::vector<std::string> reasons;
  Json metrics = Json::object();

  Json to_json() const;
  static RiskSnapshot from_json(const Json& j);
};

struct PortfolioStateView {
  std::string account_id;
  std::string symbol;
  // FLAT and a size of 0.0 together describe no position. Nothing here keeps side and size in
  // step, so code that changes one has to set the other.
  std::string position_side = "FLAT";
  double position_size = 0.0;
  std::optional<double> avg_entry_price;
  std::optional<double> unrealized_pnl;
  std::optional<double> realized_pnl;
  Json risk_budget = Json::object();
  Json open_orders = Json::array();

  Json to_json() const;
  static PortfolioStateView from_json(const Json& j);
};

struct RuntimeInstance {
  std::string instance_id;
  std::string strategy_id;
  std::string strategy_name;
  std::string strategy_version = "legacy";
  double allocation = 0.0;
  std::string status = "running";
  std::string role = "live_support";
  std::string config_revision = "manual";
  Json param_overrides = Json::object();
  Json template_snapshot = Json::object();
  Json metadata = Json::object();

  Json to_json() const;
  static RuntimeInstance from_json(const Json& j);
};

struct SchedulerSnapshot {
  // These three defaults together describe a scheduler with nothing running. A snapshot that is
  // given active ids needs its mode and reason set as well.
  std::string mode = "idle";
  std::string arbiter = "allocation-weighted";
  std::string reason = "no_running_instances";
  std::vector<std::string> active_instance_ids;
  std::vector<std::string> active_strategy_ids;
  Json instance_weights = Json::object();
  Json strategy_weights = Json::object();
  Json strategy_instance_map = Json::object();
  std::string config_revision = "manual";
  std::string updated_at;

  Json to_json() const;
  static SchedulerSnapshot from_json(const Json& j);
};

struct AggregatedIntentContribution {
  std::string instance_id;
  std::string strategy_id;
  std::string action;
  std::string side;
  double weight = 0.0;
  double confidence = 0.0;
  // Stored as a number of its own and not recomputed from weight, confidence and side on reading,
  // so whoever fills the record must keep them in agreement.
  double signed_score = 0.0;
  std::string reason;

  Json to_json() const;
  static AggregatedIntentContribution from_json(const Json& j);
};

struct AggregatedIntent {
  std::string action;
  std::string side;
  double net_score = 0.0;
  double confidence = 0.0;
  std::vector<AggregatedIntentContribution> contributors;
  std::vector<std::string> blocked_reasons;
  // Plain strings, so an id that was not set is written as "" and not as null.
  std::string selected_instance_id;
  std::string selected_strategy_id;
  Json metadata = Json::object();

  Json to_json() const;
  static AggregatedIntent from_json(const Json& j);
};

struct StrategyHealth {
  std::string strategy_id;
  // A fresh record is not loaded and yet healthy, so healthy alone does not show that the strategy
  // is loaded.
  bool loaded = false;
  bool healthy = true;
  std::optional<std::string> last_error;
  std::optional<long long> last_run_at_ms;
  std::optional<double> last_latency_ms;
  long long consecutive_failures = 0;
  std::string config_revision = "manual";
  std::string strategy_version = "legacy";

  Json to_json() const;
  static StrategyHealth from_json(const Json& j);
};

}  // namespace pelmora::strategy
