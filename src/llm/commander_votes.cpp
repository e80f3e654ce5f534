/*
 * Combines several directional votes into one LONG, SHORT or NEUTRAL decision and then corrects it
 * against market data and recorded results. Votes are merged by weighted confidence. The merged
 * direction can then be overridden by the strongest session trend and by the market regime, and
 * its confidence is calibrated and adjusted by the win rate of comparable past trades. Nothing is
 * kept here between calls: the history comes from the LearningStore passed in, and a store read
 * that throws is logged and replaced by a neutral default. Helpers for spelling directions,
 * sorting sessions and classifying error texts support these steps.
 */
#include "llm/commander_votes.hpp"

#include <algorithm>
#include <cmath>
#include <exception>

#include "base/log.hpp"
#include "base/text.hpp"
#include "core/learning_store.hpp"
#include "core/trading_types.hpp"

namespace pelmora::llm {

namespace {

constexpr double kAggregateFloor = 0.30;
constexpr double kAggregateCeiling = 0.95;
// The lock includes the boundary: a top session ADX of exactly 30.0 triggers it.
constexpr double kTrendLockAdx = 30.0;
constexpr double kRegimeTrustConfidence = 0.7;
// Below this many matching trades the win rate is treated as no evidence and the decision passes
// unchanged.
constexpr int kMetaMinSamples = 10;

const char* const kTrendRegimes[] = {"STRONG_TREND", "WEAK_TREND", "STEALTH_TREND"};
const char* const kDefensiveRegimes[] = {"TRANSITION", "EXTREME", "FAKE_TREND"};

// The string_view argument makes std::find compare the characters; two plain char pointers would
// compare addresses.
template <std::size_t N>
bool one_of(std::string_view word, const char* const (&set)[N]) {
  return std::find(std::begin(set), std::end(set), word) != std::end(set);
}

// Missing, non-numeric, NaN and infinite values all become the fallback. This keeps NaN out of the
// vote sums and out of the ADX sort, whose comparison would be invalid with it.
double votes_number(const Json& map, std::string_view key, double fallback) {
  const Json* v = base::json_find(map, key);
  auto x = v ? base::json_to_number(*v, false) : std::nullopt;
  return (x && std::isfinite(*x)) ? *x : fallback;
}

std::string whole_percent(double share) { return base::format_fixed(share * 100.0, 0) + "%"; }

// Sign 0 gives an empty string, which callers test as "no direction" before they override
// anything.
std::string sign_of_direction(int sign) { return sign > 0 ? kMacroLong : sign < 0 ? kMacroShort : ""; }

// The store's answer of one read, or `fallback` when the store throws.
template <typename Read>
Json guarded_read(const char* what, Read&& read, Json fallback) {
  try {
    Json answer = read();
    // A reply that is not an object counts as a failed read too, but without a warning.
    return answer.is_object() ? answer : fallback;
  } catch (const std::exception& e) {
    // A failed read leaves the decision as it was before this step.
    base::log_warning_once(std::string("[commander_client] ") + what + " unavailable: " + e.what());
    return fallback;
  }
}

}  // namespace

Json CommanderVote::to_json() const {
  return Json{{"direction", direction}, {"confidence", confidence}, {"perspective", perspective}, {"reason", reason}};
}

Json VoteAggregate::to_json() const {
  Json list = Json::array();
  for (const auto& v : votes) list.push_back(v.to_json());
  return Json{{"direction", direction}, {"confidence", confidence}, {"reason", reason}, {"_votes", list},
              {"_vote_count", vote_count}};
}

// Weights are keyed by perspective name; a missing weight, or a vote without a perspective, counts
// as 1.0. Confidence is the winner's weighted sum over the weight of all counted votes, so dissent
// lowers it. With equal weights, LONG 0.8, LONG 0.6 and SHORT 0.7 give LONG 1.4 / 3 = 0.4667.
VoteAggregate aggregate_votes(const std::vector<CommanderVote>& votes, const Json& weights) {
  VoteAggregate out;
  if (votes.empty()) {
    out.direction = kMacroNeutral;
    out.confidence = 0.3;
    out.reason = "No valid votes";
    return out;
  }
  // A lone vote passes through as it is: its weight is ignored, and the 0.30 to 0.95 clamp below
  // does not apply.
  if (votes.size() == 1) {
    out.direction = votes[0].direction;
    out.confidence = votes[0].confidence;
    out.reason = base::utf8_truncate(votes[0].reason, 300);
    out.votes = votes;
    out.vote_count = 1;
    return out;
  }
  // The position in this list is also the index into scores, and it settles ties, so both must
  // change together.
  const char* const order[] = {kMacroLong, kMacroShort, kMacroNeutral};
  double scores[3] = {0.0, 0.0, 0.0};
  double total = 0.0;
  std::vector<std::string> parts;
  for (const auto& v : votes) {
    const auto* at = std::find_if(std::begin(order), std::end(order), [&](const char* d) { return v.direction == d; });
    // The match is exact, so votes need the normalized spelling. An unmatched vote adds neither
    // score nor weight and is left out of vote_count.
    if (at == std::end(order)) continue;
    double weight = 1.0;
    if (!v.perspective.empty() && weights.is_object()) weight = votes_number(weights, v.perspective, 1.0);
    scores[at - std::begin(order)] += weight * v.confidence;
    total += weight;
    out.votes.push_back(v);
    parts.push_back("[" + v.perspective + "] conf=" + base::format_fixed(v.confidence, 2) + ": " +
                    base::utf8_truncate(v.reason, 80));
  }
  out.vote_count = static_cast<int>(out.votes.size());
  // Weights of zero would make the division below undefined, so the result falls back to NEUTRAL
  // at 0.3 while still listing the votes.
  if (!(total > 0.0)) {
    out.direction = kMacroNeutral;
    out.confidence = 0.3;
    out.reason = base::utf8_truncate(base::join(parts, " | "), 500);
    return out;
  }
  int best = 0;
  // The strict comparison keeps the earlier entry on a tie: LONG beats SHORT, and both beat
  // NEUTRAL.
  for (int i = 1; i < 3; ++i)
    if (scores[i] > scores[best]) best = i;
  out.direction = order[best];
  // The clamp also lifts weak winners: LONG 0.5 against SHORT 0.4 gives 0.25, reported as 0.30.
  out.confidence = std::clamp(base::round_half_even(scores[best] / total, 4), kAggregateFloor, kAggregateCeiling);
  out.reason = base::utf8_truncate(base::join(parts, " | "), 500);
  return out;
}

// Case and surrounding blanks are ignored. Text that matches no known word, including empty text,
// becomes NEUTRAL, so an unreadable answer cannot open a direction.
std::string _normalize_direction(std::string_view raw) {
  const std::string d = base::to_upper(base::trim(raw));
  if (d == kMacroLong || d == kMacroShort || d == kMacroNeutral) return d;
  if (d == core::to_text(core::Side::buy)) return kMacroLong;
  if (d == core::to_text(core::Side::sell)) return kMacroShort;
  for (const char* w : {"UP", "BULL", "CALL", "BULLISH"})
    if (d == w) return kMacroLong;
  for (const char* w : {"PUT", "BEAR", "DOWN", "BEARISH"})
    if (d == w) return kMacroShort;
  return kMacroNeutral;
}

// The text is lowercased and searched for substrings, so new entries must be written in lower case
// or they never match.
bool _is_transient_error(std::string_view text) {
  const std::string t = base::to_lower(text);
  for (const char* w : {"timeout", "timed out", "connection", "dns", "name resolution", "rate limit", "429", "500",
                        "502", "503", "no json found", "json.decoder", "empty response", "content", "eof", "reset"})
    if (t.find(w) != std::string::npos) return true;
  return false;
}

// The first matching group wins, so the order matters. "API key not configured" also contains "not
// configured" but reports API_KEY_MISSING, and "connection timed out" reports API_TIMEOUT, not
// NETWORK_ERROR.
std::string _classify_error(std::string_view text) {
  const std::string t = base::to_lower(text);
  auto has = [&](std::initializer_list<const char*> words) {
    return std::any_of(words.begin(), words.end(), [&](const char* w) { return t.find(w) != std::string::npos; });
  };
  if (has({"api key not configured", "api key"})) return "API_KEY_MISSING";
  if (has({"not configured", "provider"})) return "PROVIDER_NOT_CONFIGURED";
  if (has({"401", "unauthorized", "403"})) return "AUTH_FAILED";
  if (has({"timeout", "timed out"})) return "API_TIMEOUT";
  if (has({"connection", "dns", "name resolution"})) return "NETWORK_ERROR";
  if (has({"rate limit", "429"})) return "RATE_LIMITED";
  return "API_ERROR";
}

// Entries that are not objects are skipped, and a session without a usable ADX ranks as 0. The
// stable sort keeps equal ADX values in the order of the input map, so the leader is repeatable.
std::vector<RankedSession> rank_sessions_by_adx(const Json& all_sessions) {
  std::vector<RankedSession> out;
  if (!all_sessions.is_object()) return out;
  for (const auto& [name, value] : all_sessions.items()) {
    if (!value.is_object()) continue;
    out.push_back(RankedSession{name, votes_number(value, "adx", 0.0), base::json_text_or(value, "direction"),
                                votes_number(value, "score", 0.0)});
  }
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.adx > b.adx; });
  return out;
}

int session_label_sign(std::string_view label) {
  const std::string l = base::to_upper(base::trim(label));
  if (l == "BULLISH" || l == "SLIGHTLY_BULLISH") return 1;
  if (l == "BEARISH" || l == "SLIGHTLY_BEARISH") return -1;
  return 0;
}

// The steps run in a fixed order: short permission, trend lock, regime lock, long-only. Each sees
// the direction left by the one before, so a later step can undo an earlier one. regime_veto is
// set only when the regime lock replaces the direction, not by the trend lock or the short checks.
LockedDirection apply_direction_locks(std::string_view direction_in, double confidence, const Json& session_data,
                                      std::string_view current_regime, bool allow_short, core::LearningStore& store) {
  LockedDirection out;
  out.direction = _normalize_direction(direction_in);
  out.confidence = confidence;
  const Json record = session_data.is_object() ? session_data : Json::object();

  // Short permission.
  if (!allow_short && out.direction == kMacroShort) out.direction = kMacroNeutral;

  // Trend lock.
  const auto ranked = rank_sessions_by_adx(base::json_at(record, "all_sessions"));
  if (!ranked.empty() && ranked[0].adx >= kTrendLockAdx) {
    const std::string trend = sign_of_direction(session_label_sign(ranked[0].direction));
    // NEUTRAL is exempt, so this lock reverses an opposing direction but never creates a trade
    // from none. That also keeps a SHORT just turned to NEUTRAL by the permission check from
    // becoming LONG here.
    if (!trend.empty() && out.direction != trend && out.direction != kMacroNeutral) {
      base::log_info("[commander_client] ADX TREND LOCK (" + base::format_fixed(ranked[0].adx, 1) + "): " +
                     out.direction + "→" + trend);
      out.direction = trend;
      // The reversal costs a tenth of the confidence, with 0.5 as the floor: 0.8 becomes 0.72,
      // while 0.5 stays 0.5.
      out.confidence = std::max(0.5, 0.9 * out.confidence);
    }
  }

  // Regime lock.
  std::string regime = base::json_upper_or(record, "regime");
  // The session record's own regime takes precedence; the caller's value is used only when the
  // record has none.
  if (regime.empty()) regime = base::to_upper(base::trim(current_regime));
  out.regime_label = regime;
  // A missing regime confidence reads as 0, which is under the 0.7 needed for a trend regime to
  // override the direction.
  const double regime_conf = votes_number(base::json_map_at(record, "regime_detail"), "confidence", 0.0);
  std::string label = base::json_text_or(record, "regime_aware_direction");
  if (label.empty()) label = base::json_text_or(record, "overall_direction");
  const std::string regime_dir = sign_of_direction(session_label_sign(label));
  // If the store throws, sufficient_data is false and the decision takes the no-data branches
  // below.
  const Json trust = guarded_read("regime trust", [&] { return store.get_regime_llm_trust(regime); },
                                  Json{{"sufficient_data", false}});
  const bool sufficient = base::json_truthy(base::json_at(trust, "sufficient_data"));
  const bool trust_regime = base::json_truthy(base::json_at(trust, "trust_regime"));
  const bool trust_llm = base::json_truthy(base::json_at(trust, "trust_llm"));
  const double ra = votes_number(trust, "regime_accuracy", 0.5);
  const double la = votes_number(trust, "llm_accuracy", 0.5);
  const bool trend_regime = one_of(regime, kTrendRegimes);
  const bool defensive = one_of(regime, kDefensiveRegimes);
  // Unlike the trend lock, NEUTRAL is not exempt here: a confident trend regime can turn it into
  // LONG or SHORT.
  const bool trusted_trend = regime_conf >= kRegimeTrustConfidence && trend_regime && !regime_dir.empty() &&
                             out.direction != regime_dir;
  if (sufficient) {
    if (trusted_trend) {
      // The override needs one-sided evidence. When the store trusts both sides or neither, the
      // last branch keeps the direction and only lowers the confidence.
      if (trust_regime && !trust_llm) {
        base::log_info("[commander_client] TRUST REGIME: LLM=" + out.direction + "→" + regime_dir + " (regime_acc=" +
                       whole_percent(ra) + ">llm_acc=" + whole_percent(la) + ")");
        out.direction = regime_dir;
        out.regime_veto = true;
      } else if (trust_llm && !trust_regime) {
        base::log_info("[commander_client] TRUST LLM: " + out.direction + " kept (llm_acc=" + whole_percent(la) +
                       ">reg_acc=" + whole_percent(ra) + ")");
      } else {
        // With the floor, 0.8 becomes 0.68, and 0.5 becomes 0.45 rather than 0.425.
        out.confidence = std::max(0.45, 0.85 * out.confidence);
        base::log_info("[commander_client] BLEND: regime=" + regime + " says " + regime_dir + ", LLM=" +
                       out.direction + ", -15% conf");
      }
    } else if (defensive && out.direction != kMacroNeutral) {
      // A missing llm_accuracy reads as 0.5 and fails this test, so a direction survives a
      // defensive regime only with a recorded accuracy above 55%.
      if (trust_llm && la > 0.55) {
        out.confidence = std::max(0.45, 0.85 * out.confidence);
        base::log_info("[commander_client] LLM ALLOWED in " + regime + ": " + out.direction + " kept (llm_acc=" +
                       whole_percent(la) + ")");
      } else {
        out.direction = kMacroNeutral;
        out.regime_veto = true;
        base::log_info("[commander_client] REGIME LOCK: " + regime + "→NEUTRAL");
      }
    }
  } else if (trusted_trend) {
    base::log_info("[commander_client] REGIME VETO (no data): LLM=" + out.direction + "→" + regime_dir);
    // Without enough history the regime wins outright, and the confidence carries over unchanged
    // to the new direction.
    out.direction = regime_dir;
    out.regime_veto = true;
  } else if (defensive && out.direction != kMacroNeutral) {
    base::log_info("[commander_client] REGIME VETO (no data): " + regime + "→NEUTRAL");
    out.direction = kMacroNeutral;
    out.regime_veto = true;
  }

  // Long-only.
  if (!allow_short && out.direction == kMacroShort) {
    base::log_info("[commander_client] LONG-only mode: regime veto SHORT → NEUTRAL");
    // The check is repeated because the trend and regime locks can both set SHORT after the first
    // one ran.
    out.direction = kMacroNeutral;
  }
  return out;
}

// Looks up past results for the same regime, session and direction, then applies at most one of
// veto, penalty or boost, tested in that order. An empty tag means nothing was applied. Store
// exceptions are not caught here; adjust_commander_confidence handles them.
MetaOverride _apply_meta_override(std::string_view direction, double confidence, std::string_view regime,
                                  std::string_view session, core::LearningStore& store) {
  MetaOverride out{std::string(direction), confidence, ""};
  const Json stats = store.query_composite_win_rate(
      Json{{"regime", std::string(regime)}, {"session", std::string(session)}, {"agent_direction", out.direction}},
      kMetaMinSamples);
  const double n = votes_number(stats, "n", 0.0);
  // An answer without "n" reads as 0 and returns here, so the bounds below are computed on at
  // least 10 samples.
  if (n < kMetaMinSamples) return out;
  const std::string upper = base::to_upper(regime);
  double mult = 1.0;
  // Thresholds stored under these names replace the built-in defaults; an absent or non-finite
  // value falls back.
  auto threshold = [&](const char* name, double fallback) {
    auto v = store.get_threshold(name);
    return (v && std::isfinite(*v)) ? *v : fallback;
  };
  if (upper.find("TREND") != std::string::npos || upper.find("STRONG") != std::string::npos)
    mult = threshold("veto_mult_trending", 1.15);
  else if (upper.find("RANG") != std::string::npos || upper.find("SIDE") != std::string::npos ||
           upper.find("UNCERTAIN") != std::string::npos)
    mult = threshold("veto_mult_ranging", 0.85);
  // The defaults are an even win rate, zero profit and a zero profit factor, so a missing net_pnl
  // alone prevents a veto, which needs a loss.
  const double wr = votes_number(stats, "win_rate", 0.5);
  const double pnl = votes_number(stats, "net_pnl", 0.0);
  const double pf = votes_number(stats, "profit_factor", 0.0);
  const Json* pf_raw = base::json_find(stats, "profit_factor");
  // The tag shows the stored profit factor as text, while the comparisons use its numeric form.
  const std::string pf_text = pf_raw ? base::json_text(*pf_raw) : base::shortest_repr(pf);
  const std::string n_text = base::format_fixed(n, 0);
  // The win count is rebuilt from the rate: 12 samples at 0.58 give 6.96, rounded to 7.
  const double wins = std::nearbyint(n * wr);
  const double conservative = core::_wilson_bound(wins, n, threshold("num_veto_se", 1.5));
  const double optimistic = core::_wilson_bound(wins, n, threshold("num_boost_se", 1.5), true);
  // The multiplier moves the bar for both veto and penalty. With the defaults it is 0.4025 in a
  // trending regime, 0.2975 in a ranging one and 0.35 otherwise.
  const double veto_at = threshold("veto_win_rate", 0.35) * mult;
  // All three signs must agree. A low win rate with a profit, or with a profit factor of 1.0 or
  // more, falls through to the penalty, whose limit is 0.1 higher.
  if (conservative < veto_at && pnl < 0 && pf < 1.0) {
    out.tag = "VETO(wr=" + whole_percent(wr) + ",n=" + n_text + ",pf=" + pf_text + ",pnl=" + base::format_fixed(pnl, 1) +
              ")";
    base::log_info("[commander_client] " + out.tag + " — overriding " + out.direction + "→NEUTRAL");
    out.direction = kMacroNeutral;
    out.confidence = base::round_half_even(std::min(confidence, 0.45), 4);
  } else if (conservative < veto_at + 0.1) {
    // The factor stays between 0.5 and 1.0, and the 0.01 guards against division by a zero
    // threshold. With the default 0.45, a win rate of 0.36 gives 0.8, so confidence 0.7 becomes
    // 0.56.
    const double factor = std::max(0.5, std::min(1.0, wr / std::max(0.01, threshold("penalty_win_rate", 0.45))));
    out.confidence = base::round_half_even(confidence * factor, 4);
    out.tag = "PENALTY(wr=" + whole_percent(wr) + ",n=" + n_text + ",pf=" + pf_text + ")";
  } else if (optimistic >= threshold("boost_win_rate", 0.70) && pf >= 1.2) {
    // The gain grows with the win rate above 0.7: at 0.8 it adds 0.02, so 0.70 becomes 0.72. The
    // addition is capped at 0.05 and the result at 0.95.
    out.confidence = base::round_half_even(std::min(0.95, confidence + std::min(0.05, (wr - 0.7) * 0.2)), 4);
    out.tag = "BOOST(wr=" + whole_percent(wr) + ",n=" + n_text + ",pf=" + pf_text + ")";
  }
  return out;
}

// Calibration runs first because the override works on the calibrated confidence. Each step has
// its own try block, so a failed calibration still lets the override run on the raw value.
AdjustedConfidence adjust_commander_confidence(std::string_view direction, double raw, std::string_view regime,
                                               std::string_view session, core::LearningStore& store) {
  AdjustedConfidence out{std::string(direction), raw, ""};
  try {
    const Json cal = store.calibrate_llm_confidence(raw);
    // A missing or non-finite calibrated value leaves the raw confidence in place.
    if (auto c = base::json_to_number(base::json_at(cal, "calibrated"), false); c && std::isfinite(*c)) {
      out.calibrated_confidence = *c;
      if (!base::json_truthy(base::json_at(cal, "used_fallback")))
        base::log_info("[commander_client] confidence calibrated: " + base::format_fixed(raw, 2) + "→" +
                       base::format_fixed(*c, 2) + " (bin_n=" + base::json_text(base::json_at(cal, "bin_n")) +
                       ", bin_accuracy=" + base::json_text(base::json_at(cal, "bin_accuracy")) + ")");
    }
  } catch (const std::exception& e) {
    // Uncalibrated: the raw confidence stands.
    base::log_warning_once(std::string("[commander_client] confidence calibration failed: ") + e.what());
  }
  try {
    const MetaOverride m = _apply_meta_override(out.direction, out.calibrated_confidence, regime, session, store);
    // The tag is the sign that an override applied. Results are copied only after the call
    // returns, so an exception cannot leave a half-changed decision.
    if (!m.tag.empty()) {
      out.direction = m.direction;
      out.calibrated_confidence = m.confidence;
      out.meta_override = m.tag;
      base::log_info("[commander_client] meta_override: " + m.tag);
    }
  } catch (const std::exception& e) {
    // The decision stands without an override.
    base::log_warning("Meta override failed for regime=" + std::string(regime) + ": " + e.what());
  }
  return out;
}

}  // namespace pelmora::llm
