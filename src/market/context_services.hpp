#pragma once
// What the bridge and the connectors ask of the market-context subsystem
// beyond the regime vocabulary: the multi-session analysis and its
// recommendation, the volatility multiplier, and one country's economic
// calendar. The full services live elsewhere and are installed at start-up;
// until then each call gives its documented failure answer. None of them
// throws.

#include <memory>
#include <string>
#include <string_view>

#include "base/json.hpp"

namespace pelmora::market {

class MarketContextServices {
 public:
  virtual ~MarketContextServices() = default;
  // The multi-session analysis for `symbol` (empty: the default symbol);
  // the failure answer is {error, sessions: {}}.
  virtual Json analyze_all_sessions(std::string_view symbol);
  // The same analysis for a reader that only looks at it: services that keep
  // their reading hand it out shared instead of copying it (by default, the
  // analysis above).
  virtual std::shared_ptr<const Json> shared_session_analysis(std::string_view symbol);
  // {action HOLD, reason <error>} for an analysis that carries `error`.
  virtual Json get_strategy_recommendation(const Json& analysis);
  // The volatility-regime map; the failure answer has status "error",
  // regime UNKNOWN, multiplier 1.0 and `error`.
  virtual Json get_vol_multiplier(bool refresh = false);
  // What get_vol_multiplier(false) does to the model and its cache, for a
  // caller that does not read the map: services that keep a cache only look
  // at a fresh one (by default, the lookup above with its answer dropped).
  virtual void renew_vol_multiplier();
  // The country's calendar events; the failure answer is an empty list.
  virtual Json fetch_single_country_calendar(const std::string& country);
};

// The installed services (never null).
MarketContextServices& context_services();
// Installs services (nullptr restores the failure answers); returns the previous.
std::shared_ptr<MarketContextServices> set_context_services(std::shared_ptr<MarketContextServices> s);

// Shorthands over context_services(); any exception becomes the failure answer.
Json analyze_all_sessions(std::string_view symbol = "");
Json get_strategy_recommendation(const Json& analysis);
Json get_vol_multiplier(bool refresh = false);
void renew_vol_multiplier();
Json fetch_single_country_calendar(const std::string& country);

// The failure answers themselves.
Json session_analysis_unavailable(const std::string& reason);
Json vol_multiplier_error(const std::string& reason);

}  // namespace pelmora::market
