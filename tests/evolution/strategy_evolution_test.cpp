// The anti-overfitting evolution: its rules and guards, the full run with its
// three files, and the model analysis up and down.
#include <gtest/gtest.h>

#include <sstream>

#include "base/file_io.hpp"
#include "core/app_paths.hpp"
#include "evolution/strategy_evolution.hpp"
#include "support/test_support.hpp"

namespace pelmora::evolution {
namespace PELMORA_UNITY_ID {

namespace fs = std::filesystem;

// `wins` winning rows then `losses` losing rows.
std::vector<double> rows(int wins, int losses) {
  // All results have the same size, so win rates follow from the counts alone. Wins come first,
  // which matters to callers that look at the most recent rows or split the list in time.
  std::vector<double> out(static_cast<std::size_t>(wins), 5.0);
  out.insert(out.end(), static_cast<std::size_t>(losses), -5.0);
  return out;
}

// Keeps the order of the report, so the comparisons also check the order in which the rules were
// applied.
std::vector<std::string> ids(const Json& report) {
  std::vector<std::string> out;
  for (const auto& s : report["suggestions"]) out.push_back(s["id"].get<std::string>());
  return out;
}

TEST(StrategyEvolutionTest, RulesAndGuards) {
  testing::ClockGuard clock;
  std::ostringstream out;
  const Json rules70{{"risk_governor", {{"min_confidence", 0.70}}}};
  const Json rules83{{"risk_governor", {{"min_confidence", 0.83}}}};
  const Json regimes{{"TRENDING", {{"pnl", 100}, {"win_rate", 60}, {"trades", 25}}},
                     {"RANGING", {{"pnl", 50}, {"win_rate", 40}, {"trades", 25}}}};
  struct Case {
    const char* name;
    Json offline;
    std::vector<double> ledger;
    Json rules;
    std::vector<std::string> expected;
    // The value of the first suggestion; nullptr marks cases that expect none, where it is not
    // read.
    Json first_value;
  } cases[] = {
      {"empty ledger: only the offline regime rule", {{"win_rate", 30}, {"by_regime", regimes}}, {}, rules70, {"EV005"}, 0.7},
      {"win rate 39.9 with 20 rows", {{"win_rate", 39.9}}, rows(10, 10), rules70, {"EV003"}, 0.75},
      {"raise capped at 0.85", {{"win_rate", 39.9}}, rows(10, 10), rules83, {"EV003"}, 0.85},
      {"exactly 40 and exactly 55: nothing", {{"win_rate", 40}}, rows(10, 10), rules70, {}, nullptr},
      {"exactly 55", {{"win_rate", 55}}, rows(10, 10), rules70, {}, nullptr},
      {"win rate 60 lowers", {{"win_rate", 60}}, rows(10, 10), rules70, {"EV004"}, 0.65},
      {"lots 0.01 stays 0.01", {{"win_rate", 45}}, rows(22, 10), Json{{"position_sizing", {{"max_lots", 0.01}}}}, {"EV006"}, 0.01},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The empty array means no earlier changes, so no cooldown can hide a suggestion.
    const Json r = generate_evolution_report(c.offline, c.ledger, c.rules, Json::array(), out);
    EXPECT_EQ(ids(r), c.expected);
    if (!c.expected.empty()) EXPECT_EQ(r["suggestions"][0]["suggested_value"], c.first_value);
    // Each suggestion is a proposal only and must not be marked for automatic use.
    for (const auto& s : r["suggestions"]) EXPECT_FALSE(s["auto_apply"].get<bool>());
  }
  // Without ledger rows the baseline falls back to the offline win rate, and even 30 percent
  // produces no suggestion.
  const Json empty = generate_evolution_report(Json{{"win_rate", 30}}, {}, rules70, Json::array(), out);
  EXPECT_EQ(empty["baseline_win_rate"], 30.0);
  EXPECT_EQ(empty["offline_stats"]["real_trades"], 0);
  EXPECT_EQ(empty["suggestions"], Json::array());

  // EV007: delta -11 raises by 0.05 (not 0.055); delta +12 lowers to the floor.
  {
    // 40 rows: 10 old wins first, then 30 recent rows.
    std::vector<double> l = rows(10, 0);
    const auto recent = rows(9, 21);  // 30 % recent vs 47.5 % overall: delta -17.5
    // The recent rows must be appended last, because the rule takes the 30 at the end. The offline
    // win rate of 45 lies between 40 and 55 and keeps the other confidence rules quiet. The raise
    // stays at 0.05 although the gap is 17.5 points.
    l.insert(l.end(), recent.begin(), recent.end());
    const Json r = generate_evolution_report(Json{{"win_rate", 45}}, l, rules70, Json::array(), out);
    ASSERT_FALSE(r["suggestions"].empty());
    const Json& last = r["suggestions"].back();
    EXPECT_EQ(last["id"], "EV007");
    EXPECT_EQ(last["suggested_value"], 0.75);
  }
  {
    std::vector<double> l = rows(0, 10);
    const auto recent = rows(20, 10);  // 66.67 % recent vs 50 % overall
    l.insert(l.end(), recent.begin(), recent.end());
    const Json r = generate_evolution_report(Json{{"win_rate", 45}}, l, Json{{"risk_governor", {{"min_confidence", 0.62}}}},
                                             Json::array(), out);
    // Lowering 0.62 by 0.05 would give 0.57, so the floor of 0.6 applies.
    EXPECT_EQ(r["suggestions"].back()["suggested_value"], 0.6);
  }

  // Guards.
  const OverfitGuards g;
  // Of 30 rows, 9 are left for validation, one below the minimum of 10. One more row is enough:
  // with 31 the result contains the training win rate, so the size checks were passed.
  EXPECT_FALSE(walkforward_validate(rows(20, 10), 50, g)["pass"].get<bool>());
  EXPECT_EQ(walkforward_validate(rows(20, 10), 50, g)["reason"], "验证期样本不足(9笔<10)");
  const Json wf31 = walkforward_validate(rows(11, 20), 30, g);
  EXPECT_TRUE(wf31.contains("train_wr"));
  // The total is checked before the split; otherwise ten rows would be reported as too few for
  // validation.
  EXPECT_EQ(walkforward_validate(rows(5, 5), 50, g)["reason"], "样本不足(10笔<20)");
  // A step of exactly 0.05 is allowed. In floating point 0.75 - 0.70 comes out slightly above
  // 0.05, so the comparison needs some tolerance; a bare one would reject a permitted step.
  EXPECT_TRUE(check_conservative_change("RAISE_CONFIDENCE", 0.70, 0.75, g).first);
  EXPECT_FALSE(check_conservative_change("RAISE_CONFIDENCE", 0.70, 0.76, g).first);
  // A change of 0.4 passes here, so the small confidence step is not applied to allocations.
  EXPECT_TRUE(check_conservative_change("ADJUST_ALLOCATION", 0.5, 0.1, g).first);
  EXPECT_TRUE(check_min_requirements("DISABLE_BUY", 50, 30, g).first);
  EXPECT_FALSE(check_min_requirements("DISABLE_BUY", 50, 29, g).first);
  EXPECT_FALSE(check_min_requirements("MOVE_SL", 29, 0, g).first);
  // The change was made three days before the guarded clock. With four days left in the message,
  // the cooldown is seven days; a running clock could shift that count.
  const Json records = Json::array(
      {Json{{"changes", Json::array({Json{{"param", "risk_governor.min_confidence"},
                                          {"applied_at", base::fmt_local(base::now() - std::chrono::hours(24 * 3), "%Y-%m-%dT%H:%M:%S") + "+08:00"}}})}}});
  std::ostringstream cool;
  EXPECT_FALSE(check_cooldown("risk_governor.min_confidence", records, g, cool));
  EXPECT_NE(cool.str().find("冷却中，4天后可调整"), std::string::npos);
  EXPECT_TRUE(check_cooldown("position_sizing.max_lots_ev006", records, g, cool));
  // The same input gave EV003 in the table above. Only the recorded change differs, so the
  // cooldown is what removes the suggestion.
  EXPECT_TRUE(ids(generate_evolution_report(Json{{"win_rate", 39.9}}, rows(10, 10), rules70, records, out)).empty());
}

class EvolutionRunTest : public ::testing::Test {
 public:
  // The model call is global, and one test installs a lambda that refers to a local variable. Left
  // in place, it would refer to a destroyed string once the test has ended.
  void TearDown() override { set_evolution_model_call(nullptr); }
  fs::path logs() const { return core::get_logs_dir(); }
  testing::AppDirFixture app;
  testing::ClockGuard clock;
};

TEST_F(EvolutionRunTest, FullRunWritesItsThreeFilesAndCountsOnlyClosedRows) {
  std::ostringstream out;
  // Run before the offline statistics are written, to show that their absence ends the run with
  // code 1 and a message.
  EXPECT_EQ(strategy_evolution_main(out), 1);
  EXPECT_NE(out.str().find("无法读取 offline_stats.json"), std::string::npos);

  testing::write_file(core::get_data_dir() / "offline/offline_stats.json",
                      Json{{"stats", {{"win_rate", 39.9}, {"rr_ratio", 1.2}, {"total_pnl", 10}}}}.dump());
  std::string ledger;
  for (int i = 0; i < 10; ++i) ledger += R"({"action": "CLOSE", "pnl": 5})" "\n" R"({"action": "CLOSE", "pnl": -5})" "\n";
  // Entry rows carry a result of 0. If they were counted, there would be 50 trades and a win rate
  // of 20 percent instead of 20 trades and 50 percent.
  for (int i = 0; i < 30; ++i) ledger += R"({"action": "OPEN", "pnl": 0})" "\n";
  testing::write_file(logs() / "trading_ledger.ndjson", ledger);
  std::string prompt;
  set_evolution_model_call([&](const std::string&, const std::string& user) {
    prompt = user;
    return EvolutionModelReply{"## LLM 分析报告\nAPPROVE", "fakeai/m1", false, ""};
  });
  // Cleared so that the text checked after a run, or printed on failure, belongs to that run.
  out.str("");
  ASSERT_EQ(strategy_evolution_main(out), 0) << out.str();
  const Json report = testing::read_json_file(logs() / "evolution_report_latest.json");
  // The applied record goes to its own file and must not remain in the saved report.
  EXPECT_FALSE(report.contains("_applied_record"));
  EXPECT_EQ(report["offline_stats"]["real_trades"], 20);  // entry rows are no trades
  // The baseline comes from the ledger, 10 wins in 20, while EV003 is caused by the offline win
  // rate of 39.9. The two figures have separate roles.
  EXPECT_EQ(report["baseline_win_rate"], 50.0);
  EXPECT_EQ(report["suggestions"][0]["id"], "EV003");
  EXPECT_EQ(testing::read_file(logs() / "evolution_llm_report_latest.txt"), "## LLM 分析报告\nAPPROVE");
  const Json applied = testing::read_json_file(logs() / "evolution_applied.json");
  // Each full run appends one record. The analysis alone adds none, so the count after the second
  // full run below is 2.
  ASSERT_EQ(applied.size(), 1u);
  EXPECT_EQ(applied[0]["status"], "PENDING_REVIEW");
  EXPECT_NE(testing::read_file(logs() / "evolution_applied.json").find("\\u"), std::string::npos);
  EXPECT_NE(prompt.find("### EV003 [HIGH]"), std::string::npos);
  EXPECT_NE(prompt.find("- 实盘交易笔数: 20"), std::string::npos);

  // Analysis only changes no parameter; with the model down the text says so.
  const std::string before = testing::read_file(logs() / "evolution_report_latest.json");
  // Here the model reports its failure in the reply; further down it throws. The two paths write
  // different texts, and neither makes the run fail.
  set_evolution_model_call([](const std::string&, const std::string&) {
    return EvolutionModelReply{"", "fakeai/m1", true, "http 503"};
  });
  out.str("");
  EXPECT_EQ(run_analyze_only(out), 0);
  EXPECT_EQ(testing::read_file(logs() / "evolution_llm_report_latest.txt"), "[LLM 调用失败: http 503]");
  // A byte comparison proves that the analysis reads the saved report without writing it again.
  EXPECT_EQ(testing::read_file(logs() / "evolution_report_latest.json"), before);
  // The return type is written out because a body that only throws would be deduced as returning
  // void.
  set_evolution_model_call([](const std::string&, const std::string&) -> EvolutionModelReply {
    throw std::runtime_error("connection refused");
  });
  out.str("");
  EXPECT_EQ(strategy_evolution_main(out), 0);
  EXPECT_EQ(testing::read_file(logs() / "evolution_llm_report_latest.txt"), "[LLM API 调用失败: connection refused]");
  EXPECT_NE(out.str().find("[llm] 警告: connection refused"), std::string::npos);
  EXPECT_EQ(testing::read_json_file(logs() / "evolution_applied.json").size(), 2u);

  // A ledger line that does not parse empties the ledger.
  testing::write_file(logs() / "trading_ledger.ndjson", ledger + "{broken\n");
  // All 50 valid rows are dropped together with the broken one, so no figures are computed from
  // part of a ledger.
  EXPECT_TRUE(load_ledger_pnls().empty());
  // The analysis works from the saved report and does not build one, so without the file it
  // returns 1.
  fs::remove(logs() / "evolution_report_latest.json");
  EXPECT_EQ(run_analyze_only(out), 1);
}

}  // namespace PELMORA_UNITY_ID
}  // namespace pelmora::evolution
