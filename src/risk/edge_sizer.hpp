#pragma once
// Edge sizing: the lot of one strategy in one regime follows its historical
// edge there (win rate and sample size) rather than one signal's confidence.
// Four fixed lots by tier: `proven` 0.03, `positive` 0.02, `marginal` 0.01,
// `cold_negative` 0.01; too few samples (`cold_start`) give the smaller of
// 0.02 and the base lot.
//
// The win rate comes from the strategy's health tracker when the strategy
// intelligence hub knows one (installed through set_edge_tracker_source),
// else from the learning store's trade events in the regime, else over all
// regimes. Failures of either source fall through to the next; nothing here
// throws for them.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"

namespace pelmora::risk {

inline constexpr double kFullLot = 0.03;      // FULL_LOT, tier `proven`
inline constexpr double kStandardLot = 0.02;  // STANDARD_LOT, tier `positive`
inline constexpr double kReducedLot = 0.01;   // REDUCED_LOT, tier `marginal`
inline constexpr double kMinimumLot = 0.01;   // MINIMUM_LOT, tier `cold_negative`

// What the sizer reads of one instance health tracker.
struct EdgeTrackerView {
  std::string strategy_id;
  Json regime_fitness = Json::object();  // upper-case regime label -> {win_rate, total}
  double win_rate = 0.0;                 // overall
  long long trade_count = 0;             // overall
};

// The trackers of the strategy intelligence hub, in its order. Until the hub
// installs its own, the source lists none. A source that throws is skipped.
using EdgeTrackerSource = std::function<std::vector<EdgeTrackerView>()>;
// Installs a source (an empty function lists none); returns the previous one.
EdgeTrackerSource set_edge_tracker_source(EdgeTrackerSource source);

struct EdgeWinRate {
  double win_rate = 0.0;
  long long samples = 0;
};
// The strategy's win rate in the regime (label upper-cased): the first
// tracker of the strategy (its regime entry with at least 3 trades, else its
// overall figures), else the learning store in the regime (at least 3
// events), else over all regimes (at least 3), else 0.0 over 0 samples.
EdgeWinRate strategy_regime_win_rate(std::string_view strategy_id, std::string_view regime);

// The lot of the strategy in the regime. The base lot is `default_lot` when
// given, else the parameter `max_position_size` clamped to 0.01..0.05 (0.03
// when unreadable or 0).
double get_strategy_regime_lot(std::string_view strategy_id = "", std::string_view regime = "UNKNOWN",
                               std::optional<double> default_lot = std::nullopt);

// {strategy_id, regime, win_rate, sample_size, recommended_lots, tier},
// sized with the configured base lot (for logs and display).
Json get_sizing_context(std::string_view strategy_id, std::string_view regime);

}  // namespace pelmora::risk
