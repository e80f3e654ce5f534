// The chunked upload engine against the fake data server: checksums, the
// answers a chunk can get, the circuit breaker, the adaptive chunk size, and
// the records of undelivered chunks handed to the retry queue.
#include "control/upload/async_uploader.hpp"

#include <dirent.h>
#include <gtest/gtest.h>

#include "base/file_io.hpp"
#include "base/text.hpp"
#include "control/fake_data_server.hpp"
#include "control/upload/uploader.hpp"
#include "support/test_support.hpp"

namespace pelmora::control::upload {
namespace PELMORA_UNITY_ID {

using testing::FakeResponse;

// Sequence numbers run from `from` upwards without gaps, so a test can follow a single record to
// the server or the queue. The Chinese regime text puts multibyte characters under the checksum.
std::vector<Json> records(int n, int from = 1) {
  std::vector<Json> out;
  for (int i = 0; i < n; ++i)
    out.push_back(Json{{"tenant_id_hash", "abcdef0123"},
                       {"seq_id", from + i},
                       {"ts", "2026-03-05T14:37:00+00:00"},
                       {"pnl", 1.25 * i},
                       {"symbol", "XAUUSD"},
                       {"regime", "震荡"}});
  return out;
}

// Each test gets its own folder, clock and server. The engines are locals of the tests, so they
// are destroyed before the fixture members they work with.
class ChunkedUpload : public ::testing::Test {
 protected:
  std::unique_ptr<AsyncUploadEngine> engine(int chunk_size = 100) {
    DataServerSettings s;
    s.chunk_base_url = server.base_url();
    // The thread-name test below relies on the four workers asked for here.
    return std::make_unique<AsyncUploadEngine>(4, s, chunk_size);
  }
  // Waits on the future, so the batch has its final result on return and the tests can inspect the
  // server and queue at once.
  Json upload(AsyncUploadEngine& e, std::vector<Json> recs, const std::string& batch_id = {}) {
    BatchSubmission b;
    b.records = std::move(recs);
    b.tenant_id = "default";
    b.tenant_hash = "abcdef0123";
    b.batch_id = batch_id;
    return e.submit(std::move(b)).get();
  }
  // The Retry-After value is passed as text so that a test can also send fractions and words.
  static FakeResponse answer(int status, std::string body = "{}", std::string retry_after = {}) {
    FakeResponse r{status, std::move(body)};
    if (!retry_after.empty()) r.headers.emplace_back("Retry-After", retry_after);
    return r;
  }
  testing::AppDirFixture dirs;
  testing::ClockGuard clock;
  testing::FakeDataServer server;
};

// With a chunk size of 100, 250 records make chunks of 100, 100 and 50.
TEST_F(ChunkedUpload, ChunksCarryTheChecksumTheServerRecomputes) {
  auto e = engine();
  const Json r = upload(*e, records(250), "batch-1");
  EXPECT_EQ(r["status"], "completed");
  EXPECT_EQ(r["uploaded"], 250);
  EXPECT_EQ(r["server_batch_id"], "server-batch");
  const auto chunks = server.chunks();
  ASSERT_EQ(chunks.size(), 3u);
  const std::size_t sizes[] = {100, 100, 50};
  for (std::size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(chunks[i].chunk_index, static_cast<long long>(i));
    EXPECT_EQ(chunks[i].header_chunk_index, std::to_string(i));
    EXPECT_EQ(chunks[i].events.size(), sizes[i]);
    // The checksum must agree three ways: as sent, as recomputed by the server, and as computed
    // here from the events the server parsed. Any difference between the hashed text and the
    // transmitted events would show.
    EXPECT_EQ(chunks[i].sent_sha256, chunks[i].recomputed_sha256);
    EXPECT_EQ(chunks[i].sent_sha256, chunk_checksum(std::vector<Json>(chunks[i].events)));
    EXPECT_EQ(chunks[i].tenant_hash, "abcdef0123");
  }
  EXPECT_NE(chunks[0].sent_sha256, chunks[1].sent_sha256);
  EXPECT_EQ(server.trades().size(), 250u);
  const auto progress = get_upload_progress("default", "batch-1");
  ASSERT_TRUE(progress);
  EXPECT_EQ((*progress)["progress"], 1.0);
  const Json manifest = testing::read_json_file(upload_dir() / ".chunk_manifest_default_batch-1.json");
  EXPECT_EQ(manifest["status"], "completed");
  EXPECT_EQ(manifest["chunks"].size(), 3u);
  // The manifest describes the chunks without repeating their events.
  EXPECT_FALSE(manifest["chunks"][0].contains("events"));
  // The batch id is part of the manifest's file name, so one containing a path gets no progress.
  EXPECT_FALSE(get_upload_progress("default", "../batch-1"));
  EXPECT_EQ(retry_queue_depth(), 0u);
}

// A 409 counts as delivered, whereas 401, 422 and even 201 fail after one request. A 503 is tried
// again after its Retry-After, cut to whole seconds (2.9 gives 2) and held to at most 60. Five 503
// answers cost four waits of 2 seconds, 8 in all, with none after the last. A Retry-After that is
// no number fails the chunk at once.
TEST_F(ChunkedUpload, TheAnswersAChunkCanGet) {
  struct Case {
    std::vector<FakeResponse> answers;
    std::string status;
    std::string error_prefix;  // of errors[0]; empty: none
    double slept;
    std::size_t requests;
  } cases[] = {
      {{answer(409, R"({"batch_id": "held"})")}, "completed", "", 0.0, 1},
      {{answer(401, R"({"error": "bad key"})")}, "failed", "chunk_0: http_401: bad key", 0.0, 1},
      {{answer(422, "no json")}, "failed", "chunk_0: http_422: 422 Unprocessable Entity", 0.0, 1},
      {{answer(201)}, "failed", "chunk_0: http_201", 0.0, 1},
      {{answer(503, "{}", "100000"), answer(200)}, "completed", "", 60.0, 2},
      {{answer(503, "{}", "2.9"), answer(200)}, "completed", "", 2.0, 2},
      {{answer(503, "{}", "2"), answer(503, "{}", "2"), answer(503, "{}", "2"), answer(503, "{}", "2"),
        answer(503, "{}", "2")},
       "failed",
       "chunk_0: http_503_exhausted: ",
       8.0,
       5},
      {{answer(503, "{}", "soon")}, "failed", "chunk_0: invalid Retry-After: soon", 0.0, 1},
  };
  int n = 0;
  for (auto& c : cases) {
    SCOPED_TRACE(n++);
    server.http().clear_requests();
    for (auto& a : c.answers) server.queue("/api/data/chunk_ingest", a);
    // A new engine for each row keeps the failure count from carrying over, so the last check can
    // expect 0 or 1.
    auto e = engine();
    // The clock's total runs on across rows, so only the difference belongs to this one.
    const double before = clock.clock().slept_total();
    const Json r = upload(*e, records(3));
    EXPECT_EQ(r["status"], c.status);
    if (c.error_prefix.empty()) {
      EXPECT_TRUE(r["errors"].empty()) << r.dump();
    } else {
      ASSERT_FALSE(r["errors"].empty());
      EXPECT_EQ(r["errors"][0].get<std::string>().rfind(c.error_prefix, 0), 0u) << r["errors"][0];
    }
    EXPECT_DOUBLE_EQ(clock.clock().slept_total() - before, c.slept);
    EXPECT_EQ(server.count("/api/data/chunk_ingest"), c.requests);
    // A failure is counted per chunk and not per attempt: the row with five 503 answers still adds
    // one.
    EXPECT_EQ(e->circuit_status()["failures"], c.status == "completed" ? 0 : 1);
  }
}

// Five records in chunks of two give 2, 2 and 1. The third answer has to meet the third chunk,
// which holds record 5 alone, so the test depends on a batch's chunks being sent in order.
TEST_F(ChunkedUpload, UndeliveredChunksGoToTheRetryQueueAndReachTheServerOnce) {
  auto e = engine(2);
  server.queue("/api/data/chunk_ingest", answer(200));
  server.queue("/api/data/chunk_ingest", answer(200));
  server.queue("/api/data/chunk_ingest", answer(401, R"({"error": "late refusal"})"));
  const Json r = upload(*e, records(5), "batch-2");
  EXPECT_EQ(r["status"], "partial");
  EXPECT_EQ(r["requeued"], 1);
  const auto queue = read_retry_queue();
  ASSERT_EQ(queue.size(), 1u);
  EXPECT_EQ(queue[0]["batch_id"], "batch-2");
  EXPECT_EQ(queue[0]["events"].size(), 1u);
  EXPECT_EQ(queue[0]["events"][0]["seq_id"], 5);
  EXPECT_EQ(queue[0]["retry_count"], 0);

  DataServerSettings s;
  // The retry pass sends through the upload address, a separate setting from the chunk address the
  // engine uses. Both point at the same fake server here, so its trades show the deliveries of
  // both paths.
  s.upload_base_url = server.base_url();
  clock.clock().advance(5.0);
  const Json pass = process_retry_queue("default", s, std::nullopt);
  EXPECT_EQ(pass["succeeded"], 1);
  EXPECT_EQ(pass["queue_depth"], 0);
  // Counts arrivals per sequence number: four records came in chunks and one through the retry,
  // and none may be missing or doubled.
  std::map<long long, int> seen;
  for (const auto& t : server.trades()) ++seen[t["seq_id"].get<long long>()];
  EXPECT_EQ(seen.size(), 5u);
  for (const auto& [seq, count] : seen) EXPECT_EQ(count, 1) << seq;
}

// The chunk size of 1 makes each record a request of its own, so the five single-record uploads
// are five failures.
TEST_F(ChunkedUpload, FiveFailuresOpenTheCircuitAndTwoSuccessesCloseIt) {
  auto e = engine(1);
  server.set_standing("/api/data/chunk_ingest", answer(401));
  for (int i = 0; i < 5; ++i) upload(*e, records(1, 10 + i));
  EXPECT_EQ(e->circuit_status()["state"], "open");
  const std::size_t sent = server.count("/api/data/chunk_ingest");

  // At 59 seconds the circuit is still open. The batch is refused without a request, which the
  // unchanged count proves, and its two records go to the queue as one entry.
  clock.clock().advance(59.0);
  const Json refused = upload(*e, records(2, 20));
  EXPECT_EQ(refused["status"], "circuit_open");
  EXPECT_EQ(refused["errors"][0], "circuit_open: server unavailable, try after 60s");
  EXPECT_EQ(server.count("/api/data/chunk_ingest"), sent);
  EXPECT_EQ(retry_queue_depth(), 6u);  // five refused chunks and the refused batch

  server.set_standing("/api/data/chunk_ingest", answer(200));
  // This makes 61 seconds since the circuit opened, past its 60, so requests are let through
  // again. The two records form two chunks, which supply the two successes needed to close it.
  clock.clock().advance(2.0);
  const Json trial = upload(*e, records(2, 30));
  EXPECT_EQ(trial["status"], "completed");
  EXPECT_EQ(e->circuit_status()["state"], "closed");
}

// With no chunks there is nothing to divide by, and the progress must still read 1.0.
TEST_F(ChunkedUpload, AnEmptyBatchCompletesAtOnce) {
  auto e = engine();
  const Json r = upload(*e, {}, "batch-empty");
  EXPECT_EQ(r["status"], "completed");
  EXPECT_EQ(r["chunks_total"], 0);
  EXPECT_EQ((*get_upload_progress("default", "batch-empty"))["progress"], 1.0);
  EXPECT_EQ(server.count("/api/data/chunk_ingest"), 0u);
}

TEST_F(ChunkedUpload, WorkersAreNamedAndTheEngineWaitsForItsBatches) {
  auto e = engine();
  std::shared_future<Json> pending;
  {
    BatchSubmission b;
    b.records = records(3);
    b.tenant_id = "default";
    b.tenant_hash = "abcdef0123";
    pending = e->submit(std::move(b));
  }
  // The threads name themselves as they start.
  auto thread_names = [] {
    std::set<std::string> names;
    // Linux lists each thread of the process as a directory here, with its name in comm.
    if (DIR* d = ::opendir("/proc/self/task")) {
      while (dirent* ent = ::readdir(d)) {
        if (ent->d_name[0] == '.') continue;
        // A thread may end between the listing and the read, in which case an empty name is
        // recorded.
        names.insert(base::trim(base::read_text(fs::path("/proc/self/task") / ent->d_name / "comm").value_or("")));
      }
      ::closedir(d);
    }
    return names;
  };
  // Starting the engine does not mean the workers have named themselves yet, so the names are
  // polled for.
  EXPECT_TRUE(testing::wait_until(
      [&] {
        const auto names = thread_names();
        return names.count("uploader-0") && names.count("uploader-1") && names.count("uploader-2") &&
               names.count("uploader-3");
      },
      10.0));
  e->shutdown(true);
  // Checked without waiting, because get() would itself block and hide a shutdown that returned
  // before the batch was done.
  ASSERT_EQ(pending.wait_for(std::chrono::seconds(0)), std::future_status::ready);
  EXPECT_EQ(pending.get()["status"], "completed");
}

// A latency of 1.0 grows 100 to 120 and 4.0 shrinks it to 70, while 2.0 leaves it alone. The size
// stays within 20 and 500, so 480 stops at 500 and 20 does not shrink further. Results are
// multiples of ten: 25 becomes 20 even at 2.0.
TEST(AdaptiveChunkSize, GrowsAndShrinksEveryTenLatencies) {
  struct Case {
    int start;
    double latency;
    int want;
  } cases[] = {{100, 1.0, 120}, {100, 4.0, 70}, {100, 2.0, 100}, {20, 4.0, 20}, {480, 0.5, 500}, {25, 2.0, 20}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.start) + " at " + std::to_string(c.latency));
    AdaptiveBatcher b(c.start);
    // Nine latencies must change nothing; the tenth brings the adjustment.
    for (int i = 0; i < 9; ++i) b.record_latency(c.latency);
    EXPECT_EQ(b.current_size(), c.start);
    b.record_latency(c.latency);
    EXPECT_EQ(b.current_size(), c.want);
  }
}

}  // namespace PELMORA_UNITY_ID
}  // namespace pelmora::control::upload
