/*
 * Checks the decision ledger from end to end: appending one JSON line per event, finding the
 * events of one trace again, and reducing them to a summary. The replay tests build their files
 * from event_line and cycle instead of the appender, so that times and ids can be chosen freely
 * and damaged lines mixed in. Replay picks matching lines in file order, with an intent id taking
 * precedence over a signal id, and then orders them by time. The summary test hands event maps of
 * the same shape straight to summarize_trace, without a file.
 */
#include <gtest/gtest.h>

#include "core/decision_ledger.hpp"
#include "support/test_support.hpp"

namespace PELMORA_UNITY_ID {
using namespace pelmora;
using namespace pelmora::base;
using namespace pelmora::core;
using pelmora::testing::ClockGuard;
using pelmora::testing::read_file;
using pelmora::testing::TempDir;
using pelmora::testing::write_file;
namespace fs = std::filesystem;

// Gives a line in the appender's layout, newline included, but with a timestamp chosen by the
// test. Some tests pass plain labels such as t1, so the text need not be a real time.
std::string event_line(const std::string& ts, const std::string& category, const Json& payload) {
  return base::dump_line(Json{{"timestamp", ts}, {"category", category}, {"payload", payload}}) + "\n";
}

// Builds the payload of a cycle event. A null intent leaves intent_id out of the signal, while an
// empty string puts the key in without content, so both forms of a missing id can be tested. The
// trace id follows from the signal id: s2 gives tr_s2.
Json cycle(const std::string& sid, const Json& intent, const Json& report = Json::object()) {
  Json signal = {{"signal_id", sid}, {"trace_id", "tr_" + sid}, {"action", "OPEN"}};
  if (!intent.is_null()) signal["intent_id"] = intent;
  return {{"signal", signal}, {"execution_report", report}};
}

std::vector<std::string> categories(const std::vector<Json>& items) {
  std::vector<std::string> out;
  for (const auto& i : items) out.push_back(i["category"].get<std::string>());
  return out;
}

TEST(DecisionLedger, AppendWritesOneOrderedLineWithMicrosecondUtcTime) {
  TempDir tmp;
  ClockGuard clock;
  fs::path ledger = tmp / "logs/decision_ledger.ndjson";
  // The manual clock stands still, so both lines carry the same time. The Chinese text must reach
  // the file as plain UTF-8, not as escapes, because the whole file is compared byte for byte.
  append_ledger_event(ledger, "signal_dispatched", Json{{"note", "黄金"}});
  append_ledger_event(ledger, "cycle", Json::object());
  EXPECT_EQ(read_file(ledger),
            "{\"timestamp\": \"2027-01-15T08:00:00.000000+00:00\", \"category\": \"signal_dispatched\", "
            "\"payload\": {\"note\": \"黄金\"}}\n"
            "{\"timestamp\": \"2027-01-15T08:00:00.000000+00:00\", \"category\": \"cycle\", \"payload\": {}}\n");
}

TEST(DecisionLedger, ReplayChoosesIntentOverSignalAndFallsBackToReportIntent) {
  TempDir tmp;
  fs::path ledger = tmp / "ledger.ndjson";
  // Lines a, b and d name signal s1, but only a has a filled intent beside it. Line c belongs to
  // s2 and names i1 in its execution report alone.
  write_file(ledger, event_line("2026-01-01T00:00:01+00:00", "a", cycle("s1", "i1")) +
                         event_line("2026-01-01T00:00:02+00:00", "b", cycle("s1", nullptr)) +
                         event_line("2026-01-01T00:00:03+00:00", "c",
                                    cycle("s2", nullptr, {{"intent_id", "i1"}, {"status", "FILLED"}})) +
                         event_line("2026-01-01T00:00:04+00:00", "d", cycle("s1", "")));
  // Once an intent is given, the signal id neither widens nor narrows the match: b and d drop out
  // despite their s1, and c is found through its report despite its s2.
  auto by_intent = replay_trace(ledger, std::nullopt, std::string("s1"), std::string("i1"));
  EXPECT_EQ(categories(by_intent), (std::vector<std::string>{"a", "c"}));
  EXPECT_EQ(by_intent[1]["matched_id"], (Json{{"signal_id", "s2"}, {"intent_id", "i1"}, {"trace_id", "tr_s2"}}));

  // An empty intent id counts as not given.
  auto by_signal = replay_trace(ledger, std::nullopt, std::string("s1"), std::string(""));
  EXPECT_EQ(categories(by_signal), (std::vector<std::string>{"a", "b", "d"}));
  // Event d holds an empty intent_id, which is left out of matched_id instead of being reported as
  // a blank.
  EXPECT_EQ(by_signal[2]["matched_id"], (Json{{"signal_id", "s1"}, {"trace_id", "tr_s1"}}));

  auto by_trace = replay_trace(ledger, std::string("tr_s2"));
  EXPECT_EQ(categories(by_trace), (std::vector<std::string>{"c"}));
}

TEST(DecisionLedger, LimitKeepsFirstMatchesInFileOrderThenSortsByTime) {
  TempDir tmp;
  fs::path ledger = tmp / "ledger.ndjson";
  write_file(ledger, event_line("2026-01-01T00:00:09+00:00", "first", cycle("s1", "i")) +
                         event_line("2026-01-01T00:00:02+00:00", "second", cycle("s1", "i")) +
                         event_line("2026-01-01T00:00:01+00:00", "third", cycle("s1", "i")) +
                         event_line("2026-01-01T00:00:00+00:00", "fourth", cycle("s1", "i")));
  // The limit takes the first two matches in the file, seconds 09 and 02, and sorting then gives
  // second, first. Sorting before the cut would give fourth, third instead.
  auto items = replay_trace(ledger, std::nullopt, std::nullopt, std::string("i"), 2);
  EXPECT_EQ(categories(items), (std::vector<std::string>{"second", "first"}));
}

TEST(DecisionLedger, BadLinesAndOddPayloadsAreSkippedWithoutEndingTheScan) {
  TempDir tmp;
  fs::path ledger = tmp / "ledger.ndjson";
  // Around the one good line stand a null signal, text that is no JSON, a blank line, a list as
  // payload, bytes that are not UTF-8, and a last line cut short without its newline.
  write_file(ledger, event_line("t1", "null_signal", Json{{"signal", nullptr}}) + "not json\n\n" +
                         base::dump_line(Json{{"timestamp", "t2"}, {"category", "list"}, {"payload", Json::array({1})}}) +
                         "\n" + std::string("\xff\xfe{\n") + event_line("t3", "ok", cycle("s1", "i")) +
                         "{\"timestamp\": \"t4\", \"categ");
  auto items = replay_trace(ledger, std::nullopt, std::string("s1"));
  EXPECT_EQ(categories(items), (std::vector<std::string>{"ok"}));
  EXPECT_TRUE(replay_trace(tmp / "missing.ndjson", std::string("x")).empty());
}

TEST(DecisionLedger, ReplayWithoutAnyKeyIsRefused) {
  TempDir tmp;
  // A missing ledger answers the empty list before the ids are looked at.
  EXPECT_TRUE(replay_trace(tmp / "missing.ndjson", std::string(""), std::nullopt, std::nullopt).empty());
  write_file(tmp / "ledger.ndjson", event_line("t1", "ok", cycle("s1", "i")));
  // Caught by hand because the message is checked as well as the type; FAIL covers a call that
  // returns normally.
  try {
    replay_trace(tmp / "ledger.ndjson", std::string(""), std::nullopt, std::nullopt);
    FAIL() << "expected invalid_argument";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "至少需要提供 trace_id / signal_id / intent_id 之一");
  }
}

TEST(DecisionLedger, SummaryOfReplays) {
  // Without events the map holds only status and count, not event_count, so a reader has to look
  // at the status first.
  EXPECT_EQ(summarize_trace({}), (Json{{"status", "NO_EVENTS"}, {"count", 0}}));

  Json first_signal = {{"signal_id", "s1"},
                       {"action", "OPEN"},
                       {"governor_status", "APPROVED"},
                       {"trace", {{"confidence", 0.8}}}};
  Json first = {{"timestamp", "t1"}, {"category", "dispatch"}, {"payload", {{"signal", first_signal}}}};
  Json report = {{"intent_id", "i9"}, {"status", "FILLED"}, {"reason", "ORDER_FILLED"}, {"latency_ms", 42}};
  Json last = {{"timestamp", "t2"},
               {"category", "report"},
               {"payload", {{"signal", Json::object()}, {"execution_report", report}}}};
  // A signal without an execution report makes the trace PARTIAL; the fields it lacks are present
  // as nulls.
  Json one = summarize_trace({first});
  EXPECT_EQ(one["status"], "PARTIAL");
  EXPECT_EQ(one["event_count"], 1);
  EXPECT_TRUE(one["intent_id"].is_null());
  EXPECT_TRUE(one["final_execution_status"].is_null());

  // Fields are gathered across events: the last signal is empty, so s1, OPEN, 0.8 and APPROVED
  // come from the first event, while i9 and the execution fields come from the report.
  Json both = summarize_trace({first, last});
  Json expected = {{"status", "COMPLETE"},
                   {"event_count", 2},
                   {"categories", {"dispatch", "report"}},
                   {"first_ts", "t1"},
                   {"last_ts", "t2"},
                   {"signal_id", "s1"},
                   {"intent_id", "i9"},
                   {"signal_action", "OPEN"},
                   {"signal_confidence", 0.8},
                   {"governor_status", "APPROVED"},
                   {"final_execution_status", "FILLED"},
                   {"final_execution_reason", "ORDER_FILLED"},
                   {"latency_ms", 42}};
  EXPECT_EQ(both, expected);
  EXPECT_EQ(base::dump_line(both), base::dump_line(expected));  // key order too
}
}  // namespace PELMORA_UNITY_ID
