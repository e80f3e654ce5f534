// Strategy templates and their validation, the runtime template of a custom
// draft, the dashboard's decision policy and the marketplace stages with the
// asset repair.
#include <gtest/gtest.h>

#include <string>

#include "dashboard/strategies/market_policy.hpp"
#include "dashboard/strategies/marketplace_stages.hpp"
#include "dashboard/strategies/strategy_templates.hpp"
#include "support/test_support.hpp"

namespace pelmora::dashboard {
namespace PELMORA_UNITY_ID {

// Checks the rules that turn loose strategy data into consistent records: templates are built,
// normalised and validated, drafts become templates, policies are completed with defaults, and
// stored assets are repaired. The functions take JSON and return a new value or a message, except
// the selection and repair functions, which change the map they are given. Several template fields
// are held twice, at the top level and in a nested section, and the validator rejects copies that
// disagree, so many checks look at both places. The fixture's application folder isolates the
// configured confidence threshold that policies read.
class StrategyRecordsTest : public ::testing::Test {
 protected:
  testing::AppDirFixture app;  // nothing outside the test folder sets the minimum confidence
};

// ---- templates ----

TEST_F(StrategyRecordsTest, DefaultTemplatesCarryTheTaxonomyOfTheirId) {
  const Json grid = _default_strategy_template("grid_osc");
  EXPECT_EQ(grid["strategy_style"], "mean_reversion");
  EXPECT_EQ(grid["applicable_markets"], Json({"RANGING", "LOW_VOLATILITY"}));
  EXPECT_EQ(grid["applicable_sessions"], Json({"ASIA"}));
  // The market and session lists are repeated in runtime_context, and the style in
  // coordination_contract. A change to one copy alone makes the validator report a mismatch.
  EXPECT_EQ(grid["runtime_context"]["applicable_markets"], grid["applicable_markets"]);
  EXPECT_EQ(grid["runtime_context"]["applicable_sessions"], grid["applicable_sessions"]);
  EXPECT_EQ(grid["coordination_contract"]["strategy_style"], "mean_reversion");
  EXPECT_EQ(grid["coordination_contract"]["conflict_groups"], Json({"grid", "mean_reversion"}));
  EXPECT_EQ(grid["execution_baseline"]["timeframe"], "M5");
  EXPECT_EQ(_validate_strategy_template_payload(grid), std::nullopt);

  // An id outside the built-in taxonomy still gets a complete template, with the trend style and
  // its markets and sessions as fallback.
  const Json custom = _default_strategy_template(" Custom_X ");
  EXPECT_EQ(custom["strategy_style"], "trend");
  EXPECT_EQ(custom["applicable_markets"], Json({"TRENDING"}));
  EXPECT_EQ(custom["applicable_sessions"], Json({"LONDON", "NEW_YORK"}));
  // Keeps the built-in table and the validator in step: a new built-in strategy whose default
  // breaks a rule fails here under its own id.
  for (const auto& b : VALID_STRATEGIES) {
    SCOPED_TRACE(std::string(b.id));
    EXPECT_EQ(_validate_strategy_template_payload(_default_strategy_template(b.id)), std::nullopt);
  }
}

TEST_F(StrategyRecordsTest, SubmittedTaxonomyIsReplacedAndOtherContractKeysStay) {
  Json t = _default_strategy_template("wyckoff");
  // The style belongs to the taxonomy, so the submitted momentum is overwritten with breakout, the
  // style of wyckoff. The two keys set next lie outside the taxonomy and have to survive.
  t["strategy_style"] = "momentum";
  t["coordination_contract"]["max_active_strategies"] = 4;
  t["runtime_context"]["note"] = "kept";
  const Json applied = _apply_strategy_taxonomy_to_template("wyckoff", t);
  EXPECT_EQ(applied["strategy_style"], "breakout");
  EXPECT_EQ(applied["coordination_contract"]["max_active_strategies"], 4);
  EXPECT_EQ(applied["runtime_context"]["note"], "kept");
  // An argument that is not a map is treated as having no content, and the taxonomy is still
  // filled in.
  EXPECT_EQ(_apply_strategy_taxonomy_to_template("ema_macd", "not a map")["coordination_tags"],
            Json({"TREND", "EMA_MACD"}));
}

TEST_F(StrategyRecordsTest, LegacyMultipliersDeriveMissingFieldsOnly) {
  struct Case {
    Json given;
    const char* key;
    Json want;  // null: absent
  } cases[] = {
      {{{"risk_multiplier", 1.5}}, "risk_per_trade", 0.015},
      {{{"risk_multiplier", 1.5}, {"risk_per_trade", 0.02}}, "risk_per_trade", 0.02},
      {{{"sl_multiplier", "2"}}, "atr_sl_mult", 3.6},
      {{{"tp_multiplier", 1.5}}, "tp_rr", 3.0},
      {{{"risk_multiplier", "lots"}}, "risk_per_trade", nullptr},
      {{{"version", "1.0.0"}, {"strategy_id", "x"}, {"runtime_scheduler", {}}}, "version", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.given.dump());
    const Json out = _normalize_strategy_template_payload(c.given);
    // An absent key is compared as null, so a key present with a null value would pass as absent
    // as well.
    EXPECT_EQ(out.contains(c.key) ? out[c.key] : Json(), c.want);
  }
  EXPECT_EQ(_normalize_strategy_template_payload(Json::array()), Json::object());
}

TEST_F(StrategyRecordsTest, ValidationNamesTheFirstFailedCheck) {
  struct Case {
    const char* name;
    Json patch;  // merged over the default ema_macd template
    const char* want;
  } cases[] = {
      {"reserved key", {{"version", "1.0"}}, "模板包含保留键: version"},
      {"section not a map", {{"execution_baseline", Json::array()}}, "execution_baseline 必须是对象"},
      {"timeframe", {{"timeframe", "H4"}}, "timeframe 仅支持 M1/M5/M15/H1"},
      {"timeframe mismatch", {{"timeframe", "M15"}}, "timeframe 与 execution_baseline.timeframe 不一致"},
      {"risk bound", {{"risk_per_trade", 0.08}}, "risk_per_trade 超出允许范围 [0.001, 0.05]"},
      {"risk as text", {{"risk_per_trade", "0.01"}}, "risk_per_trade 必须是数值"},
      {"flag counts as number", {{"conflict_hold_threshold", true}, {"coordination_contract", {{"conflict_hold_threshold", true}}}}, nullptr},
      {"positions mismatch", {{"max_positions", 3}}, "max_positions 与 execution_baseline.max_positions 不一致"},
      {"flag as text", {{"reduce_only", "true"}}, "reduce_only 必须是布尔值"},
      {"style", {{"strategy_style", "scalp"}}, "strategy_style 仅支持 trend/breakout/mean_reversion/momentum"},
      {"markets not a list", {{"applicable_markets", "TRENDING"}}, "must_be_list"},
      {"markets by canonical label", {{"applicable_markets", {" trend "}}}, nullptr},
      {"markets differ", {{"applicable_markets", {"RANGING"}}}, "applicable_markets 与 runtime_context.applicable_markets 不一致"},
      {"no sessions", {{"applicable_sessions", {" ", ""}}}, "applicable_sessions 至少包含一个时段标签"},
      {"tags differ", {{"coordination_tags", {"TREND"}}}, "coordination_tags 与 coordination_contract.coordination_tags 不一致"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Json t = _default_strategy_template("ema_macd");
    for (const auto& [k, v] : c.patch.items()) {
      // Map values are merged one level deep, which leaves the other keys of a section in place.
      // Anything else replaces the value, which is how the list gets in where execution_baseline
      // should be a map.
      if (v.is_object() && t[k].is_object())
        for (const auto& [nk, nv] : v.items()) t[k][nk] = nv;
      else
        t[k] = v;
    }
    const auto got = _validate_strategy_template_payload(t);
    // A null want means that the template is valid, which the validator signals by returning no
    // message.
    if (c.want) EXPECT_EQ(got, std::optional<std::string>(c.want));
    else EXPECT_EQ(got, std::nullopt);
  }
}

// ---- runtime template of a custom draft ----

TEST_F(StrategyRecordsTest, DraftValuesBecomeTheCustomTemplate) {
  // The values are chosen so that each rule shows: the position size 0.2 is cut to the upper bound
  // 0.05, while the multiplier would have given 3 * 0.01 = 0.03. The confidence 70 is read as a
  // percentage, 12.7 positions are limited to 10, and the watch-only mode, despite blanks and
  // capitals, becomes reduce_only.
  const Json optimized = {{"params", {{"sl_multiplier", 2}, {"tp_multiplier", 1.5}, {"risk_multiplier", 3}}},
                          {"risk_constraints",
                           {{"max_position_size", 0.2}, {"min_confidence", 70}, {"max_open_positions", 12.7},
                            {"execution_mode", " Watch_Only "}}}};
  const Json t = _build_strategy_template_from_custom_draft("custom_alpha", optimized, "wyckoff");
  EXPECT_EQ(t["risk_per_trade"], 0.05);  // explicit size wins over the multiplier
  // The baseline copy must follow the top-level value, or the finished template would fail its own
  // validation.
  EXPECT_EQ(t["execution_baseline"]["risk_per_trade"], 0.05);
  EXPECT_EQ(t["risk_multiplier"], 3.0);
  EXPECT_EQ(t["min_confidence"], 0.7);
  EXPECT_EQ(t["atr_sl_mult"], 3.6);
  EXPECT_EQ(t["tp_rr"], 3.0);
  EXPECT_EQ(t["max_positions"], 10);
  EXPECT_EQ(t["reduce_only"], true);
  EXPECT_EQ(t["execution_baseline"]["reduce_only"], true);
  // The draft names no style of its own, so it takes the one of its base engine, wyckoff.
  EXPECT_EQ(t["strategy_style"], "breakout");
  EXPECT_EQ(t["coordination_contract"]["strategy_style"], "breakout");

  // Without a position size the multiplier sets the risk, 0.5 * 0.01 = 0.005. A blank timeframe
  // falls back to M5, and the article's style is used in lower case.
  const Json plain = _build_strategy_template_from_custom_draft(
      "custom_b", {{"params", {{"timeframe", " "}, {"risk_multiplier", 0.5}}}, {"article_bundle", {{"strategy_style", "Momentum"}}}},
      "ema_macd");
  EXPECT_EQ(plain["timeframe"], "M5");
  EXPECT_EQ(plain["risk_per_trade"], 0.005);
  EXPECT_EQ(plain["strategy_style"], "momentum");
  EXPECT_EQ(plain["reduce_only"], false);
}

TEST_F(StrategyRecordsTest, BaseEngineFromTheDocument) {
  struct Case {
    Json candidate;
    const char* document;
    const char* want;
  } cases[] = {
      {nullptr, "Elliott wave count with spring", "ema_macd"},
      {nullptr, "缠论中枢突破", "composite"},
      {nullptr, "Wyckoff SOS after a spring", "wyckoff"},
      {nullptr, "多策略组合", "composite"},
      {nullptr, "", "ema_macd"},
      {" boll_band ", "wyckoff", "boll_band"},
      {"custom_x", "wyckoff", "wyckoff"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.document);
    EXPECT_EQ(_normalized_custom_base_engine(c.candidate, c.document), c.want);
  }
}

// ---- decision policy ----

TEST_F(StrategyRecordsTest, AnEmptyPolicyIsTheDefaultWithTheEffectiveThreshold) {
  const Json p = _normalize_decision_policy(Json::object());
  EXPECT_EQ(p, _default_decision_policy());
  EXPECT_EQ(p["execution"]["min_confidence"], effective_min_confidence());
  EXPECT_EQ(_normalize_decision_policy("junk"), p);
  Json stored = p;
  // A confidence stored in the policy has no say: 0.99 is replaced by the effective threshold on
  // every normalisation, so there is one source for this value.
  stored["execution"]["min_confidence"] = 0.99;
  EXPECT_EQ(_normalize_decision_policy(stored)["execution"]["min_confidence"], effective_min_confidence());
}

TEST_F(StrategyRecordsTest, PolicyValuesFollowTheirRules) {
  // Wraps one lookback value in an otherwise empty policy. The result is returned by value,
  // because the normalised policy it is read from is a temporary.
  auto guard = [](Json v) {
    return _normalize_decision_policy({{"macro", {{"direction_loss_guard", {{"lookback", v}}}}}})["macro"]
                                     ["direction_loss_guard"]["lookback"];
  };
  // The two ends behave differently: 0 gives the default 8 and not some smallest value, while 55
  // is cut to the maximum 40. Fractions are truncated, so 2.7 becomes 2.
  EXPECT_EQ(guard(0), 8);
  EXPECT_EQ(guard(55), 40);
  EXPECT_EQ(guard(2.7), 2);
  EXPECT_EQ(guard("abc"), 8);

  auto macro = [](Json v) { return _normalize_decision_policy({{"macro", {{"aligned_scale", v}}}})["macro"]["aligned_scale"]; };
  // A number that is too large is cut to 2.0, but text that is no number gives the default 1.1.
  EXPECT_EQ(macro(3.5), 2.0);
  EXPECT_EQ(macro("not a number"), 1.1);

  auto sessions = [](Json v) {
    return _normalize_decision_policy({{"session_scheduler", {{"allowed_sessions", v}}}})["session_scheduler"]
                                     ["allowed_sessions"];
  };
  // An empty list does not mean that no session is allowed; it brings back the default three.
  // Otherwise names are trimmed, put in upper case and kept once.
  EXPECT_EQ(sessions(Json::array()), Json({"LONDON", "NEW_YORK", "OVERLAP"}));
  EXPECT_EQ(sessions(Json({"asia", "Asia", " london "})), Json({"ASIA", "LONDON"}));

  const Json p = _normalize_decision_policy(
      {{"session_scheduler",
        {{"enabled", 1},
         {"policies", {{"ASIA", {{"allowed_strategy_ids", {"rsi_extreme"}}}}, {"TOKYO", {{"enabled", true}}}}}}},
       {"macro", {{"direction_loss_guard", {{"enabled", "off"}}}}}});
  EXPECT_EQ(p["session_scheduler"]["enabled"], false);  // a number is not a flag
  // Ids in a session policy are returned in upper case, like the session names.
  EXPECT_EQ(p["session_scheduler"]["policies"]["ASIA"]["allowed_strategy_ids"], Json({"RSI_EXTREME"}));
  // A policy for a session outside the known set is dropped instead of being carried along.
  EXPECT_FALSE(p["session_scheduler"]["policies"].contains("TOKYO"));
  EXPECT_EQ(p["macro"]["direction_loss_guard"]["enabled"], false);
}

TEST_F(StrategyRecordsTest, RouterFamiliesAreKeptOrReplaced) {
  const Json defaults = _default_decision_policy()["router"];
  struct Case {
    const char* name;
    const char* family;
    Json given;
    Json want;  // null: the default family
  } cases[] = {
      {"legacy signature", "trend", {{"primary_strategy_id", "ema_macd"}, {"support_strategy_ids", {"composite", "wyckoff"}}}, nullptr},
      {"composite id", "trend", {{"primary_strategy_id", "ema_macd"}, {"support_strategy_ids", {"combo_x"}}}, nullptr},
      {"custom kept",
       "trend",
       {{"primary_strategy_id", " custom_alpha "}, {"support_strategy_ids", {"boll_band"}}, {"rank_weights", {0.4, 0.25}}},
       {{"primary_strategy_id", "custom_alpha"}, {"support_strategy_ids", {"boll_band"}}, {"rank_weights", {0.6154, 0.3846}}}},
      {"weights only",
       "range",
       {{"rank_weights", {0, 0}}},
       {{"primary_strategy_id", "rsi_extreme"},
        {"support_strategy_ids", {"boll_band", "key_level", "grid_osc"}},
        {"rank_weights", {0.0, 0.0, 0.5714, 0.4286}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Json got = _normalize_decision_policy({{"router", {{c.family, c.given}}}})["router"][c.family];
    // The expected default is taken from the default policy itself, so changing a default family
    // needs no edit in the first two cases.
    EXPECT_EQ(got, c.want.is_null() ? defaults[c.family] : c.want);
  }
}

// ---- stages, repair and selection ----

TEST_F(StrategyRecordsTest, StagesAreInferredAndDisplayed) {
  struct Case {
    const char* id;
    Json row;
    const char* want;
  } cases[] = {
      {"custom_a", {{"is_custom", true}}, "sandbox"},
      {"custom_a", {{"is_custom", true}, {"enabled", true}}, "paper"},
      {"wyckoff", Json::object(), "marketplace"},
      {"ema_macd", Json::object(), "paper"},
      {"wyckoff", {{"lifecycle_stage", " Canary "}}, "canary"},
      {"wyckoff", {{"lifecycle_stage", "beta"}}, "marketplace"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.row.dump());
    EXPECT_EQ(_infer_marketplace_lifecycle_stage(c.id, c.row), c.want);
  }
  const Json one = Json::array({Json{{"instance_id", "i"}}});
  EXPECT_EQ(_resolve_marketplace_display_stage("wyckoff", {{"lifecycle_stage", "canary"}}, one, false), "canary");
  // An instance outweighs the stored flag: although disabled, the strategy is shown in paper, and
  // it also counts as enabled below. Without an instance the flag holds.
  EXPECT_EQ(_resolve_marketplace_display_stage("wyckoff", {{"enabled", false}}, one, false), "paper");
  EXPECT_EQ(_resolve_marketplace_display_stage("wyckoff", Json::object(), Json::array(), true), "paper");
  EXPECT_TRUE(_resolve_marketplace_enabled({{"enabled", false}}, one, false));
  EXPECT_FALSE(_resolve_marketplace_enabled({{"enabled", false}}, Json::array(), false));
  // A row that carries no stage must not vanish from the view, so b lands in sandbox.
  const Json groups = _group_marketplace_strategies_by_stage(
      Json::array({Json{{"id", "a"}, {"_lifecycle_stage", "paper"}}, Json{{"id", "b"}}}));
  EXPECT_EQ(groups["paper"].size(), 1u);
  EXPECT_EQ(groups["sandbox"][0]["id"], "b");
}

TEST_F(StrategyRecordsTest, CaptureKeepsTheNewestTwentyVersions) {
  Json row = {{"current_version", "1.2.0"}, {"template", {{"timeframe", "M5"}}}, {"template_versions", Json::array()}};
  // Fills the history to its limit with versions 0 to 19. The capture adds a 21st entry, so
  // version 0 has to go and version 1 becomes the first.
  for (int i = 0; i < 20; ++i) row["template_versions"].push_back({{"version", std::to_string(i)}});
  const Json out = _capture_strategy_template_version(row, "", "", "2026-01-01T00:00:00+00:00");
  ASSERT_EQ(out["template_versions"].size(), 20u);
  EXPECT_EQ(out["template_versions"][0]["version"], "1");
  // The new entry goes to the end and takes its version, 1.2.0, from the row's current_version.
  EXPECT_EQ(out["template_versions"][19],
            Json({{"version", "1.2.0"}, {"template", {{"timeframe", "M5"}}}, {"captured_at", "2026-01-01T00:00:00+00:00"}, {"note", "snapshot"}}));
  EXPECT_EQ(row["template_versions"].size(), 20u);  // the given row is not touched
}

TEST_F(StrategyRecordsTest, SelectingABuiltInClearsTheAssetKeys) {
  Json eff = {{"keep", 1}};
  // The three selections work on the same map in turn, so keys left behind by one would show up
  // after the next. This row names no base engine, and ema_macd is used.
  _apply_strategy_selection_to_effective(eff, "custom_x", {{"is_custom", true}, {"display_name", "X"}, {"template", {{"a", 1}}}});
  EXPECT_EQ(eff["strategy_custom_name"], "X");
  EXPECT_EQ(eff["strategy_base_engine"], "ema_macd");
  _apply_strategy_selection_to_effective(eff, "ema_macd", {{"display_name", "E"}});
  // Comparing the whole map proves that no key of the custom strategy is left, while the unrelated
  // keep survives.
  EXPECT_EQ(eff, Json({{"keep", 1}, {"strategy_type", "ema_macd"}}));

  _apply_strategy_selection_to_effective(eff, "combo_1", {{"is_composite", true}, {"components", {"ema_macd", "wyckoff"}}});
  EXPECT_EQ(eff["strategy_base_engine"], "composite");
  EXPECT_EQ(eff["strategy_combo_components"], Json({"ema_macd", "wyckoff"}));
  // The composite row has no template, so an empty map is stored for it.
  EXPECT_EQ(eff["strategy_combo_template"], Json::object());
  EXPECT_FALSE(eff.contains("strategy_custom_id"));
}

TEST_F(StrategyRecordsTest, RepairBackfillsALaggingCustomTemplateOnce) {
  // Varies just the two values that decide about a backfill, the drafted position size and the
  // stored template.
  auto custom_row = [](double size, const Json& tmpl) {
    return Json{{"is_custom", true},
                {"enabled", true},
                {"current_version", "1.0.2"},
                {"source_document", "wyckoff spring"},
                {"optimized", {{"risk_constraints", {{"max_position_size", size}}}}},
                {"template", tmpl}};
  };
  const Json fitting = _build_strategy_template_from_custom_draft("custom_a", {{"risk_constraints", {{"max_position_size", 0.1}}}}, "wyckoff");
  EXPECT_EQ(fitting["risk_per_trade"], 0.05);
  // The drafted 0.1 is compared after the cut to 0.05. A comparison with the raw size would find
  // this template lagging forever and rewrite it on each repair.
  EXPECT_FALSE(_template_needs_custom_backfill(custom_row(0.1, fitting)));
  EXPECT_TRUE(_template_needs_custom_backfill(custom_row(0.02, {{"risk_per_trade", 0.01}})));

  // Holds one custom strategy whose template lags (0.01 against the drafted 0.02), one built-in
  // with a wrong style, and an instance of each with incomplete data.
  Json state = {{"strategies",
                 {{"custom_a", custom_row(0.02, {{"risk_per_trade", 0.01}})},
                  {"wyckoff", {{"lifecycle_stage", " PAPER "}, {"template", {{"strategy_style", "trend"}}}}}}},
                {"runtime_instances",
                 Json::array({Json{{"instance_id", "inst_custom_a_1"}, {"strategy_id", "custom_a"}, {"template_snapshot", {{"old", 1}}}},
                              Json{{"instance_id", "inst_wy"}, {"strategy_id", "wyckoff"}, {"strategy_name", ""}}})}};
  // The list names backfilled custom strategies. The wyckoff row and both instances are corrected
  // too but are not reported here.
  EXPECT_EQ(_repair_strategy_market_assets(state)["repaired_strategy_ids"], Json({"custom_a"}));
  const Json& row = state["strategies"]["custom_a"];
  EXPECT_EQ(row["template"]["risk_per_trade"], 0.02);
  // The row had no base engine; it is worked out from the source document, wyckoff spring, and
  // then stored.
  EXPECT_EQ(row["base_engine"], "wyckoff");
  EXPECT_EQ(row["template_versions"].back()["note"], "backfill_custom_runtime_template");
  // The backfill is recorded under the current version and does not raise it.
  EXPECT_EQ(row["template_versions"].back()["version"], "1.0.2");
  // The instance's old snapshot is replaced as a whole, so instance and strategy agree on the
  // template again.
  EXPECT_EQ(state["runtime_instances"][0]["template_snapshot"], row["template"]);
  EXPECT_EQ(state["runtime_instances"][0]["strategy_version"], "1.0.2");
  EXPECT_EQ(state["strategies"]["wyckoff"]["lifecycle_stage"], " PAPER ");  // only case and blanks differ
  EXPECT_EQ(state["strategies"]["wyckoff"]["template"]["strategy_style"], "breakout");
  EXPECT_EQ(state["runtime_instances"][1]["strategy_name"], builtin_strategy_name("wyckoff"));
  // Neither the instance nor its strategy row names a version, so 1.0.0 is filled in.
  EXPECT_EQ(state["runtime_instances"][1]["strategy_version"], "1.0.0");

  // A second run finds nothing to repair and adds no history entry, so the repair can be repeated
  // on the same state.
  EXPECT_EQ(_repair_strategy_market_assets(state)["repaired_strategy_ids"], Json::array());
  EXPECT_EQ(state["strategies"]["custom_a"]["template_versions"].size(), 1u);
}

}  // namespace PELMORA_UNITY_ID
}  // namespace pelmora::dashboard
