/*
 * Checks how a stored macro view gains or loses the right to bind trade direction, first on
 * hand-made records and then through a contract file on disk. The early tests feed JSON straight
 * to the authority, freshness, timestamp and structural guard helpers. The later ones write an
 * aged contract, load it with _load_agent_decision_context and read both the returned context and
 * the file, because loading also writes direction quality back. Those loads depend on process-wide
 * state, namely cached paths, cached configuration and a direction guard reader, which the fixture
 * sets up before each test and clears after it.
 */
#include "routing/agent_decision_context.hpp"

#include <gtest/gtest.h>

#include <ctime>

#include "base/clock.hpp"
#include "base/log.hpp"
#include "core/app_paths.hpp"
#include "core/data_layer.hpp"
#include "routing/direction_loss_guard.hpp"
#include "routing/macro_authority.hpp"
#include "routing/structural_guard.hpp"
#include "support/test_support.hpp"

namespace pelmora::routing {
namespace PELMORA_UNITY_ID {

using pelmora::testing::AppDirFixture;
using pelmora::testing::ClockGuard;
using pelmora::testing::EnvGuard;
using pelmora::testing::read_json_file;
using pelmora::testing::write_file;
namespace fs = std::filesystem;

class MacroAuthorityTest : public ::testing::Test {
 protected:
  ClockGuard clk;
  // Ages are built by subtracting from this value, so now() - 60 means a record one minute old.
  double now() { return base::now_epoch(); }
};

// A declared HARD_BIND is a request, not a result: it holds at 60 s but drops to SOFT_BIAS at 1500
// s, in the expired phase, under a soft penalty or without any timestamp. Disempowerment outranks
// the declaration and gives DISABLED. With nothing declared, a weight of 0.3 binds hard in RANGING
// only while fresh, whereas 0.8 binds without a regime.
TEST_F(MacroAuthorityTest, DeclaredAuthorityAndFreshness) {
  struct Case {
    const char* what;
    Json record;
    const char* regime;
    const char* want;
  };
  // Present in the hard cases that test age and phase, so that a missing guard state cannot be
  // what changes their result.
  const Json normal = {{"state", "normal"}};
  const Case cases[] = {
      {"declared soft, no regime", {{"macro_authority", "SOFT_BIAS"}, {"direction", "LONG"}}, "", "SOFT_BIAS"},
      {"declared soft, ranging",
       {{"macro_authority", "soft_bias"}, {"direction", "LONG"}, {"updated_ts", now() - 60}},
       "RANGING",
       "SOFT_BIAS"},
      {"declared hard, 60 s",
       {{"macro_authority", "HARD_BIND"}, {"direction", "LONG"}, {"updated_ts", now() - 60}, {"direction_guard", normal}},
       "",
       "HARD_BIND"},
      {"declared hard, 1500 s",
       {{"macro_authority", "HARD_BIND"}, {"direction", "LONG"}, {"updated_ts", now() - 1500}, {"direction_guard", normal}},
       "",
       "SOFT_BIAS"},
      {"declared hard, expired phase",
       {{"macro_authority", "HARD_BIND"},
        {"direction", "LONG"},
        {"updated_ts", now() - 60},
        {"phase", "expired"},
        {"direction_guard", normal}},
       "",
       "SOFT_BIAS"},
      {"weak bias, no regime",
       {{"direction", "LONG"}, {"state", "FRESH"}, {"bias_weight", 0.3}, {"updated_ts", now() - 60}},
       "",
       "SOFT_BIAS"},
      {"weak bias, ranging",
       {{"direction", "LONG"}, {"state", "FRESH"}, {"bias_weight", 0.3}, {"updated_ts", now() - 60}},
       "RANGING",
       "HARD_BIND"},
      {"weak bias, ranging, stale",
       {{"direction", "LONG"}, {"state", "FRESH"}, {"bias_weight", 0.3}, {"updated_ts", now() - 1500}},
       "RANGING",
       "SOFT_BIAS"},
      {"strong bias, fresh",
       {{"direction", "SHORT"}, {"state", "FRESH"}, {"bias_weight", 0.8}, {"updated_ts", now() - 60}},
       "",
       "HARD_BIND"},
      {"disempowered",
       {{"macro_authority", "HARD_BIND"}, {"direction", "LONG"}, {"direction_disempowered", true}},
       "RANGING",
       "DISABLED"},
      {"hard penalty disempowered guard",
       {{"direction", "LONG"}, {"direction_guard", {{"state", "HARD_PENALTY"}, {"disempowered", true}}}},
       "",
       "DISABLED"},
      {"soft penalty",
       {{"macro_authority", "HARD_BIND"}, {"direction", "LONG"}, {"updated_ts", now() - 60},
        {"direction_guard", {{"state", "soft_penalty"}}}},
       "",
       "SOFT_BIAS"},
      {"no timing", {{"macro_authority", "HARD_BIND"}, {"direction", "LONG"}}, "", "SOFT_BIAS"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(_resolve_macro_authority_context(c.record, c.regime), c.want);
  }
  // A context that is no map is refused whatever it declares.
  for (const Json& bad : {Json::array(), Json("HARD_BIND"), Json()}) EXPECT_ANY_THROW(_resolve_macro_authority_context(bad, ""));
  // The execution direction needs a live hard bind: this record yields SHORT, upper-cased, while
  // the same direction without an authority yields NEUTRAL.
  const Json hard = {{"macro_authority", "HARD_BIND"}, {"binding_direction", "short"}, {"updated_ts", now() - 10}};
  EXPECT_EQ(_resolve_execution_binding_direction(hard), "SHORT");
  EXPECT_EQ(_resolve_execution_binding_direction(Json{{"binding_direction", "SHORT"}}), "NEUTRAL");
}

TEST_F(MacroAuthorityTest, FreshnessRecord) {
  // Using one instant for both update and expiry makes a window of zero length, which counts as
  // invalid and rules out a hard bind although the record is only 100 s old.
  const double t = now() - 100;
  Json window = _macro_freshness_state(Json{{"updated_ts", t}, {"valid_until", t}});
  EXPECT_TRUE(window["invalid_contract_window"].get<bool>());
  EXPECT_TRUE(window["hard_bind_unsafe"].get<bool>());
  EXPECT_NEAR(window["age_sec"].get<double>(), 100.0, 1e-6);

  // With no timing at all the age becomes 99999 s, so a record that omits its timestamps is
  // treated as expired, not as fresh.
  Json none = _macro_freshness_state(Json::object());
  EXPECT_DOUBLE_EQ(none["age_sec"].get<double>(), 99999.0);
  EXPECT_TRUE(none["ttl_expired"].get<bool>());

  // The later of the number and the text wins.
  Json both = _macro_freshness_state(Json{{"ts", t - 50}, {"updated_at", base::fmt_utc_z(base::from_epoch(t))}});
  EXPECT_NEAR(both["updated_ts"].get<double>(), t, 1e-6);
  // There is no valid_until here, so a missing end of validity does not by itself make a hard bind
  // unsafe.
  EXPECT_FALSE(both["hard_bind_unsafe"].get<bool>());
}

TEST(MacroAuthorityText, BindingDirectionAndTimestamps) {
  // A binding_direction that is present but empty still decides the result; the LONG in direction
  // is consulted only when the key is absent, as in the next check.
  EXPECT_EQ(_resolve_binding_direction(Json{{"binding_direction", ""}, {"direction", "LONG"}}), "NEUTRAL");
  EXPECT_EQ(_resolve_binding_direction(Json{{"direction", "long"}}), "LONG");
  // BUY is a side word, not a direction word, so it is not translated to LONG.
  EXPECT_EQ(_resolve_binding_direction(Json{{"direction", "BUY"}}), "NEUTRAL");
  EXPECT_EQ(_resolve_binding_direction(Json::object()), "NEUTRAL");

  // Numeric text is trimmed before parsing, and ISO text is turned into epoch seconds. Text that
  // is neither, like null, gives 0.0 instead of an error, so callers have to read 0 as "no time
  // known".
  EXPECT_DOUBLE_EQ(_coerce_timestamp_like(Json(" 1700000000.5 ")), 1700000000.5);
  EXPECT_DOUBLE_EQ(_coerce_timestamp_like(Json("2023-11-14T22:13:20Z")), 1700000000.0);
  EXPECT_DOUBLE_EQ(_coerce_timestamp_like(Json("yesterday")), 0.0);
  EXPECT_DOUBLE_EQ(_coerce_timestamp_like(Json()), 0.0);
  EXPECT_DOUBLE_EQ(_coerce_timestamp_like(Json(42)), 42.0);
  EXPECT_DOUBLE_EQ(_ts_to_epoch("2023-11-14T22:13:20+00:00"), 1700000000.0);
}

// The first helper compares a direction (LONG or SHORT) with an order side, the second compares
// two sides. A neutral, null or NONE operand never conflicts in these checks, and letter case does
// not matter.
TEST(StructuralGuard, SideConflicts) {
  EXPECT_TRUE(_binding_side_conflicts("LONG", "SELL"));
  EXPECT_FALSE(_binding_side_conflicts("LONG", "BUY"));
  EXPECT_FALSE(_binding_side_conflicts("NEUTRAL", "SELL"));
  EXPECT_FALSE(_binding_side_conflicts(Json(), "BUY"));
  EXPECT_TRUE(_binding_side_conflicts("short", "buy"));
  EXPECT_TRUE(_structural_side_conflicts("BUY", "SELL"));
  EXPECT_FALSE(_structural_side_conflicts("NONE", "SELL"));
  EXPECT_FALSE(_structural_side_conflicts("BUY", "NONE"));
}

// The guard arms when there is a structural side, the advice is restrictive and no hard bind owns
// a direction. Votes are counted relative to the chosen side: a given BUY with BEARISH dominance
// and BULLISH continuation scores one for and one against, yet the side stays BUY. SELL under
// ALLOW_FOLLOW is still reported, but the guard stays off.
TEST(StructuralGuard, GuardRecord) {
  struct Case {
    const char* what;
    Json macro;
    Json interp;
    bool armed;
    const char* side;
    int same, opposite;
  };
  const Json soft = {{"macro_authority", "SOFT_BIAS"}, {"direction", "LONG"}};
  const Case cases[] = {
      {"bullish, limit only", soft,
       {{"dominant_direction", "BULLISH"}, {"continuation_bias", "bullish"}, {"execution_advice", "LIMIT_ONLY"}}, true,
       "BUY", 2, 0},
      {"given side kept", soft,
       {{"structural_side", "buy"}, {"dominant_direction", "BEARISH"}, {"continuation_bias", "BULLISH"},
        {"execution_advice", "AVOID"}},
       true, "BUY", 1, 1},
      {"allow follow", soft, {{"dominant_direction", "BEARISH"}, {"execution_advice", "ALLOW_FOLLOW"}}, false, "SELL",
       1, 0},
      {"no side", soft, {{"dominant_direction", "MIXED"}, {"execution_advice", "LIMIT_ONLY"}}, false, "NONE", 0, 0},
      {"hard bind neutral", {{"macro_authority", "HARD_BIND"}, {"direction", "NEUTRAL"}},
       {{"dominant_direction", "BULLISH"}, {"execution_advice", "WAIT_CONFIRMATION"}}, true, "BUY", 1, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Json g = _build_structural_hard_conflict_guard(c.macro, c.interp);
    EXPECT_EQ(g["enabled"], c.armed);
    EXPECT_EQ(g["structural_side"], c.side);
    EXPECT_EQ(g["same_side_votes"], c.same);
    EXPECT_EQ(g["opposite_side_votes"], c.opposite);
  }
  // The interpreter map gives neither advice nor risk, so the reason text also pins their
  // defaults, ALLOW_FOLLOW and LOW.
  Json none = _build_structural_hard_conflict_guard(soft, Json{{"dominant_direction", "MIXED"}});
  EXPECT_EQ(none["reason"], "structural_side=NONE binding=LONG authority=SOFT_BIAS advice=ALLOW_FOLLOW risk=LOW");
  // A live hard bind on LONG owns the direction: the structural guard stays off.
  ClockGuard clk;
  // The current timestamp matters: a HARD_BIND without timing resolves to SOFT_BIAS, as the "no
  // timing" case above shows.
  const Json bound = {{"macro_authority", "HARD_BIND"}, {"direction", "LONG"}, {"updated_ts", base::now_epoch()}};
  EXPECT_EQ(_build_structural_hard_conflict_guard(
                bound, Json{{"dominant_direction", "BEARISH"}, {"execution_advice", "LIMIT_ONLY"}})["enabled"],
            false);
}

}  // namespace PELMORA_UNITY_ID
}  // namespace pelmora::routing

namespace pelmora::routing {
namespace PELMORA_UNITY_ID {

// A storage root with an agent decision contract and no other sources.
class AgentContextTest : public ::testing::Test {
 protected:
  AppDirFixture app;
  ClockGuard clk;
  testing::TempDir root;
  EnvGuard env;
  AgentContextTest() {
    env.set("EA_BRIDGE_FILES_DIR", (app.app_dir() / "no_terminal").string());
    // The caches are dropped after the environment is changed, otherwise paths and settings
    // resolved by an earlier test could still be in use.
    core::reset_app_dir_cache();
    core::refresh_config_cache();
    set_direction_guard_state_reader([] { return Json{{"position_open", false}}; });
    write_file(app.app_dir() / "config/strategy_rules_v3.json", "{}");
    write_file(app.app_dir() / "config/risk_governor_rules.json", "{}");
  }
  ~AgentContextTest() override {
    // The reader and the caches outlive the fixture, so they are cleared here to keep this test's
    // lambda and directories out of the next one.
    set_direction_guard_state_reader(nullptr);
    core::reset_app_dir_cache();
    core::refresh_config_cache();
  }
  fs::path contract_file() { return core::data_dir() / "agent_decision_contract.json"; }
  // Writes a LONG contract whose update lies age_sec in the past and whose validity ends 2700 s
  // after that update. Each call replaces the whole file, including any direction quality an
  // earlier load stored in it.
  void contract(double age_sec, const Json& policy = Json::object(), const Json& interpreter = Json::object()) {
    const double ts = base::now_epoch() - age_sec;
    Json c = {{"schema_version", "1"},
              {"updated_at", base::fmt_iso_utc(base::from_epoch(ts))},
              {"macro",
               {{"direction", "LONG"},
                {"confidence", 0.8},
                {"phase", "ACTIVE"},
                {"degraded", false},
                {"updated_ts", ts},
                {"valid_until", ts + 2700}}},
              {"interpreter", interpreter},
              {"decision_policy", policy}};
    write_file(contract_file(), c.dump());
  }
  // Eight aligned LONG losses in a row, exactly the hard streak limit that the penalty test sets
  // in its policy.
  static Json losing_rows() {
    Json rows = Json::array();
    for (int i = 0; i < 8; ++i) rows.push_back({{"agent_direction", "LONG"}, {"agent_aligned", true}, {"pnl", -1.0}});
    return rows;
  }
};

TEST_F(AgentContextTest, FreshMacroBindsAndQualityIsWritten) {
  contract(0);
  // A null row loader supplies no trade history, hence the no_samples guard state and a bias
  // weight that is 0.8 both before and after the guard.
  Json ctx = _load_agent_decision_context(root.path(), Json::object(), nullptr);
  const Json& macro = ctx["macro"];
  EXPECT_EQ(macro["macro_authority"], "HARD_BIND");
  EXPECT_EQ(macro["allowed_side"], "BUY");
  EXPECT_EQ(macro["direction_guard"]["state"], "no_samples");
  EXPECT_DOUBLE_EQ(macro["bias_weight_before_guard"].get<double>(), 0.8);
  EXPECT_DOUBLE_EQ(macro["bias_weight"].get<double>(), 0.8);
  EXPECT_EQ(ctx["interpreter"]["execution_advice"], "ALLOW_FOLLOW");
  EXPECT_EQ(ctx["interpreter"]["hard_conflict_guard"]["enabled"], false);
  EXPECT_TRUE(ctx["contract"]["lineage"].is_object());

  // The load writes its verdict back even when nothing was disempowered, so the file is read again
  // to see it.
  const Json stored = read_json_file(contract_file());
  EXPECT_EQ(stored["macro"]["direction_quality"]["disempowered"], false);
  EXPECT_TRUE(stored["macro"]["direction_quality"].contains("disempower_ts"));

  // At 1500 s the contract still has 1200 s of validity left, yet the hard bind is lost: the age
  // limit for binding is stricter than the contract window.
  contract(1500);
  Json old = _load_agent_decision_context(root.path(), Json::object(), nullptr);
  EXPECT_EQ(old["macro"]["macro_authority"], "SOFT_BIAS");
  EXPECT_EQ(old["macro"]["allowed_side"], "BOTH");
}

TEST_F(AgentContextTest, HardPenaltyNeutralisesAndTellsTheAdviser) {
  contract(0, Json{{"macro", {{"direction_loss_guard", {{"neutralize_on_hard", true}, {"aligned_loss_streak_hard", 8}}}}}});
  // The loader ignores its path argument and returns the fixed rows, so the streak of 8 reaches
  // the limit of 8 without any trade files.
  Json ctx = _load_agent_decision_context(root.path(), Json::object(), [](const fs::path&) { return losing_rows(); });
  const Json& macro = ctx["macro"];
  EXPECT_EQ(macro["effective_direction"], "NEUTRAL");
  EXPECT_EQ(macro["macro_authority"], "DISABLED");
  EXPECT_EQ(macro["allowed_side"], "BOTH");
  EXPECT_EQ(macro["direction_disempowered"], true);
  // The penalty leaves a fifth of the weight, 0.8 * 0.2 = 0.16, while bias_weight_before_guard
  // keeps the unpenalised value.
  EXPECT_DOUBLE_EQ(macro["bias_weight"].get<double>(), 0.16);
  EXPECT_DOUBLE_EQ(macro["bias_weight_before_guard"].get<double>(), 0.8);

  const Json quality = read_json_file(contract_file())["macro"]["direction_quality"];
  EXPECT_EQ(quality["disempowered"], true);
  EXPECT_EQ(quality["disempower_reason"], "aligned_loss_streak:8");
  // The stored record names the original LONG, although the effective direction in the context is
  // already NEUTRAL.
  EXPECT_EQ(quality["disempowered_direction"], "LONG");
}

TEST_F(AgentContextTest, PolicySourceAndInterpreterView) {
  contract(0, Json{{"macro", {{"aligned_scale", 1.7}}}},
           Json{{"dominant_direction", "bullish"}, {"continuation_bias", "BEARISH"}, {"execution_advice", "limit_only"},
                {"buy_multiplier", 0}, {"sell_multiplier", "1.3"}, {"llm_confidence", 0}});
  // An empty scheduler policy does not count as one, so the contract's aligned_scale of 1.7 is
  // used.
  Json from_contract = _load_agent_decision_context(root.path(), Json{{"decision_policy", Json::object()}}, nullptr);
  EXPECT_DOUBLE_EQ(from_contract["decision_policy"]["macro"]["aligned_scale"].get<double>(), 1.7);
  const Json& view = from_contract["interpreter"];
  // Dominance decides the side: bullish dominance gives BUY despite the BEARISH continuation.
  EXPECT_EQ(view["structural_side"], "BUY");
  EXPECT_EQ(view["execution_advice"], "LIMIT_ONLY");
  // A zero multiplier or confidence is taken as unset and becomes 1.0 or 0.55, whereas the text
  // 1.3 is parsed as a number.
  EXPECT_DOUBLE_EQ(view["buy_multiplier"].get<double>(), 1.0);
  EXPECT_DOUBLE_EQ(view["sell_multiplier"].get<double>(), 1.3);
  EXPECT_DOUBLE_EQ(view["llm_confidence"].get<double>(), 0.55);
  EXPECT_EQ(view["market_structure"], "UNKNOWN");

  Json scheduler = {{"decision_policy", {{"profile", "custom"}}}};
  // A non-empty scheduler policy replaces the contract's policy as a whole. The two are not
  // merged, so aligned_scale returns to its default of 1.1 and the contract's 1.7 is gone.
  Json from_scheduler = _load_agent_decision_context(root.path(), scheduler, nullptr);
  EXPECT_EQ(from_scheduler["decision_policy"]["profile"], "custom");
  EXPECT_DOUBLE_EQ(from_scheduler["decision_policy"]["macro"]["aligned_scale"].get<double>(), 1.1);
}

}  // namespace PELMORA_UNITY_ID
}  // namespace pelmora::routing
