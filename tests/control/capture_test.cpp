// Capture of realized closes from the trading ledger behind the cursor.
#include <gtest/gtest.h>

#include "base/file_io.hpp"
#include "control/upload/anonymizer.hpp"
#include "control/upload/event_capture.hpp"
#include "control/upload/upload_files.hpp"
#include "support/test_support.hpp"

namespace pelmora::control::upload {
namespace PELMORA_UNITY_ID {

// A realized close with fixed prices and ticket. The tests tell rows apart by pnl, and a null
// status leaves the key out altogether, which is not the same as a row with a null status.
Json close_row(const std::string& ts, double pnl, Json status = nullptr) {
  Json row{{"ticket", 1001}, {"side", "BUY"},  {"entry", 2345.678}, {"exit", 2350.1},
           {"pnl", pnl},     {"volume", 0.01}, {"action", "CLOSE"}, {"ts", ts}};
  if (!status.is_null()) row["status"] = status;
  return row;
}

class Capture : public ::testing::Test {
 protected:
  fs::path ledger() const { return dirs.app_dir() / "logs/trading_ledger.ndjson"; }
  fs::path cursor() const { return dirs.app_dir() / "data/uploads/.cursor.json"; }
  // Replaces the whole ledger with one JSON object per line, so a row's position in the vector,
  // counted from 1, is its line number for the cursor.
  void write_ledger(const std::vector<Json>& rows) {
    std::string text;
    for (const auto& r : rows) text += r.dump() + "\n";
    testing::write_file(ledger(), text);
  }
  testing::AppDirFixture dirs;
};

TEST_F(Capture, AnEmptyLedgerYieldsNothingAndLeavesTheCursor) {
  // The file exists but holds only blank lines, so there is nothing to take and the update repeats
  // the cursor's own values.
  testing::write_file(ledger(), "\n\n");
  save_cursor(cursor(), Json{{"last_synced_ts", "2026-01-01T00:00:00+00:00"}, {"last_synced_line", 0}});
  const auto got = get_new_trade_events(ledger(), cursor());
  EXPECT_TRUE(got.rows.empty());
  EXPECT_EQ(got.cursor_update["last_synced_line"], 0);
  EXPECT_EQ(got.cursor_update["last_synced_ts"], "2026-01-01T00:00:00+00:00");

  const auto missing = get_new_trade_events(dirs.app_dir() / "logs/none.ndjson", cursor());
  EXPECT_TRUE(missing.rows.empty());
  // A missing ledger is reported through the error key of the update; nothing is thrown, and the
  // rows are just empty.
  EXPECT_EQ(missing.cursor_update["error"], "ledger_not_found");
}

TEST_F(Capture, ALedgerShorterThanTheCursorYieldsNothingUntilItGrowsPastIt) {
  write_ledger({close_row("2026-03-05T10:00:00+00:00", 1.0), close_row("2026-03-05T10:01:00+00:00", 2.0)});
  // The cursor claims four lines while the ledger has two. The null time leaves only the line
  // number to decide what is new.
  save_cursor(cursor(), Json{{"last_synced_ts", nullptr}, {"last_synced_line", 4}});
  EXPECT_TRUE(get_new_trade_events(ledger(), cursor()).rows.empty());
  std::vector<Json> rows;
  for (int i = 0; i < 5; ++i) rows.push_back(close_row("2026-03-05T10:0" + std::to_string(i) + ":00+00:00", i));
  write_ledger(rows);
  const auto got = get_new_trade_events(ledger(), cursor());
  ASSERT_EQ(got.rows.size(), 1u);
  EXPECT_EQ(got.rows[0]["pnl"], 4.0);
  EXPECT_EQ(got.cursor_update["last_synced_line"], 5);
}

TEST_F(Capture, EqualTimesAcrossABatchBoundarySkipTheSecondRow) {
  write_ledger({close_row("2026-03-05T10:00:00+00:00", 1.0), close_row("2026-03-05T10:00:00+00:00", 2.0),
                close_row("2026-03-05T10:05:00+00:00", 3.0)});
  const auto first = get_new_trade_events(ledger(), cursor(), 1);
  ASSERT_EQ(first.rows.size(), 1u);
  // The test stores the returned update itself; this is the step that moves the next call forward.
  save_cursor(cursor(), first.cursor_update);
  const auto second = get_new_trade_events(ledger(), cursor(), 1);
  ASSERT_EQ(second.rows.size(), 1u);
  EXPECT_EQ(second.rows[0]["pnl"], 3.0);
  EXPECT_EQ(second.cursor_update["last_synced_line"], 3);
}

TEST_F(Capture, OnlyFinalClosesAreTakenAndTheStatusCountsTheRest) {
  Json open = close_row("2026-03-05T09:00:00+00:00", 0.0);
  open["action"] = "OPEN";
  // This row has its time under timestamp instead of ts and ends in Z, so it covers the second
  // field name and the other way to write UTC.
  Json from_timestamp = close_row("", 5.0);
  from_timestamp.erase("ts");
  from_timestamp["timestamp"] = "2026-03-05T11:37:59Z";
  write_ledger({open, close_row("2026-03-05T10:00:00+00:00", 1.0, "REJECTED"),
                close_row("2026-03-05T10:01:00+00:00", 2.0), close_row("2026-03-05T10:02:00+00:00", 3.0, "reconciled"),
                from_timestamp, Json{{"note", "x"}}});
  // write_file replaces the content, so the old text is read back first and the broken line is
  // added as the seventh.
  testing::write_file(ledger(), testing::read_file(ledger()) + "not json\n");
  const auto got = get_new_trade_events(ledger(), cursor());
  // Taken are the close without a status, the reconciled one, whose status is matched in lower
  // case too, and the one with timestamp. The open, the rejected close, the note and the broken
  // line are left out.
  ASSERT_EQ(got.rows.size(), 3u);
  EXPECT_EQ(got.rows[0]["pnl"], 2.0);
  EXPECT_EQ(got.rows[1]["pnl"], 3.0);
  EXPECT_EQ(got.rows[2]["timestamp"], "2026-03-05T11:37:59Z");
  EXPECT_EQ(got.cursor_update["last_synced_ts"], "2026-03-05T11:37:59Z");
  // Anonymizing cuts the time to the minute, so 11:37:59 becomes 11:37:00, and writes it under ts
  // with a numeric offset.
  EXPECT_EQ(anonymize_event(got.rows[2], "default")["ts"], "2026-03-05T11:37:00+00:00");

  const Json status = get_upload_status(ledger(), cursor());
  // The four counts below add up to this total: 3 realized, 1 rejected, 1 open and 2 filtered, the
  // last being the note and the line that is not JSON.
  EXPECT_EQ(status["ledger_total_lines"], 7);
  EXPECT_EQ(status["realized_close_lines"], 3);
  EXPECT_EQ(status["nonfinal_close_lines"], 1);
  EXPECT_EQ(status["open_event_lines"], 1);
  EXPECT_EQ(status["filtered_event_lines"], 2);
}

TEST_F(Capture, ARowWithoutAReadableTimeIsTakenAndTurnsTheTimeFilterOff) {
  write_ledger({close_row("2026-03-05T10:00:00+00:00", 1.0), close_row("soon", 2.0),
                close_row("2026-03-05T09:00:00+00:00", 3.0)});
  save_cursor(cursor(), Json{{"last_synced_ts", "2026-03-05T10:00:00+00:00"}, {"last_synced_line", 1}});
  const auto first = get_new_trade_events(ledger(), cursor(), 1);
  ASSERT_EQ(first.rows.size(), 1u);
  // The text is stored as it stands even though it is no time. Once saved, it leaves the next call
  // without a time to compare with, so only the line number decides.
  EXPECT_EQ(first.cursor_update["last_synced_ts"], "soon");
  save_cursor(cursor(), first.cursor_update);
  const auto second = get_new_trade_events(ledger(), cursor());
  ASSERT_EQ(second.rows.size(), 1u);
  EXPECT_EQ(second.rows[0]["pnl"], 3.0);  // an earlier time passes while the cursor has none
}

TEST_F(Capture, TheAuditNamesAProhibitedKeyAsWritten) {
  // Events are numbered from 0, so the second one is Event 1, and the first adds no warning. The
  // key is matched without regard to case but reported in its own spelling.
  const auto warnings = audit_batch_for_pii({Json{{"side", "BUY"}}, Json{{"Email", "x"}, {"account_id", 7}}});
  ASSERT_EQ(warnings.size(), 2u);
  EXPECT_EQ(warnings[0], "Event 1: prohibited field 'Email' detected");
  EXPECT_EQ(warnings[1], "Event 1: prohibited field 'account_id' detected");
}

}  // namespace PELMORA_UNITY_ID
}  // namespace pelmora::control::upload
