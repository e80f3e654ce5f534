// The runtime rules the briefing layer derives: session and regime rules,
// review directives, the auto-injection switch and the stored record.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "base/bounded_json.hpp"
#include "base/file_io.hpp"
#include "core/app_paths.hpp"
#include "core/runtime_rules.hpp"
#include "evolution/runtime_rules_derivation.hpp"
#include "support/held_model.hpp"
#include "support/test_support.hpp"

namespace pelmora::evolution {
namespace PELMORA_UNITY_ID {

namespace fs = std::filesystem;
using testing::AppDirFixture;

// Adds a fixed usable_trade_count of 77 to every input. The governance check at the end of the
// second test expects that number back.
Json factors(const Json& sessions, const Json& regimes = Json::object()) {
  return Json{{"session", sessions}, {"regime", regimes}, {"quality", {{"usable_trade_count", 77}}}};
}
// The argument order is win rate, profit factor, samples, loss streak, confidence bias and live
// multiplier; the table rows below rely on it.
Json sess(double w, double pf, long long n, double l, double bias = 0.0, double mult = 1.0) {
  return Json{{"win_rate_pct", w}, {"profit_factor", pf}, {"sample_size", n}, {"recent_loss_streak", l},
              {"confidence_bias", bias}, {"live_multiplier", mult}};
}

TEST(RuntimeRulesDerivationTest, SessionRuleTable) {
  AppDirFixture app;
  // Injection is switched on so that a session missing from session_rules was held back by its own
  // evidence and not by the switch.
  app.env().set("DOZUZA_AUTO_INJECT", "1");
  struct Case {
    const char* name;
    Json stats;
    const char* action;
    bool limit_only, block, reliable, injected;
    double delta, size;
    const char* low_mode;
    const char* reason;
  };
  // LONDON's bias of 0.06 is reduced to 0.04. ASIA and NEW_YORK both have weak factors, but 30
  // samples are not reliable evidence and lead to limit orders only, while 40 samples allow a
  // block. LONDON_NY_OVERLAP keeps its favorable default at 20 samples despite a factor of 0.30,
  // and ASIA_LONDON_OVERLAP loses its own default once 50 samples show losses.
  const std::vector<Case> cases = {
      {"LONDON", sess(78, 1.6, 70, 0, 0.06, 1.1), "favor", false, false, true, true, 0.04, 1.1, "REVIEW",
       "win_rate=78.0 | pf=1.60"},
      {"ASIA", sess(50, 0.7, 30, 0, 0, 0.95), "avoid", true, false, false, false, -0.04, 0.88, "REVIEW",
       "pf=0.70"},
      {"NEW_YORK", sess(40, 0.45, 40, 1), "avoid", true, true, true, false, -0.04, 0.88, "BLOCK",
       "pf=0.45 | loss_streak=1"},
      {"LONDON_NY_OVERLAP", sess(30, 0.3, 20, 0), "favor", false, false, false, false, 0.01, 1.0, "REVIEW",
       "pf=0.30 | overlap_opportunity_default_low_evidence"},
      {"ASIA_LONDON_OVERLAP", sess(40, 0.5, 50, 3), "avoid", true, true, true, false, -0.04, 0.88, "BLOCK",
       "pf=0.50 | loss_streak=3 | asia_london_overlap_evidence_deteriorated"},
  };
  Json sessions = Json::object();
  for (const auto& c : cases) sessions[c.name] = c.stats;
  const Json rules = derive_runtime_rules(Json::object(), Json::object(), factors(sessions));
  EXPECT_EQ(rules["policy_mode"], "semi_auto_low_risk");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Every session gets its offline features, whatever its evidence. These are the full
    // assessment, and session_rules is the smaller set taken from it.
    const Json& r = rules["session_offline_features"][c.name];
    EXPECT_EQ(r["action"], c.action);
    EXPECT_EQ(r["limit_only"], c.limit_only);
    EXPECT_EQ(r["block"], c.block);
    EXPECT_EQ(r["evidence_reliable"], c.reliable);
    EXPECT_DOUBLE_EQ(r["confidence_delta"].get<double>(), c.delta);
    EXPECT_DOUBLE_EQ(r["size_multiplier"].get<double>(), c.size);
    // In these rows low confidence is blocked exactly where the session itself is blocked;
    // otherwise it goes to review.
    EXPECT_EQ(r["decision_matrix"]["low_conf"]["mode"], c.low_mode);
    EXPECT_EQ(r["reason"], c.reason);
    // Only the favored session with reliable evidence is injected. Avoid rules stay offline even
    // when their evidence is reliable, as for NEW_YORK.
    EXPECT_EQ(rules["session_rules"].contains(c.name), c.injected);
  }
  EXPECT_EQ(rules["session_offline_features"]["LONDON"]["decision_matrix"]["high_conf"]["min_adx"], 20);
  // Comparing the whole object shows that an injected rule carries only the two adjustments and
  // its marker, without the action, block flag or matrix.
  EXPECT_EQ(rules["session_rules"]["LONDON"],
            (Json{{"confidence_delta", 0.04}, {"size_multiplier", 1.1}, {"auto_injected", true}}));
}

TEST(RuntimeRulesDerivationTest, ReviewDirectivesAndRegimes) {
  AppDirFixture app;
  const Json review{{"failure_patterns", Json::array({"Avoid asia_noise after news"})},
                    {"best_patterns", Json::array({Json{{"name", "trending"}, {"pattern", "best in London"}}})},
                    {"action_items", Json::array({"watch risk", "b", "c", "d", "e", "f"})},
                    {"skill", {{"summary", Json::array({"one", " ", "two"})}}}};
  const Json d = extract_review_directives(review);
  // The text names asia_noise, and since that contains ASIA both sessions are avoided.
  EXPECT_EQ(d["avoid_sessions"], Json::array({"ASIA", "ASIA_NOISE"}));
  EXPECT_EQ(d["favor_sessions"], Json::array({"LONDON"}));
  EXPECT_EQ(d["favor_regimes"], Json::array({"WEAK_TREND"}));  // the canonical label
  // Six action items go in and five topics come out, so the list is capped.
  EXPECT_EQ(d["focus_topics"].size(), 5u);
  // Entries with only blanks are dropped.
  EXPECT_EQ(d["skill_summary"], Json::array({"one", "two"}));
  // The parts are joined in a fixed order, name before type, although the object lists type first.
  // The empty detail leaves no trailing separator.
  EXPECT_EQ(review_item_text(Json{{"type", "x"}, {"name", "n"}, {"detail", ""}}), "n | x");

  // TRANSITION and RANGING share a factor of 0.5 and a negative average. The first keeps an
  // exception at confidence 0.8 and is not blocked, the second is blocked outright, so the outcome
  // depends on the regime and not only on its numbers.
  const Json regimes{{"trending", {{"profit_factor", 1.5}, {"avg_pnl", 3.0}, {"confidence_bias", 0.05}}},
                     {"transition", {{"profit_factor", 0.5}, {"avg_pnl", -2.0}, {"live_multiplier", 1.0}}},
                     {"ranging", {{"profit_factor", 0.5}, {"avg_pnl", -1.0}}}};
  const Json rules = derive_runtime_rules(Json::object(), review, factors(Json::object(), regimes));
  const Json& rf = rules["regime_offline_features"];
  EXPECT_EQ(rf["WEAK_TREND"]["action"], "favor");
  // The bias of 0.05 is reduced to 0.03.
  EXPECT_DOUBLE_EQ(rf["WEAK_TREND"]["confidence_floor_delta"].get<double>(), 0.03);
  EXPECT_DOUBLE_EQ(rf["WEAK_TREND"]["size_multiplier"].get<double>(), 1.02);
  EXPECT_EQ(rf["TRANSITION"]["action"], "avoid");
  EXPECT_DOUBLE_EQ(rf["TRANSITION"]["size_multiplier"].get<double>(), 0.82);
  EXPECT_FALSE(rf["TRANSITION"]["block"].get<bool>());
  EXPECT_EQ(rf["TRANSITION"]["high_confidence_exception"], 0.8);
  EXPECT_TRUE(rf["RANGING"]["block"].get<bool>());
  EXPECT_EQ(rf["RANGING"]["reason"], "pf=0.50 | avg_pnl=-1.00");
  // Even the favored regime stays an offline feature; none of the three becomes an active rule.
  EXPECT_TRUE(rules["regime_rules"].empty());
  // No ASIA_LONDON_OVERLAP statistics: the added default, never injected.
  EXPECT_EQ(rules["session_offline_features"]["ASIA_LONDON_OVERLAP"]["reason"],
            "asia_london_overlap_default_from_london");
  EXPECT_FALSE(rules["session_rules"].contains("ASIA_LONDON_OVERLAP"));
  // Governance priorities without a training status or gates.
  EXPECT_EQ(rules["governance_priority"][0]["message"], "training gate blocked");
  EXPECT_EQ(rules["governance_priority"][2]["count"], 77);
}

TEST(RuntimeRulesDerivationTest, AutoInjectSwitch) {
  AppDirFixture app;
  const fs::path cfg = core::get_storage_root() / "config" / "strategy_rules_v3.json";
  struct Case {
    const char* env;
    const char* config;
    bool on;
  };
  // A variable such as YES or 0 wins over the opposite setting in the file. Without a variable the
  // file decides, and when that does not mention auto_inject either, injection is on.
  const std::vector<Case> cases = {
      {"YES", R"({"dozuza": {"auto_inject": false}})", true},
      {"0", R"({"dozuza": {"auto_inject": true}})", false},
      {"off", "{}", false},
      {"", R"({"dozuza": {"auto_inject": false}})", false},
      {"", R"({"dozuza": {}})", true},
      {nullptr, nullptr, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.env ? c.env : "<unset>") + " " + (c.config ? c.config : "<none>"));
    testing::EnvGuard env;
    // The variable is removed explicitly for the unset case, since it could already exist in the
    // environment the tests run in.
    if (c.env) env.set("DOZUZA_AUTO_INJECT", c.env);
    else env.unset("DOZUZA_AUTO_INJECT");
    // Earlier cases wrote this file, so it has to be deleted for the case without a configuration.
    if (c.config) testing::write_file(cfg, c.config);
    else fs::remove(cfg);
    EXPECT_EQ(runtime_rules_auto_inject(), c.on);
    // Uses statistics known to pass every injection check, so an empty session_rules can only come
    // from the switch.
    const Json rules = derive_runtime_rules(Json::object(), Json::object(),
                                            factors(Json{{"LONDON", sess(78, 1.6, 70, 0, 0.06, 1.1)}}));
    EXPECT_EQ(rules["policy_mode"], c.on ? "semi_auto_low_risk" : "offline_features_only");
    EXPECT_EQ(rules["session_rules"].empty(), !c.on);
  }
  // The safety limits come from the same section.
  testing::EnvGuard env;
  env.set("DOZUZA_AUTO_INJECT", "true");
  // The switch is on, so the limit must be what stops the injection: LONDON's 78 percent is below
  // the required 80.
  testing::write_file(cfg, R"({"dozuza": {"safety": {"min_win_rate": 80}}})");
  EXPECT_TRUE(derive_runtime_rules(Json::object(), Json::object(),
                                   factors(Json{{"LONDON", sess(78, 1.6, 70, 0, 0.06, 1.1)}}))["session_rules"]
                  .empty());
}

TEST(RuntimeRulesDerivationTest, StoredRecordAndInstalledLoader) {
  AppDirFixture app;
  app.env().set("DOZUZA_AUTO_INJECT", "1");
  const fs::path logs = core::get_logs_dir();
  // An unbounded profit factor in the factors file, as a bare token.
  testing::write_file(logs / "performance_factors.json",
                   R"({"session": {"LONDON": {"win_rate_pct": 80, "profit_factor": "Infinity", "sample_size": 90,
                       "confidence_bias": 0.02, "live_multiplier": 1.05}}})");
  // The loader is shared by the whole process. The previous one is kept and put back at the end so
  // that later tests do not run with this one.
  auto prev = core::set_runtime_rules_loader({});
  install_runtime_rules_loader();
  // The missing file is derived in the background (no model is configured:
  // its pass fails at once and the local rules are written).
  core::load_runtime_rules();
  // The load above only starts the derivation, and its return value is not used. Reading the
  // derived rules before this wait succeeds would race with the background work.
  ASSERT_TRUE(wait_for_runtime_rules_derivation(120.0));
  const Json rules = core::load_runtime_rules();
  // A bias of 0.02 passes unchanged, unlike the 0.06 in the table test that was reduced to 0.04.
  EXPECT_EQ(rules["session_rules"]["LONDON"]["confidence_delta"], 0.02);
  // The unbounded factor is turned into the finite 999, which can be compared and stored as
  // ordinary JSON.
  EXPECT_EQ(rules["session_offline_features"]["LONDON"]["reason"], "win_rate=80.0 | pf=999.00");
  // Every file written parses with a standard reader.
  EXPECT_TRUE(base::parse_json(testing::read_file(core::runtime_rules_path())).has_value());

  // A stored file a week old is served unchanged; a forced load derives anew.
  Json old = rules;
  // The marker tells a record served from disk apart from one derived anew, whose source is
  // "derived".
  old["source"] = "old";
  base::write_json_atomic(core::runtime_rules_path(), old);
  // Set after the write, because writing the file would reset its modification time. Age alone
  // must not trigger a derivation.
  fs::last_write_time(core::runtime_rules_path(), fs::file_time_type::clock::now() - std::chrono::hours(24 * 7));
  EXPECT_EQ(core::load_runtime_rules()["source"], "old");
  EXPECT_EQ(refresh_runtime_rules(false)["source"], "derived");
  EXPECT_EQ(core::load_runtime_rules(true)["source"], "derived");
  core::set_runtime_rules_loader(prev);
}

// The risk check of a dispatch loads the rules on the cycle's thread: with
// the file missing and a model that holds the derivation's call unanswered,
// the rules come back at once (the last good ones) while the call is still
// held, and the derived rules serve once the derivation ends.
TEST(RuntimeRulesDerivationTest, AMissingFileNeverHoldsTheRiskCheckOnTheModel) {
  AppDirFixture app;
  // The model has to be in place before the first load with a missing file, because that load
  // starts the derivation which calls it.
  testing::HeldRiskModel model(app.app_dir());
  auto prev = core::set_runtime_rules_loader({});
  install_runtime_rules_loader();

  // The last good rules: a stored file read once, then gone.
  base::write_json_atomic(core::runtime_rules_path(),
                          Json{{"source", "stored"}, {"session_rules", Json::object()}, {"regime_rules", Json::object()}});
  // This read is what makes the stored rules the last good ones. Without it, nothing would be in
  // memory to serve once the file is gone.
  EXPECT_EQ(core::load_runtime_rules()["source"], "stored");
  fs::remove(core::runtime_rules_path());

  // The first load finds no file and starts the derivation, the second arrives with it already
  // requested. Both return the remembered rules and do not wait for it.
  EXPECT_EQ(core::load_runtime_rules()["source"], "stored");
  EXPECT_EQ(core::load_runtime_rules()["source"], "stored");
  // Waiting until the call is really held makes the next checks meaningful; without it they could
  // pass simply because the derivation had not yet reached the model.
  ASSERT_TRUE(model.wait_held(60.0)) << "the derivation asks the model";
  // A timeout of zero only asks whether the derivation has finished.
  EXPECT_FALSE(wait_for_runtime_rules_derivation(0.0)) << "the model still holds the derivation's call";
  EXPECT_EQ(core::load_runtime_rules()["source"], "stored");
  // Nothing is written while the call is open, so the loads above were answered from memory and
  // not from a partly derived file.
  EXPECT_FALSE(fs::exists(core::runtime_rules_path()));

  // Has to come before the wait, since the derivation cannot finish while its call is held.
  model.release();
  ASSERT_TRUE(wait_for_runtime_rules_derivation(120.0));
  EXPECT_EQ(core::load_runtime_rules()["source"], "derived");
  core::set_runtime_rules_loader(prev);
}

}  // namespace PELMORA_UNITY_ID
}  // namespace pelmora::evolution
