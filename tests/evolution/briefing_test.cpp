// The briefing layer in the process: trade and governance briefs with a
// model on 127.0.0.1 and without one, the reply parsing, the child's
// scheduling (an unsafe kind starts nothing), the weekly review with its
// skill file under the test's HOME, and the goal reports.
#include "evolution/briefing/briefing.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "base/clock.hpp"
#include "base/file_time.hpp"
#include "core/app_paths.hpp"
#include "evolution/briefing/briefing_files.hpp"
#include "evolution/briefing/weekly_review.hpp"
#include "support/fake_http_server.hpp"
#include "support/test_support.hpp"

namespace pelmora::evolution::briefing {
namespace PELMORA_UNITY_ID {

namespace fs = std::filesystem;

// A chat-completions answer whose text is `content`.
testing::FakeResponse chat_reply(const std::string& content) {
  // The content is passed through as plain text, so callers can surround the JSON with prose or
  // send a malformed answer.
  return {
      200,
      Json{{"choices", Json::array({Json{{"message", Json{{"role", "assistant"}, {"content", content}}}}})}}.dump()};
}

// A bucket counts as usable from 5 trades on: 20 trades give true, 3 give false. The profit factor
// is the same for all buckets, so it cannot influence their ranking.
Json session_stats(long long trades, double win, double total, double avg, bool block = false) {
  return Json{{"trades", trades},     {"win_rate_pct", win}, {"total_pnl", total},   {"avg_pnl", avg},
              {"profit_factor", 1.2}, {"block", block},      {"usable", trades >= 5}};
}

// Every JSON file below `dir` parses with the strict reader (no bare
// Infinity or NaN).
void expect_strict_json_files(const fs::path& dir) {
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    if (e.path().extension() != ".json") continue;
    // Names the file in the failure message, as accept() itself only returns true or false.
    SCOPED_TRACE(e.path().string());
    EXPECT_TRUE(nlohmann::json::accept(testing::read_file(e.path())));
  }
}

// Calls the briefing functions directly, on a temporary app directory with prepared trade factors.
// Child processes are replaced by a recorder, and a model is reachable only after bind_model.
class BriefingTest : public ::testing::Test {
 protected:
  testing::AppDirFixture app;
  testing::FakeHttpServer fake;
  // Holds one argument list for each child that would have been started, in call order.
  std::vector<std::vector<std::string>> started;
  ChildStarter previous;

  void SetUp() override {
    // The lambda captures this fixture, so TearDown must restore the former starter before the
    // object is gone.
    previous = set_child_starter([this](const std::vector<std::string>& argv) { started.push_back(argv); });
    // The buckets are chosen to exercise the ranking. Three sessions tie at 20 trades, two of
    // those also tie at a 70% win rate, and ASIA alone is blocked. ASIA_NOISE has the best win
    // rate but only 3 trades.
    Json sessions{{"LONDON", session_stats(20, 60, 110, 5.5)},
                  {"ASIA", session_stats(20, 70, 40, -1, true)},
                  {"NEW_YORK", session_stats(20, 70, 90, 2)},
                  {"ASIA_NOISE", session_stats(3, 90, 10, 3)}};
    // The count of recovered trades is left out on purpose of the quality block; the summary has
    // to report it as 0.
    Json factors{{"quality", {{"ready", true}, {"usable_trade_count", 63}, {"excluded_incomplete_count", 4}}},
                 {"session", sessions},
                 {"regime", {{"RANGING", session_stats(12, 55, 30, 2.5)}}},
                 {"strategy", Json::object()}};
    testing::write_file(core::get_logs_dir() / "performance_factors.json", factors.dump(2));
  }
  void TearDown() override { set_child_starter(previous); }

  // Binds the risk-manager role to a model of the fake provider.
  void bind_model() {
    const fs::path cfg = app.app_dir() / "config";
    testing::write_file(cfg / "llm_providers.json", Json{{"providers",
                                                          {{"fakeai",
                                                            {{"baseUrl", fake.base_url() + "/v1"},
                                                             {"api", "openai-completions"},
                                                             {"apiKey", "sk-fake-0123456789"},
                                                             {"models", Json::array({Json{{"id", "m1"}}})}}}}}}
                                                        .dump(2));
    // Both roles point to the same model, so a request made for either one arrives at the same
    // fake server.
    testing::write_file(cfg / "agent_models.json", Json::array({Json{{"role", "风险管理员"}, {"model", "fakeai/m1"}},
                                                                Json{{"role", "趋势分析师"}, {"model", "fakeai/m1"}}})
                                                       .dump(2));
  }
  // Moves the modification time into the past, which is what freshness is judged by. Call it after
  // writing the file, since a write sets the time back to now.
  void age(const fs::path& p, double seconds) {
    ASSERT_TRUE(base::set_file_mtime(p, base::from_epoch(base::now_epoch() - seconds)));
  }
};

// The object is taken from the first opening to the last closing brace, so nested objects survive
// and prose around them is ignored.
TEST(BriefingReply, ParsesTheObjectBetweenTheOuterBraces) {
  EXPECT_EQ(parse_agent_reply("Here you go:\n{\"a\": {\"b\": 1}}\nThanks.")["a"]["b"], 1);
  // Each reply fails differently: no braces at all, valid JSON without an object, braces around
  // text that does not parse, and a closing brace that comes before the opening one.
  for (const char* reply : {"no json here", "[1, 2]", "{not json}", "} backwards {"}) {
    SCOPED_TRACE(reply);
    try {
      parse_agent_reply(reply);
      // Reached only when no exception was thrown, which would otherwise let the case pass
      // unnoticed.
      ADD_FAILURE() << "parsed";
    } catch (const std::runtime_error& e) {
      // The message must carry the complete reply, not just the part between the braces.
      EXPECT_EQ(std::string(e.what()), std::string("Unable to parse LLM output: ") + reply);
    }
  }
}

TEST_F(BriefingTest, TradeBriefWithTheModelsAnswer) {
  bind_model();
  fake.set_fallback(
      chat_reply("Sure.\n{\"best_session_regime\": [\"LONDON/RANGING\"], \"failure_patterns\": [\"late entries\"], "
                 "\"what_to_avoid\": [\"ASIA\"], \"summary\": {}}\nDone."));
  const Json snapshot = refresh_trade_post_event_snapshots(true);
  // The snapshot and the brief are both built from this single answer.
  EXPECT_EQ(fake.count("/v1/chat/completions"), 1u);
  EXPECT_EQ(snapshot["source"], "local+dozuza");
  EXPECT_EQ(snapshot["dozuza"]["failure_patterns"][0], "late entries");
  // Most trades first, then the higher win rate, then the higher total.
  const Json& rows = snapshot["top_buckets"]["session"];
  // Four sessions go in and three come out: ASIA_NOISE with its 3 trades is left out in spite of
  // its 90% win rate.
  ASSERT_EQ(rows.size(), 3u);
  // All three have 20 trades. NEW_YORK and ASIA share 70% and are separated by their totals, 90
  // against 40; LONDON comes last with 60%, although its total of 110 is the highest.
  EXPECT_EQ(rows[0]["name"], "NEW_YORK");
  EXPECT_EQ(rows[1]["name"], "ASIA");
  EXPECT_EQ(rows[2]["name"], "LONDON");
  // The factor file gives no multiplier for this session, so 1.0 is the default.
  EXPECT_EQ(rows[0]["live_multiplier"], 1.0);
  EXPECT_EQ(snapshot["summary"], (Json{{"usable_trade_count", 63},
                                       {"excluded_incomplete_count", 4},
                                       {"excluded_recovered_count", 0},
                                       {"ready", true}}));

  const Json brief = testing::read_json_file(trade_brief_path());
  EXPECT_EQ(brief["source"], "local+dozuza");
  // The whole object is compared, so the reply's "summary" key must not be carried into the brief.
  EXPECT_EQ(brief["dozuza"], (Json{{"best_session_regime", {"LONDON/RANGING"}},
                                   {"failure_patterns", {"late entries"}},
                                   {"what_to_avoid", {"ASIA"}}}));
  EXPECT_EQ(brief["highlights"]["best_session"]["name"], "NEW_YORK");
  EXPECT_EQ(brief["highlights"]["best_regime"]["name"], "RANGING");
  // ASIA ranks second among the top sessions and is still listed for caution: it is the one with
  // the block flag set and a negative average.
  ASSERT_EQ(brief["highlights"]["caution_sessions"].size(), 1u);
  EXPECT_EQ(brief["highlights"]["caution_sessions"][0]["name"], "ASIA");
  // The middle line takes its 63 from the usable trade count, and the last one shows the best
  // session's win rate of 70 with one decimal.
  EXPECT_EQ(brief["narrative"], (Json{"今日() 无真实成交", "历史窗口样本 63 笔（用于策略参考，不代表今日表现）",
                                      "强势时段: NEW_YORK 胜率70.0%"}));
  expect_strict_json_files(app.app_dir());
}

TEST_F(BriefingTest, ModelDownLeavesTheErrorBesideTheLocalBrief) {
  bind_model();
  fake.set_fallback({500, R"({"error": "overloaded"})"});
  const Json snapshot = refresh_trade_post_event_snapshots(true);
  EXPECT_EQ(snapshot["source"], "local");
  EXPECT_TRUE(snapshot.contains("dozuza_error"));
  EXPECT_FALSE(snapshot.contains("dozuza"));
  const Json brief = testing::read_json_file(trade_brief_path());
  // The snapshot and the brief record the same failure, so either file explains why the model's
  // part is absent.
  EXPECT_EQ(brief["dozuza_error"], snapshot["dozuza_error"]);
  EXPECT_EQ(brief["narrative"].size(), 3u);
  // The error text is stored in this file, so it must not contain the provider's key.
  EXPECT_EQ(testing::read_file(factor_snapshot_path()).find("sk-fake"), std::string::npos);
}

// Two age limits are checked on one file. At 60 s nothing happens; at 100 s a child is due but a
// direct refresh still returns the stored snapshot; at 200 s both act.
TEST_F(BriefingTest, SnapshotAgeDecidesBetweenStoredRefreshAndChild) {
  bind_model();
  fake.set_fallback(chat_reply("{}"));
  write_brief_json(factor_snapshot_path(), Json{{"source", "stored"}});
  // One age of the stored snapshot with the two expected outcomes: whether a direct refresh
  // rebuilds it and whether a child is scheduled.
  struct Case {
    double age_s;
    bool refreshed, child;
  };
  // Fresh within 120 s for a refresh, within 90 s for the child.
  for (const Case c : {Case{60, false, false}, Case{100, false, true}, Case{200, true, true}}) {
    SCOPED_TRACE(c.age_s);
    // Written anew in each pass, because a refresh replaces both the content and the modification
    // time.
    write_brief_json(factor_snapshot_path(), Json{{"source", "stored"}});
    age(factor_snapshot_path(), c.age_s);
    started.clear();
    // Scheduling can come before the direct refresh because the recorder starts nothing: the file
    // keeps its age for the second check.
    EXPECT_EQ(schedule_trade_post_event_refresh(), c.child);
    EXPECT_EQ(started.size(), c.child ? 1u : 0u);
    // started[0] exists only when a child was due. The comparison skips argv[0], the path of the
    // executable.
    if (c.child)
      EXPECT_EQ(std::vector<std::string>(started[0].begin() + 1, started[0].end()),
                (std::vector<std::string>{"dozuza_bridge.tool", "trade"}));
    fake.clear_requests();
    const Json s = refresh_trade_post_event_snapshots(false);
    EXPECT_EQ(s["source"] == "stored", !c.refreshed);
    EXPECT_EQ(fake.count("/v1/chat/completions"), c.refreshed ? 1u : 0u);
  }
}

TEST_F(BriefingTest, MacroContextLocalAndFromTheModel) {
  // Four entries are stored and three are expected back, so the local context keeps the first
  // three in their order.
  write_brief_json(factor_snapshot_path(), Json{{"dozuza", {{"best_session_regime", {"a", "b", "c", "d"}}}}});
  // Unbound model: the local record with the failure.
  Json local = build_macro_context(Json{{"session_name", "LONDON"}}, Json::object(), Json::array());
  EXPECT_EQ(local["source"], "local");
  EXPECT_EQ(local["best_session_regime"], Json({"a", "b", "c"}));
  // Only the session name was supplied; direction and structure fall back to NEUTRAL and UNKNOWN.
  EXPECT_EQ(local["summary"],
            (Json{{"session_direction", "NEUTRAL"}, {"session_name", "LONDON"}, {"market_structure", "UNKNOWN"}}));
  EXPECT_TRUE(local.contains("dozuza_error"));

  bind_model();
  fake.set_fallback(chat_reply(R"({"summary": {"macro_bias": "LONG"}, "avoid_patterns": ["fade"]})"));
  const Json model = build_macro_context(Json::object(), Json::object(), Json::array());
  // A context from the model is marked "dozuza" alone, unlike the briefs, which are marked
  // "local+dozuza".
  EXPECT_EQ(model["source"], "dozuza");
  EXPECT_EQ(model["summary"]["macro_bias"], "LONG");
  // The result is also stored, so a later load returns the same record without asking the model.
  EXPECT_EQ(load_macro_context(), model);
}

TEST_F(BriefingTest, ApprovalChainBriefDropsQualityGateRisks) {
  bind_model();
  // The first risk names the quality gate in its item, the second names critical anomalies in its
  // detail, and both use unusual letter case. The filter therefore has to look at both fields and
  // ignore case; only "drawdown" remains.
  fake.set_fallback(chat_reply(
      R"({"historical_hints": ["hint"], "next_step": "wait", "risks": [
        {"item": "QUALITY GATE not met"}, {"item": "x", "detail": "Critical_Anomalies=2"},
        {"item": "drawdown", "detail": "rising"}]})"));
  const Json payload{{"stage", "SHADOW"},
                     {"decision",
                      {{"status", "REVIEW_PENDING"},
                       {"nextStep", "manual review"},
                       {"missingConditions", {"paper days"}},
                       {"canPromote", true}}}};
  const Json brief = refresh_governance_brief("approval_chain", payload);
  EXPECT_EQ(brief["status"], "REVIEW_PENDING");
  // The payload's nextStep wins over the "wait" which the model suggested.
  EXPECT_EQ(brief["next_step"], "manual review");
  EXPECT_EQ(brief["missing_conditions"], Json({"paper days"}));
  // A list that the payload lacks becomes an empty array, so readers find the key in any case.
  EXPECT_EQ(brief["recommended_actions"], Json::array());
  EXPECT_EQ(brief["source"], "local+dozuza");
  EXPECT_EQ(brief["dozuza"]["historical_hints"], Json({"hint"}));
  ASSERT_EQ(brief["dozuza"]["risks"].size(), 1u);
  EXPECT_EQ(brief["dozuza"]["risks"][0]["item"], "drawdown");
  EXPECT_EQ(testing::read_json_file(core::get_logs_dir() / "dozuza_training_brief.json"), brief);

  // The model sees the compact payload.
  const std::string sent = fake.requests().back().body;
  // The payload says canPromote; finding can_promote in the request shows that the compact form
  // was sent.
  EXPECT_NE(sent.find("can_promote"), std::string::npos);
  EXPECT_NE(sent.find("REVIEW_PENDING"), std::string::npos);

  // A risk that is not a map fails the pass.
  fake.set_fallback(chat_reply(R"({"historical_hints": [], "risks": ["plain text"]})"));
  const Json failed = refresh_governance_brief("approval_chain", payload);
  // One malformed risk discards the model's entire answer, even its valid historical_hints, and
  // the brief falls back to the local part with the error.
  EXPECT_EQ(failed["source"], "local");
  EXPECT_TRUE(failed.contains("dozuza_error"));
}

TEST_F(BriefingTest, GovernanceLifecycleBriefWithoutAModel) {
  const Json payload{{"trainingLifecycle", {{"readyForTraining", true}, {"blockedReasons", Json::array()}}},
                     {"autoGovernance", {{"lastReason", "gates pending"}}}};
  const Json brief = refresh_governance_brief("governance_lifecycle", payload);
  // Ready together with an empty list of blocking reasons gives READY.
  EXPECT_EQ(brief["training_status"], "READY");
  // The payload has a last reason but no status for auto governance, so the status falls back to
  // NOOP.
  EXPECT_EQ(brief["auto_governance_status"], "NOOP");
  EXPECT_EQ(brief["auto_governance_reason"], "gates pending");
  EXPECT_TRUE(brief.contains("dozuza_error"));
  EXPECT_EQ(load_governance_brief("governance_lifecycle"), brief);
  // The payload says nothing about a live learner; the compact form still has the section, with
  // "shadow" as its mode.
  EXPECT_EQ(compact_governance_payload("governance_lifecycle", payload)["live_learner"]["current_mode"], "shadow");
}

// The kind becomes part of a file name and an argument of the child, so it is checked before
// anything is written or started.
TEST_F(BriefingTest, SchedulingRefusesAKindThatIsNoPlainName) {
  // The list covers parent directories, both kinds of path separator, a leading dot, a space and
  // the empty name.
  for (const char* kind : {"../evil", "a/b", "..", ".hidden", "a b", "", "kind\\x"}) {
    SCOPED_TRACE(kind);
    EXPECT_FALSE(schedule_governance_brief_refresh(kind, Json{{"x", 1}}));
  }
  EXPECT_TRUE(started.empty());
  const fs::path state = app.app_dir() / "data" / "project_state";
  // Not even the directory for payloads may exist yet, which shows that the refusal comes before
  // the first write.
  EXPECT_FALSE(fs::exists(state));
  EXPECT_FALSE(fs::exists(app.app_dir() / "data" / "evil_payload.json"));

  ASSERT_TRUE(schedule_governance_brief_refresh("approval_chain", Json{{"stage", "SHADOW"}}));
  ASSERT_EQ(started.size(), 1u);
  const fs::path payload = state / "dozuza_approval_chain_payload.json";
  // The child gets the path of the payload file and not its content, so the file has to be
  // complete before the child starts.
  EXPECT_EQ(std::vector<std::string>(started[0].begin() + 1, started[0].end()),
            (std::vector<std::string>{"dozuza_bridge.tool", "governance", "approval_chain", payload.string()}));
  EXPECT_EQ(testing::read_json_file(payload), (Json{{"stage", "SHADOW"}}));
}

TEST_F(BriefingTest, WeeklyReviewKeepsTheSkillFileAndItsEdits) {
  bind_model();
  // The model names a skill path of its own; only the fixed one is used.
  const fs::path elsewhere = app.home() / "elsewhere" / "SKILL.md";
  // The reply mixes usable and unusable parts: the failure patterns and the skill summary are
  // taken, while the empty notes, the action items and the skill's status and path are not.
  fake.set_fallback(chat_reply(Json{{"failure_patterns", {"chasing"}},
                                    {"memory_notes", ""},
                                    {"action_items", {"ignored"}},
                                    {"skill",
                                     {{"name", "gold-weekend-review"},
                                      {"status", "patched"},
                                      {"path", elsewhere.string()},
                                      {"summary", {"model summary"}}}}}
                                   .dump()));
  // The governance briefs are refreshed from the payloads last handed over.
  write_brief_json(governance_payload_path("approval_chain"), Json{{"decision", {{"status", "REVIEW_PENDING"}}}});
  const Json first = refresh_weekly_review(true);
  // REVIEW_PENDING comes from the payload written just above, which shows that the review
  // refreshed the approval brief before composing its summary.
  EXPECT_EQ(first["executive_summary"][1], "宏观偏向 NEUTRAL，训练状态 REVIEW_PENDING。");
  const fs::path skill = app.home() / ".openclaw" / "dozuza" / "skills" / "gold-weekend-review" / "SKILL.md";
  EXPECT_EQ(weekly_skill_path(), skill);
  ASSERT_TRUE(fs::exists(skill));
  EXPECT_FALSE(fs::exists(elsewhere));
  // The status tells what happened to the file on disk; the model's claim of "patched" is
  // overruled.
  EXPECT_EQ(first["skill"]["status"], "local_fallback_created");
  EXPECT_EQ(first["skill"]["path"], skill.string());
  EXPECT_EQ(first["skill"]["summary"], Json({"model summary"}));
  EXPECT_EQ(first["source"], "local+dozuza");
  EXPECT_EQ(first["failure_patterns"], Json({"chasing"}));
  EXPECT_EQ(first["memory_notes"].size(), 2u);  // empty text does not replace
  EXPECT_EQ(first["action_items"].size(), 3u);  // the reply's items are not taken
  const std::string created = testing::read_file(skill);
  EXPECT_TRUE(created.starts_with("---\nname: \"gold-weekend-review\"\ndescription: "));
  EXPECT_NE(created.find("## GUARDRAILS\n- 不直接参与实时开仓决策。"), std::string::npos);

  // Appends to the generated text as a user would. The next review must report the file as
  // existing and leave every byte of it alone.
  testing::write_file(skill, created + "\nmy own note\n");
  const Json second = refresh_weekly_review(true);
  EXPECT_EQ(second["skill"]["status"], "existing");
  EXPECT_EQ(testing::read_file(skill), created + "\nmy own note\n");

  // Once the file is deleted it is created again, so its presence alone decides and no memory of
  // the earlier creation is kept.
  fs::remove(skill);
  EXPECT_EQ(refresh_weekly_review(true)["skill"]["status"], "local_fallback_created");

  const fs::path reports = app.app_dir() / "reports";
  const Json stored = testing::read_json_file(reports / "dozuza_weekly_review.json");
  EXPECT_EQ(stored["goal_progress"]["period"], "monthly");
  // There is no ledger in this test, so both rates are 0.0% and the verdict is WATCH.
  EXPECT_EQ(stored["governance_notes"].back(), "终态门禁(月): 回撤 0.0% / 自治率 0.0% => WATCH");
  // The registry must hold the same skill record as the stored review, status and path included.
  EXPECT_EQ(
      testing::read_json_file(app.app_dir() / "data" / "project_state" / "dozuza_skill_registry.json")["skills"][0],
      stored["skill"]);
  EXPECT_TRUE(testing::read_file(reports / "dozuza_weekly_review.md").starts_with("# Dozuza Weekly Review\n\n"));
  expect_strict_json_files(app.app_dir());
}

TEST_F(BriefingTest, LocalReviewFromNoticesAndAnEmptySample) {
  // Replaces the factors from SetUp, so the usable trade count falls from 63 to 0.
  testing::write_file(core::get_logs_dir() / "performance_factors.json", "{}");
  // Each notice carries its own file name as its pattern, so the check below can match the two
  // without relying on the order in which they are read.
  for (const char* name : {"review_notify_1.json", "review_notify_2.json"})
    testing::write_file(core::get_logs_dir() / name, Json{{"pattern", name}}.dump());
  const Json review = local_weekly_review();
  ASSERT_EQ(review["failure_patterns"].size(), 2u);
  for (const auto& f : review["failure_patterns"]) EXPECT_EQ(f["_file"], f["pattern"]);
  ASSERT_EQ(review["action_items"].size(), 4u);
  // The shortage of samples is put in front of the other action items, which makes four in total.
  EXPECT_EQ(review["action_items"][0], "当前 usable_trade_count=0，先处理自然闭环样本不足。");
  // No governance brief exists in this test, hence UNKNOWN as the training status.
  EXPECT_EQ(review["executive_summary"][1], "宏观偏向 NEUTRAL，训练状态 UNKNOWN。");
}

TEST_F(BriefingTest, AFreshReviewIsServedAsStored) {
  const fs::path path = app.app_dir() / "reports" / "dozuza_weekly_review.json";
  write_brief_json(path, Json{{"title", "stored"}});
  // Half an hour old still counts as fresh for the review, far longer than the two minutes allowed
  // for the trade snapshot.
  age(path, 1800);
  // Taken after the ageing, so any rewrite of the file would show up as a newer time.
  const auto before = fs::last_write_time(path);
  EXPECT_EQ(refresh_weekly_review(false)["title"], "stored");
  EXPECT_EQ(fs::last_write_time(path), before);
  EXPECT_FALSE(fs::exists(app.app_dir() / "reports" / "dozuza_weekly_review.md"));
}

TEST(BriefingMarkdown, ReviewItems) {
  // The three patterns try the sources of a title: "name", then "task", and with neither of them
  // the word "item". The string in place of a list and the empty summary must both be rendered as
  // 无.
  const Json review{{"title", "T"},
                    {"executive_summary", {"line"}},
                    {"best_patterns", Json::array({Json{{"name", "LONDON"}, {"detail", "good"}, {"priority", "P1"}},
                                                   Json{{"task", "only title"}}, Json{{"summary", "no title"}}})},
                    {"failure_patterns", "not a list"},
                    {"skill", {{"name", "s"}, {"status", "existing"}, {"path", "/p"}, {"summary", Json::array()}}}};
  const std::string md = render_weekly_review_markdown(review);
  for (const char* expected :
       {"- Skill: s (existing)\n", "## Best Patterns\n- [P1] LONDON: good\n- only title\n- item: no title\n",
        "## Failure Patterns\n- 无\n", "## Skill Summary\n- 无\n", "## Executive Summary\n- line\n"}) {
    EXPECT_NE(md.find(expected), std::string::npos) << expected << "\n" << md;
  }
}

TEST_F(BriefingTest, GoalReportsFromTheLedger) {
  // Read once, so all the rows are dated from the same moment.
  const double now = base::now_epoch();
  std::string ledger;
  // Appends one closed trade as a line of JSON. The age is given in days and may be a fraction:
  // 1.5 means 129600 seconds before now.
  const auto row = [&](double days_ago, const char* strategy, double pnl) {
    ledger += Json{{"action", "CLOSE"},
                   {"strategy", strategy},
                   {"pnl", pnl},
                   {"closed_at", base::fmt_utc_z(base::from_epoch(now - days_ago * 86400.0))}}
                  .dump() +
              "\n";
  };
  // Outside the week but inside the month, so the weekly report counts 2 trades and the monthly
  // one 3.
  row(20, "trend", 300);
  row(3, "trend", -50);
  row(1.5, "manual", 20);
  testing::write_file(core::get_storage_root() / "logs" / "trading_ledger.ndjson", ledger);

  const Json reports = refresh_goal_progress_reports();
  const fs::path dir = app.app_dir() / "reports";
  EXPECT_EQ(testing::read_json_file(dir / "goal_progress_weekly.json"), reports["weekly"]);
  EXPECT_EQ(reports["weekly"]["window"]["closed_trade_count"], 2);
  EXPECT_EQ(reports["monthly"]["window"]["closed_trade_count"], 3);
  // The windows differ but the gates do not, so the gates are not worked out separately for each
  // window.
  EXPECT_EQ(reports["weekly"]["gates"], reports["monthly"]["gates"]);
  // The expected figures follow from the three rows: 300 - 50 + 20 = 270, and two of three trades
  // are not manual, which gives 66.67% and fails the 85% gate.
  const std::string md = testing::read_file(dir / "goal_progress_monthly.md");
  EXPECT_TRUE(md.starts_with("# Goal Progress Monthly\n\n- Generated At: ")) << md;
  for (const char* expected :
       {"- Status: WATCH\n", "- Thresholds: max_drawdown_pct<=10.0, autonomy_rate_pct>=85.0\n", "- Closed Trades: 3\n",
        "- Realized PnL: 270.0\n", "- Autonomy Rate: 66.67%\n", "- Autonomy Gate: 66.67 >= 85.0 (FAIL)\n"}) {
    EXPECT_NE(md.find(expected), std::string::npos) << expected << "\n" << md;
  }
  // A window without trades has no autonomy rate.
  const Json empty{{"gates", Json::object()}, {"window", {{"closed_trades", 0}}}};
  // The percent sign belongs to the fixed text of the line, so a missing rate is printed as
  // "N/A%".
  EXPECT_NE(goal_report_markdown("G", empty).find("- Autonomy Rate: N/A%\n"), std::string::npos);
  expect_strict_json_files(dir);
}

}  // namespace PELMORA_UNITY_ID
}  // namespace pelmora::evolution::briefing
