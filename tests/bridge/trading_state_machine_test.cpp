/*
 * Checks a state machine that keeps one trading state per trace id and lets a trace move only
 * along a fixed table. Each accepted move updates the state in memory, is recorded in an execution
 * state file under other words, and is handed as an event to the registered callbacks, one of
 * which writes a ledger. The tests follow a move through all of these, check that rejected moves
 * change nothing and that failing files or callbacks do not stop one, and finally cover how state
 * names are read.
 */
#include "bridge/trading_state_machine.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string_view>
#include <vector>

#include "base/text.hpp"
#include "bridge/execution_state.hpp"
#include "support/test_support.hpp"

namespace pelmora::bridge {
namespace PELMORA_UNITY_ID {

namespace fs = std::filesystem;

// Keeps the events in order of arrival; the tests hold it by shared pointer so that they can read
// them after registering it.
struct RecordingCallback : StateChangeCallback {
  std::vector<Json> events;
  void on_state_change(TradingState, TradingState, const Json& event) override { events.push_back(event); }
};

// Stands for a broken listener, to show that its exception reaches neither the caller nor the next
// callback.
struct ThrowingCallback : StateChangeCallback {
  void on_state_change(TradingState, TradingState, const Json&) override { throw std::runtime_error("boom"); }
};

class TradingStateMachineTest : public ::testing::Test {
 protected:
  std::vector<Json> ledger_lines() const {
    std::vector<Json> out;
    auto text = testing::read_file(tmp.path() / "logs/decision_ledger.ndjson");
    for (const auto& line : base::split(text, '\n'))
      if (!line.empty()) out.push_back(*base::parse_json(line));
    return out;
  }
  // An id without an entry gives an empty text, so a failed expectation shows a missing record
  // instead of crashing.
  std::string exec_state(const std::string& id) const {
    auto s = get_signal_state(machine.state_file(), id);
    return s ? s->value("state", "") : "";
  }

  testing::TempDir tmp;
  testing::ClockGuard clock;
  // Declared last because it is built from tmp's path, which must exist by then.
  TradingStateMachine machine{tmp.path()};
};

// An unseen trace reads as idle, yet its first move may go anywhere, here straight to executing.
// From then on the table applies: executing leads only to confirmed, rejected or failed, so
// repeating it or resetting it is refused and the state stays as it was.
TEST_F(TradingStateMachineTest, UnseenTraceTakesAnyTargetThenOnlyTheTable) {
  EXPECT_EQ(machine.state_file(), tmp.path() / "data/execution_state.json");
  EXPECT_EQ(machine.get_current_state("t1"), TradingState::idle);
  EXPECT_EQ(machine.transition("executing", "t1"), TradingState::executing);
  EXPECT_EQ(exec_state("t1"), "SENT");
  try {
    machine.transition(TradingState::executing, "t1");
    FAIL() << "a repeated EXECUTING was accepted";
  } catch (const InvalidStateTransitionError& e) {
    EXPECT_STREQ(e.what(),
                 "非法迁移：不能从 EXECUTING 跳转到 EXECUTING。允许的目标状态：['CONFIRMED', 'REJECTED', 'FAILED']");
    EXPECT_EQ(e.from_state(), TradingState::executing);
  }
  EXPECT_THROW(machine.reset("t1"), InvalidStateTransitionError);
  EXPECT_EQ(machine.get_current_state("t1"), TradingState::executing);
  EXPECT_THROW(machine.transition("CREATED", "t1"), UnknownTradingState);  // a word for two states

  EXPECT_EQ(machine.transition(TradingState::confirmed, "t1", std::string("FILLED")), TradingState::confirmed);
  EXPECT_EQ(exec_state("t1"), "FILLED");
  EXPECT_EQ(machine.reset("t1"), TradingState::idle);
  EXPECT_EQ(machine.get_current_state("t1"), TradingState::idle);
  auto entry = get_signal_state(machine.state_file(), "t1");
  ASSERT_TRUE(entry);
  // The execution record never goes back: the reset records the fill again,
  // with its reason, instead of CREATED.
  EXPECT_EQ((*entry)["state"], "FILLED");
  EXPECT_EQ((*entry)["history"].back()["state"], "FILLED");
  EXPECT_EQ((*entry)["history"].back()["reason"], "RESET");
  // The trace still counts here after its reset, so this list is not limited to traces that have
  // left idle.
  EXPECT_EQ(machine.get_all_active().size(), 1u);
}

// A finished signal moved back to IDLE keeps its outcome in the state file
// and still leaves its history entry and ledger line; an unfinished one
// returns to CREATED.
TEST_F(TradingStateMachineTest, ReturnToIdleKeepsAFinishedOutcome) {
  // Registered in the ledger place only, so that each move leaves exactly one line.
  machine.register_ledger_callback(std::make_shared<LedgerStateCallback>(tmp.path()));
  struct Case {
    std::vector<TradingState> path;
    std::string_view kept;
  } cases[] = {
      {{TradingState::executing, TradingState::confirmed}, "FILLED"},
      {{TradingState::executing, TradingState::rejected}, "REJECTED"},
      {{TradingState::executing, TradingState::failed}, "TIMEOUT"},
      {{TradingState::risk_check, TradingState::rejected}, "REJECTED"},
      {{TradingState::signaling}, "CREATED"},
      {{TradingState::signaling, TradingState::risk_check}, "CREATED"},
  };
  int n = 0;
  for (const auto& c : cases) {
    // The machine remembers every trace, so a reused id would start from the previous case's end
    // and lose its free first move.
    std::string id = "done" + std::to_string(n++);
    SCOPED_TRACE(id);
    for (auto s : c.path) machine.transition(s, id);
    // Counted after the walk, since each step on the path has already written a line of its own;
    // only the return to idle may add one.
    const auto lines_before = ledger_lines().size();
    EXPECT_EQ(machine.transition(TradingState::idle, id, std::string("COMPLETE")), TradingState::idle);
    auto entry = get_signal_state(machine.state_file(), id);
    ASSERT_TRUE(entry);
    EXPECT_EQ((*entry)["state"], c.kept);
    EXPECT_EQ((*entry)["history"].back()["state"], c.kept);
    EXPECT_EQ((*entry)["history"].back()["reason"], "COMPLETE");
    auto lines = ledger_lines();
    ASSERT_EQ(lines.size(), lines_before + 1);
    EXPECT_EQ(lines.back()["payload"]["to_state"], "IDLE");
  }
  // The recorded word depends on both ends of the move: going to idle from confirmed keeps filled,
  // while an ordinary move is recorded by its target.
  EXPECT_EQ(recorded_execution_state(TradingState::confirmed, TradingState::idle), core::OrderStatus::filled);
  EXPECT_EQ(recorded_execution_state(TradingState::idle, TradingState::signaling), core::OrderStatus::created);
}

// Closure bookkeeping books a fill in execution-state words.
TEST_F(TradingStateMachineTest, FilledMovesAnExecutingTraceToConfirmed) {
  machine.transition(TradingState::executing, "t5");
  try {
    machine.transition("created", "t5");
    FAIL() << "CREATED was read as a state";
  } catch (const UnknownTradingState& e) {
    // The message repeats the word exactly as it was passed in, lower case included.
    EXPECT_STREQ(e.what(), "'created' is not a valid TradingState");
  }
  // The word is rejected before anything is changed, so memory and file both still hold the
  // earlier move.
  EXPECT_EQ(machine.get_current_state("t5"), TradingState::executing);
  EXPECT_EQ(exec_state("t5"), "SENT");

  EXPECT_EQ(machine.transition("FILLED", "t5", std::string("FILLED")), TradingState::confirmed);
  EXPECT_EQ(machine.get_current_state("t5"), TradingState::confirmed);
  EXPECT_EQ(exec_state("t5"), "FILLED");
}

TEST_F(TradingStateMachineTest, TableOfMoves) {
  struct Case {
    TradingState from;
    TradingState to;
    bool ok;
  } cases[] = {
      {TradingState::signaling, TradingState::risk_check, true}, {TradingState::signaling, TradingState::executing, false},
      {TradingState::signaling, TradingState::idle, true},       {TradingState::risk_check, TradingState::rejected, true},
      {TradingState::risk_check, TradingState::confirmed, false}, {TradingState::executing, TradingState::failed, true},
      {TradingState::executing, TradingState::idle, false},      {TradingState::rejected, TradingState::idle, true},
      {TradingState::failed, TradingState::signaling, false},
  };
  int n = 0;
  for (const auto& c : cases) {
    std::string id = "trace" + std::to_string(n++);
    SCOPED_TRACE(std::string(to_text(c.from)) + "->" + std::string(to_text(c.to)));
    // The free first move of a new trace puts it directly into the starting state, without walking
    // a legal path to it; only the second move tests the table.
    machine.transition(c.from, id);
    if (c.ok) EXPECT_EQ(machine.transition(c.to, id), c.to);
    else EXPECT_THROW(machine.transition(c.to, id), InvalidStateTransitionError);
  }
}

TEST_F(TradingStateMachineTest, EventsCarryNonNullExtrasAndReachEveryCallback) {
  auto first = std::make_shared<RecordingCallback>();
  // Registered first on purpose: the recorder behind it only gets its event if the exception is
  // contained.
  machine.register_animation_callback(std::make_shared<ThrowingCallback>());
  machine.register_animation_callback(first);
  machine.transition(TradingState::signaling, "t2", std::nullopt,
                     Json{{"ticket", 7}, {"note", nullptr}, {"timestamp", "2027-01-01T00:00:00+00:00"}});
  ASSERT_EQ(first->events.size(), 1u);
  const Json& e = first->events[0];
  // The null note is dropped while ticket is kept, and a timestamp among the extras replaces the
  // generated one. The event's own reason stays as null, so dropping nulls applies to extras only.
  EXPECT_EQ(e, (Json{{"trace_id", "t2"}, {"from_state", "IDLE"}, {"to_state", "SIGNALING"}, {"reason", nullptr},
                     {"timestamp", "2027-01-01T00:00:00+00:00"}, {"schema_version", "1.0.0"}, {"ticket", 7}}));
  machine.transition(TradingState::risk_check, "t2");
  EXPECT_EQ(first->events[1]["timestamp"], base::fmt_iso_utc(base::now()));
}

// Both returned pointers are the same object. Registering it in both places therefore calls it
// twice for one move, and with the clock held the two lines are identical.
TEST_F(TradingStateMachineTest, PipelineCallbacksInBothPlacesWriteTheLedgerTwice) {
  auto [animation, ledger] = make_pipeline_callbacks(tmp.path());
  EXPECT_EQ(animation, ledger);
  machine.register_animation_callback(animation);
  machine.register_ledger_callback(ledger);
  machine.transition(TradingState::signaling, "t3", std::string("start"));
  auto lines = ledger_lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0]["category"], "state_transition");
  const Json& p = lines[0]["payload"];
  EXPECT_EQ(p["type"], "STATE_TRANSITION");
  EXPECT_EQ(p["schema_version"], "1.0.0");
  EXPECT_EQ(p["trace_id"], "t3");
  EXPECT_EQ(p["to_state"], "SIGNALING");
  EXPECT_EQ(p["reason"], "start");
  EXPECT_EQ(lines[0], lines[1]);
}

TEST_F(TradingStateMachineTest, StateFileAndLedgerFailuresNeverFailTheMove) {
  // A folder where the state file should be: the file cannot be written.
  fs::create_directories(machine.state_file());
  // The ledger path gets a folder as well, so both writes fail in the same move; the state in
  // memory must advance regardless.
  fs::create_directories(tmp.path() / "logs/decision_ledger.ndjson");
  machine.register_ledger_callback(std::make_shared<LedgerStateCallback>(tmp.path()));
  EXPECT_EQ(machine.transition(TradingState::executing, "t4"), TradingState::executing);
  EXPECT_EQ(machine.get_current_state("t4"), TradingState::executing);
}

// Words are read without regard to case or surrounding blanks, and both vocabularies are accepted.
// CREATED is refused because idle and signaling are both recorded under it, so it cannot name one
// state.
TEST(TradingStateNames, ExecutionStateWordsNamingOneStateAreRead) {
  struct Case {
    std::string_view word;
    std::optional<TradingState> want;
  } cases[] = {
      {"FILLED", TradingState::confirmed},    {" filled ", TradingState::confirmed},
      {"SENT", TradingState::executing},      {"Validated", TradingState::risk_check},
      {"TIMEOUT", TradingState::failed},      {"REJECTED", TradingState::rejected},
      {"CONFIRMED", TradingState::confirmed}, {"idle", TradingState::idle},
      {"CREATED", std::nullopt},              {"ACKED", std::nullopt},
      {"RECONCILED", std::nullopt},           {"INIT_FAILED", std::nullopt},
      {"FILLED_PARTIAL", std::nullopt},       {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string("'") + std::string(c.word) + "'");
    EXPECT_EQ(trading_state_from_text(c.word), c.want);
    if (c.want) {
      // Looking up an animation by word goes through the same reading, but throws where the plain
      // reading returns nothing.
      EXPECT_EQ(get_animation(c.word).to_json(), get_animation(*c.want).to_json());
    } else {
      EXPECT_THROW(get_animation(c.word), UnknownTradingState);
    }
  }
  // A word is read as the state that records it, so the two directions agree.
  for (std::string_view word : {"FILLED", "SENT", "VALIDATED", "TIMEOUT", "REJECTED"}) {
    SCOPED_TRACE(word);
    auto state = trading_state_from_text(word);
    ASSERT_TRUE(state);
    // Reading a word and mapping the state back must give the same word: TIMEOUT is read as
    // failed, and failed is recorded as TIMEOUT.
    EXPECT_EQ(map_to_execution_state(*state), word);
  }
  EXPECT_EQ(to_text(*trading_state_from_text("FILLED")), "CONFIRMED");  // names are written unchanged
}

TEST(TradingStateNames, AnimationsAndNames) {
  EXPECT_EQ(get_animation("failed").text, "[FAIL] 执行失败");
  EXPECT_EQ(get_animation(TradingState::idle).to_json(),
            (Json{{"emoji", "[LIVE]"}, {"text", "待机中"}, {"color", "gray"}, {"anim", "sleep"}}));
  EXPECT_THROW(get_animation("CREATED"), UnknownTradingState);
  EXPECT_EQ(trading_state_from_text(" risk_check "), TradingState::risk_check);
  EXPECT_EQ(map_to_execution_state(TradingState::failed), "TIMEOUT");
  // Rejected ends a signal, although the table still lets it return to idle.
  EXPECT_TRUE(TradingStateMachine::is_final(TradingState::rejected));
  EXPECT_FALSE(TradingStateMachine::is_final(TradingState::executing));
}

}  // namespace PELMORA_UNITY_ID
}  // namespace pelmora::bridge
