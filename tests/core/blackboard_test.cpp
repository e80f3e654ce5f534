#include <gtest/gtest.h>

#include <functional>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>

#include "base/file_io.hpp"
#include "base/json.hpp"
#include "core/blackboard.hpp"
#include "support/test_support.hpp"

namespace PELMORA_UNITY_ID {
using namespace pelmora;
using namespace pelmora::base;
using namespace pelmora::core;
using pelmora::testing::AppDirFixture;
using pelmora::testing::ClockGuard;
using pelmora::testing::read_file;
using pelmora::testing::read_json_file;
using pelmora::testing::TempDir;
using pelmora::testing::write_file;
namespace fs = std::filesystem;

TEST(Blackboard, UpdateKeepsTheLastValueInMemoryAndFile) {
  TempDir tmp;
  fs::path file = tmp / "state/blackboard_state.json";
  Blackboard bb(file);
  EXPECT_TRUE(bb.empty());
  EXPECT_TRUE(bb.update("Macro_Commander", "daily_calls", 1));
  EXPECT_TRUE(bb.update("Macro_Commander", "daily_calls", 2));
  EXPECT_EQ((*bb.get("Macro_Commander"))["daily_calls"], 2);
  // One compact line, non-ASCII kept.
  bb.update("Macro_Commander", "bias", "看多");
  EXPECT_EQ(read_file(file), R"({"Macro_Commander": {"daily_calls": 2, "bias": "看多"}})");
  EXPECT_EQ(Blackboard(file).get_snapshot(), bb.get_snapshot());
}

// A write lays only the keys this process wrote since its last read over
// the file: every other key keeps what another process wrote meanwhile,
// even one this process once wrote itself.
TEST(Blackboard, WritesKeepWhatOthersWroteSince) {
  TempDir tmp;
  fs::path file = tmp / "blackboard_state.json";
  Blackboard mine(file);
  mine.update("Risk_Commissar", "level", "LOW");
  mine.update("Market_Interpreter", "view", "mine");

  // Another process rewrote the file meanwhile.
  write_file(file, R"({"Risk_Commissar": {"level": "HIGH", "warning": "spread"},
                      "Market_Interpreter": {"view": "theirs", "nested": {"a": 1}},
                      "Local_Patrol": {"ok": true}})");
  mine.update("Market_Interpreter", "regime_subtype", "RANGE");

  Json expected = Json::parse(R"({
    "Risk_Commissar": {"level": "HIGH", "warning": "spread"},
    "Market_Interpreter": {"view": "theirs", "nested": {"a": 1}, "regime_subtype": "RANGE"},
    "Local_Patrol": {"ok": true}})");
  EXPECT_EQ(mine.get_snapshot(), expected);
  EXPECT_EQ(read_json_file(file), expected);
}

TEST(Blackboard, SeveralKeysAtOnceFoldAndPersistOnce) {
  TempDir tmp;
  fs::path file = tmp / "blackboard_state.json";
  Blackboard mine(file);
  write_file(file, R"({"Account": {"currency": "USD"}})");
  EXPECT_TRUE(mine.update_many({{"Account", "balance", 10.5}, {"Shadow_System", "position_open", false},
                                {"Account", "balance", 11.0}}));
  EXPECT_EQ(read_json_file(file),
            Json::parse(R"({"Account": {"currency": "USD", "balance": 11.0}, "Shadow_System": {"position_open": false}})"));
  EXPECT_TRUE(mine.update_many({}));  // nothing to write
  EXPECT_FALSE(fs::exists(tmp / "blackboard_state.json.tmp"));
}

// Within a cycle's writes the board holds its file writes: its reads see
// every change at once, another process's keys written meanwhile stay, and
// the file is written once, when the outermost scope ends, as the same
// writes made one by one would have left it. A board that goes away first
// writes what it held.
TEST(Blackboard, ACyclesWritesReachTheFileOnceAtItsEnd) {
  TempDir tmp;
  const fs::path file = tmp / "blackboard_state.json";
  const fs::path plain_file = tmp / "plain.json";
  auto writes = [](Blackboard& bb) {
    bb.update_many({{"Strategy_Hub", "intent", "HOLD"}, {"Strategy_Hub", "confidence", 0.4}});
    bb.update("Risk_Commissar", "level", "LOW");
    bb.add_logs({{"Risk_Commissar", "REPORT", "heartbeat"}, {"Risk_Commissar", "WARN", "spread"}});
  };
  ClockGuard clock;
  {
    Blackboard plain(plain_file);
    writes(plain);
  }
  Blackboard bb(file);
  {
    const BlackboardCycleWrites cycle;
    {
      const BlackboardCycleWrites nested;
      writes(bb);
    }
    EXPECT_FALSE(fs::exists(file)) << "written before the outermost scope ended";
    EXPECT_EQ((*bb.get("Strategy_Hub"))["intent"], "HOLD");
    write_file(file, R"({"Local_Patrol": {"ok": true}})");
  }
  // The other process's key, then this board's keys over it.
  Json expected = Json{{"Local_Patrol", {{"ok", true}}}};
  const Json plain_board = read_json_file(plain_file);
  for (const auto& [ns, value] : plain_board.items()) expected[ns] = value;
  EXPECT_EQ(read_json_file(file), expected);

  const fs::path gone_file = tmp / "gone.json";
  {
    const BlackboardCycleWrites cycle;
    auto gone = std::make_unique<Blackboard>(gone_file);
    gone->update("Account", "balance", 10.5);
    gone.reset();
    EXPECT_EQ(read_json_file(gone_file), Json::parse(R"({"Account": {"balance": 10.5}})"));
  }
}

// A daemon's poll publishes its board when the board's content changed: a
// key's words, a new message other than a routine report. Its stamps and
// figures, a routine report and a message that says again what one of the
// last of its type said (a reason flapping from poll to poll) wait for the
// heartbeat; this process reads them at once.
// A write outside a poll goes at once.
TEST(Blackboard, APollPublishesTheBoardWhenItsContentChangedElseOnceAMinute) {
  TempDir tmp;
  ClockGuard clock;
  const fs::path file = tmp / "blackboard_state.json";
  Blackboard bb(file);
  struct Step {
    const char* name;
    std::function<void(Blackboard&)> writes;
    double advance;
    bool written;
  } steps[] = {
      {"the first poll", [](Blackboard& b) {
         b.update_many({{"Scheduler", "action", "HOLD"}, {"Scheduler", "confidence", 0.41}});
         b.add_log("Sniper", "REPORT", "Quote: 2650.00/2650.20");
       }, 0.0, true},
      {"a figure moved", [](Blackboard& b) { b.update("Scheduler", "confidence", 0.43); }, 2.0, false},
      {"a routine report", [](Blackboard& b) { b.add_log("Sniper", "REPORT", "Quote: 2650.10/2650.30"); }, 2.0, false},
      {"an alert", [](Blackboard& b) { b.add_log("Sniper", "alert", "Signal: LONG (conf 61.0%)"); }, 2.0, true},
      {"the same alert, other figures", [](Blackboard& b) {
         b.add_log("Sniper", "REPORT", "Quote: 2650.40/2650.60");
         b.add_log("Sniper", "alert", "Signal: LONG (conf 62.5%)");
       }, 2.0, false},
      {"an alert with another reason", [](Blackboard& b) {
         b.add_log("Sniper", "alert", "Signal: LONG (conf 87.5%), reason: macd_lt_signal");
       }, 2.0, true},
      {"the first reason again", [](Blackboard& b) { b.add_log("Sniper", "alert", "Signal: LONG (conf 62.0%)"); },
       2.0, false},
      {"the reasons flapping", [](Blackboard& b) {
         b.add_log("Sniper", "alert", "Signal: LONG (conf 87.1%), reason: macd_lt_signal");
       }, 2.0, false},
      {"a word changed", [](Blackboard& b) { b.update("Scheduler", "action", "OPEN"); }, 2.0, true},
      {"a minute on, figures alone", [](Blackboard& b) { b.update("Scheduler", "confidence", 0.47); }, 60.0, true},
      {"a word changed and back in one poll", [](Blackboard& b) {
         b.update("Scheduler", "action", "HOLD");
         b.update("Scheduler", "action", "OPEN");
       }, 2.0, false},
      {"figures of a key held as it was", [](Blackboard& b) {
         b.update_many({{"Scheduler", "action", "OPEN"}, {"Scheduler", "confidence", 0.47}});
       }, 2.0, false},
      {"a key came, a figure", [](Blackboard& b) { b.update_many({{"Scheduler", "volume", 0.1}}); }, 2.0, true},
      {"a routine report of a new namespace", [](Blackboard& b) { b.add_log("Patrol", "REPORT", "tick 1"); }, 2.0,
       true},
      {"a second routine report there", [](Blackboard& b) { b.add_log("Patrol", "REPORT", "tick 2"); }, 2.0, false},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    clock.clock().advance(step.advance);
    const auto before = fs::exists(file) ? read_file(file) : std::string();
    {
      const BlackboardCycleWrites poll;
      step.writes(bb);
    }
    EXPECT_EQ(read_file(file) != before, step.written);
  }
  // This process reads the held figures at once; the file has them after the heartbeat write.
  EXPECT_EQ((*bb.get("Scheduler"))["confidence"], 0.47);
  EXPECT_EQ(read_json_file(file)["Scheduler"]["confidence"], 0.47);
  EXPECT_EQ(read_json_file(file)["Sniper"]["_logs"].size(), 8u);
  // Outside a poll: at once.
  bb.update("Scheduler", "confidence", 0.5);
  EXPECT_EQ(read_json_file(file)["Scheduler"]["confidence"], 0.5);
}

// A log line keeps its text to 1000 characters: the board stays within its bound.
TEST(Blackboard, ALogLineKeepsItsTextToItsBound) {
  TempDir tmp;
  ClockGuard clock;
  Blackboard bb(tmp / "blackboard_state.json");
  bb.add_log("Risk_Commissar", "WARN", std::string(5000, 'x'));
  bb.add_log("Risk_Commissar", "WARN", std::string(3000, 'x') + "黄金");
  const Json logs = read_json_file(tmp / "blackboard_state.json")["Risk_Commissar"]["_logs"];
  ASSERT_EQ(logs.size(), 2u);
  EXPECT_EQ(logs[0]["text"].get<std::string>().size(), Blackboard::kMaxLogChars);
  EXPECT_EQ(logs[1]["text"].get<std::string>(), std::string(Blackboard::kMaxLogChars, 'x'));
}

// A write that changes nothing in the file leaves it alone; one that
// changes only a number's written form (70 for 70.0), a file that went
// away or another process's value of the key is written.
TEST(Blackboard, AnUnchangedValueLeavesTheFileAlone) {
  TempDir tmp;
  fs::path file = tmp / "blackboard_state.json";
  Blackboard mine(file);
  mine.update_many({{"Account", "balance", 70.0}, {"Shadow_System", "position_open", false}});
  const auto past = fs::last_write_time(file) - std::chrono::hours(1);
  fs::last_write_time(file, past);
  const std::string text = read_file(file);
  mine.update("Account", "balance", 70.0);
  mine.update_many({{"Shadow_System", "position_open", false}, {"Account", "balance", 70.0}});
  EXPECT_EQ(fs::last_write_time(file), past);
  EXPECT_EQ(read_file(file), text);

  mine.update("Account", "balance", 70);
  EXPECT_EQ(read_json_file(file)["Account"]["balance"].dump(), "70");

  fs::remove(file);
  mine.update("Account", "balance", 70);
  ASSERT_TRUE(fs::exists(file));
  EXPECT_EQ(read_json_file(file)["Account"]["balance"].dump(), "70");

  write_file(file, R"({"Account": {"balance": 71}})");
  mine.update("Account", "balance", 70);
  EXPECT_EQ(read_json_file(file)["Account"]["balance"].dump(), "70");
}

// An entry may name a value its caller keeps instead of carrying one: the
// board writes it the same, leaves the caller's value as it was, and a value
// written differently from the held one (a number's kind, a zero's sign, a
// member's place) replaces it.
TEST(Blackboard, AnEntryNamingTheCallersValueWritesItTheSame) {
  struct Case {
    Json held;
    Json next;
    std::string written;
  };
  const Case cases[] = {
      {70, 70.0, "70.0"},
      {70.0, 70, "70"},
      {0.0, -0.0, "-0.0"},
      {Json(5u), Json(5), "5"},
      {Json{{"a", 1}, {"b", "x"}}, Json{{"a", 1}, {"b", "x"}}, R"({"a":1,"b":"x"})"},
      {Json{{"a", 1}, {"b", "x"}}, Json{{"b", "x"}, {"a", 1}}, R"({"b":"x","a":1})"},
      {Json::array({1, "a"}), Json::array({1.0, "a"}), R"([1.0,"a"])"},
      // Leaves of the same kind changed in a value of the same shape.
      {Json{{"i", 1}, {"u", 5u}, {"f", 0.5}, {"b", true}, {"n", nullptr}, {"s", "x"}},
       Json{{"i", -2}, {"u", 7u}, {"f", -0.0}, {"b", false}, {"n", nullptr}, {"s", "y"}},
       R"({"i":-2,"u":7,"f":-0.0,"b":false,"n":null,"s":"y"})"},
      {Json::array({Json{{"f", 1.25}}, true, 3}), Json::array({Json{{"f", 2.5}}, true, 4}), R"([{"f":2.5},true,4])"},
  };
  for (const auto& c : cases) {
    TempDir tmp;
    const fs::path file = tmp / "blackboard_state.json";
    Blackboard bb(file);
    bb.update_many({{"Ns", "k", Json(), &c.held}, {"Ns", "other", 1}});
    EXPECT_EQ(read_json_file(file)["Ns"]["k"], c.held);
    const Json next_before = c.next;
    bb.update_many({{"Ns", "k", Json(), &c.next}});
    EXPECT_EQ(read_json_file(file)["Ns"]["k"].dump(), c.written) << c.written;
    EXPECT_EQ((*bb.get("Ns"))["k"].dump(), c.written) << c.written;
    EXPECT_EQ(c.next.dump(), next_before.dump());
  }
}

// A write over the file as this board last wrote it does not read it again;
// logs and keys come out once each.
TEST(Blackboard, AWriteAfterItsOwnDoesNotReadTheFileAgain) {
  TempDir tmp;
  fs::path file = tmp / "blackboard_state.json";
  Blackboard mine(file);
  mine.update("Account", "balance", 1.0);
  const std::uint64_t reads = file_read_count();
  mine.update("Account", "equity", 2.0);
  mine.add_log("Account", "info", "one");
  mine.update_many({{"Account", "balance", 3.0}});
  EXPECT_EQ(file_read_count(), reads);
  EXPECT_EQ(read_file(file),
            R"({"Account": {"balance": 3.0, "equity": 2.0, "_logs": [{"ts": )" +
                read_json_file(file)["Account"]["_logs"][0]["ts"].dump() + R"(, "type": "info", "text": "one"}]}})");
}

TEST(Blackboard, ReadingOneNamespaceSaysWhatTheFileHeld) {
  TempDir tmp;
  fs::path file = tmp / "blackboard_state.json";
  const Blackboard reader(file);
  using State = Blackboard::FileState;
  EXPECT_EQ(reader.read_file_namespace("Macro_Commander").file, State::missing);

  write_file(file, R"({"Macro_Commander": {"bias": "LONG"}})");
  auto read = reader.read_file_namespace("Macro_Commander");
  EXPECT_EQ(read.file, State::readable);
  EXPECT_EQ(read.ns, (Json{{"bias", "LONG"}}));
  EXPECT_FALSE(reader.read_file_namespace("Risk_Commissar").ns.has_value());

  // Damaged or empty: unreadable, and no namespace even though the board keeps its last view.
  for (const char* text : {"{damaged", ""}) {
    SCOPED_TRACE(text);
    write_file(file, text);
    read = reader.read_file_namespace("Macro_Commander");
    EXPECT_EQ(read.file, State::unreadable);
    EXPECT_FALSE(read.ns.has_value());
  }
  EXPECT_EQ((*reader.get("Macro_Commander"))["bias"], "LONG");
}

// A reader sees another process's later write at its next read; a write it
// makes then keeps that value.
TEST(Blackboard, ReadsFollowTheFileAndWritesNeverRevertIt) {
  TempDir tmp;
  fs::path file = tmp / "blackboard_state.json";
  Blackboard daemon(file), dashboard(file);
  daemon.update("Market_Interpreter", "view", "first");
  EXPECT_EQ((*dashboard.get("Market_Interpreter"))["view"], "first");
  dashboard.update("Dashboard", "seen", true);
  daemon.update("Market_Interpreter", "view", "second");
  EXPECT_EQ((*dashboard.get("Market_Interpreter"))["view"], "second");
  dashboard.add_log("Dashboard", "info", "hello");
  daemon.add_log("Dashboard", "info", "from the daemon");
  const Json board = read_json_file(file);
  EXPECT_EQ(board["Market_Interpreter"]["view"], "second");
  EXPECT_EQ(board["Dashboard"]["seen"], true);
  ASSERT_EQ(board["Dashboard"]["_logs"].size(), 2u);
  EXPECT_EQ(board["Dashboard"]["_logs"][1]["text"], "from the daemon");
}

TEST(Blackboard, LogsKeepTheLast200) {
  TempDir tmp;
  ClockGuard clock;
  fs::path file = tmp / "blackboard_state.json";
  Blackboard bb(file);
  for (int i = 0; i < 201; ++i) bb.add_log("Risk_Commissar", "WARN", "entry " + std::to_string(i));
  for (const Json& doc : {bb.get_snapshot(), read_json_file(file)}) {
    const Json& logs = doc["Risk_Commissar"]["_logs"];
    ASSERT_EQ(logs.size(), 200u);
    EXPECT_EQ(logs.front()["text"], "entry 1");
    EXPECT_EQ(logs.back(), (Json{{"ts", 1800000000.0}, {"type", "WARN"}, {"text", "entry 200"}}));
  }
}

TEST(Blackboard, SeveralLogLinesAtOnceKeepTheirOrder) {
  TempDir tmp;
  ClockGuard clock;
  fs::path file = tmp / "blackboard_state.json";
  Blackboard bb(file);
  bb.add_logs({});
  EXPECT_FALSE(fs::exists(file));
  bb.add_log("Risk_Commissar", "WARN", "first");
  bb.add_logs({{"Micro_Sniper", "REPORT", "quote"}, {"Risk_Commissar", "success", "filled"}});
  const Json doc = read_json_file(file);
  EXPECT_EQ(doc["Micro_Sniper"]["_logs"],
            (Json::array({Json{{"ts", 1800000000.0}, {"type", "REPORT"}, {"text", "quote"}}})));
  const Json& risk = doc["Risk_Commissar"]["_logs"];
  ASSERT_EQ(risk.size(), 2u);
  EXPECT_EQ(risk[0]["text"], "first");
  EXPECT_EQ(risk[1]["text"], "filled");
  EXPECT_EQ(bb.get_snapshot(), doc);
}

TEST(Blackboard, SnapshotWithoutLogs) {
  TempDir tmp;
  fs::path file = tmp / "blackboard_state.json";
  Blackboard bb(file);
  bb.update("Micro_Sniper", "hold", true);
  bb.add_log("Micro_Sniper", "INFO", "waiting");
  EXPECT_EQ(bb.get_snapshot(false), (Json{{"Micro_Sniper", {{"hold", true}}}}));
  EXPECT_TRUE(bb.get_snapshot()["Micro_Sniper"].contains("_logs"));
  EXPECT_TRUE((*bb.get("Micro_Sniper")).contains("_logs"));
  EXPECT_TRUE(read_json_file(file)["Micro_Sniper"].contains("_logs"));
}

TEST(Blackboard, NamespaceThatIsNotAMapBecomesOne) {
  for (bool via_log : {false, true}) {
    TempDir tmp;
    fs::path file = tmp / "blackboard_state.json";
    write_file(file, R"({"Macro_Commander": 5, "Other": [1]})");
    Blackboard bb(file);
    EXPECT_EQ(bb.size(), 2u);
    if (via_log) bb.add_log("Macro_Commander", "INFO", "x");
    else bb.update("Macro_Commander", "k", 1);
    Json ns = *bb.get("Macro_Commander");
    ASSERT_TRUE(ns.is_object());
    EXPECT_EQ(ns.size(), 1u);
    // The file's number does not come back through the fold: ours is a map.
    EXPECT_TRUE(read_json_file(file)["Macro_Commander"].is_object());
    EXPECT_EQ(read_json_file(file)["Other"], Json::array({1}));
  }
}

TEST(Blackboard, DamagedFileGivesAnEmptyBoardAndIsReplaced) {
  for (const char* text : {"{broken", "[1, 2]", "   ", "42"}) {
    TempDir tmp;
    fs::path file = tmp / "blackboard_state.json";
    write_file(file, text);
    Blackboard bb(file);
    EXPECT_TRUE(bb.empty()) << text;
    bb.update("Local_Patrol", "ok", true);
    EXPECT_EQ(read_json_file(file), (Json{{"Local_Patrol", {{"ok", true}}}})) << text;
  }
}

TEST(Blackboard, MemoryOnlyBoard) {
  Blackboard bb;
  EXPECT_FALSE(bb.file_path());
  EXPECT_TRUE(bb.empty());
  bb.add_log("Local_Patrol", "INFO", "hello");
  EXPECT_FALSE(bb.empty());
  EXPECT_TRUE(bb.contains("Local_Patrol"));
  EXPECT_EQ(&bb.ensure(), &bb);
}

TEST(Blackboard, TwoProcessesWritingAtOnceKeepEachOthersKeys) {
  TempDir tmp;
  fs::path file = tmp / "blackboard_state.json";
  constexpr int kKeys = 40;
  std::vector<pid_t> children;
  for (const char* role : {"Macro_Commander", "Market_Interpreter"}) {
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      Blackboard bb(file);
      for (int i = 0; i < kKeys; ++i) {
        bb.update(role, "k" + std::to_string(i), i);
        bb.update("Shared", std::string(role) + "_" + std::to_string(i), i);
      }
      _exit(0);
    }
    children.push_back(pid);
  }
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  Json doc = read_json_file(file);
  for (const char* role : {"Macro_Commander", "Market_Interpreter"}) {
    EXPECT_EQ(doc[role].size(), static_cast<std::size_t>(kKeys)) << role;
    for (int i = 0; i < kKeys; ++i) EXPECT_EQ(doc["Shared"][std::string(role) + "_" + std::to_string(i)], i);
  }
}

TEST(Blackboard, RuntimeBoardFollowsTheApplicationFolder) {
  AppDirFixture app;
  auto first = runtime_blackboard();
  EXPECT_EQ(*first->file_path(), app.app_dir() / "blackboard_state.json");
  EXPECT_EQ(runtime_blackboard(), first);

  AppDirFixture other;
  auto second = runtime_blackboard();
  EXPECT_NE(second, first);
  EXPECT_EQ(*second->file_path(), other.app_dir() / "blackboard_state.json");
}

TEST(Blackboard, GlobalBoardLivesInTheBridgeStateFolder) {
  AppDirFixture app;
  fs::path expected = app.app_dir() / "data" / "bridge" / "state" / "blackboard_state.json";
  ASSERT_EQ(*global_blackboard().file_path(), expected);
  EXPECT_TRUE(fs::is_directory(expected.parent_path()));
  global_blackboard().update("Local_Patrol", "seen", 1);
  EXPECT_EQ(read_json_file(expected)["Local_Patrol"]["seen"], 1);
}
}  // namespace PELMORA_UNITY_ID
