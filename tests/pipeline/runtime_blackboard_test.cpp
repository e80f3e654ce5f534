/*
 * Checks what a pipeline cycle leaves on the runtime blackboard: the publication of scheduler,
 * signal, intent and health data, and the messages put in role mailboxes. Tests either build the
 * publication entries and inspect them directly, or run a sync and read the board back from its
 * JSON file or from memory. Boards and the rate-limit table outlive a single call, so the fixture
 * clears that memory before and after a test. Instance health comes from a stub refresher, and
 * time moves only where a test advances the clock.
 */
#include "pipeline/outputs/runtime_blackboard.hpp"

#include <gtest/gtest.h>

#include "base/clock.hpp"
#include "base/file_io.hpp"
#include "support/test_support.hpp"

namespace pelmora::pipeline {
namespace PELMORA_UNITY_ID {

namespace fs = std::filesystem;
using pelmora::testing::read_json_file;

// Keys come back in iteration order, so comparing the result with a vector checks the order of the
// written keys as well as their presence.
std::vector<std::string> board_keys(const Json& obj) {
  std::vector<std::string> keys;
  for (auto it = obj.begin(); it != obj.end(); ++it) keys.push_back(it.key());
  return keys;
}

// Sets four fields only; a test that depends on another field of the record has to set it itself.
// The default action leads to the risk state "normal" in the strategy rows.
risk::InstanceHealth health(const std::string& id, const std::string& strategy, double score,
                            const std::string& action = "normal") {
  risk::InstanceHealth h;
  h.instance_id = id;
  h.strategy_id = strategy;
  h.score = score;
  h.suggested_action = action;
  return h;
}

class RuntimeBlackboard : public ::testing::Test {
 protected:
  // Members are constructed before this body runs, so the memory is cleared with the application
  // and temporary folders already in place. The destructor body likewise runs before they are torn
  // down.
  RuntimeBlackboard() { reset_runtime_blackboard_memory(); }
  ~RuntimeBlackboard() override { reset_runtime_blackboard_memory(); }
  fs::path board_file() const { return tmp / "blackboard_state.json"; }
  Json board() const { return read_json_file(board_file()); }
  // The texts of one role's mailbox.
  std::vector<std::string> mailbox(const std::string& role) const {
    // A missing file or an absent role gives an empty list, which is how a case says that no
    // message was sent. The role is checked first because a const Json must not be indexed by a
    // key it lacks.
    std::vector<std::string> out;
    if (!fs::exists(board_file())) return out;
    const Json b = board();
    if (!b.contains(role)) return out;
    for (const auto& e : b[role]["_logs"]) out.push_back(e["text"].get<std::string>());
    return out;
  }
  // The lambda captures the map by value because the parameter is gone once this function returns.
  // It ignores the folder and the instance list, so the scores a test sees are exactly those it
  // passed in.
  InstanceHealthRefresher fixed(risk::HealthMap map) {
    return [map](const fs::path&, const std::vector<Json>&) { return map; };
  }

  pelmora::testing::AppDirFixture app;
  pelmora::testing::TempDir tmp;
  pelmora::testing::ClockGuard clock;
};

TEST_F(RuntimeBlackboard, OnePublicationWritesFourNamespacesInOneReplacement) {
  // The blank mode, the blank and repeated strategy ids and the instance that is a plain string
  // must all be absorbed without spoiling the board. "key_level" is active but has no instance, so
  // its health row can only come from defaults.
  const Json scheduler = {
      {"mode", ""},
      {"active_strategy_ids", {"ema_macd", " ", "ema_macd", "key_level"}},
      {"active_instance_ids", {"i1"}},
      {"instances", {Json{{"instance_id", "i1"}, {"strategy_id", "ema_macd"}}, "junk"}},
      {"health_alerts", {"a1"}},
      {"route",
       {{"route_family", "trend"},
        {"selection", {{"selection_mode", "single_best"}, {"winner_instance_id", "i1"},
                       {"winner_strategy_id", "ema_macd"}}}}}};
  // Only the first two elements can give rows: the third has a blank id and the fourth is not an
  // object. The second names its strategy through _sig_strategy_id alone, which exercises that
  // fallback.
  const Json signals = Json::array(
      {Json{{"_instance_id", "i1"}, {"strategy_id", "ema_macd"}, {"action", "OPEN"}, {"side", "BUY"},
            {"instance_weight", 0.5}, {"trace", {{"confidence", 0.72}, {"evidence", {"e1"}}}}},
       Json{{"_instance_id", "i2"}, {"_sig_strategy_id", "key_level_v1"}, {"action", "OPEN"}, {"side", "SELL"},
            {"trace", {{"confidence", 0.6}}}},
       Json{{"_instance_id", " "}}, "not a signal"});
  const Json intent = {{"action", "OPEN"}, {"side", "BUY"}, {"net_score", 0.1234567}, {"confidence", 0.72},
                       {"contributors", Json::array({Json{{"instance_id", "i1"}}})}};
  // The counter is not tied to one path, so the test takes the difference around the call. A
  // single replacement means that a reader cannot find one namespace from this cycle beside
  // another from the last.
  const auto before = base::file_replacement_count();
  _sync_multi_strategy_blackboard(tmp.path(), scheduler, signals, intent, nullptr,
                                  fixed({{"i1", health("i1", "ema_macd", 71.26)}}));
  EXPECT_EQ(base::file_replacement_count() - before, 1u);

  const Json b = board();
  EXPECT_EQ(board_keys(b["Scheduler_Runtime"]),
            (std::vector<std::string>{"mode", "arbiter", "reason", "active_strategy_ids", "active_instance_ids",
                                      "strategy_weights", "instance_weights", "selected_strategy_id",
                                      "selected_instance_id", "loaded_strategy_ids", "strategy_health", "route",
                                      "route_family", "allowed_side", "candidate_strategy_ids", "router_weights",
                                      "direction_guard", "selection", "canonical_market_snapshot",
                                      "execution_decision"}));
  EXPECT_EQ(b["Strategy_Instances"].size(), 4u);
  EXPECT_EQ(b["Execution_Arbitration"].size(), 16u);
  EXPECT_EQ(b["Risk_Protocol"].size(), 10u);
  const Json& sr = b["Scheduler_Runtime"];
  // The blank mode becomes "single_active", and a route that names no allowed side reads as
  // "BOTH".
  EXPECT_EQ(sr["mode"], "single_active");
  EXPECT_EQ(sr["allowed_side"], "BOTH");
  EXPECT_EQ(sr["selected_instance_id"], "i1");
  // The blank id and the repeat are dropped, so four listed ids leave two, in the order they were
  // first seen.
  EXPECT_EQ(sr["loaded_strategy_ids"], Json::array({"ema_macd", "key_level"}));
  EXPECT_EQ(sr["strategy_health"]["ema_macd"],
            (Json{{"strategy_id", "ema_macd"}, {"loaded", true}, {"healthy", true}, {"instance_id", "i1"},
                  {"score", 71.26}, {"risk_state", "normal"}}));
  EXPECT_EQ(sr["strategy_health"]["key_level"]["score"], 50.0);  // listed, no instance

  const Json& rows = b["Strategy_Instances"]["instances"];
  EXPECT_EQ(board_keys(rows), (std::vector<std::string>{"i1", "i2"}));
  // signed_score is confidence times weight, 0.72 * 0.5 = 0.36, and positive for a BUY. The row is
  // marked selected because i1 is the winner in the route's selection, and raw_reason comes from
  // the trace's evidence.
  EXPECT_EQ(rows["i1"], (Json{{"strategy_id", "ema_macd"}, {"action", "OPEN"}, {"side", "BUY"},
                              {"confidence", 0.72}, {"signed_score", 0.36}, {"weight", 0.5}, {"selected", true},
                              {"suppressed", false}, {"suppression_reason", ""}, {"raw_reason", "e1"},
                              {"reject_reason", nullptr}}));
  EXPECT_EQ(rows["i2"]["strategy_id"], "key_level_v1");
  // i2 wants SELL while the intent settled on BUY, hence the opposite-side reason.
  EXPECT_EQ(rows["i2"]["suppression_reason"], "opposite_side_offset");
  EXPECT_EQ(b["Strategy_Instances"]["contributors_count"], 1);
  // Rounded to six decimals: 0.1234567 becomes 0.123457.
  EXPECT_EQ(b["Execution_Arbitration"]["net_score"], 0.123457);
  EXPECT_EQ(b["Execution_Arbitration"]["hold_mode"], "selected_action");
  EXPECT_EQ(b["Execution_Arbitration"]["hold_diagnostics"], Json::object());
  // The report passed in was null; the status is then an empty string, not a null.
  EXPECT_EQ(b["Execution_Arbitration"]["last_execution_status"], "");
  // This map keeps 71.26 as given, while the details below round the same score to 71.3.
  EXPECT_EQ(b["Risk_Protocol"]["instance_health_score"], (Json{{"i1", 71.26}}));
  EXPECT_EQ(b["Risk_Protocol"]["per_instance_health_details"]["i1"]["score"], 71.3);  // the map form's 1 decimal
  EXPECT_EQ(b["Risk_Protocol"]["health_alerts"], Json::array({"a1"}));
  // An alert alone does not raise the global state: "a1" is listed and the state is still normal.
  EXPECT_EQ(b["Risk_Protocol"]["global_state"], "normal");
  // The board holds, key for key, what the publication's entries carry.
  const auto entries = build_multi_strategy_publication(tmp.path(), scheduler, signals, intent, nullptr,
                                                        fixed({{"i1", health("i1", "ema_macd", 71.26)}}));
  // The four namespaces checked above add up to this: 20 + 4 + 16 + 10 = 50 entries.
  ASSERT_EQ(entries.size(), 50u);
  for (const auto& e : entries) {
    EXPECT_EQ(e.source, nullptr) << e.ns << "/" << e.key;
    // The board's values have been through the file, so they are compared by how they are written
    // and not by their type in memory.
    EXPECT_TRUE(base::json_written_alike(b[e.ns][e.key], e.value)) << e.ns << "/" << e.key;
  }
}

// A low net score is an ordinary signal hold, while the lack of an eligible opportunity is listed
// as a governor blocker and blocks the global state. Exhausted retries block it too, even though
// the action is OPEN and the blocker list is empty.
TEST_F(RuntimeBlackboard, HoldModeAndGlobalState) {
  struct Case {
    const char* name;
    Json intent;
    Json report;
    const char* hold_mode;
    Json governor;
    const char* global;
  } cases[] = {
      {"low net score only", Json{{"action", "HOLD"}, {"blocked_reasons", {"AGGREGATED_HOLD_LOW_NET_SCORE:0.01"}}},
       nullptr, "signal_hold", Json::array(), "normal"},
      {"no eligible opportunity",
       Json{{"action", "HOLD"}, {"blocked_reasons", {"AGGREGATED_HOLD_NO_ELIGIBLE_OPPORTUNITY"}}}, nullptr,
       "blocked_hold", Json::array({"AGGREGATED_HOLD_NO_ELIGIBLE_OPPORTUNITY"}), "blocked"},
      {"retry exhausted", Json{{"action", "OPEN"}, {"side", "BUY"}}, Json{{"status", "retry_exhausted"}},
       "selected_action", Json::array(), "blocked"},
      {"plain hold", Json{{"action", ""}}, Json{{"status", "HOLD"}}, "selected_action", Json::array(), "normal"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto entries =
        build_multi_strategy_publication(tmp.path(), Json::object(), Json::array(), c.intent, c.report, fixed({}));
    // Gives a null Json when no entry matches, so a renamed or dropped key fails the comparisons
    // below.
    auto value = [&](const std::string& ns, const std::string& key) {
      for (const auto& e : entries)
        if (e.ns == ns && e.key == key) return e.value;
      return Json();
    };
    // The scheduler and the signals are empty here, yet the count stays at 50: entries without
    // input are published with defaults, not left out.
    EXPECT_EQ(entries.size(), 50u);
    EXPECT_EQ(value("Execution_Arbitration", "hold_mode"), c.hold_mode);
    EXPECT_EQ(value("Risk_Protocol", "governor_blockers"), c.governor);
    EXPECT_EQ(value("Risk_Protocol", "global_state"), c.global);
  }
}

TEST_F(RuntimeBlackboard, InstanceRiskStatesAndStrategyRows) {
  const Json scheduler = {
      {"active_strategy_ids", {"grid_osc"}},
      {"instances",
       {Json{{"instance_id", "a"}, {"strategy_id", "s1"}}, Json{{"instance_id", "b"}, {"strategy_id", "s1"}},
        Json{{"instance_id", "c"}, {"strategy_id", "s2"}}, Json{{"instance_id", "d"}, {"strategy_id", "s3"}}}}};
  const Json intent = {{"action", "HOLD"},
                       {"contributors",
                        {Json{{"instance_id", "a"}, {"reason", "X"}}, Json{{"instance_id", "b"}},
                         Json{{"instance_id", "c"}}, Json{{"instance_id", "z"}, {"reason", "Y"}}}}};
  // "a" and "b" have the same score and suggested action, so any difference between their states
  // must come from the intent's contributors. "z" contributes but has no health record.
  const risk::HealthMap hm = {{"a", health("a", "s1", 40, "reduce_size")},
                              {"b", health("b", "s1", 40, "reduce_size")},
                              {"c", health("c", "s2", 30, "shadow_only")},
                              {"d", health("d", "s3", 60, "rehabilitate")}};
  const auto entries = build_multi_strategy_publication(tmp.path(), scheduler, Json::array(), intent, nullptr, fixed(hm));
  Json states, strategies;
  for (const auto& e : entries) {
    if (e.key == "instance_risk_state") states = e.value;
    if (e.key == "strategy_health") strategies = e.value;
  }
  // A contributor's reason blocks it whatever its health says: "a" would otherwise be "reduced"
  // like "b", and "z" is blocked without a health record. "c" has no reason but is blocked by
  // "shadow_only". "d" is no contributor and gets its state from health alone.
  EXPECT_EQ(states, (Json{{"a", "blocked"}, {"b", "reduced"}, {"c", "blocked"}, {"z", "blocked"}, {"d", "rehab"}}));
  // A tie goes to the later instance.
  EXPECT_EQ(strategies["s1"]["instance_id"], "b");
  // The row takes the state of the instance it chose, so it shows b's "reduced" and not a's
  // "blocked".
  EXPECT_EQ(strategies["s1"]["risk_state"], "reduced");
  EXPECT_EQ(strategies["s2"]["healthy"], false);
  EXPECT_EQ(strategies["grid_osc"], (Json{{"strategy_id", "grid_osc"}, {"loaded", true}, {"healthy", true},
                                          {"instance_id", ""}, {"score", 50.0}, {"risk_state", "normal"}}));
}

TEST_F(RuntimeBlackboard, HealthAlertOnceAMinute) {
  // Trimming makes the first two entries equal and the empty one is dropped, so one call sends two
  // messages, not four.
  const Json scheduler = {{"health_alerts", {" drift ", "drift", "", "stale"}}};
  _emit_scheduler_health_alerts(tmp.path(), scheduler);
  clock.clock().advance(2.0);
  _emit_scheduler_health_alerts(tmp.path(), scheduler);
  EXPECT_EQ(mailbox("Risk_Commissar"),
            (std::vector<std::string>{"Runtime scheduler alert: drift", "Runtime scheduler alert: stale"}));
  clock.clock().advance(58.0);  // 60 s after the first emission
  _emit_scheduler_health_alerts(tmp.path(), scheduler);
  // Exactly 60 s is enough, 2 + 58, so both alerts go out again and the mailbox holds 2 + 2
  // messages.
  EXPECT_EQ(mailbox("Risk_Commissar").size(), 4u);
  EXPECT_EQ(board()["Risk_Commissar"]["_logs"][0]["type"], "WARN");
}

TEST_F(RuntimeBlackboard, RateLimitTableKeepsTheNewest2048) {
  // A runtime root the board cannot be saved under: the messages stay in
  // memory (the board swallows file errors) and no write slows the test.
  const fs::path root = tmp / "not_a_folder";
  pelmora::testing::write_file(root, "");
  // Reads the board in memory, since nothing is saved under this root and mailbox() looks at the
  // file under tmp. A role that has no messages yet gives an empty list.
  auto texts = [&] {
    std::vector<std::string> out;
    const Json role = _get_runtime_blackboard(root)->get("Tester").value_or(Json::object());
    for (const auto& e : role.value("_logs", Json::array())) out.push_back(e["text"]);
    return out;
  };
  for (int i = 0; i <= 2048; ++i) {
    // One millisecond between keys gives each its own age, so "oldest" is well defined. The whole
    // loop spans about two seconds, far inside the 600 s limit.
    _mailbox_emit(root, "Tester", "REPORT", "k" + std::to_string(i), "key" + std::to_string(i), 600.0);
    clock.clock().advance(0.001);
  }
  // The table is cut before the new key is added, so it can hold one more than 2048.
  EXPECT_EQ(mailbox_rate_limit_size(), 2049u);
  // The oldest key is cut before the check, so it goes out again at once.
  _mailbox_emit(root, "Tester", "REPORT", "k0 again", "key0", 600.0);
  EXPECT_EQ(texts().back(), "k0 again");
  // The next oldest was cut now and a fresh one is still held back.
  _mailbox_emit(root, "Tester", "REPORT", "k2048 again", "key2048", 600.0);
  EXPECT_EQ(texts().back(), "k0 again");
  // 2049 messages from the loop and "k0 again" were accepted, 2050 in all; the held-back one never
  // arrived.
  EXPECT_EQ(texts().size(), 200u);  // a role keeps its last 200
  // Six hours later every key has aged out.
  clock.clock().advance(21601.0);
  _mailbox_emit(root, "Tester", "REPORT", "fresh", "key5", 600.0);
  // 21601 s is one second past six hours; the old keys are removed first and then "key5" is added,
  // which leaves one.
  EXPECT_EQ(mailbox_rate_limit_size(), 1u);
}

TEST_F(RuntimeBlackboard, EndOfCycleMessages) {
  struct Case {
    const char* name;
    Json snapshot;
    Json signal;
    std::optional<Json> report;
    std::vector<std::string> sniper;
    std::vector<std::string> commissar;
  } cases[] = {
      {"actionable buy, rejected report",
       Json{{"bid", 2345.6}, {"ask", "2345.9"}},
       Json{{"signal_id", "s1"}, {"action", "OPEN"}, {"side", "BUY"}, {"mode", "TREND"},
            {"trace", {{"confidence", 0.72}, {"evidence", {"ema", "macd"}}}}},
       Json{{"status", "REJECTED"}, {"reason", "R"}},
       {"Quote: 2345.60/2345.90 [TREND]", "Signal: LONG(BUY) (conf: 72.0%), reason: ema | macd"},
       {}},
      {"confident hold, rejected report",
       Json{{"market", {{"Bid", 2000.0}, {"Ask", 2000.5}}}},
       Json{{"signal_id", "s2"}, {"action", "HOLD"}, {"side", "NONE"}, {"trace", {{"confidence", 0.65}}}},
       Json{{"status", "rejected"}, {"reason", " GUARD "}},
       {"Quote: 2000.00/2000.50 [UNCERTAIN]", "Signal alert: SHORT(SELL) (conf: 65.0%), reason: UNCERTAIN"},
       {"Execution rejected: GUARD"}},
      {"confident sell that was acked, no quote at bid 0",
       Json{{"bid", 0}, {"ask", 2000.5}},
       Json{{"signal_id", "s3"}, {"action", "HOLD"}, {"side", "SELL"}, {"reject_reason", "LATE"},
            {"trace", {{"confidence", 0.6}}}},
       Json{{"status", "ACKED"}},
       {"Signal alert: SHORT(SELL) (conf: 60.0%), reason: LATE"},
       {"Risk: SHORT(SELL) execution status=ACKED"}},
      {"weak hold sends nothing", Json::object(),
       Json{{"signal_id", "s4"}, {"action", "HOLD"}, {"trace", {{"confidence", 0.5}}}}, std::nullopt, {}, {}},
      {"rejection without reason", Json::object(),
       Json{{"signal_id", "s5"}, {"action", "HOLD"}, {"trace", {{"confidence", 0.9}}}},
       Json{{"status", "REJECTED"}}, {"Signal alert: SHORT(SELL) (conf: 90.0%), reason: UNCERTAIN"},
       {"Execution rejected: UNKNOWN_REJECT_REASON"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Both have to go between cases: the board in memory still holds the last case's messages, and
    // mailbox() reads the file.
    reset_runtime_blackboard_memory();
    fs::remove(board_file());
    // The sync takes a pointer, so the report is kept in this local until the call is over. A case
    // without a report passes null.
    std::optional<core::ExecutionReport> report;
    if (c.report) report = core::ExecutionReport::from_json(*c.report);
    _sync_swarm_mailbox(tmp.path(), c.snapshot, c.signal, report ? &*report : nullptr);
    // A hold raises an alert at confidence 0.6 but not at 0.5, and a bid of 0 suppresses the quote
    // line. Quotes may be numbers or strings, at the top level or under "market".
    EXPECT_EQ(mailbox("Micro_Sniper"), c.sniper);
    EXPECT_EQ(mailbox("Risk_Commissar"), c.commissar);
  }
}

TEST_F(RuntimeBlackboard, BoardOfTheApplicationFolderIsTheSharedOne) {
  // The application folder maps to the shared board. Another root gets a board of its own, and
  // asking again returns the same object, so messages for one root collect in one place.
  EXPECT_EQ(_get_runtime_blackboard(app.app_dir()), core::runtime_blackboard());
  const auto own = _get_runtime_blackboard(tmp.path());
  EXPECT_NE(own, core::runtime_blackboard());
  EXPECT_EQ(_get_runtime_blackboard(tmp.path()), own);
  EXPECT_EQ(*own->file_path(), (tmp / "blackboard_state.json").lexically_normal());
}

}  // namespace PELMORA_UNITY_ID
}  // namespace pelmora::pipeline
