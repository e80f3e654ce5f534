/*
 * Checks how a loosely written decision policy is turned into a complete one with defaults, limits
 * and fixed spellings. The first tests cover the coercion helpers, the later ones the sections
 * built on them: loss guard, sessions, advice matrix and router families. Two further properties
 * are tested: normalising a result again barely changes it, and the shared variant reuses a result
 * only for an identical input. The last test applies the panel's risk settings on top of a
 * normalised policy, reading them from a parameter file that the fixture writes.
 */
#include "routing/decision_policy.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "base/text.hpp"
#include "core/effective_params.hpp"
#include "support/test_support.hpp"

namespace pelmora::routing {
namespace PELMORA_UNITY_ID {

using pelmora::testing::AppDirFixture;
using pelmora::testing::write_file;

// A storage root whose effective parameter file the test writes.
class PolicyParams : public ::testing::Test {
 protected:
  AppDirFixture app;
  // Empty baseline and override files, so no shipped value takes part; the
  // start-up minimum confidence is fixed before any test file is written.
  PolicyParams() {
    default_execution_min_confidence();
    write_file(app.app_dir() / "config/strategy_rules_v3.json", "{}");
    write_file(app.app_dir() / "config/risk_governor_rules.json", "{}");
  }
  // The argument is pasted unquoted into the file, so it has to be a complete JSON object in text
  // form.
  void effective(const std::string& params) {
    write_file(app.app_dir() / "logs/effective_params.json", R"({"params": )" + params + "}");
  }
};

// Text is parsed and true counts as 1.0, while unparsable text and arrays give the fallback, which
// is 0.0 when none is passed.
TEST(DecisionPolicyCoercion, SafeFloatAndBool) {
  EXPECT_DOUBLE_EQ(_safe_float(Json("2.5")), 2.5);
  EXPECT_DOUBLE_EQ(_safe_float(Json(true)), 1.0);
  EXPECT_DOUBLE_EQ(_safe_float(Json("abc"), 7.0), 7.0);
  EXPECT_DOUBLE_EQ(_safe_float(Json::array(), 3.0), 3.0);
  EXPECT_DOUBLE_EQ(_safe_float(Json()), 0.0);

  struct Case {
    Json value;
    bool fallback;
    bool want;
  };
  // Only booleans and known words decide the flag. Numbers are ignored, so 1 with a false fallback
  // stays false and 0 with a true fallback stays true; each numeric row uses the fallback that
  // exposes this.
  const Case cases[] = {{Json(true), false, true},   {Json(" YES "), false, true}, {Json("on"), false, true},
                        {Json("Off"), true, false},  {Json("0"), true, false},     {Json(1), false, false},
                        {Json(0), true, true},       {Json("maybe"), true, true},  {Json(), false, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value.dump());
    EXPECT_EQ(_coerce_bool(c.value, c.fallback), c.want);
  }
}

TEST(DecisionPolicyCoercion, BoundedFloat) {
  // No limits are passed, so this pins the default upper limit: 3 becomes 2.0.
  EXPECT_DOUBLE_EQ(_bounded_float(Json(3), 1.1), 2.0);
  EXPECT_DOUBLE_EQ(_bounded_float(Json("abc"), 1.1), 1.1);
  EXPECT_DOUBLE_EQ(_bounded_float(Json("0.7"), 1.1), 0.7);
  // Results are rounded to four decimals, which matters wherever a normalised value is compared
  // exactly.
  EXPECT_DOUBLE_EQ(_bounded_float(Json(0.123456), 1.0), 0.1235);
  EXPECT_DOUBLE_EQ(_bounded_float(Json(-1), 1.0, 0.5, 1.0), 0.5);
  // A parsed nan ends up at the upper limit, not at the fallback, just as inf does.
  EXPECT_DOUBLE_EQ(_bounded_float(Json("nan"), 1.0, 0.0, 2.0), 2.0);
  EXPECT_DOUBLE_EQ(_bounded_float(Json("inf"), 1.0, 0.0, 2.0), 2.0);
  EXPECT_DOUBLE_EQ(_bounded_float(Json("-inf"), 1.0, 0.5, 2.0), 0.5);
  EXPECT_DOUBLE_EQ(_bounded_float(Json(), 9.0, 0.0, 1.0), 9.0);  // the fallback is not clamped
}

TEST(DecisionPolicyCoercion, ListsAndEntryStyles) {
  // Entries are trimmed, and empty or null ones are dropped. Duplicates are matched with letter
  // case, so "B" and "b" both stay. A bare string is not promoted to a one-element list.
  EXPECT_EQ(_normalize_string_list(Json::parse(R"([" a ", "a", "", null, "B", "b"])")),
            Json::parse(R"(["a", "B", "b"])"));
  EXPECT_EQ(_normalize_string_list(Json("a")), Json::array());

  // Hyphens and spaces become underscores and letters are upper-cased before the word is looked
  // up; an unknown word or null gives the caller's fallback.
  EXPECT_EQ(_normalize_entry_style(Json(" pullback-limit ")), "PULLBACK_LIMIT");
  EXPECT_EQ(_normalize_entry_style(Json("confirmation only")), "CONFIRMATION_ONLY");
  EXPECT_EQ(_normalize_entry_style(Json("stop"), "LIMIT"), "LIMIT");
  EXPECT_EQ(_normalize_entry_style(Json(), "LIMIT"), "LIMIT");

  const Json fallback = Json::parse(R"(["LIMIT"])");
  // Duplicates are removed after normalising, so "limit" and "LIMIT" count once. An empty list or
  // a plain string is replaced by the whole fallback list.
  EXPECT_EQ(_normalize_entry_style_list(Json::parse(R"(["limit", "stop", "LIMIT", "market"])"), fallback),
            Json::parse(R"(["LIMIT", "MARKET"])"));
  EXPECT_EQ(_normalize_entry_style_list(Json::array(), fallback), fallback);
  EXPECT_EQ(_normalize_entry_style_list(Json("MARKET"), fallback), fallback);
  EXPECT_EQ(_normalize_regime_label(Json("")), "UNKNOWN");
}

TEST_F(PolicyParams, EmptyOrNonMapGivesDefaultsWithUpperCasedSessionLists) {
  // The raw defaults hold session lists in another letter case than the normaliser returns, so the
  // expected value is upper-cased the same way before comparing.
  Json want = _default_decision_policy();
  for (auto& [name, session] : want["session_scheduler"]["policies"].items()) {
    for (const char* key : {"allowed_strategy_groups", "allowed_strategy_ids"}) {
      for (auto& id : session[key]) id = base::to_upper(id.get<std::string>());
    }
  }
  for (const Json& raw : {Json::object(), Json::array(), Json()}) {
    SCOPED_TRACE(raw.dump());
    EXPECT_EQ(_normalize_decision_policy(raw), want);
  }
  // Spelling one list out in full keeps the test from passing merely because both sides are empty
  // or equally wrong.
  EXPECT_EQ(want["session_scheduler"]["policies"]["ASIA"]["allowed_strategy_ids"],
            Json::parse(R"(["RSI_EXTREME", "BOLL_BAND", "KEY_LEVEL"])"));
  EXPECT_DOUBLE_EQ(want["execution"]["min_confidence"].get<double>(), default_execution_min_confidence());
}

TEST_F(PolicyParams, ScalesCountsAndFlags) {
  struct Case {
    const char* key;
    Json stored;
    Json want;
  };
  // For lookback, 0 and false count as unset and give the default 8, whereas -5 is a real value
  // and is clamped to 1. Fractions are cut, 2.9 to 2, and 100 is limited to 40. In contrast,
  // counter_win_bias_delta accepts 0 as a value.
  const Case cases[] = {{"lookback", 0, 8},
                        {"lookback", 2.9, 2},
                        {"lookback", 100, 40},
                        {"lookback", -5, 1},
                        {"lookback", "abc", 8},
                        {"lookback", false, 8},
                        {"enabled", "yes", true},
                        {"enabled", 1, true},
                        {"enabled", "no", false},
                        {"counter_win_bias_delta", 0, 0.0},
                        {"hard_scale", 5, 1.0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.key) + " " + c.stored.dump());
    Json raw = {{"macro", {{"direction_loss_guard", {{c.key, c.stored}}}}}};
    EXPECT_EQ(_normalize_decision_policy(raw)["macro"]["direction_loss_guard"][c.key], c.want);
  }
  // The enabled flag defaults to true, so a disabled default shows the numeric 1 is ignored.
  Json off = {{"session_scheduler", {{"enabled", 1}}}};
  EXPECT_EQ(_normalize_decision_policy(off)["session_scheduler"]["enabled"], false);

  // Each streak is normalised on its own: a soft limit above the hard one is kept as given, with
  // no reordering.
  Json streaks = {{"macro", {{"direction_loss_guard", {{"aligned_loss_streak_soft", 9}, {"aligned_loss_streak_hard", 2}}}}}};
  const Json guard = _normalize_decision_policy(streaks)["macro"]["direction_loss_guard"];
  EXPECT_EQ(guard["aligned_loss_streak_soft"], 9);
  EXPECT_EQ(guard["aligned_loss_streak_hard"], 2);

  for (const auto& [stored, want] : {std::pair{Json(3), 2.0}, {Json("abc"), 1.1}, {Json("0.7"), 0.7}}) {
    SCOPED_TRACE(stored.dump());
    EXPECT_DOUBLE_EQ(_normalize_decision_policy(Json{{"macro", {{"aligned_scale", stored}}}})["macro"]["aligned_scale"]
                         .get<double>(),
                     want);
  }
  Json texts = {{"profile", 0}, {"macro", {{"role", "directional_hard_block"}}}, {"risk", "not a map"}};
  const Json p = _normalize_decision_policy(texts);
  EXPECT_EQ(p["profile"], "agent_guided_multi_strategy");
  EXPECT_EQ(p["macro"]["role"], "directional_hard_block");
  // A section that is not a map is replaced by its complete default instead of causing an error.
  EXPECT_EQ(p["risk"], _default_decision_policy()["risk"]);
  EXPECT_FALSE(p.contains("unknown"));
}

TEST_F(PolicyParams, SessionLists) {
  // Lists of one kind react differently to bad input: a plain string leaves blocked_sessions empty
  // but sends allowed_sessions back to its three defaults. In strategy ids, null becomes the text
  // NONE, unlike in _normalize_string_list, which drops it. A session without a default policy,
  // such as TOKYO, is left out.
  Json raw = {{"session_scheduler",
               {{"allowed_sessions", Json::parse(R"(["london", "London", ""])")},
                {"blocked_sessions", "ASIA"},
                {"policies", {{"ASIA", {{"allowed_strategy_ids", Json::parse(R"([null, "x"])")}}}, {"TOKYO", {}}}}}}};
  const Json s = _normalize_decision_policy(raw)["session_scheduler"];
  EXPECT_EQ(s["allowed_sessions"], Json::parse(R"(["LONDON"])"));
  EXPECT_EQ(s["blocked_sessions"], Json::array());
  EXPECT_EQ(s["policies"]["ASIA"]["allowed_strategy_ids"], Json::parse(R"(["NONE", "X"])"));
  EXPECT_FALSE(s["policies"].contains("TOKYO"));
  Json single = {{"session_scheduler", {{"allowed_sessions", "LONDON"}}}};
  EXPECT_EQ(_normalize_decision_policy(single)["session_scheduler"]["allowed_sessions"],
            Json::parse(R"(["LONDON", "NEW_YORK", "OVERLAP"])"));
}

TEST_F(PolicyParams, AdviceMatrixRows) {
  Json raw = {{"LIMIT_ONLY", {{"allowed_entry_styles", Json::parse(R"(["limit", "weird"])")}, {"probe_size_scale", 0}}},
              {"WAIT_CONFIRMATION", {{"allowed_entry_styles", Json::array()}, {"confirmation_required", "no"}}},
              {"OTHER", {{"probe_size_scale", 0.9}}}};
  const Json m = _normalize_execution_advice_matrix(raw);
  // The unknown "weird" is not dropped but comes out as MARKET, so an unrecognised style adds
  // market entries to the row.
  EXPECT_EQ(m["LIMIT_ONLY"]["allowed_entry_styles"], Json::parse(R"(["LIMIT", "MARKET"])"));
  // Zero is a real value here and is raised to the lower limit of 0.1.
  EXPECT_DOUBLE_EQ(m["LIMIT_ONLY"]["probe_size_scale"].get<double>(), 0.1);
  EXPECT_EQ(m["WAIT_CONFIRMATION"]["allowed_entry_styles"],
            _default_execution_advice_matrix()["WAIT_CONFIRMATION"]["allowed_entry_styles"]);
  EXPECT_EQ(m["WAIT_CONFIRMATION"]["confirmation_required"], false);
  EXPECT_FALSE(m.contains("OTHER"));
  // The result has the four known rows whatever the input names; rows that are not given take
  // their defaults.
  EXPECT_EQ(m.size(), 4u);
}

TEST_F(PolicyParams, RouterFamilies) {
  const Json def_supports = Json::parse(R"(["pullback_fade", "adx_breakout", "wyckoff"])");
  const Json def_weights = Json::parse("[0.4, 0.25, 0.2, 0.15]");
  // The defaults belong together: one primary and three supports need four weights, the primary's
  // first.
  auto family = [&](const Json& raw) { return _normalize_router_family(raw, "ema_macd", def_supports, def_weights); };

  // The primary is removed from its own supports, which leaves two strategies. The first two
  // default weights, 0.4 and 0.25, are then divided by their sum of 0.65, giving 0.6154 and
  // 0.3846.
  Json repeats = family(Json{{"support_strategy_ids", Json::parse(R"(["ema_macd", "wyckoff", "ema_macd"])")}});
  EXPECT_EQ(repeats["support_strategy_ids"], Json::parse(R"(["wyckoff"])"));
  EXPECT_EQ(repeats["rank_weights"], Json::parse("[0.6154, 0.3846]"));

  // Weights that sum to zero cannot be scaled to 1, so the defaults take their place.
  Json zeros = family(Json{{"rank_weights", Json::parse("[0, 0, 0, 0]")}});
  EXPECT_EQ(zeros["rank_weights"], Json::parse("[0.4, 0.25, 0.2, 0.15]"));

  // Four supports and the primary need five weights; the missing one is filled with 0.0, so the
  // last strategy carries no weight.
  Json five = family(Json{{"support_strategy_ids", Json::parse(R"(["a", "b", "c", "d"])")}});
  EXPECT_EQ(five["rank_weights"], Json::parse("[0.4, 0.25, 0.2, 0.15, 0.0]"));

  // A plain string gives no supports rather than the default ones, and the primary alone then
  // takes the full weight of 1.0.
  Json text_supports = family(Json{{"support_strategy_ids", "wyckoff"}});
  EXPECT_EQ(text_supports["primary_strategy_id"], "ema_macd");
  EXPECT_EQ(text_supports["support_strategy_ids"], Json::array());
  EXPECT_EQ(text_supports["rank_weights"], Json::parse("[1.0]"));

  // A blank primary does not return to the ema_macd passed in; the result is pullback_fade, which
  // is also the first default support.
  Json blank_primary = family(Json{{"primary_strategy_id", "   "}});
  EXPECT_EQ(blank_primary["primary_strategy_id"], "pullback_fade");

  Json raw = {{"router", {{"trend", {{"support_strategy_ids", "wyckoff"}}}, {"other", {}}}}};
  const Json router = _normalize_decision_policy(raw)["router"];
  EXPECT_EQ(router.size(), 3u);
  EXPECT_EQ(router["trend"]["rank_weights"], Json::parse("[1.0]"));
}

TEST_F(PolicyParams, NormalisingTwiceIsStable) {
  Json raw = {{"macro", {{"aligned_scale", "1.23456"}, {"direction_loss_guard", {{"lookback", 2.9}}}}},
              {"router", {{"range", {{"rank_weights", Json::parse("[1, 1, 1]")}}}}},
              {"session_scheduler", {{"allowed_sessions", Json::parse(R"(["asia"])")}}}};
  const Json once = _normalize_decision_policy(raw);
  const Json twice = _normalize_decision_policy(once);
  // Rank weights are rounded to four decimals and scaled again on the second pass, so the last
  // digit may move. They are compared with a tolerance, then removed so that everything else can
  // be compared exactly.
  for (const char* fam : {"trend", "range", "uncertain"}) {
    const Json& a = once["router"][fam]["rank_weights"];
    const Json& b = twice["router"][fam]["rank_weights"];
    ASSERT_EQ(a.size(), b.size());
    for (std::size_t i = 0; i < a.size(); ++i) EXPECT_NEAR(a[i].get<double>(), b[i].get<double>(), 0.0001);
  }
  Json a = once, b = twice;
  a.erase("router");
  b.erase("router");
  EXPECT_EQ(a, b);
}

// The normalised policy is kept by its input: an input read again shares
// the kept result, and an input changed between two reads is normalised
// anew (the kept result of the old input is not handed out for it).
TEST_F(PolicyParams, KeptPolicyFollowsItsInput) {
  const Json a = {{"execution", {{"min_confidence", 0.61}}}};
  Json b = a;
  b["execution"]["min_confidence"] = 0.73;
  const std::shared_ptr<const Json> first = normalized_decision_policy_shared(a);
  EXPECT_EQ((*first)["execution"]["min_confidence"], 0.61);
  // Comparing shared pointers tests identity, not content: the second read has to return the very
  // same object.
  EXPECT_EQ(normalized_decision_policy_shared(a), first);
  const std::shared_ptr<const Json> changed = normalized_decision_policy_shared(b);
  EXPECT_EQ((*changed)["execution"]["min_confidence"], 0.73);
  EXPECT_EQ(_normalize_decision_policy(b), *changed);
  // Here the contents are compared, so the test does not require the first result to survive the
  // read of another input.
  EXPECT_EQ(*normalized_decision_policy_shared(a), *first);
  // Equal numbers written differently are different inputs.
  Json c = a;
  // The text normalises to the same 0.61, yet it has to produce a separate object, because inputs
  // are matched before normalising.
  c["execution"]["min_confidence"] = "0.61";
  EXPECT_NE(normalized_decision_policy_shared(c), first);
}

TEST_F(PolicyParams, PanelFloor) {
  struct Case {
    const char* params;
    long long hard, soft, shadow;
    double min_conf;
  };
  // The hard limit follows the panel up to 4, soft is one less but at least 1, and shadow is one
  // more: 3 gives 3, 2, 4, and 9 gives 4, 3, 5. Unreadable text leaves soft at 2. A threshold of
  // 75 is read as a percentage, 0.75, while 0.3 is raised to 0.5. The -1 marks rows where the
  // expected confidence is computed in the loop.
  const Case cases[] = {{R"({"max_consecutive_losses": 3, "min_confidence_threshold": 75})", 3, 2, 4, 0.75},
                        {R"({"max_consecutive_losses": 1, "min_confidence_threshold": 0.3})", 1, 1, 2, 0.5},
                        {R"({"max_consecutive_losses": 9})", 4, 3, 5, -1},
                        {R"({"max_consecutive_losses": "abc"})", 4, 2, 5, -1},
                        // No stored value: the parameter schema's default (above 4) still recomputes soft.
                        {R"({})", 4, 3, 5, -1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.params);
    effective(c.params);
    // The 0.99 is chosen to differ from every explicit expectation: the panel value replaces it
    // even when lower, as with 0.75 and 0.5.
    Json policy = _normalize_decision_policy(Json{{"execution", {{"min_confidence", 0.99}}}});
    _apply_panel_risk_floor(policy);
    const Json& guard = policy["risk"]["per_instance"]["loss_guard"];
    EXPECT_EQ(guard["hard_loss_streak"], c.hard);
    EXPECT_EQ(guard["soft_loss_streak"], c.soft);
    EXPECT_EQ(guard["shadow_loss_streak"], c.shadow);
    const double want =
        c.min_conf < 0 ? core::get_effective_min_confidence_threshold(default_execution_min_confidence()) : c.min_conf;
    EXPECT_DOUBLE_EQ(policy["execution"]["min_confidence"].get<double>(), want);
  }
}

}  // namespace PELMORA_UNITY_ID
}  // namespace pelmora::routing
