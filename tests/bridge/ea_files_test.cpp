/*
 * Checks the file exchange with the advisor from end to end: requests are built, named and written
 * to to_ea, reports are read from from_ea despite their quirks, and both end up in an archive.
 * Close claims and the agent state mirror, which are files shared between writers, are covered
 * too. The rule behind many of the tests is that a file already there is not overwritten, so names
 * carry time, process, counter and random parts. The manual clock stands still, which makes names
 * predictable and forces collisions within one millisecond.
 */
#include <gtest/gtest.h>

#include <sched.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <fstream>
#include <iterator>
#include <set>
#include <stdexcept>

#include "base/file_lock.hpp"
#include "bridge/ea_files.hpp"
#include "bridge/pending_close.hpp"
#include "core/app_paths.hpp"
#include "core/data_layer.hpp"
#include "support/test_support.hpp"
#include "support/two_processes.hpp"

namespace pelmora::bridge {
namespace PELMORA_UNITY_ID {

using testing::write_file;

// Turns the outcome into text so that a table can hold it: the error's code, or an empty string
// when the request was built. Other exception types are not caught and fail the test.
std::string build_error(const Json& signal, const std::string& symbol = "XAUUSD") {
  try {
    build_ea_bridge_request_payload("sig_1", "int_1", symbol, signal);
    return "";
  } catch (const EaRequestError& e) {
    return e.code();
  }
}

// Zero volume is refused for OPEN and CLOSE_PARTIAL but accepted for CLOSE, while a negative or
// unreadable one is refused for CLOSE too. MODIFY_SL needs a symbol and MODIFY does not. A ticket
// given as the text "12.5" is an error, although the number 12.9 in the next test is cut to 12.
TEST(EaRequestBuilder, ChecksRunInOrderWithTheirCodes) {
  struct Case {
    Json signal;
    std::string symbol;
    std::string code;
  } cases[] = {
      {Json{{"action", " "}}, "XAUUSD", "EA_REQUEST_ACTION_MISSING"},
      {Json{{"action", "open"}, {"side", "BUY"}, {"volume", 0}}, "XAUUSD", "INVALID_VOLUME"},
      {Json{{"action", "CLOSE_PARTIAL"}, {"volume", ""}}, "XAUUSD", "INVALID_VOLUME"},
      {Json{{"action", "CLOSE"}, {"volume", 0}}, "XAUUSD", ""},
      {Json{{"action", "CLOSE"}, {"volume", -0.1}}, "XAUUSD", "INVALID_VOLUME"},
      {Json{{"action", "CLOSE"}, {"volume", "abc"}}, "XAUUSD", "INVALID_VOLUME"},
      {Json{{"action", "CLOSE"}, {"sl_price", -1}}, "XAUUSD", "INVALID_SL_PRICE"},
      {Json{{"action", "CLOSE"}, {"sl_price", "x"}}, "XAUUSD", "INVALID_SL_PRICE"},
      {Json{{"action", "CLOSE"}, {"tp_price", Json::array()}}, "XAUUSD", "INVALID_TP_PRICE"},
      {Json{{"action", "CLOSE"}, {"ticket", "12.5"}}, "XAUUSD", "INVALID_TICKET"},
      {Json{{"action", "CLOSE"}, {"ticket", -3}}, "XAUUSD", "INVALID_TICKET"},
      {Json{{"action", "OPEN"}, {"side", "NONE"}, {"volume", 0.1}}, "XAUUSD", "EA_REQUEST_INVALID_SIDE"},
      {Json{{"action", "CLOSE"}}, " ", "EA_REQUEST_SYMBOL_MISSING"},
      {Json{{"action", "MODIFY_SL"}}, "", "EA_REQUEST_SYMBOL_MISSING"},
      {Json{{"action", "MODIFY"}}, "", ""},
      {Json{{"action", "OPEN"}, {"side", "buy"}, {"volume_lots", 0.02}}, "XAUUSD", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(build_error(c.signal, c.symbol), c.code) << c.signal.dump();
}

TEST(EaRequestBuilder, AssemblesThePipelineForm) {
  testing::ClockGuard clock;
  Json signal{{"action", "open"},   {"side", "sell"},  {"volume", "0.05"},   {"sl_price", 2350},
              {"tp_price", nullptr}, {"ticket", 12.9}, {"timeframe", "M5"}, {"effective_param_snapshot", {{"a", 1}}},
              {"country", "US"}};
  // Values are brought to one form at the top level: the text "0.05" becomes a number, a null
  // target becomes 0.0 and ticket 12.9 becomes 12.
  Json r = build_ea_bridge_request_payload("sig_9", "intent_9", "XAUUSD", signal);
  std::vector<std::string> keys;
  for (auto it = r.begin(); it != r.end(); ++it) keys.push_back(it.key());
  // The order of the keys is part of the check, not just their presence.
  EXPECT_EQ(keys, (std::vector<std::string>{"signal_id", "intent_id", "symbol", "action", "side", "volume", "sl_price",
                                            "tp_price", "ticket", "signal", "ts", "effective_param_snapshot",
                                            "timeframe", "country"}));
  EXPECT_EQ(r["action"], "OPEN");
  EXPECT_EQ(r["side"], "SELL");
  EXPECT_EQ(r["volume"], 0.05);
  EXPECT_EQ(r["tp_price"], 0.0);
  EXPECT_EQ(r["ticket"], 12);
  // The nested copy keeps the caller's raw values, such as the lower-case "open" and the text
  // volume.
  EXPECT_EQ(r["signal"], signal);
  EXPECT_EQ(r["ts"], "2027-01-15T08:00:00.000000+00:00");
  // The same signal as a CLOSE loses the snapshot, even though the signal still holds one.
  signal["action"] = "CLOSE";
  EXPECT_FALSE(build_ea_bridge_request_payload("sig_9", "i", "XAUUSD", signal).contains("effective_param_snapshot"));
}

// Identifiers become part of a path, so separators of either kind, a leading dot and an empty id
// throw before a path is made. For the same reason a bare ".request.json", which has no id, does
// not count as a request.
TEST(EaFiles, FileNamesRefuseUnsafeIdentifiers) {
  EXPECT_EQ(request_path("/b/to_ea", "sig_1"), fs::path("/b/to_ea/sig_1.request.json"));
  EXPECT_EQ(response_path("/b/from_ea", "bars_M5_1", "bars"), fs::path("/b/from_ea/bars_M5_1.bars.json"));
  for (const char* bad : {"../x", "a/b", "", ".hidden", "a\\b"}) {
    EXPECT_THROW(request_path("/b/to_ea", bad), std::invalid_argument) << bad;
    EXPECT_THROW(response_path("/b/from_ea", bad, "report"), std::invalid_argument) << bad;
  }
  EXPECT_TRUE(is_request_file_name("x.request.json"));
  EXPECT_FALSE(is_request_file_name("x.json"));
  EXPECT_FALSE(is_request_file_name(".request.json"));
  EXPECT_EQ(request_id_of("ping_1_abc.request.json"), "ping_1_abc");
}

// The close claims are read on the daemon's tick and by the control
// server: 100,000 planted claims (about 5 MiB) are not read at all, and a
// named pipe in the file's place neither hangs a claim nor keeps it from
// being recorded.
TEST(PendingClose, AClaimsFileTooLargeOrNotAFileIsNotRead) {
  testing::AppDirFixture app;
  testing::ClockGuard clock;
  const fs::path file = core::agent_state_path().parent_path() / "pending_close.json";
  std::string planted = "{";
  // The claims carry the current time, so an empty answer cannot be put down to their age.
  const std::string ts = std::to_string(static_cast<long long>(base::now_epoch()));
  for (int t = 1; t <= 100'000; ++t)
    planted += (t > 1 ? ", \"" : "\"") + std::to_string(t) + R"(": {"signal_id": "close_)" + std::to_string(t) +
               R"(", "origin": "control", "ts": )" + ts + "}";
  testing::write_file(file, planted + "}");
  ASSERT_GT(fs::file_size(file), std::uintmax_t{4} << 20);
  {
    testing::LogCapture logs;
    // Ticket 5 is among the planted claims; finding none shows that the file was not read.
    EXPECT_FALSE(pending_close(5).has_value());
    // Ticket 200,001 is not planted. The claim goes through and writes a new file holding just
    // itself, which is why one entry is left below.
    EXPECT_FALSE(claim_close(200'001, "close_new", "control").has_value());
    EXPECT_TRUE(logs.contains(file.string() + ": larger than " + std::to_string(kPendingCloseFileBytes) + " bytes"));
  }
  EXPECT_EQ(testing::read_json_file(file).size(), 1u);
  EXPECT_TRUE(pending_close(200'001).has_value());

  fs::remove(file);
  // Opening a pipe for reading normally blocks until a writer appears, so a reader that did not
  // look at the file type first would hang here.
  ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
  EXPECT_FALSE(pending_close(7).has_value());
  EXPECT_FALSE(claim_close(7, "close_7", "control").has_value());
  // Recording the claim put a regular file in the pipe's place, and the next reads find it.
  EXPECT_TRUE(fs::is_regular_file(file));
  ASSERT_TRUE(pending_close(7).has_value());
  EXPECT_EQ(pending_close(7)->signal_id, "close_7");
}

// Two control servers closing different tickets in one millisecond (the
// clock stands still here): every request of both is in to_ea, and a name
// that exists is never written over.
TEST(EaFiles, RequestsOfTwoProcessesInOneMillisecondAreAllKept) {
  testing::TempDir dir;
  testing::ClockGuard clock;
  const fs::path to_ea = dir / "to_ea";
  constexpr int kEach = 100;
  // The helper gives back an empty string when both processes succeed. A refused publish throws,
  // so a name clash shows up here as well as in the counts.
  EXPECT_EQ(testing::run_in_two_processes([&](int who) {
              for (int i = 0; i < kEach; ++i)
                if (!publish_new_request(to_ea, control_close_request_id(), Json{{"ticket", who * 1000 + i}}))
                  throw std::runtime_error("request " + std::to_string(i) + " not written");
            }),
            "");
  // Two counts, because each catches a different loss: files shows requests missing or left over,
  // and tickets shows one written twice. who * 1000 + i keeps the tickets of the two processes
  // apart, as i stays below 100.
  std::set<int> tickets;
  int files = 0;
  for (const auto& e : fs::directory_iterator(to_ea)) {
    ++files;
    // A staged file that was not renamed would have another ending and be reported here.
    EXPECT_TRUE(is_request_file_name(e.path().filename().string())) << e.path() << " left behind";
    tickets.insert(testing::read_json_file(e.path())["ticket"].get<int>());
  }
  EXPECT_EQ(files, 2 * kEach);
  EXPECT_EQ(tickets.size(), static_cast<std::size_t>(2 * kEach));

  testing::write_file(to_ea / "close_1.request.json", R"({"ticket": 1})");
  // With a fixed name that is taken, the call is refused and the earlier content stays. The folder
  // then holds 201 entries, so the refused request left no staged file either.
  EXPECT_FALSE(publish_new_request(to_ea, "close_1", Json{{"ticket", 2}}));
  EXPECT_EQ(testing::read_file(to_ea / "close_1.request.json"), R"({"ticket": 1})");
  EXPECT_EQ(std::distance(fs::directory_iterator(to_ea), fs::directory_iterator()), 2 * kEach + 1);
}

// Two control servers in two PID namespaces share the folder: both run as
// pid 1, count their requests from the same number and close in the same
// millisecond (the clock stands still). The random part of each name keeps
// every request, and its staged file, apart.
TEST(EaFiles, RequestsOfTwoProcessesWithOnePidInTwoNamespacesAreAllKept) {
  testing::TempDir dir;
  testing::ClockGuard clock;
  const fs::path to_ea = dir / "to_ea";
  // The processes cannot skip the test themselves, so one that is denied a namespace leaves this
  // file with the reason, and the parent skips when it finds it.
  const fs::path refused = dir / "no_pid_namespace";
  constexpr int kEach = 100;
  const std::string failures = testing::run_in_two_processes([&](int who) {
    // Both ids are read before unshare, because in a new user namespace without a mapping the
    // process no longer sees its own ids.
    const uid_t uid = ::getuid();
    const gid_t gid = ::getgid();
    // The new user namespace lets an ordinary user create the PID namespace. The calling process
    // keeps its old pid; its next child is the first to live in the new one.
    if (::unshare(CLONE_NEWUSER | CLONE_NEWPID) != 0) {
      write_file(refused, std::strerror(errno));
      return;
    }
    // The kernel lets an unprivileged process write gid_map only after setgroups has been denied,
    // so this line has to come first.
    std::ofstream("/proc/self/setgroups") << "deny";
    std::ofstream("/proc/self/uid_map") << "0 " << uid << " 1";
    std::ofstream("/proc/self/gid_map") << "0 " << gid << " 1";
    // The first child in the new namespace is its pid 1.
    const pid_t inner = ::fork();
    // The child reports through its exit code: 3 if it is not pid 1, 4 if a request was refused.
    // It leaves with _exit so that the exit handlers and buffers inherited from the test run are
    // not run a second time.
    if (inner == 0) {
      int status = ::getpid() == 1 ? 0 : 3;
      for (int i = 0; i < kEach && status == 0; ++i)
        if (!publish_new_request(to_ea, control_close_request_id(), Json{{"ticket", who * 1000 + i}})) status = 4;
      ::_exit(status);
    }
    int status = 0;
    // Turns a failed child into an exception, which the helper passes on as text. The status shown
    // is the raw wait value, so on Linux exit code 3 reads as 768 and 4 as 1024.
    if (inner < 0 || ::waitpid(inner, &status, 0) != inner || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
      throw std::runtime_error("requests as pid 1 failed (status " + std::to_string(status) + ")");
  });
  // Has to come before the checks, since a process that was refused wrote no requests and the
  // counts would be wrong.
  if (fs::exists(refused)) GTEST_SKIP() << "no PID namespace on this machine: " << testing::read_file(refused);
  EXPECT_EQ(failures, "");
  std::set<int> tickets;
  int files = 0;
  for (const auto& e : fs::directory_iterator(to_ea)) {
    ++files;
    EXPECT_TRUE(is_request_file_name(e.path().filename().string())) << e.path() << " left behind";
    tickets.insert(testing::read_json_file(e.path())["ticket"].get<int>());
  }
  EXPECT_EQ(files, 2 * kEach);
  EXPECT_EQ(tickets.size(), static_cast<std::size_t>(2 * kEach));
}

TEST(EaFiles, CommandRequestForms) {
  testing::ClockGuard clock;
  // The time, then this process, its count of requests and a random part:
  // two calls in one millisecond name two files, and so do two processes
  // that share a pid.
  const std::string me = "_" + std::to_string(::getpid()) + "_";
  std::set<std::string> random_parts;
  // Takes an id apart after its known prefix and returns the counter, or -1 if the rest is not
  // digits, an underscore and eight lower-case hex digits. With the prefix removed, "3_0a1b2c3d"
  // gives 3. The random part is set aside for the comparison below.
  const auto count_after = [&](const std::string& id, const std::string& prefix) -> long long {
    if (!id.starts_with(prefix)) return -1;
    const std::string rest = id.substr(prefix.size());
    const auto cut = rest.find('_');
    if (cut == std::string::npos) return -1;
    const std::string n = rest.substr(0, cut);
    const std::string random = rest.substr(cut + 1);
    if (random.size() != 8 || random.find_first_not_of("0123456789abcdef") != std::string::npos) return -1;
    random_parts.insert(random);
    return !n.empty() && n.find_first_not_of("0123456789") == std::string::npos ? std::stoll(n) : -1;
  };
  const long long bars_n = count_after(bars_request_id("m5"), "bars_m5_1800000000000" + me);
  // Calendar ids carry the time in seconds, where bars and close ids use milliseconds, and the
  // country is put in lower case.
  const long long calendar_n = count_after(calendar_request_id("US"), "calendar_us_1800000000" + me);
  const long long close_n = count_after(control_close_request_id(), "close_1800000000000" + me);
  const long long close_again = count_after(control_close_request_id(), "close_1800000000000" + me);
  // Earlier tests in the same process may have raised the counter, so its start is left open and
  // just the steps from there are fixed. The three kinds of request share one counter.
  EXPECT_GE(bars_n, 1);
  EXPECT_EQ(calendar_n, bars_n + 1);
  EXPECT_EQ(close_n, bars_n + 2);
  EXPECT_EQ(close_again, close_n + 1);
  EXPECT_EQ(random_parts.size(), 4u);
  std::string ping = ping_request_id();
  EXPECT_EQ(ping.size(), std::string("ping_1800000000000_").size() + 6);
  // Comparing the written text fixes the order of the keys as well as the values.
  EXPECT_EQ(make_ping_request(ping).dump(),
            Json({{"signal_id", ping}, {"action", "PING"}, {"symbol", "XAUUSD"}, {"timeframe", "M5"}, {"count", 1}})
                .dump());
  Json cal = make_calendar_request("calendar_us_1", "US");
  EXPECT_FALSE(cal.contains("action"));
  // A calendar request carries its action inside signal and has none at the top level, unlike the
  // ping above.
  EXPECT_EQ(cal["signal"]["action"], "GET_CALENDAR");
  Json hist = make_history_export_request();
  EXPECT_EQ(hist["signal_id"], "history_sync");
  EXPECT_EQ(hist["timestamp"], "2027-01-15T08:00:00Z");
  EXPECT_EQ(hist["days"], 30);
  // An empty symbol falls back to XAUUSD. The timestamp is a number here, while the history
  // request writes it as text.
  Json close = make_control_close_request(77, "");
  EXPECT_EQ(close["symbol"], "XAUUSD");
  EXPECT_TRUE(close["timestamp"].is_number());
}

// The first usable positive number wins: a ticket of 0 or "x" gives way to the deal or order
// number, and text digits count. A lone negative ticket and a report that is not an object give 0.
TEST(EaReports, EffectiveTicket) {
  struct Case {
    Json report;
    long long want;
  } cases[] = {
      {Json{{"ticket", 0}, {"deal_id", 5}}, 5},
      {Json{{"ticket", "17"}, {"deal_id", 5}}, 17},
      {Json{{"ticket", "x"}, {"order_id", 9}}, 9},
      {Json{{"ticket", -4}}, 0},
      {Json{{"ticket", 12.7}}, 12},
      {Json::array(), 0},
  };
  for (const auto& c : cases) EXPECT_EQ(report_ticket(c.report), c.want) << c.report.dump();
}

// A zero amount counts as not given, so in the first case pnl 0 is passed over and close_profit
// -3.5 is taken before profit 9. Without an amount, the number after EST_PROFIT_ in retcode or
// reason is used; a plain numeric retcode such as 10009 is not mistaken for a profit.
TEST(EaReports, RealisedProfitPreferenceAndTexts) {
  struct Case {
    Json report;
    double want;
  } cases[] = {
      {Json{{"pnl", 0}, {"close_profit", -3.5}, {"profit", 9}}, -3.5},
      {Json{{"pnl", "12.25"}}, 12.25},
      {Json{{"retcode", "ALL_CLOSED_EST_PROFIT_-42.5"}}, -42.5},
      {Json{{"profit", 0}, {"retcode", "DONE"}, {"reason", "x EST_PROFIT_7 y"}}, 7.0},
      {Json{{"retcode", 10009}}, 0.0},
  };
  for (const auto& c : cases) EXPECT_DOUBLE_EQ(report_realized_profit(c.report), c.want) << c.report.dump();
}

// A level of 0 also counts as not given, and the text is searched for "sl=" or "tp=" instead. If
// that fails too, the result is empty rather than 0.
TEST(EaReports, ModifiedLevels) {
  EXPECT_EQ(report_modified_price(Json{{"sl_price", 2345.5}}, "sl"), 2345.5);
  EXPECT_EQ(report_modified_price(Json{{"sl_price", 0}, {"comment", "ok sl=2340.25"}}, "sl"), 2340.25);
  EXPECT_EQ(report_modified_price(Json{{"reason", "tp=2400"}}, "tp"), 2400.0);
  EXPECT_EQ(report_modified_price(Json{{"comment", "nothing"}}, "tp"), std::nullopt);
}

// The events travel inside retcode as text with single quotes. A status other than SUCCESS and
// text that cannot be parsed both give an empty list, so a caller cannot tell them from a day
// without events.
TEST(EaReports, CalendarEventsFromSingleQuotedRetcode) {
  EXPECT_EQ(calendar_events_from_report(Json{{"status", "SUCCESS"}, {"retcode", "{'events': []}"}}), Json::array());
  Json one = calendar_events_from_report(
      Json{{"status", "SUCCESS"}, {"retcode", "{'events': [{'name': 'CPI', 'importance': 3}]}"}});
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(one[0]["name"], "CPI");
  EXPECT_EQ(calendar_events_from_report(Json{{"status", "FAILED"}, {"retcode", "{'events': [1]}"}}), Json::array());
  EXPECT_EQ(calendar_events_from_report(Json{{"status", "SUCCESS"}, {"retcode", "{broken"}}), Json::array());
}

TEST(EaReports, ReadersTolerateAdvisorQuirks) {
  testing::TempDir tmp;
  testing::ClockGuard clock;
  // Three faults in one report: a time without quotes, a raw line break inside a string and a byte
  // that is not UTF-8. The reader mends them on the first try, as the unchanged sleep total shows.
  write_file(tmp / "a.report.json", "{\"signal_id\": \"a\", \"time\": 2026.01.02 03:04:05, \"comment\": \"x\ny\xff\"}");
  auto r = read_advisor_report(tmp / "a.report.json");
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)["time"], "2026.01.02 03:04:05");
  EXPECT_EQ(clock.clock().slept_total(), 0.0);

  write_file(tmp / "half.report.json", "{\"signal_id\": \"h\", \"sta");
  EXPECT_FALSE(read_advisor_report(tmp / "half.report.json"));
  // A report that breaks off midway is read again after short waits, 0.15 seconds in all, before
  // the reader gives up.
  EXPECT_DOUBLE_EQ(clock.clock().slept_total(), 0.15);
  EXPECT_FALSE(read_advisor_report(tmp / "missing.report.json"));

  write_file(tmp / "b.bars.json", "{\"bars\": [{\"time\":2026.01.02 03:05:00,\"close\":1.5}]}");
  auto bars = read_bars_reply(tmp / "b.bars.json");
  ASSERT_TRUE(bars);
  EXPECT_EQ((*bars)["bars"][0]["time"], "2026.01.02 03:05:00");

  // The name is given in GBK bytes, which are not valid UTF-8; the calendar reader has to convert
  // them to get 美国.
  write_file(tmp / "c.report.json", "{\"status\": \"SUCCESS\", \"retcode\": \"{'events': [{'name': '\xC3\xC0\xB9\xFA'}]}\"}");
  auto cal = read_calendar_report(tmp / "c.report.json");
  ASSERT_TRUE(cal);
  EXPECT_EQ(calendar_events_from_report(*cal)[0]["name"], "美国");
}

TEST(EaArchive, PruneKeepsTheNewest) {
  testing::TempDir tmp;
  auto base = fs::file_time_type::clock::now() - std::chrono::hours(10);
  for (int i = 0; i < 1201; ++i) {
    fs::path p = tmp / ("f" + std::to_string(i) + ".json");
    write_file(p, "{}");
    // Sets the times one second apart, so that which file is oldest does not depend on how fast
    // the loop writes.
    fs::last_write_time(p, base + std::chrono::seconds(i));
  }
  write_file(tmp / "note.txt", "x");
  fs::last_write_time(tmp / "note.txt", base - std::chrono::hours(1));
  // The default limit keeps 1200 JSON files; with 1201 just the oldest, f0, goes. note.txt is
  // older still but stays, because other file types are left alone.
  prune_json_archive(tmp.path());
  EXPECT_FALSE(fs::exists(tmp / "f0.json"));
  EXPECT_TRUE(fs::exists(tmp / "f1.json"));
  EXPECT_TRUE(fs::exists(tmp / "note.txt"));
  // A limit of 0 removes nothing; it does not empty the folder.
  prune_json_archive(tmp.path(), 0);
  EXPECT_TRUE(fs::exists(tmp / "f1.json"));
  prune_json_archive(tmp / "missing", 1);
}

// The copy is one line of JSON: key order, whole-number doubles and
// non-ASCII text as the report held them, no line end, no temporary left.
TEST(EaArchive, ACopiedReportIsOneLineOfJson) {
  testing::TempDir tmp;
  const fs::path archive = tmp / "archive";
  Json report = Json::parse(R"({"signal_id": "s1", "status": "SL_MODIFIED", "sl": 2650.0, "ticket": 7,
                               "comment": "止损上移", "note": {"legs": [1, 2.5], "by": null}})");
  ASSERT_TRUE(archive_copy_report(archive, "s1.report.json", report));
  EXPECT_EQ(testing::read_file(archive / "s1.report.json"),
            R"({"signal_id": "s1", "status": "SL_MODIFIED", "sl": 2650.0, "ticket": 7, "comment": "止损上移", )"
            R"("note": {"legs": [1, 2.5], "by": null}})");
  EXPECT_EQ(std::distance(fs::directory_iterator(archive), fs::directory_iterator()), 1);
}

TEST(EaArchive, MoveAndCopyNeverReplaceAnEarlierReport) {
  testing::ClockGuard clock{base::from_epoch(1'800'000'000)};
  testing::TempDir tmp;
  fs::path archive = tmp / "archive";
  write_file(archive / "s1.report.json", "old");
  write_file(tmp / "from_ea/s1.report.json", "{\"status\": \"FILLED\"}");
  ASSERT_TRUE(archive_move_report(tmp / "from_ea/s1.report.json", archive));
  EXPECT_FALSE(fs::exists(tmp / "from_ea/s1.report.json"));
  // The earlier report keeps its name; the new one takes a marked one.
  EXPECT_EQ(testing::read_file(archive / "s1.report.json"), "old");
  // The mark is the clock's time in milliseconds, placed before the ending so that the name still
  // reads as a report.
  EXPECT_EQ(testing::read_file(archive / "s1.1800000000000.report.json"), "{\"status\": \"FILLED\"}");
  EXPECT_FALSE(archive_move_report(tmp / "from_ea/none.report.json", archive));

  EXPECT_TRUE(archive_copy_report(archive, "s1.report.json", Json{{"status", "OTHER"}}));
  EXPECT_EQ(testing::read_file(archive / "s1.report.json"), "old");
  // Both the plain name and the one with the time are taken by now, so a counter is added:
  // s1.1800000000000-1.
  EXPECT_EQ(testing::read_json_file(archive / "s1.1800000000000-1.report.json")["status"], "OTHER");
  EXPECT_TRUE(archive_copy_report(archive, "s2.report.json", Json{{"status", "OTHER"}}));
  EXPECT_EQ(testing::read_json_file(archive / "s2.report.json")["status"], "OTHER");
  // The name is checked before use, so a copy cannot be placed outside the archive.
  EXPECT_THROW(archive_copy_report(archive, "../x.json", Json::object()), std::invalid_argument);

  // A marker always marks the name: leftovers and withdrawn requests.
  write_file(tmp / "from_ea/s4.report.json", "{}");
  EXPECT_EQ(archive_leftover_report(tmp / "from_ea/s4.report.json", archive),
            archive / "s4.leftover.1800000000000.report.json");
  write_file(tmp / "to_ea/s5.request.json", "{}");
  EXPECT_TRUE(withdraw_request(tmp / "to_ea", archive, "s5"));
  EXPECT_TRUE(fs::exists(archive / "s5.withdrawn.1800000000000.request.json"));
  EXPECT_FALSE(withdraw_request(tmp / "to_ea", archive, "s5"));  // gone: nothing to take back

  ASSERT_TRUE(archive_request_copy(archive, "s3", Json{{"signal_id", "s3"}}));
  EXPECT_EQ(testing::read_json_file(archive / "s3.request.json")["signal_id"], "s3");
}

TEST(EaFiles, WriteModes) {
  testing::TempDir tmp;
  Json payload{{"signal_id", "x"}, {"note", "金"}};
  ASSERT_TRUE(write_request_file(tmp / "to_ea/a.request.json", payload, WriteMode::atomic));
  EXPECT_EQ(testing::read_json_file(tmp / "to_ea/a.request.json"), payload);
  ASSERT_TRUE(write_request_file(tmp / "to_ea/b.request.json", payload, WriteMode::tmp_rename, -1, true));
  EXPECT_EQ(testing::read_file(tmp / "to_ea/b.request.json"), "{\"signal_id\": \"x\", \"note\": \"\\u91d1\"}");
  EXPECT_FALSE(fs::exists(tmp / "to_ea/b.request.json.tmp"));
  ASSERT_TRUE(write_request_file(tmp / "to_ea/c.request.json", payload, WriteMode::plain, -1));
  EXPECT_EQ(testing::read_json_file(tmp / "to_ea/c.request.json"), payload);
}

TEST(AgentState, MirrorRoundTripAndDamage) {
  testing::AppDirFixture app;
  EXPECT_EQ(get_state(), Json::object());
  set_state(Json{{"positions", Json::array()}, {"名", 1}});
  EXPECT_EQ(get_state()["名"], 1);
  // Valid JSON that is not an object is treated like a damaged file: the reader gives an empty
  // object and does not throw.
  write_file(app.app_dir() / "data/bridge/state/agent_state.json", "[1, 2]");
  EXPECT_EQ(get_state(), Json::object());
  write_file(app.app_dir() / "data/bridge/state/agent_state.json", "{bad");
  EXPECT_EQ(get_state(), Json::object());
  EXPECT_EQ(export_history_via_ea(app.app_dir(), 2, 5.0, "daily_1"), std::nullopt);
}

TEST(AgentState, MirrorWriterHoldsTheMirrorLock) {
  testing::AppDirFixture app;
  testing::ClockGuard clock;
  const fs::path mirror = app.app_dir() / "data/bridge/state/agent_state.json";
  set_state(Json{{"a", 1}});
  EXPECT_TRUE(fs::exists(core::agent_state_lock_path(mirror)));
  EXPECT_EQ(core::agent_state_lock_path(mirror).filename(), "agent_state.json.lock");
  // Plays the other writer by holding the lock. The lock has to exclude a second holder within the
  // same process for this to work.
  std::optional<base::FileLock> other(std::in_place, core::agent_state_lock_path(mirror));
  EXPECT_THROW(set_state(Json{{"a", 2}}), base::LockTimeout);  // waits 10 s on the manual clock
  EXPECT_GE(clock.clock().slept_total(), core::kAgentStateLockWaitSeconds);
  // The writer that timed out must have left the mirror as it was.
  EXPECT_EQ(get_state()["a"], 1);
  other.reset();
  set_state(Json{{"a", 3}});
  EXPECT_EQ(get_state()["a"], 3);
}

TEST(AgentState, MirrorWriterKeepsTheOtherWritersKeysAndSkipsUnchangedWrites) {
  testing::AppDirFixture app;
  const fs::path mirror = app.app_dir() / "data/bridge/state/agent_state.json";
  // agent_direction stands for a key another writer owns. set_state has to merge its own keys into
  // what is there, because replacing the whole object would wipe it.
  write_file(mirror, R"({"agent_direction": {"direction": "LONG"}, "a": 1})");
  set_state(Json{{"a", 2}});
  EXPECT_EQ(get_state(), (Json{{"agent_direction", {{"direction", "LONG"}}}, {"a", 2}}));
  const auto past = fs::last_write_time(mirror) - std::chrono::hours(1);
  // Moves the file time an hour back so that even a quick rewrite with the same content would
  // show.
  fs::last_write_time(mirror, past);
  set_state(Json{{"a", 2}});
  EXPECT_EQ(fs::last_write_time(mirror), past);
}

}  // namespace PELMORA_UNITY_ID
}  // namespace pelmora::bridge
