/*
 * Routes market-context questions to one replaceable, process-wide service object and turns its
 * exceptions into plain answers. The free functions take a shared hold on the installed object,
 * call its virtual method and catch what it throws. The base class doubles as the fallback
 * service, so its methods answer with the same failure maps that the catch blocks use. The mutex
 * guards the pointer, not the calls, so a service can be entered by several threads at once.
 */
#include "market/context_services.hpp"

#include <mutex>

#include "base/clock.hpp"
#include "base/log.hpp"
#include "core/trading_types.hpp"

namespace pelmora::market {

namespace {
std::mutex g_mu;
std::shared_ptr<MarketContextServices> g_services;

// Builds the fallback service on first use, and again after a null installation. The returned
// pointer shares ownership, so a call in progress keeps its service alive while another thread
// installs a new one.
std::shared_ptr<MarketContextServices> current() {
  std::lock_guard lk(g_mu);
  if (!g_services) g_services = std::make_shared<MarketContextServices>();
  return g_services;
}
}  // namespace

Json session_analysis_unavailable(const std::string& reason) {
  return Json{{"error", reason}, {"sessions", Json::object()}};
}

// A multiplier of 1.0 leaves whatever it scales unchanged, so a caller that does not check
// `status` still computes with a neutral factor. Model figures are null rather than 0, which would
// read as a measurement.
Json vol_multiplier_error(const std::string& reason) {
  return Json{{"status", "error"},      {"regime", "UNKNOWN"},  {"multiplier", 1.0},  {"vol_ratio", nullptr},
              {"current_vol", nullptr}, {"long_run_vol", nullptr}, {"annualized_vol_pct", nullptr},
              {"n_bars", 0},            {"omega", nullptr},     {"alpha", nullptr},   {"beta", nullptr},
              {"nu", nullptr},          {"updated_at", base::fmt_iso_utc(base::now())},
              {"age_seconds", nullptr}, {"from_cache", false},  {"error", reason}};
}

Json MarketContextServices::analyze_all_sessions(std::string_view) {
  return session_analysis_unavailable("no live quote or bars available");
}

std::shared_ptr<const Json> MarketContextServices::shared_session_analysis(std::string_view symbol) {
  // The call is virtual, so a service that overrides the plain analysis alone is served here too.
  return std::make_shared<const Json>(analyze_all_sessions(symbol));
}

Json MarketContextServices::get_strategy_recommendation(const Json& analysis) {
  if (analysis.is_object() && analysis.contains("error"))
    return Json{{"action", to_text(Action::hold)}, {"reason", analysis["error"]}};
  return Json{{"action", to_text(Action::hold)}, {"reason", "no session recommendation available"}};
}

Json MarketContextServices::get_vol_multiplier(bool) { return vol_multiplier_error("volatility model not available"); }

void MarketContextServices::renew_vol_multiplier() { (void)get_vol_multiplier(false); }

Json MarketContextServices::fetch_single_country_calendar(const std::string&) { return Json::array(); }

MarketContextServices& context_services() { return *current(); }

std::shared_ptr<MarketContextServices> set_context_services(std::shared_ptr<MarketContextServices> s) {
  std::lock_guard lk(g_mu);
  // An empty slot is reported as a fresh fallback service, so the caller gets a non-null pointer
  // it can install again later.
  auto prev = g_services ? g_services : std::make_shared<MarketContextServices>();
  // A null `s` empties the slot; the next call through `current()` fills it with the fallback
  // service.
  g_services = std::move(s);
  return prev;
}

Json analyze_all_sessions(std::string_view symbol) {
  auto s = current();
  try {
    return s->analyze_all_sessions(symbol);
  } catch (const std::exception& e) {
    return session_analysis_unavailable(e.what());
  }
}

Json get_strategy_recommendation(const Json& analysis) {
  auto s = current();
  try {
    return s->get_strategy_recommendation(analysis);
  } catch (const std::exception& e) {
    // The plain recommendation stands in for a service that failed.
    base::log_warning_once(std::string("[market] strategy recommendation failed: ") + e.what());
    // The qualified name bypasses virtual dispatch: the base version runs on the same object, not
    // the override that has just thrown.
    return s->MarketContextServices::get_strategy_recommendation(analysis);
  }
}

Json get_vol_multiplier(bool refresh) {
  auto s = current();
  try {
    return s->get_vol_multiplier(refresh);
  } catch (const std::exception& e) {
    return vol_multiplier_error(e.what());
  }
}

void renew_vol_multiplier() {
  auto s = current();
  try {
    s->renew_vol_multiplier();
  } catch (const std::exception&) {
    // As get_vol_multiplier's failure answer, which nobody reads here.
  }
}

Json fetch_single_country_calendar(const std::string& country) {
  auto s = current();
  try {
    return s->fetch_single_country_calendar(country);
  } catch (const std::exception& e) {
    // The calendar is advisory: a failed fetch is no events.
    base::log_warning_once("[market] calendar for " + country + " failed: " + e.what());
    return Json::array();
  }
}

}  // namespace pelmora::market
