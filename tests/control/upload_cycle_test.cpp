// One upload cycle in-process against the fake data server: the answers of
// each status class, the engine the setting selects, the retry queue, and
// one owner for every captured trade.
#include "control/upload/upload_cycle.hpp"

#include <gtest/gtest.h>

#include "base/file_io.hpp"
#include "base/ndjson.hpp"
#include "control/fake_data_server.hpp"
#include "control/upload/async_uploader.hpp"
#include "control/upload/event_capture.hpp"
#include "control/upload/upload_files.hpp"
#include "control/upload/uploader.hpp"
#include "support/test_support.hpp"

namespace pelmora::control::upload {
namespace PELMORA_UNITY_ID {

using testing::FakeResponse;

// Runs whole upload cycles in this process: a test writes closed trades to the ledger, queues the
// fake server's answers, calls run_data_upload_cycle, and compares its result with the trades the
// server holds, the cursors, the retry queue and the metrics journal. The upload engine outlives a
// single test, so the fixture resets it before and after each one. Time is a guarded clock that
// tests advance to make a queued batch due. Trade i takes i as the minute of its timestamp, so i
// has to stay below 60.
Json ledger_close(int i, const std::string& regime = "trend_up") {
  return Json{{"ticket", 7000 + i},
              {"order_id", 9000 + i},
              {"side", "BUY"},
              {"entry", 2345.678},
              {"exit", 2350.0 + i},
              {"pnl", 1.5 * i},
              {"volume", 0.02},
              {"regime", regime},
              {"action", "CLOSE"},
              {"status", "FILLED"},
              {"ts", "2026-03-05T10:" + std::string(i < 10 ? "0" : "") + std::to_string(i) + ":30+00:00"}};
}

class UploadCycle : public ::testing::Test {
 protected:
  void SetUp() override {
    // The reset ends a batch that is still running, so the call after it can collect that batch's
    // result too. In the other order the result could turn up in this test's first cycle.
    reset_upload_engine();
    check_completed_submissions();  // submissions of earlier tests in this process
    // The value "yes" selects the one-request upload, so a test that wants chunks has to set
    // "true" itself. The chunk size is unset so that a value from the caller's environment cannot
    // change the number of requests.
    dirs.env()
        .set("DATA_SERVER_URL", server.base_url())
        .unset("DATA_PIPELINE_SERVER_URL")
        .unset("ANON_SALT")
        .unset("DATA_CHUNK_SIZE")
        .set("DATA_ASYNC_UPLOAD", "yes");
  }
  // This runs before the fixture's members are destroyed, so a batch ends while the server and the
  // app folder still exist.
  void TearDown() override { reset_upload_engine(); }
  // Replaces the whole ledger with rows from to from + n - 1; n = 0 leaves an empty file.
  void write_ledger(int n, int from = 1) {
    std::string text;
    for (int i = from; i < from + n; ++i) text += ledger_close(i).dump() + "\n";
    testing::write_file(dirs.app_dir() / "logs/trading_ledger.ndjson", text);
  }
  // Keeps the earlier lines in place, so a stored cursor still points past them and only the new
  // row counts as new. A missing ledger is taken as empty.
  void append_ledger(const Json& row) {
    const fs::path p = dirs.app_dir() / "logs/trading_ledger.ndjson";
    testing::write_file(p, base::read_text(p).value_or("") + row.dump() + "\n");
  }
  // A cursor without a last_synced_line reads as 0, meaning no ledger line has been captured.
  long long capture_line() const { return load_cursor(capture_cursor_path()).value("last_synced_line", 0LL); }
  // Each trade the server holds, counted by its sequence number.
  std::map<long long, int> held() const {
    // A count above 1 means that the server was given the same trade twice.
    std::map<long long, int> out;
    for (const auto& t : server.trades()) ++out[t["seq_id"].get<long long>()];
    return out;
  }
  std::vector<Json> metrics(const std::string& key) const {
    std::vector<Json> out;
    for (const auto& m : base::read_ndjson(metrics_journal_path()))
      if (m["key"] == key) out.push_back(m);
    return out;
  }

  testing::AppDirFixture dirs;
  testing::ClockGuard clock{base::SysTime(std::chrono::seconds(1'780'000'000))};
  testing::FakeDataServer server;
};

TEST_F(UploadCycle, AnUnreachableServerSkipsTheCycleAndLeavesTheQueue) {
  write_ledger(2);
  // The queue is filled before the cycle and its text kept, so the comparison below would show
  // even a rewritten retry count or schedule.
  enqueue_retry("old", {Json{{"seq_id", 1}}}, "HTTP 503: busy");
  const std::string queue = testing::read_file(retry_queue_path());
  dirs.env().set("DATA_SERVER_URL", "http://127.0.0.1:1");
  const Json r = run_data_upload_cycle();
  EXPECT_EQ(r["errors"], Json::array({"network_unreachable"}));
  EXPECT_EQ(r["skipped"], 1);
  EXPECT_EQ(r["network_reachable"], false);
  EXPECT_FALSE(r.contains("retry_queue"));
  EXPECT_EQ(testing::read_file(retry_queue_path()), queue);
  EXPECT_EQ(capture_line(), 0);
}

// Each case sends two trades. 200 and 409 both count as uploaded. 401 and 422 fail without being
// queued, and the cursor stays at 0 so the rows are still to be captured. 503 and a dropped
// connection put one batch in the queue, and the cursor moves to 2 because the queue now owns
// those rows; leaving it at 0 would send them twice.
TEST_F(UploadCycle, EachStatusClassOfTheOneRequestUpload) {
  struct Case {
    FakeResponse answer;
    long long uploaded, failed;
    std::size_t queued;
    bool cursor_moves;
  } cases[] = {
      {{200, R"({"ok": true})"}, 2, 0, 0, true},
      {{409, "{}"}, 2, 0, 0, true},
      {{401, "{}"}, 0, 2, 0, false},
      {{422, "{}"}, 0, 2, 0, false},
      {{503, "{}"}, 0, 2, 1, true},
      {{200, "", "application/json", {}, /*drop=*/true}, 0, 2, 1, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.answer.status) + (c.answer.drop ? " dropped" : ""));
    // Clears the cursors and the queue of the previous case, so each case starts again from the
    // first ledger line.
    fs::remove_all(upload_dir());
    write_ledger(2);
    server.queue("/api/data/ingest", c.answer);
    const Json r = run_data_upload_cycle();
    EXPECT_EQ(r["uploaded"], c.uploaded);
    EXPECT_EQ(r["failed"], c.failed);
    EXPECT_EQ(r["queue_depth"], c.queued);
    EXPECT_EQ(retry_queue_depth(), c.queued);
    EXPECT_EQ(capture_line(), c.cursor_moves ? 2 : 0);
    EXPECT_EQ(load_cursor(tenant_cursor_path("default")).value("last_synced_line", 0LL), c.cursor_moves ? 2 : 0);
  }
}

// "true" selects the chunked engine in upper or lower case, while "yes" and "1" fall to the
// one-request upload.
TEST_F(UploadCycle, TheSettingSelectsTheEngine) {
  struct Case {
    const char* value;
    bool chunked;
  } cases[] = {{"TRUE", true}, {"true", true}, {"yes", false}, {"1", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    fs::remove_all(upload_dir());
    server.http().clear_requests();
    write_ledger(3);
    dirs.env().set("DATA_ASYNC_UPLOAD", c.value);
    const Json r = run_data_upload_cycle();
    // The chunked engine may still be working when the cycle returns; the reset lets its batch end
    // before the requests are counted.
    reset_upload_engine();
    EXPECT_EQ(r.value("async_mode", false), c.chunked);
    EXPECT_EQ(server.count("/api/data/chunk_ingest"), c.chunked ? 1u : 0u);
    EXPECT_EQ(server.count("/api/data/ingest"), c.chunked ? 0u : 1u);
    EXPECT_EQ(r["uploaded"], 3);
  }
  // These counts run over all four cases: the metrics journal is not cleared with the upload
  // folder.
  EXPECT_EQ(metrics("batch_async_submitted").size(), 2u);
  EXPECT_EQ(metrics("batch_uploaded").size(), 2u);
}

// Three entries meet the limit of 5 differently. At count 5 the batch is dropped without a
// request. At count 4 it is sent once more, fails and leaves the queue. The one at count 3 is
// scheduled at the current time, is not due yet and stays.
TEST_F(UploadCycle, AQueuedBatchIsRetriedUntilItsLimitThenDropped) {
  write_ledger(0);
  testing::write_file(retry_queue_path(), Json{{"batch_id", "at-limit"},
                                               {"events", {Json{{"seq_id", 1}}}},
                                               {"error", "HTTP 503: busy"},
                                               {"scheduled_at", "2020-01-01T00:00:00+00:00"},
                                               {"retry_count", 5}}
                                                  .dump() +
                                              "\n" +
                                              Json{{"batch_id", "last-try"},
                                                   {"events", {Json{{"seq_id", 2}}}},
                                                   {"error", "HTTP 503"},
                                                   {"scheduled_at", "2020-01-01T00:00:00+00:00"},
                                                   {"retry_count", 4}}
                                                  .dump() +
                                              "\n" +
                                              Json{{"batch_id", "not-due"},
                                                   {"events", {Json{{"seq_id", 3}}}},
                                                   {"error", "HTTP 503"},
                                                   {"scheduled_at", base::fmt_iso_utc(base::now())},
                                                   {"retry_count", 3}}
                                                  .dump() +
                                              "\n");
  // A standing answer serves every request to the path, unlike a queued one, which is used up.
  server.set_standing("/api/data/ingest", {503, "{}"});
  ::testing::internal::CaptureStdout();
  const Json r = run_data_upload_cycle();
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("[uploader] Dropped batch at-limit after 5 retries: HTTP 503: busy"), std::string::npos) << out;
  EXPECT_EQ(out.find("Dropped batch last-try"), std::string::npos);
  EXPECT_EQ(r["retry_queue"]["dropped"], 1);
  EXPECT_EQ(r["retry_queue"]["failed"], 1);
  const auto queue = read_retry_queue();
  ASSERT_EQ(queue.size(), 1u);
  EXPECT_EQ(queue[0]["batch_id"], "not-due");
  // Only the batch at count 4 caused a request.
  EXPECT_EQ(server.count("/api/data/ingest"), 1u);
}

// The first cycle hands rows 1 to 3 to the retry queue and moves past them. After five seconds the
// second cycle delivers that batch from the queue and row 4 from the ledger, four trades held once
// each.
TEST_F(UploadCycle, ABatchAnswered503ReachesTheServerOnce) {
  write_ledger(3);
  server.queue("/api/data/ingest", {503, "{}"});
  const Json first = run_data_upload_cycle();
  EXPECT_EQ(first["failed"], 3);
  EXPECT_EQ(retry_queue_depth(), 1u);
  append_ledger(ledger_close(4));
  clock.clock().advance(5.0);
  const Json second = run_data_upload_cycle();
  EXPECT_EQ(second["retry_queue"]["succeeded"], 1);
  EXPECT_EQ(second["uploaded"], 1);
  const auto seen = held();
  EXPECT_EQ(seen.size(), 4u);
  for (const auto& [seq, count] : seen) EXPECT_EQ(count, 1) << seq;
  EXPECT_EQ(metrics("retry_succeeded").size(), 1u);
}

TEST_F(UploadCycle, ChunksThatFailedAreDeliveredByTheNextCycleOnce) {
  // Five rows in chunks of 2 make chunks of 2, 2 and 1, one for each answer queued below. The
  // refused chunk leaves four trades on the server and one queue entry; here a 401 is queued,
  // unlike in the one-request upload.
  dirs.env().set("DATA_ASYNC_UPLOAD", "true").set("DATA_CHUNK_SIZE", "2");
  write_ledger(5);
  server.queue("/api/data/chunk_ingest", {200, R"({"batch_id": "s1"})"});
  server.queue("/api/data/chunk_ingest", {200, R"({"batch_id": "s1"})"});
  server.queue("/api/data/chunk_ingest", {401, R"({"error": "refused"})"});
  const Json first = run_data_upload_cycle();
  EXPECT_EQ(first["async_mode"], true);
  reset_upload_engine();  // the batch has ended
  const auto done = check_completed_submissions();
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0]["status"], "partial");
  EXPECT_EQ(retry_queue_depth(), 1u);
  EXPECT_EQ(held().size(), 4u);

  clock.clock().advance(5.0);
  const Json second = run_data_upload_cycle();
  EXPECT_EQ(second["retry_queue"]["succeeded"], 1);
  EXPECT_EQ(second["skipped"], 1);  // nothing new in the ledger
  const auto seen = held();
  EXPECT_EQ(seen.size(), 5u);
  for (const auto& [seq, count] : seen) EXPECT_EQ(count, 1) << seq;
  EXPECT_EQ(retry_queue_depth(), 0u);
}

// The regime "accumulation" starts with the same letters as the account number but must pass; only
// the marked row is held back. Events are numbered from 0 in the message, so ledger row 2 is Event
// 1. The cursor still moves to 3, past the held-back row.
TEST_F(UploadCycle, ARecordWithAnAccountNumberIsHeldBackAndTheRestGo) {
  testing::write_file(dirs.app_dir() / "logs/trading_ledger.ndjson", "");
  append_ledger(ledger_close(1, "accumulation"));
  Json marked = ledger_close(2);
  marked["signal_id"] = "ACC12345678";
  append_ledger(marked);
  append_ledger(ledger_close(3));
  const Json r = run_data_upload_cycle();
  EXPECT_EQ(r["uploaded"], 2);
  EXPECT_EQ(r["held_back"], 1);
  ASSERT_EQ(r["errors"].size(), 1u);
  EXPECT_EQ(r["errors"][0], R"(PII detected in batch: ["Event 1: 'account_id' pattern found in 'signal_id'"])");
  const auto trades = server.trades();
  ASSERT_EQ(trades.size(), 2u);
  EXPECT_EQ(trades[0]["regime"], "accumulation");
  EXPECT_EQ(capture_line(), 3);
  EXPECT_EQ(metrics("pii_detected").size(), 1u);
  // The next cycle is not blocked by the held-back row.
  append_ledger(ledger_close(4));
  EXPECT_EQ(run_data_upload_cycle()["uploaded"], 1);
}

}  // namespace PELMORA_UNITY_ID
}  // namespace pelmora::control::upload
