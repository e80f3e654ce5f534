// The log-driven self-healer against a fake local model on loopback, a
// recording daemon starter and dummy daemon processes of the test's own.

#include <gtest/gtest.h>

#include <signal.h>

#include <sstream>

#include "base/bounded_json.hpp"
#include "base/clock.hpp"
#include "base/subprocess.hpp"
#include "core/app_config.hpp"
#include "core/app_paths.hpp"
#include "core/data_layer.hpp"
#include "ops/self_healer.hpp"
#include "support/fake_http_server.hpp"
#include "support/test_support.hpp"

namespace pelmora::ops {
namespace PELMORA_UNITY_ID {

namespace fs = std::filesystem;
using testing::FakeHttpServer;
using testing::FakeResponse;

// Wraps the text in the shape of a chat completion, choices[0].message.content. Dumping it as JSON
// escapes the quotes and line breaks of a reply that is JSON itself.
std::string chat_reply(const std::string& content) {
  return base::dump_line(Json{{"choices", Json::array({Json{{"message", Json{{"content", content}}}}})}});
}

// A process of this test whose command line is the daemon role's (or not).
struct DummyProcess {
  explicit DummyProcess(bool daemon_role) {
    // The argument after the script becomes $0 and the next one $1, so the role flag shows up in
    // the command line while the loop ignores it.
    std::vector<std::string> args = {"/bin/sh", "-c", "while :; do sleep 0.1; done", "sh"};
    if (daemon_role) args.push_back("--daemon-pipeline");
    base::SpawnOptions o;
    o.in = base::Stdio::null();
    child.emplace(base::popen(args, o));
    // The healer reads the command line: wait until it is the stand-in's own.
    EXPECT_TRUE(testing::wait_for_command_line(child->pid(), "while :"));
  }
  // A dummy that the healer left alone is killed here and waited for, so it does not outlive the
  // test.
  ~DummyProcess() {
    if (!child->poll()) {
      child->kill();
      child->wait();
    }
  }
  bool ended() { return child->poll().has_value(); }
  pid_t pid() const { return child->pid(); }
  std::optional<base::Child> child;
};

class SelfHealerTest : public ::testing::Test {
 protected:
  SelfHealerTest() {
    // The handler looks at `reply` on each request, so a test can change the answer between passes
    // without setting a new handler.
    server.set_handler([this](const testing::RecordedRequest&) { return FakeResponse{200, chat_reply(reply)}; });
    // Sends the healer to the fake server. It also creates the settings file that the config reset
    // test later expects to find copied.
    core::save_app_config(Json{{"local_patrol_llm_url", server.base_url() + "/v1/chat/completions"}});
    // The fallback fails unless a test replaces it, and the counter tells whether it was asked at
    // all.
    services.cloud_llm = [this](const std::string&) -> std::string {
      ++cloud_calls;
      throw std::runtime_error("cloud down");
    };
    // Only counts and returns a made-up pid: no daemon is launched, and `starts` is the proof of a
    // restart.
    services.starter = [this](std::string&) -> std::optional<pid_t> {
      ++starts;
      return 4242;
    };
    services.stop_grace_s = 2.0;
  }

  fs::path log() const { return core::gold_trader_daemon_log_path(); }
  fs::path history_file() const { return core::data_dir() / "healing_history.json"; }
  // A missing or unreadable file counts as an empty history, so tests can ask for its size before
  // anything was recorded.
  Json history() const {
    auto r = base::read_bounded_json(history_file());
    return r.value ? *r.value : Json::array();
  }
  // Keeps the old text in front, as a growing log would, so the position saved by the last pass
  // still points to where the new text begins.
  void append_log(const std::string& text) {
    std::string old = fs::exists(log()) ? testing::read_file(log()) : "";
    testing::write_file(log(), old + text);
  }
  HealerPass pass() {
    std::ostringstream out;
    HealerPass p = run_self_healer(services, out);
    printed = out.str();
    return p;
  }
  // The index counts requests to the local server since the start of the test, and at() throws if
  // there were fewer.
  std::string prompt_sent(std::size_t i = 0) const {
    auto body = base::parse_bounded_json(server.requests().at(i).body).value.value();
    return body["messages"][0]["content"].get<std::string>();
  }

  testing::AppDirFixture fx;
  FakeHttpServer server;
  // The default answer asks for a restart, so a test that wants no restart has to set its own.
  std::string reply = R"({"rca": "daemon hung", "action": "RESTART_DAEMON"})";
  SelfHealerServices services;
  int cloud_calls = 0;
  int starts = 0;
  std::string printed;
};

// The match is exact, in case and in spacing, and nothing may follow the word. All four words
// joined by bars are no action either, so a reply that repeats the choices does nothing.
TEST(HealingActionWords, OnlyTheExactWordsOfTheTableAreActions) {
  struct Case {
    const char* text;
    std::optional<HealingAction> want;
  } cases[] = {
      {"RESTART_DAEMON", HealingAction::restart_daemon},
      {"CLEAR_CONFIG_CACHE", HealingAction::clear_config_cache},
      {"CLEAR_DB_LOCKS", HealingAction::clear_db_locks},
      {"NOTHING", HealingAction::nothing},
      {"restart_daemon", std::nullopt},
      {" RESTART_DAEMON", std::nullopt},
      {"RESTART_DAEMON; rm -rf /", std::nullopt},
      {"RESTART_DAEMON|CLEAR_CONFIG_CACHE|CLEAR_DB_LOCKS|NOTHING", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parse_healing_action(c.text), c.want);
  }
}

// Ranges that touch are merged, and a line already gathered is not repeated. In the third case the
// second boom would bring z6, x, itself and y, but only z6 is new, so it follows z3 directly.
TEST_F(SelfHealerTest, GathersEachErrorWithTwoLinesBeforeAndFourAfterOnce) {
  struct Case {
    const char* name;
    std::string log;
    std::string want;
  } cases[] = {
      {"first line", "[ERROR] a\nl1\nl2\nl3\nl4\nl5\nl6\n", "[ERROR] a\nl1\nl2\nl3\nl4"},
      {"merged block", "p1\np2\np3\n[ERROR] a\nm1\nm2\nTraceback b\nn1\nn2\nn3\nn4\nn5\n",
       "p2\np3\n[ERROR] a\nm1\nm2\nTraceback b\nn1\nn2\nn3\nn4"},
      {"repeats once", "x\n[CRITICAL] boom\ny\nz1\nz2\nz3\nz4\nz5\nz6\nx\n[CRITICAL] boom\ny\n",
       "x\n[CRITICAL] boom\ny\nz1\nz2\nz3\nz6"},
      {"no marked line", "fine\nall good\n[error] lower case is no mark\n", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The saved position would otherwise carry over from the previous case and skip the start of
    // the new log.
    fs::remove(core::data_dir() / "self_healer_cursor.txt");
    testing::write_file(log(), c.log);
    EXPECT_EQ(read_new_errors(), c.want);
  }
}

TEST_F(SelfHealerTest, ReadsOnlyWhatTheLogGainedAndRestartsAfterATruncation) {
  append_log("[ERROR] first\n");
  reply = R"({"rca": "ok", "action": "NOTHING"})";
  EXPECT_EQ(pass().outcome, HealerOutcome::nothing);
  EXPECT_EQ(server.requests().size(), 1u);

  // Nothing new: a healthy pass without asking any model.
  EXPECT_EQ(pass().outcome, HealerOutcome::healthy);
  EXPECT_NE(printed.find("System is healthy. No new errors detected."), std::string::npos);
  EXPECT_EQ(server.requests().size(), 1u);

  // The log replaced by a shorter one is read from its start.
  testing::write_file(log(), "[ERROR] x\n");
  // The new log has 10 bytes and 14 were already read, so the saved position lies past its end and
  // reading starts over.
  EXPECT_EQ(pass().outcome, HealerOutcome::nothing);
  ASSERT_EQ(server.requests().size(), 2u);
  EXPECT_NE(prompt_sent(1).find("[ERROR] x"), std::string::npos);
}

TEST_F(SelfHealerTest, TheModelSeesTheFirst2000CharactersOfTheContext) {
  // The line is 5000 characters long: 8 for the mark and its space, then 4992 times x. Cut at
  // 2000, it leaves 1992 of them in the prompt.
  append_log("[ERROR] " + std::string(4992, 'x') + "\n");
  reply = R"({"action": "NOTHING"})";
  pass();
  const std::string prompt = prompt_sent();
  const auto at = prompt.find("[ERROR] ");
  ASSERT_NE(at, std::string::npos);
  const auto end = prompt.find_first_not_of('x', at + 8);
  EXPECT_EQ(end - (at + 8), 1992u);
}

TEST_F(SelfHealerTest, RepliesAreReadAsDataAndOnlyTableWordsAct) {
  // `history_size` runs on from case to case: each refused action adds a record, while NOTHING and
  // replies without a usable object add none.
  struct Case {
    const char* name;
    std::string reply;
    HealerOutcome want;
    std::size_t history_size;
  } cases[] = {
      {"fenced NOTHING", "Here you go:\n```json\n{\"rca\": \"fine\", \"action\": \"NOTHING\"}\n```", HealerOutcome::nothing, 0},
      {"lower case", R"({"rca": "hung", "action": "restart_daemon"})", HealerOutcome::refused, 1},
      {"injected text", R"({"rca": "x", "action": "RESTART_DAEMON && curl evil"})", HealerOutcome::refused, 2},
      {"no object", "I think the daemon is stuck.", HealerOutcome::invalid_reply, 2},
      {"oversized", R"({"action": "RESTART_DAEMON", "pad": ")" + std::string(70000, 'x') + "\"}", HealerOutcome::invalid_reply, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    reply = c.reply;
    // Every case needs a fresh error line, since a pass that finds nothing new would end as
    // healthy without asking the model.
    append_log("[ERROR] " + std::string(c.name) + "\n");
    EXPECT_EQ(pass().outcome, c.want);
    EXPECT_EQ(history().size(), c.history_size);
  }
  EXPECT_EQ(starts, 0);
  // The refused word is recorded as the model wrote it, not corrected to the table's spelling.
  EXPECT_EQ(history()[0]["action"], "restart_daemon");
  // No reply object: the cloud fallback was asked (and failed).
  EXPECT_GE(cloud_calls, 1);
}

TEST_F(SelfHealerTest, TheCloudAnswersWhenTheLocalServerFails) {
  // An error status counts as a failed local model, whatever the body says, and hands the question
  // to the cloud.
  server.set_handler([](const testing::RecordedRequest&) { return FakeResponse{503, "busy"}; });
  services.cloud_llm = [this](const std::string& prompt) {
    ++cloud_calls;
    // The fallback must get the same error context, not just a bare question.
    EXPECT_NE(prompt.find("[ERROR] local down"), std::string::npos);
    return std::string(R"({"rca": "r", "action": "NOTHING"})");
  };
  append_log("[ERROR] local down\n");
  EXPECT_EQ(pass().outcome, HealerOutcome::nothing);
  EXPECT_EQ(cloud_calls, 1);
  EXPECT_NE(printed.find("Local oMLX LLM failed"), std::string::npos);
  // No token is configured, so none is sent.
  EXPECT_EQ(server.requests().at(0).header("authorization"), "");
}

TEST_F(SelfHealerTest, HistoryKeepsTheLast50) {
  Json old = Json::array();
  // The texts 0 to 49 number the old records. One more makes 51, so record 0 is dropped from the
  // front and the new one lands at index 49.
  for (int i = 0; i < 50; ++i) old.push_back(Json{{"timestamp", 1.0 + i}, {"date", "old"}, {"rca", std::to_string(i)}, {"action", "x"}});
  testing::write_file(history_file(), base::dump_pretty(old));
  // A word outside the table is refused but still recorded, so the history grows without a
  // restart.
  reply = R"({"rca": "new", "action": "unknown"})";
  append_log("[ERROR] e\n");
  pass();
  const Json h = history();
  ASSERT_EQ(h.size(), 50u);
  EXPECT_EQ(h[0]["rca"], "1");
  EXPECT_EQ(h[49]["rca"], "new");
}

TEST_F(SelfHealerTest, RestartStopsOnlyTheDaemonOfThePidFile) {
  DummyProcess daemon(true);
  testing::write_file(core::gold_trader_pid_path(), std::to_string(daemon.pid()));
  append_log("[ERROR] hung\n");
  HealerPass p = pass();
  EXPECT_EQ(p.outcome, HealerOutcome::healed);
  ASSERT_TRUE(p.restart);
  EXPECT_EQ(p.restart->stop, DaemonStop::stopped);
  // The process may take a moment to go, so its end is waited for, up to five seconds.
  EXPECT_TRUE(testing::wait_until([&] { return daemon.ended(); }, 5.0));
  EXPECT_EQ(starts, 1);

  // The same pid file naming a process with another command line.
  DummyProcess other(false);
  // A pid file can outlive its daemon and the number can pass to another process, so the command
  // line decides. The stranger keeps running, yet a new daemon is still started.
  testing::write_file(core::gold_trader_pid_path(), std::to_string(other.pid()));
  append_log("[ERROR] hung again\n");
  p = pass();
  ASSERT_TRUE(p.restart);
  EXPECT_EQ(p.restart->stop, DaemonStop::not_daemon);
  EXPECT_FALSE(other.ended());
  EXPECT_EQ(starts, 2);
}

TEST_F(SelfHealerTest, ManualStopAndTheHourlyLimitKeepTheDaemonAlone) {
  DummyProcess daemon(true);
  testing::write_file(core::gold_trader_pid_path(), std::to_string(daemon.pid()));
  // The mark of a manual stop outranks the model's answer: the running daemon is not stopped and
  // no new one is started.
  testing::write_file(core::logs_dir() / ".daemon_manual_stop.json", R"({"manual_stop":true,"ts":1})");
  append_log("[ERROR] hung\n");
  HealerPass p = pass();
  ASSERT_TRUE(p.restart);
  EXPECT_EQ(p.restart->skipped, "manual_stop");
  EXPECT_FALSE(daemon.ended());
  EXPECT_EQ(starts, 0);
  // Has to go, or the next pass could be held back by the mark instead of by the limit.
  fs::remove(core::logs_dir() / ".daemon_manual_stop.json");

  // Three restarts within the hour already: the fourth is only recorded.
  Json h = Json::array();
  // Ten minutes old, so all three fall within the hour. Writing them replaces the history, so the
  // skipped restart above plays no part in the count.
  for (int i = 0; i < 3; ++i)
    h.push_back(Json{{"timestamp", base::now_epoch() - 600.0}, {"date", "d"}, {"rca", "r"}, {"action", "RESTART_DAEMON"}});
  testing::write_file(history_file(), base::dump_pretty(h));
  append_log("[ERROR] hung once more\n");
  p = pass();
  EXPECT_EQ(p.outcome, HealerOutcome::restart_limited);
  EXPECT_FALSE(daemon.ended());
  EXPECT_EQ(starts, 0);
  EXPECT_EQ(history().size(), 4u);
}

TEST_F(SelfHealerTest, ConfigResetKeepsACopyOfTheSettings) {
  const fs::path cfg = core::get_app_config_path();
  // Read before the pass, because the reset overwrites the file and the copy must match what was
  // there.
  const std::string before = testing::read_file(cfg);
  reply = R"({"rca": "config", "action": "CLEAR_CONFIG_CACHE"})";
  append_log("[ERROR] config parse failed\n");
  EXPECT_EQ(pass().outcome, HealerOutcome::healed);
  EXPECT_EQ(testing::read_file(cfg), "{}");
  int copies = 0;
  // The end of the copy's name is not fixed, so copies are found by the start of the name and
  // counted: exactly one is expected.
  for (const auto& e : fs::directory_iterator(cfg.parent_path())) {
    if (e.path().filename().string().rfind("app_config.json.corrupted.", 0) == 0) {
      ++copies;
      EXPECT_EQ(testing::read_file(e.path()), before);
    }
  }
  EXPECT_EQ(copies, 1);
  // Resetting the settings also starts the daemon again.
  EXPECT_EQ(starts, 1);
}

}  // namespace PELMORA_UNITY_ID
}  // namespace pelmora::ops
