#pragma once
// The chunked upload engine: a submitted batch of anonymised records is cut
// into chunks and sent, one chunk after another, by one of the engine's
// worker threads (named "uploader-<n>") as IngestChunk requests to
// <base>/api/data/chunk_ingest. Submission never waits for the network.
//
// - Checksum of a chunk: SHA-256 (lower-case hex) of its records written as
//   one-line JSON with sorted keys (`base::dump_line(..., sort_keys)`); the
//   same bytes, gzip-6 and Base64, travel as `events_data`.
// - A chunk gets up to 5 attempts (30 s each). 200 and 409 deliver it; any
//   other 2xx fails it; 4xx fails it at once ("http_<code>: <text>"); 5xx is
//   tried again after `Retry-After` seconds (capped at 60) or the doubling
//   wait (1 s, at most 60); a transport failure after the doubling wait with
//   a 0.5-1.5 jitter. Waits go through the process clock.
// - A circuit breaker shared by all batches opens at 5 failures since the
//   last success; while it is open (60 s after the last failure) a batch is
//   refused with status `circuit_open`; then two successes close it.
// - The chunk size adapts every 10 latencies over the last 20 (avg < 1.5 s:
//   x1.25 up to 500; avg > 3 s: x0.75 down to 20; rounded down to tens) and
//   applies to the next batch.
// - Undelivered records are never lost: when a batch ends with chunks not
//   delivered (failed, skipped after the batch failed, or the whole batch
//   refused by the open circuit) their records go to the retry queue, which
//   the upload cycle's retry pass delivers.
// - Each batch writes `uploads/.chunk_manifest_<tenant>_<batch>.json` and
//   `uploads/.upload_progress_<tenant>_<batch>.json` (atomic replace).
// - The engine's destructor, and `shutdown(true)`, wait for every submitted
//   batch, so a process that uploads exits only after its batches are done.

#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/json.hpp"
#include "control/upload/upload_files.hpp"

namespace pelmora::control::upload {

inline constexpr int kMaxChunkSize = 500;
inline constexpr int kMinChunkSize = 20;
inline constexpr int kCircuitFailureThreshold = 5;
inline constexpr double kCircuitRecoverySec = 60.0;
inline constexpr int kCircuitHalfOpenSuccesses = 2;
inline constexpr double kMaxRetryAfterSec = 60.0;
inline constexpr int kChunkAttempts = 5;

enum class CircuitState { closed, open, half_open };
std::string_view to_text(CircuitState state);

// Times are the process clock's epoch seconds.
class CircuitBreaker {
 public:
  bool can_attempt();
  void record_failure();
  void record_success();
  Json to_json() const;  // {state, failures, last_failure_ts, half_open_successes}

 private:
  mutable std::mutex mu_;
  int failures_ = 0;
  CircuitState state_ = CircuitState::closed;
  double last_failure_ts_ = 0.0;
  int half_open_successes_ = 0;
};

class AdaptiveBatcher {
 public:
  explicit AdaptiveBatcher(int start_size) : size_(start_size) {}
  int current_size() const;
  void record_latency(double seconds);
  Json to_json() const;  // {current_chunk_size, recent_avg_latency_sec, sample_count}

 private:
  mutable std::mutex mu_;
  std::deque<double> window_;
  int size_;
  long long samples_ = 0;
};

// SHA-256 of the records' sorted-key one-line JSON.
std::string chunk_checksum(const std::vector<Json>& records);
// The records' sorted-key one-line JSON (the bytes the checksum covers).
std::string chunk_text(const std::vector<Json>& records);
// What a chunk request carries: the checksum of the text and its gzip-6,
// Base64 form (`events_data`).
struct EncodedChunk {
  std::string sha256;
  std::string events_data;
};
EncodedChunk encode_chunk_text(const std::string& text);
// The records cut in order into chunks of `size` (the last one shorter).
std::vector<std::vector<Json>> cut_chunks(const std::vector<Json>& records, int size);

using ProgressCallback = std::function<void(const Json&)>;

struct BatchSubmission {
  std::vector<Json> records;
  std::string tenant_id;
  std::string tenant_hash;
  std::optional<std::string> api_key;
  std::string batch_id;  // empty: a new random UUID
  std::vector<ProgressCallback> on_progress;
  std::vector<ProgressCallback> on_done;
};

class AsyncUploadEngine {
 public:
  // `chunk_size`: the starting size (DATA_CHUNK_SIZE by default).
  AsyncUploadEngine(int workers, DataServerSettings settings, int chunk_size);
  ~AsyncUploadEngine();
  AsyncUploadEngine(const AsyncUploadEngine&) = delete;
  AsyncUploadEngine& operator=(const AsyncUploadEngine&) = delete;

  // Completes with the batch result {batch_id, tenant_id, uploaded, failed,
  // skipped, chunks_total, chunks_uploaded, chunks_failed, errors,
  // server_batch_id, total_time_sec, status, requeued}. Throws
  // std::invalid_argument for a chunk size below 1 or an id that is not a
  // plain name, std::runtime_error once shut down.
  std::shared_future<Json> submit(BatchSubmission batch);

  std::size_t active_count() const;
  Json circuit_status() const { return breaker_.to_json(); }
  Json batcher_status() const { return batcher_.to_json(); }
  CircuitBreaker& breaker() { return breaker_; }
  AdaptiveBatcher& batcher() { return batcher_; }
  // Stops taking batches; with `wait` finishes every submitted one first.
  void shutdown(bool wait = true);

 private:
  struct Task;
  void worker_loop(int index);
  Json execute(Task& task);
  void send_chunks(Task& task, long long& uploaded, long long& failed, int& chunks_uploaded, int& chunks_failed,
                   Json& errors, std::string& server_batch_id, std::string& last_error);

  DataServerSettings settings_;
  CircuitBreaker breaker_;
  AdaptiveBatcher batcher_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::shared_ptr<Task>> queue_;
  std::map<std::string, std::shared_future<Json>> active_;
  bool stopping_ = false;
  std::vector<std::thread> workers_;
};

// The process's engine, made on first use (4 workers, the settings of the
// environment, DATA_CHUNK_SIZE, default 100).
AsyncUploadEngine& get_upload_engine();
// Waits for the process engine's batches and drops it; the next use makes a
// new one from the environment (a tool before it exits; tests).
void reset_upload_engine();

std::shared_future<Json> async_upload_batch(const std::vector<Json>& records, std::string_view tenant_id,
                                            std::optional<std::string> api_key, std::string batch_id = {});
// The batch's progress file; absent when missing, unreadable, or either id is
// not a plain name.
std::optional<Json> get_upload_progress(std::string_view tenant_id, std::string_view batch_id);
// {circuit, batcher} of this process's engine.
Json check_upload_circuit();

}  // namespace pelmora::control::upload
