#include <gtest/gtest.h>

#include <chrono>
#include <fstream>

#include "base/file_io.hpp"
#include "bridge/ea_files.hpp"
#include "bridge/execution_state.hpp"
#include "core/kept_files.hpp"
#include "base/clock.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "support/test_support.hpp"

namespace PELMORA_UNITY_ID {
using namespace pelmora;
using namespace pelmora::bridge;
using pelmora::base::dump_line;
using pelmora::testing::ClockGuard;
using pelmora::testing::read_file;
using pelmora::testing::read_json_file;
using pelmora::testing::TempDir;
using pelmora::testing::write_file;

std::vector<std::string> history_states(const Json& entry) {
  std::vector<std::string> out;
  for (const auto& e : entry["history"]) out.push_back(e["state"]);
  return out;
}

struct ExecState : ::testing::Test {
  TempDir tmp;
  ClockGuard clock;
  fs::path file = tmp / "data/execution_state.json";
};

TEST_F(ExecState, CreateGetAndFinalChecks) {
  EXPECT_FALSE(get_signal_state(file, "s1"));
  EXPECT_FALSE(is_final_state(file, "s1"));
  Json entry = create_or_get_signal_state(file, "s1");
  EXPECT_EQ(dump_line(entry), "{\"signal_id\": \"s1\", \"state\": \"CREATED\", \"history\": [{\"state\": "
                              "\"CREATED\", \"ts\": \"2027-01-15T08:00:00.000000+00:00\"}]}");
  // Not at the terminal: kept by this process, not written.
  EXPECT_FALSE(fs::exists(file));
  EXPECT_EQ(get_signal_state(file, "s1"), entry);
  clock.clock().advance(5);
  EXPECT_EQ(create_or_get_signal_state(file, "s1"), entry);

  write_file(file, R"({"signals": {"a": {"state": "filled"}, "b": {"state": "INIT_FAILED"}, "c": {"state": "SENT"}}})");
  EXPECT_TRUE(is_final_state(file, "a"));
  EXPECT_TRUE(is_final_state(file, "b"));
  EXPECT_FALSE(is_final_state(file, "c"));
}

// The daemon's order of calls for one live order; the history is read back
// from the file as a restarted process would.
TEST_F(ExecState, OneOrderFromCreationToFillSurvivesARestart) {
  create_or_get_signal_state(file, "sig_9");
  transition_state(file, "sig_9", "VALIDATED", "gates passed");
  clock.clock().advance(1);
  transition_state(file, "sig_9", "SENT", "ea_bridge");
  clock.clock().advance(1);
  apply_execution_report(file, "sig_9", Json{{"status", "FILLED"}, {"ticket", 123456}, {"reason", "ORDER_FILLED"}});
  const Json stored = read_json_file(file)["signals"]["sig_9"];
  EXPECT_EQ(stored["state"], "FILLED");
  EXPECT_EQ(history_states(stored), (std::vector<std::string>{"CREATED", "VALIDATED", "SENT", "FILLED"}));
  EXPECT_EQ(stored["history"][2]["ts"], "2027-01-15T08:00:01.000000+00:00");
  EXPECT_TRUE(is_final_state(file, "sig_9"));
  EXPECT_EQ(get_signal_state(file, "sig_9"), stored);
}

// A signal a gate stops (every poll, while the market holds) is kept in
// this process alone and never costs a write; its order going out puts the
// whole entry into the file at once, synced.
TEST_F(ExecState, ASignalThatNeverReachesTheTerminalStaysOutOfTheFile) {
  transition_state(file, "open_order", "SENT");  // the file exists, as after any order
  const std::string before = read_file(file);
  const auto saves = base::file_replacement_count();
  const Json created = create_or_get_signal_state(file, "sig_1");
  clock.clock().advance(1);
  transition_state(file, "sig_1", "VALIDATED", "", Json{{"lots", 0.1}});
  const Json refused = transition_state(file, "sig_1", "REJECTED", "PENDING_DISPATCH_GUARD");
  // This process's readers and the retry gate see it; the file does not.
  // The pages see the refusal as a run published beside the file, unsynced.
  EXPECT_EQ(base::file_replacement_count(), saves + 1);
  EXPECT_EQ(read_file(file), before);
  const Json runs = load_unsent_runs(file)["runs"];
  ASSERT_EQ(runs.size(), 1u) << runs.dump();
  EXPECT_EQ(runs[0]["state"], "REJECTED");
  EXPECT_EQ(runs[0]["reason"], "PENDING_DISPATCH_GUARD");
  EXPECT_EQ(runs[0]["count"], 1);
  EXPECT_EQ(runs[0]["entry"], refused);
  EXPECT_EQ(get_signal_state(file, "sig_1"), refused);
  EXPECT_TRUE(is_final_state(file, "sig_1"));
  EXPECT_EQ(history_states(refused), (std::vector<std::string>{"CREATED", "VALIDATED", "REJECTED"}));
  EXPECT_FALSE(load_execution_state(file)["signals"].contains("sig_1"));
  EXPECT_EQ(reconcile_open_signals(file)["pending_signals"], Json::array({"open_order"}));

  // Sent: the whole entry goes in at once, synced, its earlier states with it;
  // the file's other writers' entries stay.
  Json other = read_json_file(file);
  other["signals"]["from_elsewhere"] = Json{{"signal_id", "from_elsewhere"}, {"state", "SENT"}};
  base::atomic_write_json(file, other);
  create_or_get_signal_state(file, "sig_2");
  transition_state(file, "sig_2", "VALIDATED");
  const auto syncs = base::file_sync_count();
  transition_state(file, "sig_2", "SENT");
  EXPECT_EQ(base::file_sync_count(), syncs + 1);
  const Json stored = read_json_file(file)["signals"];
  EXPECT_EQ(history_states(stored["sig_2"]), (std::vector<std::string>{"CREATED", "VALIDATED", "SENT"}));
  EXPECT_EQ(stored["from_elsewhere"]["state"], "SENT");
  EXPECT_FALSE(stored.contains("sig_1"));
  EXPECT_EQ(get_signal_state(file, "sig_2"), stored["sig_2"]);

  // The engine's own answers (a limit kept for its price, a refusal) keep
  // the signal short of the terminal; a fill is the terminal's.
  apply_execution_report(file, "sig_3", Json{{"status", "ACKED"}, {"reason", "SOFT_LIMIT_REGISTERED"}});
  apply_execution_report(file, "sig_4", Json{{"status", "REJECTED"}, {"reason", "DEDUP_REJECTED"}});
  EXPECT_FALSE(read_json_file(file)["signals"].contains("sig_3"));
  EXPECT_FALSE(read_json_file(file)["signals"].contains("sig_4"));
  EXPECT_EQ((*get_signal_state(file, "sig_3"))["state"], "ACKED");
  apply_execution_report(file, "sig_5", Json{{"status", "FILLED"}, {"ticket", 7}});
  EXPECT_EQ(read_json_file(file)["signals"]["sig_5"]["state"], "FILLED");
}

TEST_F(ExecState, TransitionsRecordEveryChangeUpToAFinalState) {
  EXPECT_THROW(transition_state(file, "s1", "filled"), std::invalid_argument);
  EXPECT_THROW(transition_state(file, "s1", "INIT_FAILED"), std::invalid_argument);
  EXPECT_FALSE(fs::exists(file));

  Json e = transition_state(file, "s1", "VALIDATED", "gate ok", Json{{"lots", 0.1}});
  EXPECT_EQ(history_states(e), (std::vector<std::string>{"CREATED", "VALIDATED"}));
  EXPECT_EQ(e["history"][1]["reason"], "gate ok");
  EXPECT_EQ(e["history"][1]["metadata"], (Json{{"lots", 0.1}}));
  transition_state(file, "s1", "TIMEOUT", "", Json::object());
  e = transition_state(file, "s1", "VALIDATED");
  EXPECT_EQ(e["state"], "VALIDATED");
  EXPECT_EQ(history_states(e), (std::vector<std::string>{"CREATED", "VALIDATED", "TIMEOUT", "VALIDATED"}));
  EXPECT_FALSE(e["history"][2].contains("reason"));
  EXPECT_FALSE(e["history"][2].contains("metadata"));
  EXPECT_EQ(read_json_file(file)["signals"]["s1"], e);
}

// A final state is followed only by another final one: the entry and the file
// stay as they are, and the refusal is said once per process.
TEST_F(ExecState, AFinalStateIsNeverFollowedByOneThatIsNot) {
  struct Case {
    std::string from;  // as it stands in the file
    OrderStatus to;
    bool recorded;
  } cases[] = {
      {"FILLED", OrderStatus::validated, false},   {"FILLED", OrderStatus::sent, false},
      {"filled", OrderStatus::acked, false},       {"REJECTED", OrderStatus::acked, false},
      {"RECONCILED", OrderStatus::timeout, false}, {"INIT_FAILED", OrderStatus::created, false},
      {"REJECTED", OrderStatus::filled, true},     {"FILLED", OrderStatus::filled, true},
      {"FILLED", OrderStatus::reconciled, true},   {"TIMEOUT", OrderStatus::filled, true},
      {"SENT", OrderStatus::validated, true},      {"ACKED", OrderStatus::created, true},
  };
  // Warnings seen while the guard lives; the sink is removed however the test ends.
  struct WarningSink {
    std::vector<std::string> lines;
    WarningSink() {
      base::forget_logged_warnings();
      base::set_log_sink([this](base::LogLevel level, const std::string& line) {
        if (level == base::LogLevel::warning) lines.push_back(line);
      });
    }
    ~WarningSink() { base::set_log_sink(nullptr); }
  } sink;
  std::vector<std::string>& warnings = sink.lines;
  int n = 0;
  for (const auto& c : cases) {
    const std::string id = "sig" + std::to_string(n++);
    const std::string to(to_text(c.to));
    SCOPED_TRACE(id + ": " + c.from + " -> " + to);
    const Json stored{{"signal_id", id},
                      {"state", c.from},
                      {"history", Json::array({Json{{"state", c.from}, {"ts", "2027-01-15T07:00:00.000000+00:00"}}})}};
    write_file(file, dump_line(Json{{"signals", {{id, stored}}}}));
    const std::string before_text = read_file(file);
    const auto past = fs::last_write_time(file) - std::chrono::hours(24);
    fs::last_write_time(file, past);
    warnings.clear();

    const Json got = transition_state(file, id, c.to, "late", Json{{"k", 1}});
    if (c.recorded) {
      EXPECT_EQ(got["state"], to);
      EXPECT_EQ(history_states(got), (std::vector<std::string>{c.from, to}));
      EXPECT_EQ(read_json_file(file)["signals"][id], got);
      EXPECT_TRUE(warnings.empty());
    } else {
      EXPECT_EQ(got, stored);
      EXPECT_EQ(read_file(file), before_text);
      EXPECT_EQ(fs::last_write_time(file), past);  // not replaced
      ASSERT_EQ(warnings.size(), 1u);
      for (const std::string& word : {id, base::to_upper(c.from), to})
        EXPECT_NE(warnings[0].find(word), std::string::npos) << warnings[0];
      // The same refusal again: the entry still stands, nothing more is said.
      EXPECT_EQ(transition_state(file, id, to), stored);
      EXPECT_EQ(warnings.size(), 1u);
    }
  }
}

TEST_F(ExecState, SeveralTransitionsUpperCaseAndStopAtAnInvalidOne) {
  Json e = transition_states(file, "s1", Json::array({Json{{"state", "filled"}}}));
  EXPECT_EQ(e["state"], "FILLED");

  Json items = Json::array({Json{{"state", "sent"}, {"reason", 5}, {"metadata", "not a map"}}, Json{{"state", ""}},
                            Json("junk"), Json{{"state", "bogus"}}, Json{{"state", "acked"}}});
  EXPECT_THROW(transition_states(file, "s2", items), std::invalid_argument);
  Json s2 = *get_signal_state(file, "s2");
  EXPECT_EQ(s2["state"], "SENT");
  EXPECT_EQ(s2["history"][1], (Json{{"state", "SENT"}, {"ts", "2027-01-15T08:00:00.000000+00:00"}, {"reason", "5"}}));

  Json none = transition_states(file, "s3", Json::array({Json{{"reason", "x"}}}));
  EXPECT_EQ(none["state"], "CREATED");
}

TEST_F(ExecState, ReportMapping) {
  struct Case {
    Json report;
    std::string state;
    std::optional<std::string> reason;
  } cases[] = {
      {{{"status", "acked"}}, "ACKED", std::nullopt},
      {{{"status", "FILLED"}, {"ticket", 0}, {"writer_owner", "Pipeline"}},
       "ACKED",
       "FILLED_PENDING_MT5_CONFIRM_PIPELINE_OWNED"},
      {{{"status", "FILLED"}, {"ticket", 0}, {"request_origin", "PIPELINE_DISPATCH"}},
       "ACKED",
       "FILLED_PENDING_MT5_CONFIRM_PIPELINE_OWNED"},
      {{{"status", "FILLED"}, {"attribution", {{"writer_owner", "pipeline"}}}},
       "ACKED",
       "FILLED_PENDING_MT5_CONFIRM_PIPELINE_OWNED"},
      {{{"status", "FILLED"}, {"ticket", "abc"}}, "ACKED", "FILLED_PENDING_MT5_CONFIRM_INVALID_TICKET"},
      {{{"status", "FILLED"}, {"ticket", 0}, {"deal_id", 12}, {"writer_owner", "pipeline"}}, "FILLED", std::nullopt},
      {{{"status", "FILLED"}, {"ticket", -3}, {"order_id", "77"}}, "FILLED", std::nullopt},
      {{{"status", "REJECTED"}, {"reason", "MT5_RETCODE_10016"}}, "REJECTED", "MT5_RETCODE_10016"},
      {{{"status", "REJECTED"}}, "REJECTED", std::nullopt},
      {{{"status", "TIMEOUT"}, {"reason", "EA_BRIDGE_TIMEOUT"}}, "TIMEOUT", std::nullopt},
      {{{"status", "RETRY_EXHAUSTED"}}, "RECONCILED", "UNKNOWN_REPORT_STATUS"},
      {{{"status", "RECONCILED"}}, "RECONCILED", "UNKNOWN_REPORT_STATUS"},
      {{{"status", "SL_MODIFIED"}}, "RECONCILED", "UNKNOWN_REPORT_STATUS"},
  };
  int n = 0;
  for (const auto& c : cases) {
    std::string id = "sig" + std::to_string(n++);
    Json e = apply_execution_report(file, id, c.report);
    EXPECT_EQ(e["state"], c.state) << c.report;
    const Json& last = e["history"].back();
    if (c.reason)
      EXPECT_EQ(last["reason"], *c.reason) << c.report;
    else
      EXPECT_FALSE(last.contains("reason")) << c.report;
  }
}

TEST_F(ExecState, EmptyFileIsEmptyStateAndDamagedFileIsMovedAside) {
  write_file(file, "  \n");
  EXPECT_EQ(load_execution_state(file), (Json{{"signals", Json::object()}}));
  EXPECT_EQ(fs::directory_iterator(file.parent_path())->path(), file);

  for (std::string broken : {"{\"signals\": {\"s1\": {\"state\": \"FIL", "[1, 2]", "{\"signals\": []}"}) {
    write_file(file, broken);
    transition_state(file, "fresh", "SENT");
    fs::path aside = tmp / ("data/execution_state.corrupt." + std::to_string(base::now_epoch_s()) + ".json");
    ASSERT_TRUE(fs::exists(aside)) << broken;
    EXPECT_EQ(read_file(aside), broken);
    EXPECT_EQ(read_json_file(file)["signals"].size(), 1u);
    fs::remove(aside);
    clock.clock().advance(1);
  }
}

TEST_F(ExecState, OversizedFileKeepsOpenEntriesAndLatestHundredFinal) {
  std::vector<std::string> warnings;
  base::set_log_sink([&](base::LogLevel, const std::string& line) { warnings.push_back(line); });
  Json signals = Json::object();
  std::string pad(70000, 'p');
  for (int i = 0; i < 170; ++i) {
    bool open = i % 17 == 0 || i >= 160;  // 20 open entries spread through the file
    char ts[64];
    std::snprintf(ts, sizeof ts, "2026-03-01T10:%02d:%02d+00:00", (i * 7 % 150) / 60, (i * 7 % 150) % 60);
    Json e = {{"signal_id", "s" + std::to_string(i)},
              {"state", open ? "SENT" : (i % 2 ? "FILLED" : "rejected")},
              {"history", Json::array({Json{{"state", "X"}, {"ts", ts}}})},
              {"pad", pad}};
    if (i == 1) e["history"] = Json::array();  // no history: counts as oldest
    signals["s" + std::to_string(i)] = e;
  }
  const std::string big = dump_line(Json{{"signals", signals}});
  write_file(file, big);
  ASSERT_GT(fs::file_size(file), MAX_STATE_SIZE_BYTES);

  std::vector<std::pair<std::string, std::string>> finals;
  std::vector<std::string> expected;
  for (auto it = signals.begin(); it != signals.end(); ++it) {
    if (it.value()["state"] == "SENT")
      expected.push_back(it.key());
    else
      finals.emplace_back(it.value()["history"].empty() ? "" : it.value()["history"][0]["ts"].get<std::string>(),
                          it.key());
  }
  ASSERT_EQ(expected.size(), 20u);
  ASSERT_EQ(finals.size(), 150u);
  std::stable_sort(finals.begin(), finals.end(), [](auto& a, auto& b) { return a.first > b.first; });
  for (std::size_t i = 0; i < 100; ++i) expected.push_back(finals[i].second);

  Json state = load_execution_state(file);
  base::set_log_sink(nullptr);
  EXPECT_EQ(state["_compacted"], true);
  std::vector<std::string> kept;
  for (auto it = state["signals"].begin(); it != state["signals"].end(); ++it) kept.push_back(it.key());
  EXPECT_EQ(kept, expected);
  EXPECT_EQ(std::count(kept.begin(), kept.end(), "s1"), 0);

  Json on_disk = read_json_file(file);
  EXPECT_FALSE(on_disk.contains("_compacted"));
  EXPECT_EQ(on_disk["signals"].size(), 120u);
  ASSERT_FALSE(warnings.empty());
  EXPECT_NE(warnings[0].find("[execution_state] file too large (11MB > 10MB limit), compacting..."),
            std::string::npos)
      << warnings[0];

  // A write over the compacted state carries the marker.
  write_file(file, big);
  transition_state(file, "s0", "ACKED");
  EXPECT_EQ(read_json_file(file)["_compacted"], true);
}

TEST_F(ExecState, ReconcileListsOpenEntriesAndWritesNothing) {
  std::string text =
      R"({"signals": {"a": {"state": "SENT"}, "b": {"state": "FILLED"}, "c": {"state": "TIMEOUT"}, "d": {"state": "ACKED"}, "e": {"state": "CREATED"}}})";
  write_file(file, text);
  auto before = fs::last_write_time(file);
  Json r = reconcile_open_signals(file);
  EXPECT_EQ(dump_line(r), "{\"reconciled_signals\": [], \"pending_signals\": [\"a\", \"c\", \"d\"]}");
  EXPECT_EQ(read_file(file), text);
  EXPECT_EQ(fs::last_write_time(file), before);
}

TEST_F(ExecState, SaveFailingFourTimesRaisesAndLeavesNoTemporary) {
  fs::create_directories(file);  // a folder where the file should be: every replace fails
  EXPECT_THROW(save_execution_state(file, Json{{"signals", Json::object()}}), std::system_error);
  EXPECT_DOUBLE_EQ(clock.clock().slept_total(), 0.15 + 0.3 + 0.6 + 1.2);
  int tmp_files = 0;
  for (auto& e : fs::directory_iterator(file.parent_path()))
    if (e.path().extension() == ".tmp") ++tmp_files;
  EXPECT_EQ(tmp_files, 0);
}

TEST_F(ExecState, SavedFileIsIndentedUtf8) {
  transition_state(file, "黄金_1", "SENT", "已发送");
  std::string text = read_file(file);
  EXPECT_NE(text.find("\n  \"signals\": {\n    \"黄金_1\": {"), std::string::npos);
  EXPECT_NE(text.find("\"reason\": \"已发送\""), std::string::npos);
}

// A save writes only the entries it changed afresh and reuses the text of the
// others from the save before: after every step of a mixed run (new entries,
// transitions, a final state kept, another writer's replacement, a map
// member beside `signals`, text that needs escaping or is no valid UTF-8)
// the file is byte for byte the whole dump of the state it holds.
TEST_F(ExecState, EverySaveWritesTheWholeDumpOfItsState) {
  auto expect_whole_dump = [&](const std::string& step) {
    SCOPED_TRACE(step);
    const std::string text = read_file(file);
    const auto parsed = base::parse_json(text);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(text, base::dump_pretty(*parsed, 2, false));
    EXPECT_EQ(base::dump_pretty(load_execution_state(file), 2, false), text);
  };
  transition_state(file, "a", "SENT", "gates \"passed\"\n", Json{{"lots", 0.01}, {"note", "黄金"}});
  expect_whole_dump("first entry");
  create_or_get_signal_state(file, "b\tquoted\"");
  transition_state(file, "b\tquoted\"", "SENT");
  expect_whole_dump("b sent");
  transition_state(file, "a", "FILLED");
  transition_state(file, "a", "SENT");  // refused: the file is not rewritten
  transition_state(file, "b\tquoted\"", "REJECTED", std::string("bad \xff\xfe utf8"));
  expect_whole_dump("a filled, b rejected");

  // Another writer's replacement, with an entry and a member of its own, and
  // an entry of ours changed behind our back: its text is not the one we wrote.
  Json other = read_json_file(file);
  other["signals"]["a"]["state"] = "RECONCILED";
  other["signals"]["c"] = Json{{"signal_id", "c"}, {"state", "SENT"}, {"history", Json::array()}};
  other["_note"] = Json{{"by", "elsewhere"}, {"list", Json::array({1, 2.5, Json::object()})}};
  base::atomic_write_json(file, other);
  transition_state(file, "c", "ACKED");
  expect_whole_dump("after another writer");
  EXPECT_EQ(read_json_file(file)["signals"]["a"]["state"], "RECONCILED");
  for (int i = 0; i < 5; ++i) transition_state(file, "d" + std::to_string(i), "SENT");
  transition_state(file, "d2", "ACKED");
  expect_whole_dump("several entries");
  save_execution_state(file, Json{{"signals", Json::object()}});
  expect_whole_dump("emptied");
  transition_state(file, "e", "SENT");
  expect_whole_dump("after emptying");
}

// A write (and its sync) is paid for by an order that went out alone: a
// signal a gate stops before dispatch (in a cool-down, one every tick) costs
// none, whatever else the file holds.
TEST_F(ExecState, OnlyTheChangesOfSentOrdersAreWrittenAndSynced) {
  struct Step {
    std::string state;
    bool written;           // and synced
    bool published = false;  // a new run of unsent outcomes published beside the file (unsynced)
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
  } cases[] = {
      {"refused by a gate", {{"CREATED", false}, {"REJECTED", false, true}}},
      // The same outcome again: its run grows, published with the heartbeat.
      {"refused at dispatch", {{"CREATED", false}, {"VALIDATED", false}, {"REJECTED", false}}},
      {"filled", {{"CREATED", false}, {"VALIDATED", false}, {"SENT", true}, {"FILLED", true}}},
      {"refused by the terminal", {{"VALIDATED", false}, {"SENT", true}, {"REJECTED", true}}},
      {"late report", {{"SENT", true}, {"TIMEOUT", true}, {"FILLED", true}}},
      {"kept for later, given up", {{"ACKED", false, true}, {"REJECTED", false, true}}},
      {"acknowledged by the terminal, given up", {{"SENT", true}, {"ACKED", true}, {"REJECTED", true}}},
      {"reconciled", {{"VALIDATED", false}, {"RECONCILED", true}}},
  };
  // A sent order in the file: every later save carries it.
  transition_state(file, "open_order", "SENT");
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = "sig_" + std::to_string(n++);
    for (const Step& step : c.steps) {
      SCOPED_TRACE(step.state);
      const auto syncs = base::file_sync_count();
      const auto saves = base::file_replacement_count();
      if (step.state == "CREATED")
        create_or_get_signal_state(file, id);
      else
        transition_state(file, id, step.state);
      EXPECT_EQ(base::file_replacement_count(), saves + (step.written ? 1u : 0u) + (step.published ? 1u : 0u));
      EXPECT_EQ(base::file_sync_count(), syncs + (step.written ? 1u : 0u));
    }
    EXPECT_EQ((*get_signal_state(file, id))["state"], c.steps.back().state);
    EXPECT_EQ(read_json_file(file)["signals"].contains(id), c.steps.back().written);
  }
  EXPECT_EQ(read_json_file(file)["signals"]["open_order"]["state"], "SENT");
}

// The cost of a cool-down: 700 signals refused one after another never touch
// the file, which keeps the orders in doubt as they were; this process keeps
// the newest refusals within its bound.
TEST_F(ExecState, RefusedSignalsNeverTouchTheFile) {
  for (const char* id : {"in_doubt_1", "in_doubt_2"}) transition_state(file, id, "TIMEOUT");
  transition_state(file, "acked", "SENT");
  transition_state(file, "acked", "ACKED");
  const std::string before = read_file(file);
  const auto syncs = base::file_sync_count();
  const auto saves = base::file_replacement_count();
  for (int i = 0; i < 700; ++i) {
    clock.clock().advance(2);
    const std::string id = "refused_" + std::to_string(i);
    create_or_get_signal_state(file, id);
    transition_state(file, id, "REJECTED", "COOLDOWN_ACTIVE");
    // The retry gate's look a poll later finds it final.
    EXPECT_TRUE(is_final_state(file, id));
  }
  EXPECT_EQ(base::file_sync_count(), syncs);
  EXPECT_EQ(read_file(file), before);
  // The pages' one run of these refusals: published when it began, then at
  // most once a heartbeat while it only grew.
  const double heartbeat = core::cycle_heartbeat_seconds();
  const double minutes_of_refusals = 700 * 2 / std::max(heartbeat, 1.0);
  EXPECT_LE(base::file_replacement_count() - saves, 2 + static_cast<std::uint64_t>(minutes_of_refusals));
  const Json runs = load_unsent_runs(file)["runs"];
  ASSERT_EQ(runs.size(), 1u) << runs.dump();
  EXPECT_EQ(runs[0]["reason"], "COOLDOWN_ACTIVE");
  EXPECT_GE(runs[0]["count"].get<long long>(), 700 - static_cast<long long>(heartbeat / 2) - 1);
  EXPECT_TRUE(get_signal_state(file, "refused_699"));
  EXPECT_TRUE(get_signal_state(file, std::string("refused_") + std::to_string(700 - kUnsentEntriesKept)));
  EXPECT_FALSE(get_signal_state(file, std::string("refused_") + std::to_string(699 - kUnsentEntriesKept)));
  EXPECT_EQ(reconcile_open_signals(file)["pending_signals"], (Json{"in_doubt_1", "in_doubt_2", "acked"}));
}

// Refusals that carry the signal's whole attribution (a cool-down after a
// close refuses a new signal every poll): this process keeps their newest
// within the bytes bound, the oldest final ones dropped first, and an entry
// still waiting stays.
TEST_F(ExecState, LargeRefusalsAreKeptWithinTheBytesBound) {
  create_or_get_signal_state(file, "waiting");
  Json attribution = Json::object();
  for (int k = 0; k < 40; ++k) attribution["field_" + std::to_string(k)] = std::string(40, 'x');
  constexpr int kRefusals = 300;
  for (int i = 0; i < kRefusals; ++i) {
    clock.clock().advance(2);
    const std::string id = "refused_" + std::to_string(i);
    create_or_get_signal_state(file, id);
    transition_state(file, id, "REJECTED", "POST_CLOSE_COOLDOWN", attribution);
  }
  const std::size_t entry_bytes = get_signal_state(file, "refused_299")->dump().size();
  ASSERT_GT(entry_bytes * kRefusals, kUnsentEntryBytesKept);
  int oldest_kept = kRefusals;
  while (oldest_kept > 0 && get_signal_state(file, "refused_" + std::to_string(oldest_kept - 1))) --oldest_kept;
  EXPECT_GT(oldest_kept, 0);
  for (int i = 0; i < oldest_kept; ++i) EXPECT_FALSE(get_signal_state(file, "refused_" + std::to_string(i))) << i;
  const std::size_t kept = static_cast<std::size_t>(kRefusals - oldest_kept);
  EXPECT_LE(kept * entry_bytes, kUnsentEntryBytesKept);
  EXPECT_GT((kept + 2) * entry_bytes, kUnsentEntryBytesKept);
  ASSERT_TRUE(get_signal_state(file, "waiting"));
  EXPECT_EQ((*get_signal_state(file, "waiting"))["state"], "CREATED");
  EXPECT_FALSE(fs::exists(file));
}

// Past 400 final entries a save keeps the 200 whose last change is the
// newest, after every entry that is not final (in file order).
TEST_F(ExecState, FinalEntriesPastFourHundredKeepTheNewestTwoHundred) {
  Json signals = Json::object();
  std::vector<std::string> open;
  for (int i = 0; i < 400; ++i) {
    const std::string id = "s" + std::to_string(i);
    // Times out of file order: entry i last changed at second (i * 37) % 400.
    char ts[64];
    std::snprintf(ts, sizeof ts, "2027-01-15T07:%02d:%02d.000000+00:00", (i * 37 % 400) / 60, (i * 37 % 400) % 60);
    const bool pending = i % 50 == 7;
    if (pending) open.push_back(id);
    signals[id] = Json{{"signal_id", id},
                       {"state", pending ? "SENT" : "REJECTED"},
                       {"history", Json::array({Json{{"state", pending ? "SENT" : "REJECTED"}, {"ts", ts}}})}};
  }
  save_execution_state(file, Json{{"signals", signals}});
  // 392 final: one more refusal stays under the bound.
  for (int i = 0; i < 8; ++i) transition_state(file, "late_" + std::to_string(i), "FILLED");
  ASSERT_EQ(read_json_file(file)["signals"].size(), 408u);
  EXPECT_FALSE(read_json_file(file).contains("_compacted"));
  transition_state(file, "last", "FILLED");  // the 401st final entry

  const Json stored = read_json_file(file);
  std::vector<std::string> kept;
  for (auto it = stored["signals"].begin(); it != stored["signals"].end(); ++it) kept.push_back(it.key());
  ASSERT_EQ(kept.size(), open.size() + COMPACT_KEEP_NEWEST_FINAL);
  EXPECT_EQ(std::vector<std::string>(kept.begin(), kept.begin() + open.size()), open);
  // The nine written now are the newest, then the planted ones from second 399 down.
  EXPECT_EQ(kept[open.size()], "late_0");
  EXPECT_EQ(kept[open.size() + 8], "last");
  std::string previous_ts = "9999";
  for (std::size_t i = open.size() + 9; i < kept.size(); ++i) {
    const std::string ts = stored["signals"][kept[i]]["history"].back()["ts"];
    EXPECT_LT(ts, previous_ts) << kept[i];
    previous_ts = ts;
  }
  EXPECT_EQ(stored["_compacted"], true);
  EXPECT_EQ(base::dump_pretty(load_execution_state(file), 2, false), read_file(file));
}

// The execution state and the bridge writers replace their files through the
// file layer, which counts every replacement.
TEST(FileReplacementCount, ExecutionStateAndBridgeWritersAreCounted) {
  TempDir tmp;
  auto before = base::file_replacement_count();
  save_execution_state(tmp / "execution_state.json", Json{{"signals", Json::object()}});
  EXPECT_EQ(base::file_replacement_count() - before, 1u);
  before = base::file_replacement_count();
  ASSERT_TRUE(write_request_file(tmp / "to_ea/a.request.json", Json{{"signal_id", "a"}}, WriteMode::tmp_rename));
  ASSERT_TRUE(write_request_file(tmp / "to_ea/b.request.json", Json{{"signal_id", "b"}}, WriteMode::atomic));
  EXPECT_EQ(base::file_replacement_count() - before, 2u);
  EXPECT_EQ(read_json_file(tmp / "to_ea/a.request.json"), (Json{{"signal_id", "a"}}));
  EXPECT_FALSE(fs::exists(tmp / "to_ea/a.request.json.tmp"));
}
}  // namespace PELMORA_UNITY_ID
