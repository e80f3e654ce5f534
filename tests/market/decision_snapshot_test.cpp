/*
 * Checks how a stored macro direction becomes a snapshot that says how strongly it binds and which
 * side is allowed. The first two tests call the builder and its rule functions directly. The
 * others write the agent state file and read it back through load_decision_snapshot, which must
 * equal the builder's neutral result when the file is missing or unusable. The last one also
 * follows the stored time into the age that get_agent_direction reports.
 */
#include "market/decision_snapshot.hpp"

#include <gtest/gtest.h>

#include "base/clock.hpp"

#include "market/direction_registry.hpp"

#include "core/data_layer.hpp"
#include "support/test_support.hpp"

namespace pelmora::market {
namespace PELMORA_UNITY_ID {

// One payload and policy with the seven fields expected from them. state is the normalized word,
// so ACTIVE in a payload appears as FRESH.
struct SnapshotCase {
  const char* name;
  Json payload;
  Json policy;
  const char* authority;
  const char* direction;
  const char* effective;
  const char* binding;
  const char* side;
  const char* state;
  double weight;
};

TEST(MacroDirectionSnapshot, AuthorityAndSides) {
  const Json fresh_long{{"direction", "LONG"}, {"phase", "FRESH"}, {"degraded", false}, {"confidence", 0.55}};
  Json below = fresh_long;
  below["confidence"] = 0.54;
  // A hard bind narrows the side, and it follows the binding direction: with LONG stored but SHORT
  // binding, the side is SELL. A hard penalty keeps the stored direction but turns the effective
  // and binding ones NEUTRAL. A degraded or stale state stays a soft bias even at weight 0.9.
  const SnapshotCase cases[] = {
      {"0.55 binds", fresh_long, nullptr, "HARD_BIND", "LONG", "LONG", "LONG", "BUY", "FRESH", 0.55},
      {"0.54 biases", below, nullptr, "SOFT_BIAS", "LONG", "LONG", "LONG", "BOTH", "FRESH", 0.54},
      {"degraded short", Json{{"direction", "SHORT"}, {"degraded", true}, {"confidence", 0.9}}, nullptr, "SOFT_BIAS",
       "SHORT", "SHORT", "SHORT", "BOTH", "DEGRADED", 0.9},
      {"upper-case hard penalty",
       Json{{"direction", "LONG"}, {"phase", "FRESH"}, {"confidence", 0.9}, {"direction_guard", {{"state", "HARD_PENALTY"}}}},
       nullptr, "DISABLED", "LONG", "NEUTRAL", "NEUTRAL", "BOTH", "FRESH", 0.9},
      {"BULLISH is no macro word", Json{{"direction", "BULLISH"}, {"phase", "FRESH"}, {"confidence", 0.9}}, nullptr,
       "SOFT_BIAS", "NEUTRAL", "NEUTRAL", "NEUTRAL", "BOTH", "FRESH", 0.9},
      {"effective short under a soft bias",
       Json{{"direction", "LONG"}, {"effective_direction", "SHORT"}, {"phase", "FRESH"}, {"confidence", 0.5}}, nullptr,
       "SOFT_BIAS", "LONG", "SHORT", "SHORT", "BOTH", "FRESH", 0.5},
      {"binding short under a hard bind",
       Json{{"direction", "LONG"}, {"binding_direction", "SHORT"}, {"phase", "ACTIVE"}, {"confidence", 0.8}}, nullptr,
       "HARD_BIND", "LONG", "LONG", "SHORT", "SELL", "FRESH", 0.8},
      {"macro_state stale", Json{{"direction", "LONG"}, {"macro_state", "stale"}, {"confidence", 0.9}}, nullptr,
       "SOFT_BIAS", "LONG", "LONG", "LONG", "BOTH", "STALE", 0.9},
      {"weight 3 clamps", Json{{"direction", "SELL"}, {"state", "fresh"}, {"bias_weight", 3}}, nullptr, "HARD_BIND",
       "SHORT", "SHORT", "SHORT", "SELL", "FRESH", 1.0},
      {"weight high reads 0.5", Json{{"direction", "LONG"}, {"state", "FRESH"}, {"bias_weight", "high"}}, nullptr,
       "SOFT_BIAS", "LONG", "LONG", "LONG", "BOTH", "FRESH", 0.5},
      {"policy default weight", Json{{"direction", "LONG"}, {"phase", "FRESH"}}, Json{{"default_bias_weight", 0.7}},
       "HARD_BIND", "LONG", "LONG", "LONG", "BUY", "FRESH", 0.7},
      {"no payload", nullptr, nullptr, "SOFT_BIAS", "NEUTRAL", "NEUTRAL", "NEUTRAL", "BOTH", "UNKNOWN", 0.5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Json s = build_macro_direction_snapshot(c.payload, c.policy);
    EXPECT_EQ(s["macro_authority"], c.authority);
    EXPECT_EQ(s["direction"], c.direction);
    EXPECT_EQ(s["effective_direction"], c.effective);
    EXPECT_EQ(s["binding_direction"], c.binding);
    EXPECT_EQ(s["allowed_side"], c.side);
    EXPECT_EQ(s["state"], c.state);
    EXPECT_DOUBLE_EQ(s["bias_weight"].get<double>(), c.weight);
  }
}

TEST(MacroDirectionSnapshot, KeysInOrderAndTheRulesAlone) {
  Json s = build_macro_direction_snapshot(Json{{"direction", "LONG"}, {"phase", "FRESH"}, {"confidence", 0.61234}});
  std::vector<std::string> keys;
  for (const auto& [k, v] : s.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"direction", "effective_direction", "binding_direction",
                                            "macro_authority", "allowed_side", "state", "degraded", "bias_weight",
                                            "direction_guard", "direction_disempowered"}));
  // Weights are rounded to four decimals.
  EXPECT_EQ(s["bias_weight"], 0.6123);
  EXPECT_EQ(s["direction_guard"], Json::object());

  // The last argument withdraws the authority although 0.55 would bind. The next call shows that
  // letter case, outer spaces and a number written as text do not matter.
  EXPECT_EQ(resolve_macro_authority("LONG", "FRESH", false, 0.55, true), MacroAuthority::disabled);
  EXPECT_EQ(resolve_macro_authority("buy", " fresh ", false, "0.6"), MacroAuthority::hard_bind);
  EXPECT_EQ(resolve_macro_authority("LONG", "", false, 0.9), MacroAuthority::soft_bias);  // empty state is UNKNOWN
  EXPECT_EQ(resolve_macro_authority("LONG", "ERROR", false, 0.9), MacroAuthority::soft_bias);
  // The side rule takes bear as short and the authority in either letter case. A direction that is
  // neither side leaves both open, even under a hard bind.
  EXPECT_EQ(resolve_allowed_side("bear", "hard_bind"), "SELL");
  EXPECT_EQ(resolve_allowed_side("LONG", ""), "BOTH");
  EXPECT_EQ(resolve_allowed_side("FLAT", "HARD_BIND"), "BOTH");
}

// Refreshes the cached config around each test, so that settings cached for one app directory do
// not carry over to the next. app is a member and therefore exists before SetUp runs.
class DecisionSnapshotFile : public ::testing::Test {
 protected:
  void SetUp() override { core::refresh_config_cache(); }
  void TearDown() override { core::refresh_config_cache(); }
  void mirror(const std::string& text) { testing::write_file(core::agent_state_path(), text); }
  testing::AppDirFixture app;
};

TEST_F(DecisionSnapshotFile, ReadsTheMirrorEntryOrFallsBackToNeutral) {
  const Json neutral = build_macro_direction_snapshot();
  EXPECT_EQ(load_decision_snapshot(), neutral);  // no file
  mirror("[1, 2]");
  EXPECT_EQ(load_decision_snapshot(), neutral);
  mirror("{broken");
  EXPECT_EQ(load_decision_snapshot(), neutral);
  // The policy default of 0.9 would make this fresh SHORT a hard bind, so SOFT_BIAS shows that the
  // entry's 0.2 was used.
  mirror(Json{{"agent_direction",
               {{"direction", "SHORT"}, {"phase", "FRESH"}, {"confidence", 0.2}, {"degraded", false}}},
              {"policy", {{"default_bias_weight", 0.9}}}}
             .dump());
  EXPECT_EQ(load_decision_snapshot()["macro_authority"], "SOFT_BIAS");  // its own confidence wins
  // Without an agent_direction entry the top level itself is read as the direction.
  mirror(Json{{"direction", "LONG"}, {"state", "FRESH"}, {"bias_weight", 0.8}}.dump());
  EXPECT_EQ(load_decision_snapshot()["allowed_side"], "BUY");
  // A number in place of the direction word ends in neutral too.
  mirror(Json{{"direction", 1}, {"position_open", false}}.dump());
  EXPECT_EQ(load_decision_snapshot(), neutral);
}

// The stored direction's time travels with it: its age is known, so a
// direction saved a minute ago is fresh and one without a time is not aged.
TEST_F(DecisionSnapshotFile, CarriesTheStoredTimeAndItsAge) {
  testing::ClockGuard clock;
  // The held clock makes the age exactly 60 seconds. It is worked out from updated_ts; updated is
  // passed on as it stands.
  const double saved = base::now_epoch() - 60.0;
  mirror(Json{{"agent_direction",
               {{"direction", "LONG"}, {"phase", "FRESH"}, {"confidence", 0.8}, {"updated", "saved"},
                {"updated_ts", saved}}}}
             .dump());
  const Json snap = load_decision_snapshot();
  EXPECT_EQ(snap["updated"], "saved");
  EXPECT_DOUBLE_EQ(snap["updated_ts"].get<double>(), saved);
  EXPECT_DOUBLE_EQ(snap["age_seconds"].get<double>(), 60.0);
  const auto [direction, record] = get_agent_direction();
  EXPECT_EQ(direction, "LONG");
  EXPECT_DOUBLE_EQ(record["macro_age_sec"].get<double>(), 60.0);
  // Without updated_ts the age is left out and not set to 0, which would look like a direction
  // saved just now.
  mirror(Json{{"agent_direction", {{"direction", "LONG"}, {"phase", "FRESH"}}}}.dump());
  EXPECT_FALSE(load_decision_snapshot().contains("age_seconds"));
}

}  // namespace PELMORA_UNITY_ID
}  // namespace pelmora::market
