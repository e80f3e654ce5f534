// The ledger repair tools: the terminal report import, the snapshot
// recovery and the merge of the advisor's history export; the in-place
// ledger rewrite under the journal lock.

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <sstream>
#include <thread>

#include "base/file_io.hpp"
#include "base/json.hpp"
#include "base/ndjson.hpp"
#include "base/text.hpp"
#include "learning/ledger_repair.hpp"
#include "support/test_support.hpp"

namespace pelmora::learning {
namespace PELMORA_UNITY_ID {

namespace fs = std::filesystem;
using pelmora::testing::TempDir;

// Lines that do not parse are skipped, so a ledger holding a damaged line yields fewer rows than
// it has lines. Tests that care about such a line read the file's text as well.
std::vector<Json> ledger_rows(const fs::path& p) { return base::read_ndjson(p); }

// A small deal report as the terminal writes it: a title table first, the
// deal table with a separate in/out column, one unfinished row.
std::string deal_report() {
  // Positions 777 and 778 each have an in and an out deal, so they are the two trades to recover.
  // Deal 9005 has no time and the last row has too few cells, so neither may add a record. The
  // profits hold a thousands comma and a currency sign that must be stripped, and the accented
  // letters make the bytes differ between encodings.
  return R"(<html><head><title>Trade History Report</title></head><body>
<table><tr><td>Name:</td><td>Démo account</td></tr></table>
<table id="deal_table">
<tr><th>Time</th><th>Deal</th><th>Symbol</th><th>Type</th><th>Direction</th><th>Volume</th><th>Price</th><th>Position</th><th>Profit</th><th>Comment</th></tr>
<tr><td>2025.03.04 10:30:00</td><td>9001</td><td>XAUUSD</td><td>buy</td><td>in</td><td>0.10</td><td>2900.50</td><td>777</td><td>0.00</td><td>café</td></tr>
<tr><td>2025.03.04 11:15:00</td><td>9002</td><td>XAUUSD</td><td>sell</td><td>out</td><td>0.10</td><td>2910.50</td><td>777</td><td>1,000.25</td><td></td></tr>
<tr><td>2025.03.05 01:00:00</td><td>9003</td><td>XAUUSD</td><td>sell</td><td>in</td><td>0.20</td><td>2920.00</td><td>778</td><td>0.00</td><td></td></tr>
<tr><td>2025.03.05 02:30:00</td><td>9004</td><td>XAUUSD</td><td>buy</td><td>out</td><td>0.20</td><td>2925.00</td><td>778</td><td>-$100.00</td><td></td></tr>
<tr><td></td><td>9005</td><td>XAUUSD</td><td>buy</td><td>in</td><td>0.10</td><td>1</td><td>779</td><td>0</td><td></td></tr>
<tr><td>short row</td></tr>
</table></body></html>)";
}

std::string encoded(const std::string& utf8, const std::string& encoding) {
  // A conversion to UTF-16LE writes no byte order mark, so the mark is put in front by hand. The
  // result is dereferenced unchecked, so the text must be convertible to the target encoding.
  if (encoding == "utf-16") return "\xFF\xFE" + *base::convert_encoding(utf8, "UTF-8", "UTF-16LE");
  if (encoding == "latin-1") return *base::convert_encoding(utf8, "UTF-8", "ISO-8859-1");
  return utf8;
}

TEST(ReportReading, EncodingIsTakenFromTheBytes) {
  // The accented letter is what tells the encodings apart. In Latin-1 it is the single byte 0xE9,
  // which is not valid UTF-8 when a plain m follows; in UTF-8 it takes two bytes.
  const std::string text = "<table><tr><td>Démo</td></tr></table>";
  struct Case {
    std::string bytes;
    std::string want_encoding;
  } cases[] = {
      {encoded(text, "utf-16"), "utf-16"},
      {*base::convert_encoding(text, "UTF-8", "UTF-16LE"), "utf-16"},  // no mark
      {"\xFE\xFF" + *base::convert_encoding(text, "UTF-8", "UTF-16BE"), "utf-16"},
      {text, "utf-8"},
      {"\xEF\xBB\xBF" + text, "utf-8"},
      {encoded(text, "latin-1"), "latin-1"},
      // Even-length UTF-8 must not be taken for UTF-16.
      {text + "x", "utf-8"},
  };
  for (const auto& c : cases) {
    // Several cases expect the same encoding, so the byte count is added to show which one failed.
    SCOPED_TRACE(c.want_encoding + " " + std::to_string(c.bytes.size()));
    const DecodedReport d = decode_report_bytes(c.bytes);
    EXPECT_EQ(d.encoding, c.want_encoding);
    // Whatever the input encoding, the decoded text must be UTF-8, because it is searched with a
    // UTF-8 literal.
    EXPECT_NE(d.text.find("Démo"), std::string::npos) << d.text;
  }
}

TEST(ReportReading, TerminalTimesBecomeUtcAndSidesAreMapped) {
  // Accepted times move back three hours, so 02:00 on 1 January 2025 becomes 23:00 on 31 December
  // 2024. Seconds may be missing, and dashes, a T and outer spaces are accepted. A date without a
  // time, plain words or month 13 give nullopt, not a guessed time.
  struct TimeCase {
    const char* cell;
    std::optional<std::string> want;
  } times[] = {
      {"2025.03.04 10:30:00", "2025-03-04T07:30:00+00:00"},
      {"2025.03.04 01:15:09", "2025-03-03T22:15:09+00:00"},  // crosses midnight back
      {"2025.01.01 02:00", "2024-12-31T23:00:00+00:00"},
      {" 2025-03-04T10:30:00 ", "2025-03-04T07:30:00+00:00"},
      {"2025.03.04", std::nullopt},
      {"yesterday noon", std::nullopt},
      {"2025.13.40 10:00:00", std::nullopt},
  };
  for (const auto& c : times) {
    SCOPED_TRACE(c.cell);
    EXPECT_EQ(report_time_utc(c.cell), c.want);
  }
  // Case is ignored and the digits 0 and 1 count as buy and sell. An empty cell becomes UNKNOWN,
  // while text that is no known side, such as balance, comes back unchanged.
  struct SideCase {
    const char* cell;
    const char* want;
  } sides[] = {{"buy", "BUY"}, {"Sell", "SELL"}, {"0", "BUY"},           {"1", "SELL"},
               {"buy limit", "BUY_LIMIT"}, {"SELL LIMIT", "SELL_LIMIT"}, {"", "UNKNOWN"}, {"balance", "balance"}};
  for (const auto& c : sides) {
    SCOPED_TRACE(c.cell);
    EXPECT_EQ(report_side(c.cell), c.want);
  }
}

TEST(ReportImport, EachEncodingAddsThePositionsOnceWithUtcTimesAndTheMarker) {
  for (const std::string enc : {"utf-16", "utf-8", "latin-1"}) {
    SCOPED_TRACE(enc);
    // A new folder for each encoding starts the ledger afresh; otherwise the second pass would
    // find the positions already booked and add none.
    TempDir tmp;
    const fs::path report = tmp / "ReportHistory.html";
    const fs::path ledger = tmp / "logs" / "trading_ledger.ndjson";
    pelmora::testing::write_file(report, encoded(deal_report(), enc));
    // A booked trade and a damaged line stay.
    pelmora::testing::write_file(ledger, R"({"ticket": 42, "pnl": 3.0, "ts": "2025-03-04T09:00:00+00:00"})" "\n{half\n");

    std::ostringstream out;
    fix_ledger_with_report(report, ledger, out);
    EXPECT_NE(out.str().find("Successfully parsed with encoding: " + enc), std::string::npos) << out.str();
    EXPECT_NE(out.str().find("Added 2 new records from MT5 report"), std::string::npos) << out.str();

    auto rows = ledger_rows(ledger);
    // The three rows are the booked ticket 42 and the two recovered positions. The damaged line is
    // still in the file but is not counted here.
    ASSERT_EQ(rows.size(), 3u);
    // The record takes the time of the closing deal: 11:15 in the report is 08:15 UTC, which sorts
    // before ticket 42 at 09:00.
    EXPECT_EQ(rows[0]["ts"], "2025-03-04T08:15:00+00:00");  // sorted by ts
    EXPECT_EQ(rows[0]["ticket"], 777);
    // The side comes from the opening deal. Position 777 was bought and closed by a sell, so it is
    // BUY; 778 is the reverse and must be SELL.
    EXPECT_EQ(rows[0]["side"], "BUY");
    EXPECT_DOUBLE_EQ(rows[0]["entry"].get<double>(), 2900.5);
    EXPECT_DOUBLE_EQ(rows[0]["exit"].get<double>(), 2910.5);
    EXPECT_DOUBLE_EQ(rows[0]["pnl"].get<double>(), 1000.25);
    EXPECT_DOUBLE_EQ(rows[0]["volume"].get<double>(), 0.1);
    EXPECT_EQ(rows[0]["_recovered_from_ea"], true);
    EXPECT_EQ(rows[0]["_deal_count"], 2);
    EXPECT_EQ(rows[1]["ticket"], 42);
    // The closing deal at 02:30 on 5 March falls on the previous day in UTC, at 23:30.
    EXPECT_EQ(rows[2]["ts"], "2025-03-04T23:30:00+00:00");
    EXPECT_EQ(rows[2]["side"], "SELL");
    EXPECT_DOUBLE_EQ(rows[2]["pnl"].get<double>(), -100.0);
    EXPECT_NE(pelmora::testing::read_file(ledger).find("{half\n"), std::string::npos);

    // The same report again adds nothing.
    std::ostringstream again;
    // Tickets already in the ledger are passed over, so an import can be repeated without counting
    // a trade twice.
    fix_ledger_with_report(report, ledger, again);
    EXPECT_NE(again.str().find("Added 0 new records"), std::string::npos) << again.str();
    EXPECT_EQ(ledger_rows(ledger).size(), 3u);
  }
}

TEST(ReportImport, AReportWithoutADealTableIsAnError) {
  TempDir tmp;
  // This table parses as HTML but has no deal columns, so the failure comes from looking for the
  // deal table and not from reading the file.
  pelmora::testing::write_file(tmp / "r.html", "<html><table><tr><td>Summary</td></tr></table></html>");
  std::ostringstream out;
  EXPECT_THROW(fix_ledger_with_report(tmp / "r.html", tmp / "ledger.ndjson", out), ReportError);
  EXPECT_THROW(fix_ledger_with_report(tmp / "missing.html", tmp / "ledger.ndjson", out), ReportError);
  // Both failures must come before anything is written, so no empty ledger is left behind.
  EXPECT_FALSE(fs::exists(tmp / "ledger.ndjson"));
}

TEST(SnapshotRecovery, DisappearedTicketsCloseAtTheFirstSnapshotWithoutThem) {
  // Builds one snapshot. The entry price is 2000 plus the ticket, so each position has its own
  // price.
  auto snap = [](const char* ts, std::vector<int> tickets) {
    Json positions = Json::array();
    for (int t : tickets)
      positions.push_back(Json{{"ticket", t}, {"side", "BUY"}, {"entry", 2000.0 + t}, {"volume", 0.1},
                               {"sl", 1990.0}, {"tp", 2050.0}});
    return Json{{"timestamp", ts}, {"positions", positions}, {"equity", 1}};
  };
  // Each snapshot is compared with the one before it. The first opens 7 and 8, the second lacks 7
  // and brings 9, and the third lacks 8.
  const auto events = recover_trades({snap("2026-01-05T10:00:00+00:00", {7, 8}),
                                      snap("2026-01-05T10:05:00+00:00", {8, 9}),
                                      snap("2026-01-05T10:10:00+00:00", {9})});
  std::vector<std::string> seen;
  for (const Json& e : events)
    seen.push_back(e["type"].get<std::string>() + " " + base::json_text(e["ticket"]) + " " +
                   e["timestamp"].get<std::string>().substr(11, 5));
  // Within one snapshot the closes come before the opens, as at 10:05. Ticket 9 is still held in
  // the last snapshot, so it gets no CLOSE event.
  EXPECT_EQ(seen, (std::vector<std::string>{"OPEN 7 10:00", "OPEN 8 10:00", "CLOSE 7 10:05", "OPEN 9 10:05",
                                            "CLOSE 8 10:10"}));
  // Index 2 is the close of ticket 7. Its ts is the time of the first snapshot without the ticket,
  // so the real close may lie anywhere in the five minutes before it.
  const Json rec = recovered_close_record(events[2]);
  EXPECT_EQ(rec["ts"], "2026-01-05T10:05:00+00:00");
  EXPECT_EQ(rec["_recovered"], true);
  EXPECT_EQ(rec["strategy"], "RECOVERED");
  EXPECT_EQ(rec["sl_price"], 1990.0);
}

TEST(SnapshotRecovery, LoadsOnlyTheDaysReadableFilesInNameOrder) {
  TempDir tmp;
  pelmora::testing::write_file(tmp / "snapshot_20260105_1005.json", R"({"timestamp": "b", "positions": []})");
  // Written after the 10:05 file although its name sorts first, so the order checked below cannot
  // come from the order of creation.
  pelmora::testing::write_file(tmp / "snapshot_20260105_1000.json", R"({"timestamp": "a", "positions": []})");
  pelmora::testing::write_file(tmp / "snapshot_20260105_1010.json", "{broken");
  pelmora::testing::write_file(tmp / "snapshot_20260106_0000.json", R"({"timestamp": "c", "positions": []})");
  // The day is given with dashes but the file names have none. The broken file is skipped without
  // an error, and the file of 6 January belongs to another day.
  auto snaps = load_snapshots(tmp.path(), "2026-01-05");
  ASSERT_EQ(snaps.size(), 2u);
  EXPECT_EQ(snaps[0]["timestamp"], "a");
  // Text that is not a date gives an empty list and must not lead the search out of the folder.
  EXPECT_TRUE(load_snapshots(tmp.path(), "../../x").empty());
}

// Builds one deal of the advisor's export. In the data below, entry 0 opens a position while 1 and
// 3 close it, and type 0 is a buy and 1 a sell.
Json deal(long long pos, int entry, int type, long long time, double price, double profit) {
  return Json{{"position_id", pos}, {"entry_type", entry}, {"type", type}, {"time", time},
              {"price", price},     {"volume", 0.1},       {"profit", profit}};
}

TEST(HistoryMerge, DamagedRecordsAreReplacedInPlaceAndOthersStay) {
  TempDir tmp;
  const fs::path ledger = tmp / "trading_ledger.ndjson";
  // Ticket 5 has a pnl of exactly 0, which marks it as damaged. Ticket 6 has a real result, and
  // ticket 9 does not occur in the answer, so both must stay as they are.
  pelmora::testing::write_file(ledger, R"({"ticket": 5, "pnl": 0, "ts": "old5"})" "\n"
                              "not json\n"
                              R"({"ticket": 6, "pnl": -3.2, "ts": "old6"})" "\n"
                              R"({"ticket": 9, "pnl": 1.5})" "\n");
  // Deals are grouped by position and told apart by entry, not by their place in the list.
  // Position 12 has only an opening deal, so it is still open and adds nothing.
  const Json answer{{"deals", Json::array({deal(5, 1, 1, 1767607200, 2010.0, 12.345),  // out first in the list
                                           deal(5, 0, 0, 1767603600, 2000.0, 0.0),
                                           deal(6, 0, 1, 1767603600, 2000.0, 0.0), deal(6, 1, 0, 1767607200, 1990.0, 7.0),
                                           deal(11, 0, 0, 1767603600, 2001.0, 0.0), deal(11, 3, 1, 1767610800, 2003.0, 2.0),
                                           deal(12, 0, 0, 1767603600, 2001.0, 0.0)})}};
  std::ostringstream out;
  const auto [added, updated] = process_history_data(answer, ledger, out);
  // The one addition is ticket 11 and the one update is ticket 5. Ticket 6 is not updated although
  // the answer gives it a profit of 7.0, since its booked -3.2 wins.
  EXPECT_EQ(added, 1);
  EXPECT_EQ(updated, 1);
  const auto lines = base::split(base::trim(pelmora::testing::read_file(ledger)), '\n');
  // The four old lines keep their places, the unreadable one included, and the new record goes at
  // the end. Unlike the report import, this merge does not sort by ts.
  ASSERT_EQ(lines.size(), 5u);
  const Json five = *base::parse_json(lines[0]);
  // The time is that of the closing deal, 1767607200, even though that deal stands before the
  // opening one in the list.
  EXPECT_EQ(five["ts"], "2026-01-05T10:00:00Z");
  EXPECT_EQ(five["side"], "BUY");
  EXPECT_DOUBLE_EQ(five["entry"].get<double>(), 2000.0);
  EXPECT_DOUBLE_EQ(five["exit"].get<double>(), 2010.0);
  EXPECT_DOUBLE_EQ(five["pnl"].get<double>(), 12.35);  // two decimals, half to even on the binary value
  EXPECT_EQ(lines[1], "not json");
  EXPECT_EQ(base::parse_json(lines[2])->at("pnl"), -3.2);
  EXPECT_EQ(base::parse_json(lines[4])->at("ticket"), 11);
  EXPECT_NE(out.str().find("同步完成：新增 1 笔，更新 1 笔损坏记录（共 5 笔）"), std::string::npos) << out.str();
}

TEST(HistoryMerge, NoAnswerTimesOutAndLeavesTheLedger) {
  TempDir tmp;
  const fs::path ledger = tmp / "trading_ledger.ndjson";
  pelmora::testing::write_file(ledger, "{\"ticket\": 1, \"pnl\": 0}\n");
  std::ostringstream out;
  // The last argument is the wait in seconds, kept short because nothing here will ever answer.
  sync_history(tmp / "bridge", ledger, out, 0.5);
  EXPECT_NE(out.str().find("超时"), std::string::npos);
  // The request stays in place after the timeout, so its contents can be checked here.
  EXPECT_TRUE(fs::exists(tmp / "bridge/to_ea/history_sync.request.json"));
  const Json req = pelmora::testing::read_json_file(tmp / "bridge/to_ea/history_sync.request.json");
  EXPECT_EQ(req["action"], "EXPORT_HISTORY");
  EXPECT_EQ(req["days"], 30);
  EXPECT_EQ(pelmora::testing::read_file(ledger), "{\"ticket\": 1, \"pnl\": 0}\n");

  // A damaged answer is reported, removed, and the ledger stays.
  pelmora::testing::write_file(tmp / "bridge/from_ea/history_sync.history.json", "{\"deals\": [");
  std::ostringstream bad;
  sync_history(tmp / "bridge", ledger, bad, 0.5);
  EXPECT_NE(bad.str().find("解析历史数据失败"), std::string::npos) << bad.str();
  // The damaged answer has to go, or a later sync would find the same file and fail on it again.
  EXPECT_FALSE(fs::exists(tmp / "bridge/from_ea/history_sync.history.json"));
  EXPECT_EQ(pelmora::testing::read_file(ledger), "{\"ticket\": 1, \"pnl\": 0}\n");
}

TEST(LedgerRewrite, AnotherProcessAppendingDuringTheRewriteIsKept) {
  TempDir tmp;
  const fs::path ledger = tmp / "trading_ledger.ndjson";
  pelmora::testing::write_file(ledger, "{\"ticket\": 2, \"ts\": \"b\"}\n{\"ticket\": 1, \"ts\": \"a\"}\n");
  pid_t child = -1;
  // The callback receives the ledger's current text and returns the text to replace it, all while
  // the lock is held.
  const bool ok = base::rewrite_journal(ledger, [&](const std::string& current) -> std::optional<std::string> {
    // Another process appends while the rewrite holds the lock: its append
    // waits for the lock and lands after the rewritten text.
    child = ::fork();
    // The child leaves through _exit, so it runs none of the parent's cleanup; a normal return
    // would carry on with the test in a second process and remove the shared temporary folder.
    if (child == 0) {
      base::append_ndjson(ledger, Json{{"ticket", 3}, {"ts", "c"}});
      ::_exit(0);
    }
    // Gives the child time to reach its append while the lock is still held. Without the pause the
    // append would probably come after the rewrite, and the test would prove little.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    auto lines = base::split(base::trim(current), '\n');
    // Sorting by text is enough here, because the lines differ first in their ticket digit: ticket
    // 1 moves ahead of ticket 2.
    std::sort(lines.begin(), lines.end());
    return base::join(lines, "\n") + "\n";
  });
  ASSERT_GT(child, 0);
  int status = 0;
  // Waiting for the child must come before the ledger is read, since its append may land only
  // after rewrite_journal has returned.
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(ok);
  auto rows = ledger_rows(ledger);
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0]["ticket"], 1);
  EXPECT_EQ(rows[1]["ticket"], 2);
  // Ticket 3 was not in the text handed to the callback, so its presence after the sorted lines
  // shows that the append was neither overwritten nor lost.
  EXPECT_EQ(rows[2]["ticket"], 3);
}

}  // namespace PELMORA_UNITY_ID
}  // namespace pelmora::learning
