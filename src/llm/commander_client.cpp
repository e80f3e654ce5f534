/*
 * Decides the macro trading direction by letting a language model vote from three perspectives.
 * call_commander refuses to run without session data, builds one user prompt and hands it to
 * voting_round, which asks the perspectives in turn, merges their votes, applies the direction
 * locks and adjusts the confidence. A failed round is repeated when its error looks transient;
 * otherwise the answer comes from the last good decision or the technical reading. The last good
 * decision and the jitter source are shared process state behind one mutex.
 */
#include "llm/commander_client.hpp"

#include <algorithm>
#include <cmath>
#include <exception>
#include <mutex>
#include <random>
#include <stdexcept>
#include <vector>

#include "base/bounded_json.hpp"
#include "base/clock.hpp"
#include "base/file_io.hpp"
#include "base/json_utils.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "core/app_paths.hpp"
#include "core/data_layer.hpp"
#include "core/learning_store.hpp"
#include "core/symbol_resolver.hpp"
#include "core/trading_context.hpp"
#include "core/trading_types.hpp"
#include "llm/llm_call.hpp"
#include "llm/llm_config.hpp"
#include "market/compatible_strategies.hpp"
#include "market/session_analyzer.hpp"

namespace pelmora::llm {

namespace {

// Each round asks three perspectives with up to three tries each, so one decision can cost as many
// as 3 * 3 * 3 = 27 model calls.
constexpr int kMaxRounds = 3;
constexpr double kRetryBaseDelay = 1.0;
// Caps the exponential part of a wait; the jitter is added on top of it.
constexpr double kRetryMaxDelay = 9.0;
constexpr int kPerspectiveTries = 3;
// In seconds. From this age on, _fallback_response turns to the technical reading.
constexpr double kLastGoodMaxAge = 600.0;
// The order matters: voting_round pairs these names by index with its contexts and system prompts.
constexpr const char* kPerspectives[] = {"technical", "macro", "feedback"};

// A round that ends without a decision; its text decides whether another
// round is worth it.
class RoundFailure : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Guards last_good and jitter_source, which hand out bare references, so their callers must hold
// it. It is not recursive, and it is not held during model calls or waits.
std::mutex& commander_mu() {
  static std::mutex mu;
  return mu;
}

// An updated_ts of 0 means that no round has succeeded yet; _fallback_response then treats the
// entry as too old to use.
Json& last_good() {
  static Json good{{"direction", kMacroNeutral}, {"confidence", 0.55}, {"reason", "startup_default"}, {"updated_ts", 0.0}};
  return good;
}

JitterSource& jitter_source() {
  static JitterSource source;
  return source;
}

// The source is copied under the lock and called after its release, so a source that itself calls
// set_commander_jitter does not deadlock.
double draw_jitter(double low, double high) {
  JitterSource source;
  {
    std::lock_guard lk(commander_mu());
    source = jitter_source();
  }
  if (source) return source(low, high);
  // One generator per thread, since a standard engine must not be advanced by two threads at once.
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  return low + (high - low) * std::uniform_real_distribution<double>(0.0, 1.0)(rng);
}

// The fallback also replaces values that are not numeric and NaN or infinity, so the comparisons
// and prompt lines built on this function work with finite numbers as long as the fallback is
// finite.
double number_at(const Json& map, std::string_view key, double fallback) {
  const Json* v = base::json_find(map, key);
  auto x = v ? base::json_to_number(*v, false) : std::nullopt;
  return (x && std::isfinite(*x)) ? *x : fallback;
}

// Zero gets a plus sign; a negative number brings its own minus.
std::string signed_fixed(double x, int decimals) { return (x >= 0 ? "+" : "") + base::format_fixed(x, decimals); }
// Turns a share into percent without the sign, which the callers append: 0.6 gives "60".
std::string percent_of(double share) { return base::format_fixed(share * 100.0, 0); }

// The rows of `logs/dozuza_macro_context.json` under `key`, first three
// joined by "; "; empty when the file holds no map.
std::string briefing_patterns(std::string_view key) {
  // Read anew on each call, so a changed briefing shows up in the next round.
  const base::BoundedJson read = base::read_bounded_json(core::get_logs_dir() / "dozuza_macro_context.json");
  if (!read.value || !read.value->is_object()) return "";
  const Json& list = base::json_at(*read.value, key);
  if (!list.is_array()) return "";
  std::vector<std::string> items;
  for (std::size_t i = 0; i < list.size() && i < 3; ++i) items.push_back(base::json_text(list[i]));
  return base::join(items, "; ");
}

// Lines of the factor summary: profit drivers, drag factors, decay warnings.
struct FactorLines {
  std::string drivers, drags, decay;
};
// Works by position in the store's list, with no sorting here: the first three rows can become
// drivers, the last three drags. With fewer than six rows the two ranges overlap, and a row
// scoring exactly 5 then appears in both. The flag changes only the wording of the decay line.
FactorLines factor_lines(bool decay_whole_line) {
  FactorLines out;
  const Json factors = core::get_brain().factor_summary();
  if (!factors.is_array() || factors.empty()) return out;
  auto name_imp = [](const Json& f, bool rounded) {
    const double imp = number_at(f, "importance_score", 0.0);
    return base::json_text_or(f, "feature") + "(" + base::format_fixed(rounded ? std::nearbyint(imp) : imp, 0) + ")";
  };
  std::vector<std::string> drivers, drags, decay;
  for (std::size_t i = 0; i < factors.size() && i < 3; ++i)
    if (number_at(factors[i], "importance_score", 0.0) >= 5.0) drivers.push_back(name_imp(factors[i], true));
  const std::size_t start = factors.size() > 3 ? factors.size() - 3 : 0;
  for (std::size_t i = start; i < factors.size(); ++i)
    if (number_at(factors[i], "importance_score", 0.0) <= 5.0) drags.push_back(name_imp(factors[i], true));
  // Decay warnings come from the whole list, not just its ends, and stop at three. A change of
  // -12.4 is shown as "(-12%)".
  for (const auto& f : factors) {
    if (decay.size() >= 3) break;
    const std::string trend = base::json_text_or(f, "trend");
    if (trend == "warning" || trend == "critical")
      decay.push_back(base::json_text_or(f, "feature") + "(" +
                      signed_fixed(std::nearbyint(number_at(f, "change_pct", 0.0)), 0) + "%)");
  }
  if (!drivers.empty()) out.drivers = "Profit drivers: " + base::join(drivers, ", ");
  if (!drags.empty()) out.drags = "Drag factors: " + base::join(drags, ", ");
  if (!decay.empty())
    out.decay = (decay_whole_line ? "Factor decay warning: " : "Factor decay: ") + base::join(decay, ", ") +
                (decay_whole_line ? " — reduce reliance on these" : "");
  return out;
}

// Runs one context step; its failure leaves its lines out.
template <typename Step>
void context_step(const char* what, Step&& step) {
  // Whatever the step wrote through its captures before throwing stays, so a context may keep the
  // first lines of a step that failed midway.
  try {
    step();
  } catch (const std::exception& e) {
    // Each part of a context is optional: the prompt goes without it.
    base::log_warning_once(std::string("[commander_client] ") + what + " skipped: " + e.what());
  }
}

// ---- prompt blocks ----

void add_opening(std::string& p, const std::string& symbol) {
  // The symbol's class supplies the characteristics and macro drivers, so the same opening serves
  // different kinds of instruments.
  const Json cls = core::classify_symbol(symbol);
  p += "You are the Commander (Macro Strategic Agent) for a " + symbol + " (" + base::json_text_or(cls, "category_cn") +
       ") algorithmic trading system. " + symbol + " characteristics: " + base::json_text_or(cls, "characteristics") +
       ". Key macro drivers: " + base::json_text_or(cls, "macro_drivers") + ".\n";
  p += "Your job is to determine the macro trading direction for the current market phase.\n\n";
}

// Takes the first entry as the leading session, so the list must arrive strongest first, as
// rank_sessions_by_adx is called to provide. The lock below is wording for the model; voting_round
// passes the voted direction through apply_direction_locks afterwards.
void add_ranking_and_trend(std::string& p, const std::vector<RankedSession>& ranked) {
  if (ranked.empty()) return;
  // Weights are relative to the leader: ADX values of 40 and 20 give 1.00 and 0.50. A leader at 0
  // is replaced by 1 to avoid dividing by zero.
  const double top = ranked[0].adx > 0 ? ranked[0].adx : 1.0;
  p += "ADX-Weighted Session Ranking (higher ADX = stronger trend = higher decision weight):\n";
  for (std::size_t i = 0; i < ranked.size(); ++i) {
    const auto& r = ranked[i];
    p += "  #" + std::to_string(i + 1) + " " + r.session + ": ADX=" + base::format_fixed(r.adx, 1) +
         " (weight=" + base::format_fixed(r.adx / top, 2) + "), Direction=" + r.direction +
         ", Score=" + signed_fixed(r.score, 1) + "\n";
  }
  p += "\n";
  const auto& lead = ranked[0];
  const int sign = session_label_sign(lead.direction);
  // A leading session without a bullish or bearish sign has no trend to protect, so the ranking
  // stands alone.
  if (sign == 0) return;
  const std::string dir = base::to_upper(lead.direction);
  // Sets how firm the wording is: a leader at ADX 32 forbids the opposite direction, one at 24
  // only states a bias, and one at 18 adds nothing.
  if (lead.adx >= 30.0) {
    p += "TREND STRENGTH LOCK (MUST OBEY — NON-NEGOTIABLE):\n";
    p += "  Top session " + lead.session + " has ADX=" + base::format_fixed(lead.adx, 1) + " with direction " + dir +
         " (score " + signed_fixed(lead.score, 1) + ").\n";
    p += "  A strong trend forbids counter-trend output.\n";
    p += sign > 0 ? "  ALLOWED: ONLY LONG or NEUTRAL\n  FORBIDDEN: SHORT (counter-trend)\n\n"
                  : "  ALLOWED: ONLY SHORT or NEUTRAL\n  FORBIDDEN: LONG (counter-trend)\n\n";
  } else if (lead.adx >= 20.0) {
    p += "TREND STRENGTH CAUTION:\n";
    p += "  Top session " + lead.session + " has ADX=" + base::format_fixed(lead.adx, 1) + " with direction " + dir +
         "; favour the trend.\n";
    p += sign > 0 ? "  BIAS: ONLY LONG preferred\n\n" : "  BIAS: ONLY SHORT preferred\n\n";
  }
}

// Reads the keys that _recent_direction_performance writes; build_commander_prompt calls it only
// when that summary is not empty.
void add_performance(std::string& p, const Json& perf) {
  const int total = static_cast<int>(number_at(perf, "total_trades", 0.0));
  p += "Recent Trade Performance (last " + std::to_string(total) + " closed trades):\n";
  auto side_line = [&](const char* label, const char* rate_key, const char* n_key, const char* pnl_key) {
    const Json& rate = base::json_at(perf, rate_key);
    // The rate is null for a side without closed trades, and that side then gets no line.
    if (!rate.is_number()) return;
    const double wr = rate.get<double>();
    // Both limits are exact: 0.6 is already STRONG, while 0.4 is still NEUTRAL and 0.39 is WEAK.
    const std::string grade = wr >= 0.6 ? "STRONG" : wr < 0.4 ? "WEAK" : kMacroNeutral;
    p += std::string("  ") + label + " trades: " + percent_of(wr) + "% win (" +
         base::format_fixed(number_at(perf, n_key, 0.0), 0) + " trades, PnL=" +
         signed_fixed(number_at(perf, pnl_key, 0.0), 1) + ") — " + grade + "\n";
  };
  side_line(kMacroLong, "long_win_rate", "buy_trades", "buy_total_pnl");
  side_line(kMacroShort, "short_win_rate", "sell_trades", "sell_total_pnl");
  auto rate_or_one = [&](const char* key) {
    const Json& r = base::json_at(perf, key);
    return (r.is_number() && r.get<double>() != 0.0) ? r.get<double>() : 1.0;
  };
  const Json& long_rate = base::json_at(perf, "long_win_rate");
  std::string hint = "Use this performance data to calibrate your direction confidence.";
  // Favouring LONG takes both a rate of at least 60% and a positive total: 65% wins with a total
  // of -10 does not qualify.
  if (long_rate.is_number() && long_rate.get<double>() >= 0.6 && number_at(perf, "buy_total_pnl", 0.0) > 0)
    hint = "The trend is rewarding LONG positions — favor LONG.";
  else if (rate_or_one("long_win_rate") < 0.4 && rate_or_one("short_win_rate") < 0.4)
    hint = "Both directions are struggling — consider NEUTRAL or reduce confidence.";
  p += "  Hint: " + hint + "\n\n";
}

void add_regime(std::string& p, const Json& s, const std::string& regime) {
  // Without a known regime the block is left out, so the model is not bound by rules about a
  // classification that does not exist.
  if (regime.empty() || regime == "UNKNOWN") return;
  const Json detail = base::json_map_at(s, "regime_detail");
  // A share from 0 to 1; it is printed as a percentage but passed to the strategy list unchanged.
  const double conf = number_at(detail, "confidence", 0.0);
  p += "Regime Classification (Technical Ground Truth — respect this):\n";
  p += "  Regime: " + regime + " (confidence " + percent_of(conf) + "%)\n";
  std::string corrected = "Regime-Corrected Direction: " + base::json_text_or(s, "regime_aware_direction");
  const std::string why = base::json_text_or(s, "regime_override_reason");
  if (!why.empty()) corrected += " (" + why + ")";
  p += "  " + corrected + "\n";
  // Stays empty both when the lookup fails and when nothing fits; the prompt then says to stay out
  // in either case.
  std::vector<std::string> allowed;
  try {
    allowed = market::list_compatible_strategies(
        regime, conf, base::to_upper(base::json_text_or(base::json_map_at(s, "session_profile"), "mode")));
  } catch (const std::exception& e) {
    // No list: the prompt says to stay out.
    base::log_warning_once(std::string("[commander_client] strategy list unavailable: ") + e.what());
  }
  p += "  Allowed Strategies: " + (allowed.empty() ? std::string("NONE (stay out)") : base::join(allowed, ", ")) + "\n";
  std::vector<std::string> flags;
  if (const Json& f = base::json_at(detail, "flags"); f.is_array())
    for (std::size_t i = 0; i < f.size() && i < 5; ++i) flags.push_back(base::json_text(f[i]));
  p += "  Flags: " + base::join(flags, ", ") + "\n";
  p += "  Rule: with regime confidence >= 70% on STRONG_TREND, WEAK_TREND or STEALTH_TREND, your output MUST follow "
       "the regime's direction.\n";
  p += "  Rule: in TRANSITION, EXTREME or FAKE_TREND, output NEUTRAL with confidence 0.45-0.50.\n\n";
}

// Written without any condition: missing readings appear as N/A or NONE with a score of 0.00,
// which stays clear of the -0.4 limit in the rule text.
void add_factor_check(std::string& p, const Json& s) {
  const Json vpm = base::json_map_at(s, "volume_price_match");
  const Json div = base::json_map_at(s, "volume_divergence");
  p += "Market Factor Cross-Validation:\n";
  p += "  Volume-Price Match: " + base::json_text_or(vpm, "match_quality", "N/A") + " (score " +
       base::format_fixed(number_at(vpm, "match_score", 0.0), 2) + ")\n";
  p += "  Volume Divergence: " + base::json_text_or(div, "divergence_type", "NONE") + " (score " +
       base::format_fixed(number_at(div, "divergence_score", 0.0), 2) + ")\n";
  p += "  If Volume Divergence is BEARISH and score < -0.4, you MUST NOT output LONG.\n";
  p += "  If Volume-Price Match is BULLISH_VOLUME_LEADING, favor LONG.\n\n";
}

void add_position(std::string& p, const Json& pos) {
  if (!pos.is_object() || pos.empty()) return;
  // Without a positive entry price the detailed lines would have no basis, so the record goes in
  // as raw JSON on one line.
  if (!(number_at(pos, "entry_price", 0.0) > 0)) {
    p += "Current Position (limited data): " + base::dump_line(pos) + "\n\n";
    return;
  }
  const double points = number_at(pos, "floating_pnl_points", 0.0);
  const double age = number_at(pos, "age_sec", 0.0);
  // A negative age counts as 0. An age of 5430 s is 90 whole minutes and is shown as "1h 30m".
  const long long minutes = static_cast<long long>(std::max(0.0, age) / 60.0);
  p += "Current Open Position (IMPORTANT — factor into your direction decision):\n";
  p += "  Side: " + base::json_text_or(pos, "side") + ", Entry: " + base::json_text_or(pos, "entry_price") +
       ", Bid/Ask: " + base::json_text_or(pos, "current_bid") + "/" + base::json_text_or(pos, "current_ask") + "\n";
  p += "  Floating PnL: " + signed_fixed(points, 1) + " points (" +
       signed_fixed(number_at(pos, "floating_pnl_pct", 0.0), 2) + "%) " + (points >= 0 ? "PROFIT" : "LOSS") + ", " +
       signed_fixed(number_at(pos, "floating_pnl_atr", 0.0), 2) + " ATR\n";
  p += "  SL: " + base::json_text_or(pos, "sl") + ", TP: " + base::json_text_or(pos, "tp") + ", Age: " +
       std::to_string(minutes / 60) + "h " + std::to_string(minutes % 60) + "m\n";
  // Uses the same test as the PROFIT label above, so a position exactly at break-even reads as
  // profit in both places.
  p += points >= 0 ? "  Hint: Position is in profit — the trend is working. Consider maintaining/raising confidence.\n\n"
                   : "  Hint: Position is underwater — trend may be against us. Consider reducing confidence or going "
                     "NEUTRAL.\n\n";
}

void add_correlation(std::string& p, const Json& c, const std::string& display) {
  // An empty source field marks the record as holding no data, and the block is left out.
  if (!c.is_object() || base::json_text_or(c, "source").empty()) return;
  p += "Macro Correlation Data (DXY USD Index vs " + display + "):\n";
  p += "  DXY Price: " + base::json_text_or(c, "dxy_price") + ", Direction: " + base::json_text_or(c, "dxy_direction") +
       ", ROC: " + base::json_text_or(c, "dxy_roc_pct") + "% (z=" + base::json_text_or(c, "dxy_roc_zscore") + ")\n";
  p += "  Correlation: " + base::json_text_or(c, "correlation_dxy_gold") +
       " (active=" + base::json_text(base::json_at(c, "correlation_active")) + ")\n";
  p += "  Implication: " + base::json_text_or(c, "gold_implication") +
       " (headwind = USD strength = pressure, tailwind = USD weakness = supportive)\n";
  p += "  Signal confidence: " + base::json_text_or(c, "confidence") + ", Noise: " + base::json_text_or(c, "noise_level") +
       ", Session weight: " + base::json_text_or(c, "session_weight") + "\n\n";
  const double conf = number_at(c, "confidence", 0.0);
  // The floor is stated only for an active signal with low noise and a confidence of at least 0.7.
  // At 0.8 the model is asked for at least 0.72; at 0.7 the product is 0.63 and the minimum of
  // 0.65 applies.
  if (base::to_upper(base::json_text_or(c, "noise_level")) == "LOW" && conf >= 0.7 &&
      base::json_truthy(base::json_at(c, "correlation_active"))) {
    p += "CONFIDENCE FLOOR: The DXY correlation signal is CLEAN (noise=LOW, conf=" + base::format_fixed(conf, 2) +
         ").\n";
    p += "  Your confidence must be at least " + base::format_fixed(std::max(0.65, 0.9 * conf), 2) +
         ", biased towards the implication (" + base::json_text_or(c, "gold_implication") + ").\n\n";
  }
}

// The flag that chooses this wording also goes to apply_direction_locks and to the fallback's
// technical branch, so the text alone does not decide whether SHORT can come out.
void add_direction_rule_and_format(std::string& p, bool allow_short) {
  if (allow_short) {
    p += "IMPORTANT: You are a macro strategist. You may output LONG, NEUTRAL, or SHORT.\n";
    p += "Output SHORT with conviction when the bearish data is clear. A clean \"headwind\" raises SHORT conviction; "
         "a clean \"tailwind\" raises LONG conviction.\n\n";
  } else {
    p += "IMPORTANT: You are a LONG-ONLY macro strategist. Output LONG when bullish evidence is clear, or NEUTRAL "
         "otherwise.\n";
    p += "On bearish data output NEUTRAL with confidence 0.50-0.55; on mixed data NEUTRAL with confidence "
         "0.50-0.60.\n\n";
  }
  p += "Give the direction, a confidence 0.0-1.0, the conviction (low/medium/high), the risk appetite "
       "(conservative/balanced/aggressive), the macro regime and a concise reason.\n";
  p += "Output exactly in JSON format:\n";
  // Serialised from a real JSON value, so the sample shown to the model is valid. Of these keys
  // vote_of reads direction, confidence and reason; voting_round fills the remaining ones of its
  // answer itself.
  p += base::dump_pretty(Json{{"direction", kMacroLong},
                              {"confidence", 0.8},
                              {"reason", "..."},
                              {"conviction", "medium"},
                              {"risk_appetite", "balanced"},
                              {"macro_regime", "bullish_trend"},
                              {"timeframe", core::to_text(core::Timeframe::h4)},
                              {"key_levels", Json{{"support", 2900}, {"resistance", 3000}}}},
                         2) +
       "\n";
}

// ---- the decision ----

Json blocked_decision() {
  // Returned before any model call and not stored as the last good decision. The reason sits in
  // degraded_reason, so a caller can tell missing input from a failed model.
  return Json{{"direction", kMacroNeutral},
              {"confidence", 0.3},
              {"reason", "No session data — cannot assess market direction"},
              {"degraded", true},
              {"degraded_reason", "MISSING_SESSION_DATA"},
              {"conviction", "low"},
              {"timeframe", core::to_text(core::Timeframe::h4)},
              {"risk_appetite", "defensive"},
              {"macro_regime", "UNKNOWN"},
              {"key_levels", Json::object()},
              {"calibrated_confidence", 0.3},
              {"updated_ts", base::now_epoch()}};
}

// An empty map or list counts as no sessions; a value of any other kind is judged by its
// truthiness.
bool has_sessions(const Json& s) {
  if (!s.is_object()) return false;
  const Json* all = base::json_find(s, "all_sessions");
  return all && ((all->is_object() || all->is_array()) ? !all->empty() : base::json_truthy(*all));
}

// Reduces a reply to the three fields that the vote uses. A missing or unreadable confidence
// becomes 0.5, and the reason is shortened so long replies do not swell the records.
std::optional<CommanderVote> vote_of(const std::string& perspective, const Json& reply) {
  CommanderVote v;
  v.perspective = perspective;
  v.direction = _normalize_direction(base::json_text_or(reply, "direction"));
  v.confidence = number_at(reply, "confidence", 0.5);
  v.reason = base::utf8_truncate(base::json_text_or(reply, "reason"), 300);
  return v;
}

// Records a vote or a judgment; a store failure is ignored.
template <typename Write>
void record_quietly(const char* what, Write&& write) {
  try {
    write();
  } catch (const std::exception& e) {
    // The learning store's bookkeeping never stops a decision.
    base::log_warning_once(std::string("[commander_client] ") + what + " not recorded: " + e.what());
  }
}

// Runs one full vote and either returns a decision or throws, which call_commander turns into a
// retry or a fallback. The order counts: the votes are merged first, then locked, then adjusted,
// and the store gets the votes and the merged judgment as they were before the locks.
Json voting_round(const CommanderRequest& req, const std::string& user_prompt, const std::string& symbol) {
  core::LearningStore& store = core::get_brain();
  // Ties the votes of one round together in the store; eight characters of a random UUID are
  // enough for a label.
  const std::string round_id = base::random_uuid4().substr(0, 8);
  const std::string session = base::json_text_or(req.session_data, "current_session");
  std::string contexts[3];
  context_step("technical context", [&] { contexts[0] = _build_technical_context(req.current_regime); });
  context_step("macro context", [&] { contexts[1] = _build_macro_context(req.current_regime); });
  context_step("learning context", [&] { contexts[2] = _build_brain_context(req.current_regime, session); });
  // Index i means the same perspective here, in contexts and in kPerspectives, so a new
  // perspective has to be added to all three and to the loop bound.
  const std::string systems[3] = {
      "You are a technical analyst for " + symbol + ". Focus on technical indicators. Ignore macro",
      "You are a macro strategist for " + symbol + ". Combine technical indicators with DXY, macro drivers.",
      "You are a learning strategist for " + symbol + ". Recent trade outcomes give you feedback."};
  std::vector<CommanderVote> votes;
  for (int i = 0; i < 3; ++i) {
    std::string system = systems[i];
    if (!contexts[i].empty()) system += "\n" + contexts[i];
    auto [reply, error] = _call_single_perspective(kPerspectives[i], system, user_prompt);
    // A failed perspective is dropped and the vote goes on with the others; its error goes only to
    // the log.
    if (!reply) {
      base::log_warning("[commander_client] perspective " + std::string(kPerspectives[i]) +
                        " failed: " + base::utf8_truncate(error, 200));
      continue;
    }
    if (auto v = vote_of(kPerspectives[i], *reply)) votes.push_back(*v);
  }
  // This fixed text, not the errors of the single calls, is what call_commander gives to
  // _is_transient_error when it decides on another round.
  if (votes.empty()) throw RoundFailure("all perspectives failed");

  VoteAggregate decision;
  // Weights settle how votes count against each other, so a single vote does without them. If the
  // store cannot supply them, the empty map goes to the aggregation.
  if (votes.size() >= 2) {
    Json weights = Json::object();
    context_step("perspective weights", [&] { weights = store.get_perspective_weights(req.current_regime); });
    decision = aggregate_votes(votes, weights);
  } else {
    decision = aggregate_votes(votes);
  }
  const Json market{{"regime", req.current_regime}, {"vol_ratio", req.vol_ratio}};
  // Each vote is recorded on its own, so one failed write does not lose the others.
  for (const auto& v : votes)
    record_quietly("vote", [&] {
      store.record_judgment_vote(store.extract_judgment_features(v.to_json(), market), v.perspective, round_id);
    });

  // Applied to the merged result rather than to single votes, so a lock has the last word over a
  // majority.
  const LockedDirection locked = apply_direction_locks(decision.direction, decision.confidence, req.session_data,
                                                       req.current_regime, req.allow_short, store);
  const std::string reason = base::utf8_truncate(decision.reason, 300);
  {
    // Reached only by a round with at least one usable vote, so fallback and blocked answers
    // cannot renew the entry. The lock covers just the assignment; the store is written after its
    // release.
    std::lock_guard lk(commander_mu());
    last_good() = Json{{"direction", locked.direction},
                       {"confidence", decision.confidence},
                       {"reason", reason},
                       {"updated_ts", base::now_epoch()}};
  }
  // Holds the direction the model argued for, not the locked one, so the record reflects its own
  // judgment.
  record_quietly("judgment", [&] {
    store.record_judgment(store.extract_judgment_features(
        Json{{"direction", decision.direction}, {"confidence", decision.confidence}, {"reason", reason}}, market));
  });
  // Starts from the locked direction and confidence; its direction is the one returned, while
  // last_good keeps the direction from before this step.
  const AdjustedConfidence adjusted =
      adjust_commander_confidence(locked.direction, locked.confidence, req.current_regime, session, store);

  // Two confidences leave here: the one after the locks and, separately, the calibrated one from
  // the adjustment.
  Json out{{"direction", adjusted.direction},
           {"confidence", locked.confidence},
           {"reason", reason},
           {"degraded", false},
           {"conviction", nullptr},
           {"timeframe", nullptr},
           {"risk_appetite", "balanced"},
           {"macro_regime", req.current_regime},
           {"key_levels", nullptr},
           {"calibrated_confidence", adjusted.calibrated_confidence},
           {"updated_ts", base::now_epoch()},
           {"_latency_ms", 0},
           {"_regime_veto", locked.regime_veto},
           {"_regime_label", locked.regime_label},
           {"_model", ""}};
  // The key exists only when an override took place, so readers have to test for its presence.
  if (!adjusted.meta_override.empty()) out["meta_override"] = adjusted.meta_override;
  return out;
}

}  // namespace

// Builds the user message block by block, each helper appending to one string and leaving itself
// out when its data is missing where that is possible. The binding trend text comes early and the
// output format last, after all the data it refers to.
std::string build_commander_prompt(const CommanderRequest& req, const Json& perf, const std::string& lessons) {
  const Json& s = req.session_data;
  std::string symbol = base::to_upper(base::trim(req.symbol));
  // call_commander applies the same default, so the user prompt and the system prompts name the
  // same symbol.
  if (symbol.empty()) symbol = "XAUUSD";
  std::string display = symbol;
  try {
    const std::string name = core::get_trading_context(symbol).display_name;
    if (!name.empty()) display = name;
  } catch (const std::exception& e) {
    // The symbol names itself.
    base::log_warning_once(std::string("[commander_client] trading context unavailable: ") + e.what());
  }
  std::string p;
  add_opening(p, symbol);
  add_ranking_and_trend(p, rank_sessions_by_adx(base::json_at(s, "all_sessions")));
  // An empty summary means that no closed trade was counted; the lessons are then left out
  // together with the performance block.
  if (!base::json_text_or(perf, "summary").empty()) {
    add_performance(p, perf);
    if (!lessons.empty()) p += lessons + "\n";
  }
  // The regime found in the session data goes before the one in the request, which serves only
  // when the first is empty.
  std::string regime = base::json_upper_or(s, "regime");
  if (regime.empty()) regime = base::to_upper(base::trim(req.current_regime));
  add_regime(p, s, regime);
  add_factor_check(p, s);
  p += "Session Data (EMA biases, RSI, Volatility, Direction):\n" +
       base::dump_pretty(base::json_at(s, "all_sessions"), 2) + "\n\n";
  p += "Overall Technical Score: " + base::json_text(base::json_at(s, "overall_score")) +
       " (Positive = BULLISH, Negative = BEARISH)\n";
  p += "Overall Technical Direction: " + base::json_text_or(s, "overall_direction") + "\n";
  p += "Regime-Corrected Direction: " + base::json_text_or(s, "regime_aware_direction") + "\n";
  // A null snapshot is printed as an empty map, so the line always shows a map or the given value.
  p += "Market Structure Snapshot: " +
       base::dump_line(req.structure_snapshot.is_null() ? Json::object() : req.structure_snapshot) + "\n";
  p += "Current Regime: " + req.current_regime + "\n";
  p += "Volatility Ratio: " + base::format_fixed(req.vol_ratio, 2) + "\n\n";
  add_position(p, req.current_position);
  add_correlation(p, req.macro_correlation, display);
  add_direction_rule_and_format(p, req.allow_short);
  return p;
}

// Returns the first reply that holds a non-empty JSON object, paired with an empty error, or
// nothing with the error of the last try. Failed calls and bad replies take the same retry path,
// steered by the error text.
std::pair<std::optional<Json>, std::string> _call_single_perspective(const std::string& name,
                                                                     const std::string& system_prompt,
                                                                     const std::string& user_prompt,
                                                                     double temperature, int max_tokens,
                                                                     int timeout_s) {
  AgentCallOptions options;
  options.temperature = temperature;
  options.max_tokens = max_tokens;
  options.timeout_s = timeout_s;
  std::string error;
  for (int attempt = 0; attempt < kPerspectiveTries; ++attempt) {
    // All perspectives use the same role; what sets them apart is the system prompt passed in.
    const LLMCallResult result = call_agent_llm(ROLE_TREND_ANALYST, system_prompt, user_prompt, options);
    if (result.degraded) {
      error = result.degraded_reason.empty() ? std::string("degraded") : result.degraded_reason;
    } else {
      try {
        Json parsed = base::extract_json_block(result.content);
        // An empty object counts as a failure, since it would otherwise become a vote made of
        // defaults.
        if (parsed.is_object() && !parsed.empty()) return {std::move(parsed), ""};
        error = "no json";
      } catch (const std::exception& e) {
        error = e.what();
      }
    }
    // Tested before the wait, so a permanent error or the last try returns without sleeping.
    if (!_is_transient_error(error) || attempt + 1 >= kPerspectiveTries) break;
    // With the built-in jitter the waits are 1 to 2 s after the first try and 2 to 3 s after the
    // second. The random part keeps several clients from retrying in step.
    const double wait = std::min(std::pow(2.0, attempt), kRetryMaxDelay) + draw_jitter(0.0, 1.0);
    base::log_info("[commander_client] perspective " + name + " retry " + std::to_string(attempt + 1) + " after " +
                   base::format_fixed(wait, 1) + "s: " + base::utf8_truncate(error, 120));
    base::sleep_for(wait);
  }
  return {std::nullopt, error};
}

// Answers without the model: a recent enough last good decision with reduced confidence, else the
// technical direction of the session data. The degraded mark and the reason's prefix let callers
// tell it from a voted decision.
Json _fallback_response(const Json& session_data, const std::string& error, bool allow_short) {
  Json good;
  {
    // Copies the entry under the lock, so the rest works on one consistent decision even if
    // another thread stores a new one.
    std::lock_guard lk(commander_mu());
    good = last_good();
  }
  const double now = base::now_epoch();
  const double ts = number_at(good, "updated_ts", 0.0);
  // The startup entry has time 0 and gets an age far beyond the limit, so its default NEUTRAL is
  // not mistaken for a real decision.
  const double age = ts == 0.0 ? 99999.0 : now - ts;
  std::string direction, tag;
  double conf = 0.0;
  if (age < kLastGoodMaxAge) {
    direction = base::json_text_or(good, "direction", kMacroNeutral);
    const double c = number_at(good, "confidence", 0.55);
    // The factor falls in a straight line with age: after 300 s it is 1 - 300 / 1800 * 0.5 =
    // 0.9167, which turns a confidence of 0.80 into 0.7333.
    const double decay = std::max(0.5, 1.0 - age / 1800.0 * 0.5);
    // The upper bound matters when the clock has been set back: a negative age gives a factor
    // above 1, and the confidence still must not rise.
    conf = std::min(base::round_half_even(c * decay, 4), c);
    tag = "last_good_" + direction;
  } else {
    // The reading's technical direction, the one the dashboard shows as the
    // technical trend.
    const market::TechnicalDirection technical = market::technical_direction(session_data);
    const std::string& overall = technical.label;
    // A bearish reading becomes NEUTRAL when short trades are not allowed.
    direction = technical.side == kMacroLong                        ? kMacroLong
                : (technical.side == kMacroShort && allow_short) ? kMacroShort
                                                                   : kMacroNeutral;
    const double base_conf = (overall == "BULLISH" || overall == "BEARISH") ? 0.62
                             : technical.side != kMacroNeutral                ? 0.58
                                                                              : 0.55;
    // The score adds 0.03 per point up to 0.06: BULLISH with a score of 1.5 gives 0.62 + 0.045 =
    // 0.665, and from a score of 2 on it stays at 0.68.
    conf = base::round_half_even(base_conf + std::min(0.06, 0.03 * std::fabs(technical.score)), 4);
    tag = "technical_" + overall;
  }
  return Json{{"direction", direction},
              {"confidence", conf},
              {"reason", "[Fallback:" + _classify_error(error) + "] " + tag + " (conf=" + base::format_fixed(conf, 4) +
                             "). " + base::utf8_truncate(error, 100)},
              {"degraded", true},
              {"conviction", "low"},
              {"timeframe", nullptr},
              {"risk_appetite", "conservative"},
              {"macro_regime", "UNKNOWN"},
              {"key_levels", nullptr},
              {"calibrated_confidence", conf},
              {"updated_ts", now}};
}

// Entry point of the decision. Errors raised inside a round do not reach the caller; they end in
// another round or in _fallback_response.
Json call_commander(const CommanderRequest& req) {
  // Checked first, so a request without sessions costs no ledger read, no prompt and no model
  // call.
  if (!has_sessions(req.session_data)) {
    base::log_warning("[commander_client] BLOCKED: session_data missing or empty, skipping LLM call");
    return blocked_decision();
  }
  std::string symbol = base::to_upper(base::trim(req.symbol));
  if (symbol.empty()) symbol = "XAUUSD";

  Json perf = Json::object();
  context_step("recent performance", [&] { perf = _recent_direction_performance(20); });
  std::string lessons;
  // build_commander_prompt prints lessons only below a performance block, so without a summary the
  // store is not asked.
  if (!base::json_text_or(perf, "summary").empty()) {
    context_step("lessons", [&] {
      std::string regime = base::json_text_or(req.session_data, "regime");
      if (regime.empty()) regime = req.current_regime;
      lessons = core::get_brain().lesson_prompt_block(regime, base::json_text_or(req.session_data, "current_session"),
                                                      base::json_text_or(req.session_data, "overall_direction"));
    });
  }
  // Built once and reused by each round, while voting_round gathers its perspective contexts anew.
  const std::string prompt = build_commander_prompt(req, perf, lessons);

  std::string error;
  int round = 1;
  for (;; ++round) {
    try {
      return voting_round(req, prompt, symbol);
    } catch (const std::exception& e) {
      // Catches any standard exception, not just RoundFailure, so an error from the locks or the
      // confidence adjustment is judged by its text in the same way.
      error = e.what();
    }
    if (_is_transient_error(error) && round < kMaxRounds) {
      // The base delay doubles per round: 1 s after the first and 2 s after the second. The third
      // is the last, so no wait follows it.
      const double delay = std::min(kRetryBaseDelay * std::pow(2.0, round - 1), kRetryMaxDelay);
      const double wait = delay + draw_jitter(0.5, 0.2 * delay);
      base::log_info("[commander_client] retry " + std::to_string(round) + "/3 after " + base::format_fixed(wait, 1) +
                     "s: " + base::utf8_truncate(error, 120));
      base::sleep_for(wait);
      continue;
    }
    if (!_is_transient_error(error) && round == 1)
      base::log_warning("[commander_client] permanent error (no retry): " + base::utf8_truncate(error, 200));
    // Leaves the counter at the number of rounds actually run, which the warning below reports.
    break;
  }
  base::log_warning("[commander_client] API call failed after " + std::to_string(round) +
                    " attempt(s): " + base::utf8_truncate(error, 200));
  return _fallback_response(req.session_data, error, req.allow_short);
}

// Tallies the newest closed trades of the ledger by side. It takes the last lines of the file,
// keeps closing rows that carry a pnl, cuts them to the lookback and counts wins and totals for
// buy and sell.
Json _recent_direction_performance(int lookback) {
  Json out{{"long_win_rate", nullptr}, {"short_win_rate", nullptr}, {"total_trades", 0},   {"buy_trades", 0},
           {"sell_trades", 0},         {"buy_total_pnl", 0.0},      {"sell_total_pnl", 0.0}, {"summary", ""}};
  try {
    const auto text = base::read_text(core::trading_ledger_path());
    if (!text) return out;
    // These views point into the text read above, which therefore has to live until the rows are
    // parsed.
    std::vector<std::string_view> lines;
    std::string_view rest(*text);
    while (!rest.empty()) {
      const auto nl = rest.find('\n');
      const std::string_view line = rest.substr(0, nl);
      if (!base::trim(line).empty()) lines.push_back(line);
      // The last line may lack a newline; its view already reaches the end of the text, so the
      // loop stops here.
      if (nl == std::string_view::npos) break;
      rest.remove_prefix(nl + 1);
    }
    // The ledger also holds rows that are not closes, so three times as many lines are examined:
    // 60 for a lookback of 20. If few of them are closes, the result covers fewer trades than
    // asked.
    const std::size_t from = lines.size() > static_cast<std::size_t>(3 * lookback) ? lines.size() - 3 * lookback : 0;
    std::vector<Json> closes;
    for (std::size_t i = from; i < lines.size(); ++i) {
      auto row = base::parse_json(lines[i]);
      // A damaged line, such as one cut off while being written, is passed over instead of
      // spoiling the whole tally.
      if (!row || !row->is_object()) continue;
      if (base::json_upper_or(*row, "action") != core::to_text(core::Action::close)) continue;
      if (base::json_blank(base::json_find(*row, "pnl"))) continue;
      closes.push_back(std::move(*row));
    }
    // Drops from the front, which keeps the rows nearest the end of the file.
    if (closes.size() > static_cast<std::size_t>(lookback)) closes.erase(closes.begin(), closes.end() - lookback);
    int n[2] = {0, 0}, w[2] = {0, 0};
    double pnl[2] = {0.0, 0.0};
    for (const auto& row : closes) {
      const std::string side = base::json_upper_or(row, "side");
      const int k = side == core::to_text(core::Side::buy) ? 0 : side == core::to_text(core::Side::sell) ? 1 : -1;
      // A row with any other side is left out of the counts, so the total is exactly buys plus
      // sells.
      if (k < 0) continue;
      const double p = number_at(row, "pnl", 0.0);
      ++n[k];
      // A trade closed at exactly 0 counts as a trade but not as a win.
      if (p > 0) ++w[k];
      pnl[k] += p;
    }
    std::vector<std::string> parts;
    const char* labels[2] = {"LONG (BUY)", "SHORT (SELL)"};
    for (int k = 0; k < 2; ++k) {
      // Leaves the rate null instead of dividing by zero; add_performance then skips that side.
      if (n[k] == 0) continue;
      const double rate = static_cast<double>(w[k]) / n[k];
      // Seven wins in twelve trades are stored as 0.5833.
      out[k == 0 ? "long_win_rate" : "short_win_rate"] = base::round_half_even(rate, 4);
      parts.push_back(std::string(labels[k]) + ": " + std::to_string(w[k]) + "/" + std::to_string(n[k]) + " wins (" +
                      percent_of(rate) + "%), total PnL=" + base::format_fixed(pnl[k], 2));
    }
    out["total_trades"] = n[0] + n[1];
    out["buy_trades"] = n[0];
    out["sell_trades"] = n[1];
    out["buy_total_pnl"] = base::round_half_even(pnl[0], 2);
    out["sell_total_pnl"] = base::round_half_even(pnl[1], 2);
    out["summary"] = base::join(parts, " | ");
  } catch (const std::exception& e) {
    // No performance block: the prompt goes without it.
    base::log_warning_once(std::string("[commander_client] trading ledger unreadable: ") + e.what());
    // The empty summary is the signal callers test, so figures set before the failure do not reach
    // the prompt.
    out["summary"] = "";
  }
  return out;
}

// Collects what the learning store knows about past trades and judgments for the feedback
// perspective. Each part runs as its own step, so one failing query costs only its own lines; a
// failure of the first query leaves through the caller's step and empties the whole context.
std::string _build_brain_context(const std::string& current_regime, const std::string& /*current_session*/) {
  core::LearningStore& store = core::get_brain();
  const Json trades = store.query_recent_trades(30);
  // Without recent trades the whole context is dropped, including the factor and judgment parts.
  if (!trades.is_array() || trades.empty()) return "";
  std::vector<std::string> lines;
  context_step("recent trades", [&] {
    int wins = 0, aligned = 0, aligned_wins = 0, counter = 0, counter_wins = 0;
    for (const auto& t : trades) {
      const bool win = number_at(t, "is_win", 0.0) == 1.0;
      wins += win;
      // Trades are split in two groups: those marked as aligned with the agent, and all the rest,
      // which are reported as counter-trend.
      if (base::json_truthy(base::json_at(t, "agent_aligned"))) {
        ++aligned;
        aligned_wins += win;
      } else {
        ++counter;
        counter_wins += win;
      }
    }
    const int n = static_cast<int>(trades.size());
    // An empty group shows 0% with n=0 rather than dividing by zero.
    auto rate = [](int k, int of) { return of > 0 ? static_cast<double>(k) / of : 0.0; };
    lines.push_back("[Learning Brain — Recent " + std::to_string(n) + " Trades]");
    lines.push_back("Overall win rate: " + percent_of(rate(wins, n)) + "% (" + std::to_string(wins) + "/" +
                    std::to_string(n) + ")");
    lines.push_back("Agent-aligned win rate: " + percent_of(rate(aligned_wins, aligned)) +
                    "% (n=" + std::to_string(aligned) + ")");
    lines.push_back("Counter-trend win rate: " + percent_of(rate(counter_wins, counter)) +
                    "% (n=" + std::to_string(counter) + ")");
  });
  context_step("regime groups", [&] {
    // Each matching group adds its own line, so one regime can appear several times with different
    // counts.
    for (const auto& g : store.query_by_regime_session())
      if (base::json_text_or(g, "regime") == current_regime)
        lines.push_back("Current regime (" + current_regime + ") win rate: " +
                        percent_of(number_at(g, "win_rate", 0.0)) + "% (n=" + base::json_text(base::json_at(g, "n")) +
                        ")");
  });
  context_step("briefing", [&] {
    const std::string favour = briefing_patterns("recommended_patterns");
    const std::string avoid = briefing_patterns("avoid_patterns");
    if (!favour.empty()) lines.push_back("Dozuza recommends: " + favour);
    if (!avoid.empty()) lines.push_back("Dozuza warns to avoid: " + avoid);
  });
  context_step("judgment accuracy", [&] {
    const Json acc = store.query_judgment_accuracy();
    const double n = number_at(acc, "n", 0.0);
    // With fewer than three judged cases a percentage would say little, so the line is left out.
    if (n >= 3)
      lines.push_back("Your historical direction accuracy: " + percent_of(number_at(acc, "accuracy", 0.0)) +
                      "% (n=" + base::format_fixed(n, 0) + ")");
  });
  context_step("factors", [&] {
    const FactorLines f = factor_lines(true);
    for (const std::string* l : {&f.drivers, &f.drags, &f.decay})
      if (!l->empty()) lines.push_back(*l);
  });
  context_step("judgment cases", [&] {
    const Json cases = store.query_recent_judgment_cases(current_regime, 5);
    if (!cases.is_array() || cases.empty()) return;
    lines.push_back("[Your Recent Judgment History — Learn From Past Mistakes]");
    int wrong = 0;
    for (const auto& c : cases) {
      // Only a stored value of 1 counts as correct; the total of the others feeds the warning
      // below.
      const bool correct = number_at(c, "direction_correct", 0.0) == 1.0;
      wrong += !correct;
      lines.push_back("  " + base::json_text_or(c, "judged_at") + ": " + base::json_text_or(c, "direction") +
                      "(conf=" + percent_of(number_at(c, "confidence", 0.0)) + "%) in " +
                      base::json_text_or(c, "regime") + " → " + (correct ? "CORRECT" : "WRONG") +
                      " (drift=" + signed_fixed(number_at(c, "price_drift_pct", 0.0), 2) + "%)");
    }
    if (wrong > 0)
      lines.push_back("  WARNING: You were WRONG " + std::to_string(wrong) + "/" + std::to_string(cases.size()) +
                      " times. Adjust your reasoning — do not repeat the same mistakes.");
  });
  return base::join(lines, "\n") + "\n";
}

// Uses the short wording of the factor lines and leaves the drag factors out; _build_brain_context
// prints all three.
std::string _build_macro_context(const std::string& /*current_regime*/) {
  std::vector<std::string> lines;
  context_step("briefing", [&] {
    const std::string favour = briefing_patterns("recommended_patterns");
    const std::string avoid = briefing_patterns("avoid_patterns");
    if (!favour.empty()) lines.push_back("Dozuza: " + favour);
    if (!avoid.empty()) lines.push_back("Avoid: " + avoid);
  });
  context_step("factors", [&] {
    const FactorLines f = factor_lines(false);
    if (!f.drivers.empty()) lines.push_back(f.drivers);
    if (!f.decay.empty()) lines.push_back(f.decay);
  });
  // Returning nothing instead of a bare heading lets voting_round send the system prompt without a
  // context part.
  if (lines.empty()) return "";
  return "[Macro Data]\n" + base::join(lines, "\n");
}

std::string _build_technical_context(const std::string& /*current_regime*/) { return ""; }

// Returns a copy taken under the lock, so the caller can keep it while later rounds replace the
// original.
Json last_good_direction() {
  std::lock_guard lk(commander_mu());
  return last_good();
}

// Has to match the initial value in last_good; the time of 0 is what sends the next fallback to
// the technical reading.
void reset_last_good_direction() {
  std::lock_guard lk(commander_mu());
  last_good() = Json{{"direction", kMacroNeutral}, {"confidence", 0.55}, {"reason", "startup_default"}, {"updated_ts", 0.0}};
}

// Hands back the previous source so that a caller can restore it; an empty one returns draw_jitter
// to the random generator.
JitterSource set_commander_jitter(JitterSource source) {
  std::lock_guard lk(commander_mu());
  return std::exchange(jitter_source(), std::move(source));
}

}  // namespace pelmora::llm
