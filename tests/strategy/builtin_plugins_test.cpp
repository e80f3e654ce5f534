/*
 * Runs each registered generator twice on the same synthetic bars, once as a plug-in instantiated
 * through the registry and once directly, and requires both answers to agree. fixture_bars
 * supplies the price series, and mapped_action restates the rule that turns a raw signal's action
 * and side into an intent action. The clock, the calibration and the saved strategy state are set
 * before the registry is built, so both runs work under the same conditions.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "strategy/builtin_registry.hpp"
#include "strategy/generator_factory.hpp"
#include "strategy/legacy_adapter.hpp"
#include "strategy/strategy_contracts.hpp"
#include "strategy/unified_state.hpp"
#include "support/test_support.hpp"

namespace PELMORA_UNITY_ID {
using namespace pelmora;
using namespace pelmora::strategy;

// Deterministic bars: a drift with noise and a few sharp swings.
Json fixture_bars(unsigned seed, double drift) {
  // One engine and one distribution serve the whole series, with three draws per bar, so adding or
  // reordering a noise call changes every later bar.
  std::mt19937 rng(seed);
  std::normal_distribution<double> noise(0.0, 1.2);
  Json bars = Json::array();
  double price = 2300.0;
  for (int i = 0; i < 320; ++i) {
    double open = price;
    // The swing falls on bars 0, 97, 194 and 291 and moves the price by -8, +8, -8 and +8, because
    // odd indexes rise and even ones fall.
    price += drift + noise(rng) + (i % 97 == 0 ? 8.0 * (i % 2 ? 1 : -1) : 0.0);
    // Taking the absolute value keeps the high at or above both open and close; the low mirrors
    // this.
    double high = std::max(open, price) + std::abs(noise(rng)) * 0.6;
    double low = std::min(open, price) - std::abs(noise(rng)) * 0.6;
    bars.push_back(Json{{"time", 1800000000 + i * 300}, {"open", open}, {"high", high}, {"low", low},
                        {"close", price}, {"tick_volume", 100 + (i * 37) % 250}});
  }
  return bars;
}

// An unknown action falls back on the side, and a missing side counts as BUY. So an action "wait"
// without a side maps to OPEN, while "wait" with side "flat" maps to HOLD.
std::string mapped_action(const Json& payload) {
  std::string a = payload.value("action", Json("HOLD")).is_string() ? payload.value("action", "HOLD") : "HOLD";
  for (auto& c : a) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  std::string side = payload.contains("side") && payload["side"].is_string() ? payload["side"].get<std::string>() : "";
  for (auto& c : side) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  if (side.empty()) side = "BUY";
  if (a.empty()) a = "HOLD";
  if (a == "BUY" || a == "SELL") return "OPEN";
  if (a == "HOLD" || a == "OPEN" || a == "CLOSE") return a;
  if (a == "NONE") return "HOLD";
  return (side == "BUY" || side == "SELL") ? "OPEN" : "HOLD";
}

// Every generator, built through the registry and run as a plug-in, answers
// with the intent its own signal maps to.
TEST(BuiltinPlugins, EveryGeneratorAnswersThroughTheAdapter) {
  pelmora::testing::AppDirFixture fx;
  pelmora::testing::ClockGuard clock{base::from_epoch(1800100000)};
  invalidate_cache();
  set_symbol_calibration(nullptr);
  Json state = default_unified_state();
  for (const char* id : {"rsi_extreme", "boll_band", "adx_breakout", "pullback_fade", "grid_osc", "key_level"})
    state["strategies"][id] = Json{{"display_name", id}};
  ASSERT_TRUE(save_unified_state(state));

  StrategyRegistry registry;
  int entries = 0;
  for (const auto& [gid, entrypoint] : GENERATOR_ENTRYPOINTS()) {
    auto plugin = registry.instantiate_legacy(gid);
    auto* adapter = dynamic_cast<LegacySignalStrategyAdapter*>(plugin.get());
    ASSERT_NE(adapter, nullptr) << gid;
    EXPECT_EQ(registry.get_spec(gid).entrypoint, entrypoint);
    for (auto [seed, drift] : {std::pair{7u, 0.35}, std::pair{11u, -0.35}, std::pair{5u, 0.0}}) {
      MarketSnapshot snap{"XAUUSD", "M5", 1800100000000};
      snap.bars = fixture_bars(seed, drift);
      StrategyIntent intent = plugin->on_market_snapshot(snap);
      // The same generator, run directly with the parameters the adapter passes.
      auto direct = create_generator(gid, nullptr);
      Signal sig = direct->analyze(indicators::bars_from_json(snap.bars), Json{{"_symbol", "XAUUSD"}});
      const Json& p = sig.payload;
      EXPECT_EQ(intent.action, mapped_action(p)) << gid << " seed " << seed;
      EXPECT_EQ(intent.strategy_id, canonical_strategy_id(gid));
      EXPECT_EQ(intent.reason, p.value("reason", Json("")).is_string() ? p.value("reason", "") : "") << gid;
      EXPECT_DOUBLE_EQ(intent.confidence, p.value("confidence", 0.0)) << gid;
      if (intent.action != "HOLD") {
        ++entries;
        EXPECT_EQ(intent.entry_plan["entry"], p["entry"]) << gid;
        EXPECT_EQ(intent.exit_plan["sl"], p["sl"]) << gid;
        EXPECT_EQ(intent.exit_plan["tp"], p["tp"]) << gid;
      } else {
        EXPECT_TRUE(intent.entry_plan.empty()) << gid;
      }
    }
  }
  // The entry, stop and target comparisons run only for intents other than HOLD. Without this
  // count the test could pass with none of them made.
  EXPECT_GT(entries, 0) << "the fixtures should make at least one generator enter";
  invalidate_cache();
}
}  // namespace PELMORA_UNITY_ID
