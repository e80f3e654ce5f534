/*
 * Checks how arbitrate turns a list of signals, a regime and options into accepted signals,
 * rejected signals and a meta record of its stages. Signals are normalised, then pass the regime
 * gate, an optional type gate, direction arbitration, the flood and counter-style checks, size
 * scaling, the position cap and the exposure limit; a conflict breaker can end the run early. The
 * tests build input with small helpers and reduce results to lists of strings, so order is checked
 * along with content. Several tests read meta by stage position, so adding or moving a stage
 * shifts their indices.
 */
#include "risk/signal_arbitrator.hpp"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

#include "core/learning_store.hpp"

namespace pelmora::risk {
namespace PELMORA_UNITY_ID {

// Builds the smallest signal the tests need. Timeframe, prices, volume and regime confidence are
// left out, so a test that doesn't pass them in extra runs on the arbitrator's defaults.
Json sig(const std::string& strategy, const std::string& side, double confidence, Json extra = Json::object()) {
  Json s{{"strategy_id", strategy}, {"side", side}, {"confidence", confidence}, {"instance_id", strategy + "-1"}};
  // Merging last lets extra replace the base keys too; the unreadable-number test swaps the
  // confidence for text this way.
  s.update(extra);
  return s;
}

std::vector<std::string> ids(const Json& list) {
  std::vector<std::string> out;
  for (const auto& s : list) out.push_back(s["strategy_id"].get<std::string>());
  return out;
}

// A signal without a reason yields a placeholder instead of being skipped, so positions still line
// up with ids and a missing reason shows up in the failed comparison.
std::vector<std::string> reasons(const Json& list) {
  std::vector<std::string> out;
  for (const auto& s : list) out.push_back(s.value("_block_reason", std::string("<none>")));
  return out;
}

// The names come out in the order the stages were recorded, which lets a test check the sequence
// as well as the presence of a stage.
std::vector<std::string> stage_names(const Json& meta) {
  std::vector<std::string> out;
  for (const auto& s : meta["stages"]) out.push_back(s["stage"].get<std::string>());
  return out;
}

// With no signals the run ends before the first stage: the stage list is empty and meta has no
// input_count or output_count, yet regime and route family are still reported.
TEST(SignalArbitrator, EmptyInputGivesTheShortMeta) {
  ArbitrationResult r = arbitrate(Json::array(), "WEAK_TREND", {.route_family = "trend"});
  EXPECT_EQ(r.to_json(), (Json{{"accepted", Json::array()},
                               {"rejected", Json::array()},
                               {"meta", {{"regime", "WEAK_TREND"}, {"route_family", "trend"}, {"stages", Json::array()}}}}));
}

// The input mixes aliases and zeros on purpose. The class-style strategy name becomes its registry
// id, volume_lots turns into volume_plan, _instance_id into strategy_instance_id, and side and
// timeframe are upper-cased.
TEST(SignalArbitrator, NormalisesIntoFreshMapsAndLeavesTheCallersAlone) {
  const Json input = Json::array({Json{{"strategy_id", "EMAMacdSignalGenerator"},
                                      {"side", "buy"},
                                      {"confidence", 0},
                                      {"timeframe", "h1"},
                                      {"volume_lots", 0.02},
                                      {"_instance_id", "inst-7"},
                                      {"regime_confidence", 0}}});
  // A deep copy taken before the call; comparing against it afterwards shows that normalising did
  // not write into the caller's array.
  const Json copy = input;
  ArbitrationResult r = arbitrate(input, "STRONG_TREND");
  EXPECT_EQ(input, copy);
  ASSERT_EQ(r.accepted.size(), 1u);
  const Json& n = r.accepted[0];
  // Json keeps keys in insertion order here, so this list pins the layout of a normalised signal
  // and not just its set of keys.
  std::vector<std::string> keys;
  for (auto it = n.begin(); it != n.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"strategy_id", "side", "confidence", "timeframe", "volume_plan", "entry", "sl",
                                            "tp", "session_mode", "regime_confidence", "strategy_instance_id",
                                            "_counter_direction_allowed", "_original"}));
  EXPECT_EQ(n["strategy_id"], "ema_macd");
  EXPECT_EQ(n["side"], "BUY");
  // A confidence of 0 is treated like a missing one and becomes the neutral 0.5; the regime
  // confidence of 0 below becomes 1.0 in the same way.
  EXPECT_EQ(n["confidence"], 0.5);
  EXPECT_EQ(n["timeframe"], "H1");
  EXPECT_EQ(n["volume_plan"], 0.02);
  EXPECT_EQ(n["regime_confidence"], 1.0);
  EXPECT_EQ(n["strategy_instance_id"], "inst-7");
  // Keys the input lacks are still present, as null, so a reader of accepted signals finds the
  // same layout whatever the caller supplied.
  EXPECT_TRUE(n["entry"].is_null());
  EXPECT_EQ(n["_original"], input[0]);
  EXPECT_EQ(r.meta["input_count"], 1);
  EXPECT_EQ(r.meta["output_count"], 1);
  // This is the full sequence without a type gate. Later tests index into it: 0 is the regime
  // gate, 2 the category flood, 3 the counter style, 4 the size scaling and 5 the position cap.
  EXPECT_EQ(stage_names(r.meta), (std::vector<std::string>{"regime_gate", "direction_arbitration", "category_flood",
                                                           "counter_style", "size_scaling", "position_cap",
                                                           "exposure_limit"}));
}

// A caller may hand over only the keys the arbitrator reads: the verdict on
// whole signals, with every other key a signal of the cycle carries, is the
// verdict on the same signals cut to those keys.
TEST(SignalArbitrator, ReadsOnlyTheKeysItNames) {
  // Each value contradicts the real signal, such as a nested confidence of 0.1, a HOLD action or a
  // weight of 0, so a stage that started to read one of these keys would be likely to change the
  // verdict.
  const Json noise{{"trace", {{"confidence", 0.1}, {"evidence", {"x"}}}},
                   {"indicators", {{"regime", "RANGING"}, {"adx", 40}}},
                   {"action", "HOLD"},
                   {"reject_reason", "SOMETHING"},
                   {"instance_weight", 0.0},
                   {"performance_profile", {{"block", true}}},
                   {"_raw_action", "HOLD"},
                   {"governor_status", "REJECTED"}};
  Json whole = Json::array();
  int n = 0;
  // Three buys face two sells across several styles, so the gates and the direction stage have
  // real choices to make and the comparison doesn't rest on an empty result.
  for (const auto& [strategy, side, conf] : {std::tuple{"ema_macd", "BUY", 0.8}, std::tuple{"rsi_extreme", "SELL", 0.7},
                                             std::tuple{"boll_band", "BUY", 0.6}, std::tuple{"composite", "SELL", 0.9},
                                             std::tuple{"key_level", "BUY", 0.75}}) {
    // The signals bring their own _original. Without it the result would embed the whole input
    // signal, as the normalising test shows, and the noisy and the cut runs would differ for that
    // reason alone.
    Json s = sig(strategy, side, conf, Json{{"_instance_id", "i" + std::to_string(n)},
                                            {"timeframe", n % 2 ? "H1" : "M5"},
                                            {"volume_lots", 0.02 * (n + 1)},
                                            {"entry", 2000.0 + n},
                                            {"sl", 1995.0},
                                            {"tp", 2010.0},
                                            {"session_mode", "LONDON"},
                                            {"regime_confidence", 0.8},
                                            {"_counter_direction_allowed", n == 3},
                                            {"_original", {{"_aggregation_index", n}}}});
    // Merged after the real keys; none of the noise keys matches a key set above, so the signal
    // itself stays intact.
    s.update(noise);
    whole.push_back(std::move(s));
    ++n;
  }
  Json cut = Json::array();
  for (const auto& s : whole) {
    Json c = Json::object();
    // Keys a signal lacks are left out of the cut copy as well. The check also matters because
    // indexing a const Json object with a missing key is not allowed.
    for (std::string_view key : kArbitratedSignalKeys)
      if (s.contains(key)) c[std::string(key)] = s[std::string(key)];
    cut.push_back(std::move(c));
  }
  // Three regimes with three route families make nine comparisons, so the gates let different
  // subsets through and the key list is tested on more than one path.
  for (const char* regime : {"WEAK_TREND", "RANGING", "STRONG_TREND"}) {
    SCOPED_TRACE(regime);
    for (const char* family : {"", "trend", "range"}) {
      SCOPED_TRACE(family);
      const ArbitrationOptions options{.route_family = family, .max_positions = 2};
      // Comparing the full Json covers the rejected signals, their reasons and the stage counts,
      // not just who was accepted.
      EXPECT_EQ(arbitrate(whole, regime, options).to_json(), arbitrate(cut, regime, options).to_json());
    }
  }
}

// Text in a numeric field is an error for the whole call, unlike a confidence of 0, which quietly
// takes the default.
TEST(SignalArbitrator, UnreadableNumbersRaise) {
  EXPECT_THROW(arbitrate(Json::array({sig("ema_macd", "BUY", 0.7, {{"confidence", "high"}})}), "STRONG_TREND"),
               std::invalid_argument);
}

// Counts are taken after the regime gate: grid_osc is blocked under WEAK_TREND, which leaves three
// against three. Two against two fires when a fifth signal, even a hold, is present, but not with
// four signals alone.
TEST(SignalArbitrator, ConflictBreaker) {
  struct Case {
    const char* name;
    Json signals;
    bool fires;
  } cases[] = {
      {"three buys and three sells",
       Json::array({sig("ema_macd", "BUY", 0.8), sig("wyckoff", "BUY", 0.7), sig("pullback_fade", "BUY", 0.7),
                    sig("rsi_extreme", "SELL", 0.7), sig("boll_band", "SELL", 0.7), sig("key_level", "SELL", 0.7),
                    sig("grid_osc", "SELL", 0.9)}),
       true},
      {"two of each and a hold",
       Json::array({sig("ema_macd", "BUY", 0.8), sig("wyckoff", "BUY", 0.7), sig("rsi_extreme", "SELL", 0.7),
                    sig("boll_band", "SELL", 0.7), sig("composite", "NONE", 0.6)}),
       true},
      {"two of each alone",
       Json::array({sig("ema_macd", "BUY", 0.8), sig("wyckoff", "BUY", 0.7), sig("rsi_extreme", "SELL", 0.7),
                    sig("boll_band", "SELL", 0.7)}),
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ArbitrationResult r = arbitrate(c.signals, "WEAK_TREND");
    // The default covers runs in which the breaker stayed quiet and meta carries no reason, so the
    // lookup doesn't throw.
    const bool fired = r.meta.value("reason", "") == "CONFLICT_CIRCUIT_BREAKER_TRIGGERED";
    EXPECT_EQ(fired, c.fires);
    if (!c.fires) {
      // When the breaker stays quiet it leaves no stage entry, and direction arbitration follows
      // the gate directly.
      EXPECT_EQ(stage_names(r.meta)[1], "direction_arbitration");
      continue;
    }
    EXPECT_TRUE(r.accepted.empty());
    // Every input, the one the regime gate blocked included, in input order, without a reason.
    ASSERT_EQ(r.rejected.size(), c.signals.size());
    for (std::size_t i = 0; i < c.signals.size(); ++i) {
      // Matching by index proves the order. The size assertion before the loop has to be fatal,
      // since a shorter rejected list would be read past its end.
      EXPECT_EQ(r.rejected[i]["_original"], c.signals[i]);
      EXPECT_FALSE(r.rejected[i].contains("_block_reason"));
    }
    // The breaker ends the run, so its entry is the last stage and no direction, cap or exposure
    // entry follows.
    EXPECT_EQ(r.meta["stages"].back(), (Json{{"stage", "conflict_circuit_breaker"}, {"triggered", true}}));
    EXPECT_EQ(r.meta["output_count"], 0);
    EXPECT_EQ(r.meta["input_count"], c.signals.size());
  }
}

// A block reason is put together from the prefix regime_gate, the regime of the call and the
// registry's own reason. Route and session mismatches therefore carry the regime_gate prefix too.
TEST(SignalArbitrator, RegimeGate) {
  const Json signals = Json::array({sig("ema_macd", "BUY", 0.8), sig("rsi_extreme", "SELL", 0.7), sig("my_plugin", "BUY", 0.7)});
  // Called without a regime, which the expected reasons show to mean UNKNOWN.
  ArbitrationResult unknown = arbitrate(signals);
  EXPECT_EQ(reasons(unknown.rejected), (std::vector<std::string>{"regime_gate:UNKNOWN:runtime_regime_mismatch:UNKNOWN",
                                                                 "regime_gate:UNKNOWN:runtime_regime_mismatch:UNKNOWN"}));
  // An id the registry does not know lists UNKNOWN among its regimes.
  EXPECT_EQ(ids(unknown.accepted), std::vector<std::string>{"my_plugin"});
  EXPECT_EQ(unknown.meta["stages"][0], (Json{{"stage", "regime_gate"}, {"passed", 1}, {"blocked", 2}}));

  // The same trend signal that passes under WEAK_TREND elsewhere is refused under RANGING.
  ArbitrationResult ranging = arbitrate(Json::array({sig("ema_macd", "BUY", 0.8)}), "RANGING");
  EXPECT_EQ(reasons(ranging.rejected), std::vector<std::string>{"regime_gate:RANGING:runtime_regime_mismatch:RANGING"});

  // Route family and session reach the registry.
  ArbitrationResult routed = arbitrate(Json::array({sig("ema_macd", "BUY", 0.8, {{"session_mode", "asia"}})}),
                                       "WEAK_TREND");
  // WEAK_TREND suits ema_macd, so the session alone blocks it; the lower-case asia is reported
  // upper-cased.
  EXPECT_EQ(reasons(routed.rejected), std::vector<std::string>{"regime_gate:WEAK_TREND:runtime_session_mismatch:ASIA"});
  ArbitrationResult family = arbitrate(Json::array({sig("ema_macd", "BUY", 0.8)}), "WEAK_TREND", {.route_family = "range"});
  EXPECT_EQ(reasons(family.rejected),
            std::vector<std::string>{"regime_gate:WEAK_TREND:runtime_route_mismatch:route_family_mismatch:range"});
}

// Taking the ids from the registry brings a newly added strategy into this test by itself; the
// fixed count of nine, here and in the registry test, then has to be raised with it. All signals
// are buys, so the conflict breaker cannot interfere.
TEST(SignalArbitrator, UnknownRegimeBlocksEveryRegistryStrategy) {
  Json all = Json::array();
  for (const auto& [id, style] : STRATEGY_TYPES()) all.push_back(sig(id, "BUY", 0.8));
  ArbitrationResult r = arbitrate(all);
  EXPECT_TRUE(r.accepted.empty());
  ASSERT_EQ(r.rejected.size(), 9u);
  for (const auto& x : r.rejected) EXPECT_EQ(x["_block_reason"], "regime_gate:UNKNOWN:runtime_regime_mismatch:UNKNOWN");
}

// An empty list and an absent list mean opposite things: the empty one allows no style and blocks
// both signals, the absent one skips the gate and records no stage for it.
TEST(SignalArbitrator, GarbageTypeGate) {
  const Json signals = Json::array({sig("ema_macd", "BUY", 0.8), sig("composite", "BUY", 0.7)});
  ArbitrationResult none = arbitrate(signals, "WEAK_TREND", {.garbage_allowed_types = std::vector<std::string>{}});
  EXPECT_TRUE(none.accepted.empty());
  EXPECT_EQ(reasons(none.rejected), (std::vector<std::string>{"garbage_type_gate:trend_not_in_[]",
                                                              "garbage_type_gate:hybrid_not_in_[]"}));
  // The gate's entry comes right after the regime gate, so in a run with this option the later
  // stages sit one index higher than in the other tests.
  EXPECT_EQ(none.meta["stages"][1],
            (Json{{"stage", "garbage_type_gate"}, {"passed", 0}, {"blocked", 2}, {"allowed_types", Json::array()}}));

  ArbitrationResult some = arbitrate(
      signals, "WEAK_TREND", {.garbage_allowed_types = std::vector<std::string>{"mean_reversion", "hybrid"}});
  EXPECT_EQ(ids(some.accepted), std::vector<std::string>{"composite"});
  // The types are passed as mean_reversion, hybrid but appear sorted, so the reason text does not
  // depend on the caller's order.
  EXPECT_EQ(reasons(some.rejected), std::vector<std::string>{"garbage_type_gate:trend_not_in_['hybrid', 'mean_reversion']"});
  // Two plain strings in braces make a Json array; an object would need each element to be a pair.
  EXPECT_EQ(some.meta["stages"][1]["allowed_types"], (Json{"hybrid", "mean_reversion"}));

  ArbitrationResult absent = arbitrate(signals, "WEAK_TREND");
  EXPECT_EQ(absent.accepted.size(), 2u);
  for (const auto& name : stage_names(absent.meta)) EXPECT_NE(name, "garbage_type_gate");
}

// The same two signals run twice, and the flag on the reversion signal is the one thing that
// changes. Without it the SELL loses to the BUY as a direction conflict.
TEST(SignalArbitrator, DirectionArbitrationAndTheCounterDirectionExemption) {
  const Json trend = sig("ema_macd", "BUY", 0.72);
  const Json reversion = sig("rsi_extreme", "SELL", 0.6);
  ArbitrationResult plain = arbitrate(Json::array({reversion, trend}), "WEAK_TREND");
  EXPECT_EQ(ids(plain.accepted), std::vector<std::string>{"ema_macd"});
  EXPECT_EQ(reasons(plain.rejected), std::vector<std::string>{"direction_conflict"});

  Json exempt = reversion;
  exempt["_counter_direction_allowed"] = true;
  // At full regime confidence the 0.72 trend is weak (below 0.75): both stand.
  ArbitrationResult both = arbitrate(Json::array({exempt, trend}), "WEAK_TREND");
  // The trend signal comes first although the input lists it second, so accepted follows the
  // ranking and not the input.
  EXPECT_EQ(ids(both.accepted), (std::vector<std::string>{"ema_macd", "rsi_extreme"}));
  EXPECT_TRUE(both.rejected.empty());
}

TEST(SignalArbitrator, StrongTrendOverridesCounterTrendReversion) {
  struct Case {
    double regime_confidence;
    bool suppressed;
  } cases[] = {{0.6, true}, {0.7, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.regime_confidence);
    // The reversion needs the counter-direction flag; without it direction arbitration would
    // already reject it and the override would never be reached.
    const Json signals = Json::array(
        {sig("ema_macd", "BUY", 0.72, {{"regime_confidence", c.regime_confidence}}),
         sig("rsi_extreme", "SELL", 0.6, {{"regime_confidence", c.regime_confidence}, {"_counter_direction_allowed", true}})});
    ArbitrationResult r = arbitrate(signals, "WEAK_TREND");
    if (c.suppressed) {
      EXPECT_EQ(ids(r.accepted), std::vector<std::string>{"ema_macd"});
      EXPECT_EQ(reasons(r.rejected), std::vector<std::string>{"MEAN_REVERSION_OVERRIDE_BY_STRONG_TREND"});
      // The override leaves a marker on the signal in addition to the reason.
      EXPECT_EQ(r.rejected[0]["_suppressed"], true);
    } else {
      EXPECT_EQ(r.accepted.size(), 2u);
    }
    const Json& counter = r.meta["stages"][3];
    EXPECT_EQ(counter["stage"], "counter_style");
    EXPECT_EQ(counter["suppressed"], c.suppressed ? 1 : 0);
  }
  // A range route never overrides.
  ArbitrationResult ranged = arbitrate(
      Json::array({sig("composite", "BUY", 0.9), sig("rsi_extreme", "SELL", 0.6, {{"_counter_direction_allowed", true}})}),
      "WEAK_TREND", {.route_family = "range"});
  // The empty check comes first so that index 0 is not read from an empty list. The claim is
  // limited to the override reason; a rejection on other grounds would not fail the test.
  EXPECT_TRUE(ranged.rejected.empty() || reasons(ranged.rejected)[0] != "MEAN_REVERSION_OVERRIDE_BY_STRONG_TREND");
}

// All four signals are trend buys, so style and direction cannot separate them. The two with the
// highest confidence, 0.9 and 0.8, survive even though they come last in the input.
TEST(SignalArbitrator, CategoryFloodKeepsTwoPerStyle) {
  ArbitrationResult r = arbitrate(Json::array({sig("wyckoff", "BUY", 0.7), sig("pullback_fade", "BUY", 0.6),
                                               sig("ema_macd", "BUY", 0.9), sig("adx_breakout", "BUY", 0.8)}),
                                  "STRONG_TREND");
  EXPECT_EQ(ids(r.accepted), (std::vector<std::string>{"ema_macd", "adx_breakout"}));
  EXPECT_EQ(ids(r.rejected), (std::vector<std::string>{"wyckoff", "pullback_fade"}));
  EXPECT_EQ(reasons(r.rejected), (std::vector<std::string>{"CATEGORY_FLOOD:trend", "CATEGORY_FLOOD:trend"}));
  EXPECT_EQ(r.meta["stages"][2], (Json{{"stage", "category_flood"}, {"before", 4}, {"suppressed", 2}}));
  // Nothing was overridden here, yet this entry says 2: its suppressed count includes the signals
  // the flood stage removed.
  EXPECT_EQ(r.meta["stages"][3], (Json{{"stage", "counter_style"}, {"remaining", 2}, {"suppressed", 2}}));

  // A hold counts in its style's group.
  ArbitrationResult hold = arbitrate(Json::array({sig("ema_macd", "BUY", 0.9), sig("wyckoff", "NONE", 0.85),
                                                  sig("adx_breakout", "BUY", 0.8)}),
                                     "STRONG_TREND");
  // The hold at 0.85 ranks above the 0.8 buy and takes the second slot, so a tradable signal is
  // dropped in favour of one that opens nothing.
  EXPECT_EQ(ids(hold.accepted), (std::vector<std::string>{"ema_macd", "wyckoff"}));
  EXPECT_EQ(reasons(hold.rejected), std::vector<std::string>{"CATEGORY_FLOOD:trend"});
}

// Side and confidence are equal throughout, which leaves the style rank and then the input order
// to decide.
TEST(SignalArbitrator, EqualKeysKeepInputOrderAndTheCapRanksWithoutTheRoute) {
  const Json signals = Json::array({sig("ema_macd", "BUY", 0.8), sig("rsi_extreme", "BUY", 0.8), sig("composite", "BUY", 0.8)});
  // Under the uncertain route mean reversion and hybrid rank 3, trend 2; the
  // two equal keys keep their input order.
  ArbitrationResult exact = arbitrate(signals, "WEAK_TREND", {.route_family = "uncertain", .max_positions = 3});
  EXPECT_EQ(ids(exact.accepted), (std::vector<std::string>{"rsi_extreme", "composite", "ema_macd"}));
  // Three signals meet a cap of three: nothing is cut, and the order from the route ranking stays
  // as it was. The cap's own ranking shows when there is something to remove.
  EXPECT_EQ(exact.meta["stages"][5], (Json{{"stage", "position_cap"}, {"accepted", 3}, {"capped", 0}}));

  // The cap ranks without the route: trend 3, mean reversion 2, hybrid 1.
  ArbitrationResult capped = arbitrate(signals, "WEAK_TREND", {.route_family = "uncertain", .max_positions = 2});
  EXPECT_EQ(ids(capped.accepted), (std::vector<std::string>{"ema_macd", "rsi_extreme"}));
  EXPECT_EQ(ids(capped.rejected), std::vector<std::string>{"composite"});
  // The reason carries the limit in force, not the number of signals that competed.
  EXPECT_EQ(reasons(capped.rejected), std::vector<std::string>{"position_cap:2"});
  EXPECT_EQ(capped.meta["stages"][5], (Json{{"stage", "position_cap"}, {"accepted", 2}, {"capped", 1}}));
}

// Stands in for the learning store: it answers multipliers from a map the test can change between
// runs and logs the lookups it receives.
struct MultiplierStore : core::LearningStore {
  std::map<std::string, double> by_strategy;
  std::vector<std::string> asked;
  std::optional<long long> record_regime_transition(std::string_view, std::string_view, double) override {
    return std::nullopt;
  }
  double get_strategy_performance_multiplier(std::string_view strategy_id, std::string_view regime) override {
    // Logged before the throw below, so a failed lookup would appear in the list as well.
    asked.push_back(std::string(strategy_id) + "@" + std::string(regime));
    if (strategy_id == "boom") throw std::runtime_error("database is locked");
    // Uses find because operator[] would insert a 0.0 for an unlisted strategy; the neutral answer
    // has to be 1.0.
    auto it = by_strategy.find(std::string(strategy_id));
    return it == by_strategy.end() ? 1.0 : it->second;
  }
};

TEST(SignalArbitrator, LearningStoreMultiplierBreaksStyleTies) {
  // Held as a concrete pointer so the test can edit the map and read the log while the guard
  // supplies the same object to arbitrate.
  auto store = std::make_shared<MultiplierStore>();
  store->by_strategy["pullback_fade"] = 1.5;
  core::LearningStoreGuard guard(store);
  // Both are trend buys at 0.8, so input order would put ema_macd first; the 1.5 multiplier alone
  // moves pullback_fade ahead.
  const Json signals = Json::array({sig("ema_macd", "BUY", 0.8), sig("pullback_fade", "BUY", 0.8)});
  ArbitrationResult r = arbitrate(signals, "STRONG_TREND");
  EXPECT_EQ(ids(r.accepted), (std::vector<std::string>{"pullback_fade", "ema_macd"}));
  EXPECT_EQ(store->asked.front(), "ema_macd@STRONG_TREND");

  // A store that fails counts as 1.0: the two plug-ins rank by confidence.
  store->by_strategy.clear();
  // Ids the registry does not know pass the gate under UNKNOWN, so both signals reach the ranking.
  // The thrown error must stay inside the lookup, or the whole call would fail.
  ArbitrationResult failing =
      arbitrate(Json::array({sig("boom", "BUY", 0.5), sig("other_plugin", "BUY", 0.6)}), "UNKNOWN");
  EXPECT_EQ(ids(failing.accepted), (std::vector<std::string>{"other_plugin", "boom"}));
}

// Two stages can shrink a volume, and each records its own traces: size scaling writes
// _size_scaled and _size_original, the exposure limit _volume_scaled and _volume_original.
TEST(SignalArbitrator, SizeScalingAndExposureLimit) {
  ArbitrationResult tiny = arbitrate(Json::array({sig("ema_macd", "BUY", 0.8, {{"volume_lots", 0.01}})}), "WEAK_TREND",
                                     {.garbage_size_multiplier = 0.4});
  ASSERT_EQ(tiny.accepted.size(), 1u);
  // 0.01 x 0.4 = 0.004 rounds to 0.00 at two decimals. The signal stays accepted with a volume of
  // 0, so accepted does not imply a tradable size.
  EXPECT_EQ(tiny.accepted[0]["volume_plan"], 0.0);
  EXPECT_EQ(tiny.accepted[0]["_size_scaled"], true);
  EXPECT_EQ(tiny.accepted[0]["_size_original"], 0.01);
  EXPECT_EQ(tiny.meta["stages"][4],
            (Json{{"stage", "size_scaling"}, {"multiplier", 0.4}, {"before", 0.01}, {"after", 0.0}}));

  // The exposure stage then counts the scaled-away volume as 0.01.
  ArbitrationResult capped = arbitrate(Json::array({sig("ema_macd", "BUY", 0.8, {{"volume_lots", 0.01}})}), "WEAK_TREND",
                                       {.max_total_volume = 0.004, .garbage_size_multiplier = 0.4});
  // The stored original is the 0.01 the stage counted, not the 0.0 it received. It exceeds the
  // 0.004 limit, and the scaled result 0.004 rounds to 0 again.
  EXPECT_EQ(capped.accepted[0]["_volume_original"], 0.01);
  EXPECT_EQ(capped.accepted[0]["volume_plan"], 0.0);

  // With the default multiplier and no volume the stage still adds its entry, which keeps the
  // later stage positions fixed.
  ArbitrationResult unscaled = arbitrate(Json::array({sig("ema_macd", "BUY", 0.8)}), "WEAK_TREND");
  EXPECT_EQ(unscaled.meta["stages"][4],
            (Json{{"stage", "size_scaling"}, {"multiplier", 1.0}, {"before", 0.0}, {"after", 0.0}}));

  // One volume arrives as volume_plan, the other as volume_lots, and both count towards the total
  // of 0.08, which is over the default limit of 0.06.
  ArbitrationResult heavy = arbitrate(Json::array({sig("ema_macd", "BUY", 0.8, {{"volume_plan", 0.04}}),
                                                   sig("rsi_extreme", "BUY", 0.7, {{"volume_lots", 0.04}})}),
                                      "WEAK_TREND");
  ASSERT_EQ(heavy.accepted.size(), 2u);
  for (const auto& a : heavy.accepted) {
    EXPECT_EQ(a["volume_plan"], 0.03);  // 0.04 x 0.06 / 0.08
    EXPECT_EQ(a["_volume_scaled"], true);
    EXPECT_EQ(a["_volume_original"], 0.04);
  }
  // An excess of volume is met by shrinking the signals in proportion, so both remain in the final
  // count.
  EXPECT_EQ(heavy.meta["stages"].back(), (Json{{"stage", "exposure_limit"}, {"final", 2}}));
}

// The registry lists are read by position, so this pins their order as well as their content. That
// grid_osc allows RANGING alone is also what the conflict-breaker case under WEAK_TREND relies on.
TEST(SignalArbitrator, RegistryMaps) {
  ASSERT_EQ(STRATEGY_TYPES().size(), 9u);
  EXPECT_EQ(STRATEGY_TYPES()[0], (std::pair<std::string, std::string>{"ema_macd", "trend"}));
  EXPECT_EQ(STRATEGY_TYPES()[3].second, "hybrid");
  EXPECT_EQ(REGIME_ALLOWLIST()[7].first, "grid_osc");
  EXPECT_EQ(REGIME_ALLOWLIST()[7].second, std::vector<std::string>{"RANGING"});
}

}  // namespace PELMORA_UNITY_ID
}  // namespace pelmora::risk
