/*
 * Checks how strategy ids are weighted, merged, ranked, expanded and picked as a fallback for a
 * route, and how the session scheduler then decides whether entries are allowed. The candidate
 * cases are plain calls that compare whole ordered lists, so a change of order fails as surely as
 * a missing id. The session cases start from the default decision policy, change a key or two, and
 * read the route object that comes back. No state is shared between the tests.
 */
#include "routing/route_candidates.hpp"

#include <gtest/gtest.h>

#include "routing/decision_policy.hpp"
#include "routing/session_route.hpp"
#include "strategy/strategy_contracts.hpp"

namespace pelmora::routing {
namespace PELMORA_UNITY_ID {

// Valid weights are divided by their sum and short lists filled with zeros: 0.4, 0.25 and 0.2 sum
// to 0.85, so the first becomes 0.4 / 0.85 = 0.470588. With no usable weight the shares are equal
// and rounded, which is why three of 0.3333 add up to just 0.9999. A count of zero or less gives
// an empty list.
TEST(RouteCandidates, RankWeights) {
  EXPECT_EQ(_resolve_rank_weights(Json::array({0.5}), 3), (std::vector<double>{1.0, 0.0, 0.0}));
  EXPECT_EQ(_resolve_rank_weights(Json::array(), 3), (std::vector<double>{0.3333, 0.3333, 0.3333}));
  EXPECT_EQ(_resolve_rank_weights(Json::array({0.4, 0.25, 0.2, 0.15}), 3),
            (std::vector<double>{0.470588, 0.294118, 0.235294}));
  EXPECT_EQ(_resolve_rank_weights(Json::array({-1, "x", nullptr}), 2), (std::vector<double>{0.5, 0.5}));
  EXPECT_TRUE(_resolve_rank_weights(Json::array({1.0}), 0).empty());
  EXPECT_TRUE(_resolve_rank_weights("not a list", -2).empty());
}

// Ids are reduced to their canonical form before duplicates are removed, so EMA_MACD_v2 and
// ema_macd are one entry that keeps the first position. An empty id is not dropped but becomes
// "unknown".
TEST(RouteCandidates, MergeKeepsFirstCanonicalOccurrence) {
  EXPECT_EQ(_merge_route_candidate_ids({"EMA_MACD_v2", "rsi_extreme"}, {"ema_macd", "composite_v1", ""}),
            (StrategyIds{"ema_macd", "rsi_extreme", "composite", "unknown"}));
}

TEST(RouteCandidates, RankingTiesFallToConfiguredPositionThenId) {
  // Equal fit, alignment and priority on a trend route: the configured
  // order decides, and unconfigured ids follow by name.
  const Json fit = Json::object();
  EXPECT_EQ(_rank_route_candidate_ids({"adx_breakout", "ema_macd"}, "trend", fit, {"ema_macd", "adx_breakout"}),
            (StrategyIds{"ema_macd", "adx_breakout"}));
  EXPECT_EQ(_rank_route_candidate_ids({"ema_macd", "adx_breakout"}, "trend"),
            (StrategyIds{"adx_breakout", "ema_macd"}));
  // The fit score comes first.
  const Json fits = Json{{"adx_breakout", {{"fit_score", 0.2}}}, {"ema_macd", {{"fit_score", 0.9}}}};
  EXPECT_EQ(_rank_route_candidate_ids({"adx_breakout", "ema_macd"}, "trend", fits, {"adx_breakout"}),
            (StrategyIds{"ema_macd", "adx_breakout"}));
}

TEST(RouteCandidates, RangeLooseningAlignmentBeforeTypePriority) {
  // These pin the styles that the expected order rests on. If a style changes, the test stops here
  // and names the cause instead of failing on a puzzling order.
  ASSERT_EQ(strategy::strategy_style("rsi_extreme"), "mean_reversion");
  ASSERT_EQ(strategy::strategy_style("composite"), "hybrid");
  ASSERT_EQ(strategy::strategy_style("ema_macd"), "trend");
  EXPECT_EQ(_rank_route_candidate_ids({"ema_macd", "composite", "rsi_extreme"}, "range_loosening"),
            (StrategyIds{"rsi_extreme", "composite", "ema_macd"}));
}

// The first result is two base ids, then three for trend and three for range. In the second call
// rsi_extreme is not a base id, yet it survives, so the running set filters the list after it has
// been expanded; wyckoff is not running and drops out.
TEST(RouteCandidates, UncertainExpansion) {
  const Json router = _default_decision_policy()["router"];
  // Nothing running: every base candidate, then the trend and range
  // primaries with their first two supports.
  EXPECT_EQ(_expand_uncertain_route_candidates(router, {"composite", "wyckoff"}),
            (StrategyIds{"composite", "wyckoff", "ema_macd", "pullback_fade", "adx_breakout", "rsi_extreme",
                         "boll_band", "key_level"}));
  // Running set: only running ones.
  EXPECT_EQ(_expand_uncertain_route_candidates(router, {"composite", "wyckoff"}, {"composite", "rsi_extreme"}),
            (StrategyIds{"composite", "rsi_extreme"}));
}

TEST(RouteCandidates, RunningFallbackFamilyOrder) {
  // A trend route in TRANSITION tries "uncertain" first; ema_macd suits
  // it without being regime-compatible.
  const RunningFallback fb = _resolve_running_strategy_fallback({"ema_macd"}, "trend", "TRANSITION", 0.5, "LONDON");
  EXPECT_EQ(fb.candidates, (StrategyIds{"ema_macd"}));
  // The compatible list is narrower than the candidates: a strategy can be offered as a fallback
  // without being in it.
  EXPECT_EQ(fb.compatible, StrategyIds{});
  EXPECT_TRUE(_resolve_running_strategy_fallback({}, "trend", "WEAK_TREND", 0.9, "LONDON").candidates.empty());
  // A range route only tries "range": a trend strategy matches nothing.
  EXPECT_TRUE(_resolve_running_strategy_fallback({"ema_macd"}, "range", "RANGING", 0.9, "LONDON").candidates.empty());
}

// ---- session scheduler route ----

Json session_policy(bool enabled) {
  Json policy = _default_decision_policy();
  // Only the switch is changed, so allowed sessions and per-session policies keep their defaults
  // unless a test replaces them.
  policy["session_scheduler"]["enabled"] = enabled;
  return policy;
}

Json session_market(const std::string& bucket, const std::string& family = "trend") {
  return Json{{"session_bucket", bucket}, {"session_mode", bucket}, {"route_family", family}};
}

// When disabled, the scheduler lets NORMAL enter although it is not an allowed session; when
// enabled, the same bucket is refused. A blocked session wins over an allowed one, and an allowed
// session can still be refused by its own policy.
TEST(SessionRoute, ModesAndReasonCodes) {
  struct Case {
    const char* name;
    bool enabled;
    const char* bucket;
    Json allowed, blocked;  // null: the defaults
    const char* mode;
    const char* code;
    bool allow_entry, reduce_only;
  } cases[] = {
      {"default NORMAL", false, "NORMAL", nullptr, nullptr, "soft_weight", "SESSION_SOFT_WEIGHT", true, false},
      {"enabled NORMAL", true, "NORMAL", nullptr, nullptr, "hard_gate", "SESSION_NOT_ALLOWED", false, true},
      {"enabled ASIA", true, "ASIA", nullptr, nullptr, "hard_gate", "SESSION_NOT_ALLOWED", false, true},
      {"LONDON allowed and blocked", true, "LONDON", Json::array({"london"}), Json::array({" LONDON "}), "hard_gate",
       "SESSION_BLOCKED", false, true},
      {"OVERLAP allowed", true, "OVERLAP", nullptr, nullptr, "hard_gate", "ENTRY_ALLOWED", true, false},
      {"ASIA allowed, policy refuses", true, "ASIA", Json::array({"ASIA"}), nullptr, "hard_gate",
       "SESSION_POLICY_DENIED", false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Json policy = session_policy(c.enabled);
    if (!c.allowed.is_null()) policy["session_scheduler"]["allowed_sessions"] = c.allowed;
    // The entry " LONDON " has to match the bucket LONDON, so blocked names are compared without
    // their surrounding spaces.
    if (!c.blocked.is_null()) policy["session_scheduler"]["blocked_sessions"] = c.blocked;
    const Json route = _build_session_scheduler_route(policy, session_market(c.bucket), {"ema_macd"}, {"ema_macd"});
    EXPECT_EQ(route["mode"], c.mode);
    EXPECT_EQ(route["enabled"], c.enabled);
    EXPECT_EQ(route["decision"]["reason_code"], c.code);
    EXPECT_EQ(route["decision"]["allow_entry"], c.allow_entry);
    EXPECT_EQ(route["decision"]["reduce_only"], c.reduce_only);
    // Holds in every row, including those that refuse entry: the session rules never stand in the
    // way of closing a position.
    EXPECT_EQ(route["decision"]["allow_exit"], true);
    EXPECT_EQ(route["current_session"], c.bucket);
  }
}

TEST(SessionRoute, NormalBucketTakesTheDefaultLondonPolicy) {
  Json policy = session_policy(false);
  // Altered so that the configured LONDON policy can be told apart from the built-in one. The
  // comparison below expects the built-in, so this setting does not reach a NORMAL bucket.
  policy["session_scheduler"]["policies"]["LONDON"]["risk_scale"] = 0.2;
  const Json route = _build_session_scheduler_route(policy, session_market(""), {}, {});
  // The market was built with an empty bucket, which reads as NORMAL.
  EXPECT_EQ(route["current_session"], "NORMAL");
  EXPECT_EQ(route["current_policy"], _default_session_scheduler_policy()["policies"]["LONDON"]);
  EXPECT_EQ(route["decision"]["reason_text"].get<std::string>(), "会话硬约束未启用，交易时段仅作为评分参考（NORMAL）");
  EXPECT_EQ(route["user_allowed_sessions"], Json::array({"LONDON", "NEW_YORK", "OVERLAP"}));
}

TEST(SessionRoute, AsiaQualification) {
  const Json asia = _default_session_scheduler_policy()["policies"]["ASIA"];
  for (const char* id : {"rsi_extreme", "boll_band", "key_level", "grid_osc", "composite"}) {
    SCOPED_TRACE(id);
    EXPECT_TRUE(_strategy_matches_session_policy(id, "ASIA", asia));
  }
  EXPECT_FALSE(_strategy_matches_session_policy("ema_macd", "ASIA", asia));
  // Groups admit trend style through "breakout"; ids compare in any case.
  EXPECT_TRUE(_strategy_matches_session_policy("adx_breakout", "ASIA",
                                               Json{{"allowed_strategy_groups", {"BREAKOUT"}}}));
  // One key is enough to admit a strategy: this policy lists ids but no groups, and the one before
  // it groups but no ids.
  EXPECT_TRUE(_strategy_matches_session_policy("EMA_MACD", "ASIA", Json{{"allowed_strategy_ids", {"Ema_Macd"}}}));
}

TEST(SessionRoute, BlockedRouteAndEmptyCandidateLists) {
  // LONDON is an allowed session by default, so the refusal comes from the route family alone. "
  // Blocked " is recognised despite its spaces and capital letter.
  const Json blocked =
      _build_session_scheduler_route(session_policy(true), session_market("LONDON", " Blocked "),
                                     {"ema_macd", "rsi_extreme"}, {"ema_macd"});
  EXPECT_EQ(blocked["mode"], "hard_block");
  EXPECT_EQ(blocked["blocked_strategy_ids"], Json::array({"ema_macd", "rsi_extreme"}));
  EXPECT_EQ(blocked["qualified_strategy_ids"], Json::array());
  EXPECT_EQ(blocked["candidate_strategy_ids"], Json::array());
  EXPECT_EQ(blocked["decision"]["reason_code"], "ROUTE_BLOCKED");
  EXPECT_EQ(blocked["decision"]["reason_text"].get<std::string>(),
            "当前路由为 blocked：禁止新开仓，仅允许减仓或退出");

  // ema_macd does not qualify in ASIA: soft weight proposes every
  // compatible candidate, the hard gate none.
  const Json soft = _build_session_scheduler_route(session_policy(false), session_market("ASIA"), {"ema_macd"},
                                                   {"ema_macd"});
  EXPECT_EQ(soft["candidate_strategy_ids"], Json::array({"ema_macd"}));
  // The same id is in both lists here: in soft-weight mode being listed as blocked does not remove
  // it from the candidates.
  EXPECT_EQ(soft["blocked_strategy_ids"], Json::array({"ema_macd"}));
  const Json gate = _build_session_scheduler_route(session_policy(true), session_market("ASIA"), {"ema_macd"},
                                                   {"ema_macd"});
  EXPECT_EQ(gate["candidate_strategy_ids"], Json::array());
  // A scheduler block that is not a map reads as the default scheduler.
  Json odd = _default_decision_policy();
  odd["session_scheduler"] = "on";
  EXPECT_EQ(_build_session_scheduler_route(odd, session_market("LONDON"), {}, {})["mode"], "soft_weight");
}

}  // namespace PELMORA_UNITY_ID
}  // namespace pelmora::routing
