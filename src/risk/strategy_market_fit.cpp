/*
 * Scores one strategy contract against one market snapshot and records a reason for each test
 * made. The normalized market fields and the contract's tag lists are first brought to the same
 * letter case, so that plain string equality decides a match. Each test then adds to or takes from
 * one shared score and appends to the same result, and the hard tests may also clear its eligible
 * flag. A failed hard test does not stop the later ones, so an ineligible result still carries a
 * score and the full list of reasons. An empty tag list skips its test without a reason.
 */
#include "risk/strategy_market_fit.hpp"

#include <algorithm>
#include <cmath>
#include <exception>

#include "base/log.hpp"
#include "base/text.hpp"
#include "indicators/bar.hpp"

namespace pelmora::risk {

namespace {

// Returns a reference into the map, or to one shared null value when the key is missing or the
// argument is no map. Lookups can therefore be chained without checks, but the map must outlive
// the reference.
const Json& fit_entry(const Json& map, std::string_view key) {
  static const Json absent;
  if (!map.is_object()) return absent;
  const auto it = map.find(key);
  return it == map.end() ? absent : *it;
}

// NaN and infinity become 0 as well, so that the comparisons and sums made with the result stay
// meaningful.
double fit_number(const Json& v) {
  if (v.is_null()) return 0.0;
  try {
    const double x = indicators::to_number(v);
    return std::isfinite(x) ? x : 0.0;
  } catch (const std::exception&) {
    // An unreadable minimum counts as none; the fit is scored on the others.
    base::log_warning_once("[strategy_market_fit] unreadable minimum counted as none");
    return 0.0;
  }
}

std::string fit_text(const Json& v) {
  if (v.is_null()) return "";
  return v.is_string() ? v.get<std::string>() : base::py_str(v);
}

// A tag list: trimmed, upper-cased, empty items dropped; anything but a
// list is empty.
std::vector<std::string> fit_tags(const Json& contract, std::string_view key, bool lower = false) {
  std::vector<std::string> out;
  const Json& v = fit_entry(contract, key);
  if (!v.is_array()) return out;
  for (const auto& item : v) {
    std::string t = base::to_upper(base::trim(fit_text(item)));
    if (t.empty()) continue;
    // Entry tags are asked for in lower case because fit.entry_family is lower-cased; the other
    // lists are compared with upper-case fields.
    out.push_back(lower ? base::to_lower(t) : t);
  }
  return out;
}

bool fit_has(const std::vector<std::string>& list, std::string_view word) {
  return std::find(list.begin(), list.end(), word) != list.end();
}

bool fit_shares(const std::vector<std::string>& list, std::initializer_list<std::string_view> words) {
  return std::any_of(words.begin(), words.end(), [&](std::string_view w) { return fit_has(list, w); });
}

std::string fit_field(const Json& normalized, std::string_view key, std::string_view fallback, bool lower) {
  std::string s = base::trim(fit_text(fit_entry(normalized, key)));
  // The fallback replaces a missing, null or blank field alike. It goes through the same case
  // change, so its spelling in the call does not matter.
  if (s.empty()) s = std::string(fallback);
  return lower ? base::to_lower(s) : base::to_upper(s);
}

// The contract's market family tags: a match, a soft match of a transition
// market, else the strategy is not eligible.
void fit_match_families(const std::vector<std::string>& families, bool transition_market, MarketFit& fit,
                        double& score) {
  // A contract without family tags accepts every market: no points, no reason, and eligible stays
  // as it was.
  if (families.empty()) return;
  if (fit_has(families, fit.market_family)) {
    score += 0.4;
    fit.reasons.push_back("market_family_match:" + fit.market_family);
  } else if (transition_market && fit_shares(families, {"RANGE", "TREND", "RANGING", "TRANSITION"})) {
    score += 0.2;
    fit.reasons.push_back("market_family_transition_soft_match");
  } else {
    fit.eligible = false;
    fit.reasons.push_back("market_family_mismatch:" + fit.market_family);
  }
}

// The contract's entry family tags, alike.
void fit_match_entries(const std::vector<std::string>& entries, bool transition_entry, MarketFit& fit, double& score) {
  if (entries.empty()) return;
  if (fit_has(entries, fit.entry_family)) {
    score += 0.15;
    fit.reasons.push_back("entry_family_match:" + fit.entry_family);
  } else if (transition_entry && fit_shares(entries, {"hold", "range", "trend"})) {
    score += 0.05;
    fit.reasons.push_back("entry_family_transition_soft_match");
  } else {
    fit.eligible = false;
    fit.reasons.push_back("entry_family_mismatch:" + fit.entry_family);
  }
}

// Tags that only move the score: `match` for a match (or an ALL tag where
// `all_matches`), `miss` (taken off) otherwise; `what` names them in the reasons.
void fit_match_soft(const std::vector<std::string>& tags, const std::string& word, std::string_view what, double match,
                    double miss, bool all_matches, MarketFit& fit, double& score) {
  if (tags.empty()) return;
  // Whichever way the test passes, the reason names the market's own word, so a match through ALL
  // reads the same as an exact one.
  if ((all_matches && fit_has(tags, "ALL")) || fit_has(tags, word)) {
    score += match;
    fit.reasons.push_back(std::string(what) + "_match:" + word);
  } else {
    // With a miss of 0, as the phase test passes, the score stays put but the mismatch is still
    // recorded.
    score -= miss;
    fit.reasons.push_back(std::string(what) + "_soft_mismatch:" + word);
  }
}

// The market's confidence against the contract's floor (the lower of the
// market and regime floors in a transition the contract supports).
void fit_match_confidence(const Json& contract, double confidence, bool transition_supported, MarketFit& fit,
                          double& score) {
  const double market_min = fit_number(fit_entry(contract, "min_market_confidence"));
  double regime_min = fit_number(fit_entry(contract, "min_regime_confidence"));
  // A regime floor of 0 cannot be told from a missing one, so both fall back to the market floor.
  // Otherwise a contract without a regime floor would drop to a floor of 0 in a transition.
  if (regime_min == 0.0) regime_min = market_min;
  double required = market_min;
  if (transition_supported) {
    // With a market floor of 0.6 and a regime floor of 0.5, a confidence of 0.55 passes in a
    // supported transition and fails elsewhere.
    required = std::min(market_min, regime_min);
    fit.reasons.push_back("transition_confidence_floor:" + base::format_fixed(required, 2));
  }
  // Without any floors the required value is 0, so a missing confidence, read as 0, passes and
  // earns the 0.05.
  if (confidence >= required) {
    score += 0.05;
    fit.reasons.push_back("confidence_pass:" + base::format_fixed(confidence, 2));
  } else {
    fit.eligible = false;
    fit.reasons.push_back("confidence_low:" + base::format_fixed(confidence, 2));
  }
}

}  // namespace

Json MarketFit::to_json() const {
  Json r = Json::array();
  for (const auto& s : reasons) r.push_back(s);
  return Json{{"strategy_id", strategy_id}, {"eligible", eligible},         {"fit_score", fit_score},
              {"market_family", market_family}, {"entry_family", entry_family}, {"reasons", r}};
}

// Reads the market fields, then the tags, then runs the six tests in a fixed order that is also
// the order of the reasons. A snapshot without usable fields is judged as a TRANSITION market with
// entry family hold, UNKNOWN session, NORMAL volatility and confidence 0.
MarketFit evaluate_strategy_market_fit(const Json& contract, const Json& snapshot) {
  const Json& normalized = fit_entry(snapshot, "normalized");
  MarketFit fit;
  fit.strategy_id = fit_text(fit_entry(contract, "strategy_id"));
  fit.market_family = fit_field(normalized, "market_family", "TRANSITION", false);
  const std::string phase = fit_field(normalized, "market_phase", "TRANSITION", false);
  fit.entry_family = fit_field(normalized, "entry_family", "hold", true);
  const std::string bucket = fit_field(normalized, "session_bucket", "UNKNOWN", false);
  const std::string volatility = fit_field(normalized, "volatility_state", "NORMAL", false);
  const double confidence = fit_number(fit_entry(normalized, "confidence"));

  const auto families = fit_tags(contract, "market_family_tags");
  const auto phases = fit_tags(contract, "market_phase_tags");
  const auto entries = fit_tags(contract, "entry_family_tags", true);
  const auto regimes = fit_tags(contract, "applicable_regimes");
  const auto sessions = fit_tags(contract, "session_tags");
  const auto volatilities = fit_tags(contract, "volatility_tags");

  const bool transition_market = fit.market_family == "TRANSITION";
  const bool transition_entry = transition_market && fit.entry_family == "hold";
  // Softer confidence needs the contract to list TRANSITION among its regimes; the market being in
  // transition is not enough.
  const bool transition_supported = transition_market && fit_has(regimes, "TRANSITION");

  // The full matches add up to 1.0: 0.4 family, 0.2 phase, 0.15 entry, 0.1 session, 0.1 volatility
  // and 0.05 confidence. Changing one weight shifts that total, and anything above 1 is cut by the
  // clamp below.
  double score = 0.0;
  fit_match_families(families, transition_market, fit, score);
  fit_match_soft(phases, phase, "market_phase", 0.2, 0.0, false, fit, score);
  fit_match_entries(entries, transition_entry, fit, score);
  fit_match_soft(sessions, bucket, "session", 0.1, 0.05, true, fit, score);
  fit_match_soft(volatilities, volatility, "volatility", 0.1, 0.05, false, fit, score);
  fit_match_confidence(contract, confidence, transition_supported, fit, score);

  // Session and volatility misses alone give -0.1, which the clamp lifts to 0. The clamp lets a
  // negative zero through, as it is not less than 0.0, and adding 0.0 turns it positive.
  fit.fit_score = std::clamp(base::round_half_even(score, 4), 0.0, 1.0) + 0.0;  // never -0.0
  return fit;
}

}  // namespace pelmora::risk
