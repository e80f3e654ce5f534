/*
 * Sends batches of records to the data server in checksummed chunks from a pool of worker threads.
 * submit cuts and hashes a batch on the caller's thread and queues it as a Task; a worker runs
 * execute, which asks the circuit breaker once and then has send_chunks post the chunks one after
 * another, recording each outcome in the breaker, the manifest and the progress notes. Undelivered
 * records go to enqueue_retry before the future gets its result. mu_ guards the queue and the
 * active batches, while each Task has its own locks for manifest and progress.
 */
#include "control/upload/async_uploader.hpp"

#include <pthread.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <stdexcept>

#include "base/clock.hpp"
#include "base/env.hpp"
#include "base/file_io.hpp"
#include "base/gzip.hpp"
#include "base/http_client.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "control/upload/anonymizer.hpp"
#include "control/upload/uploader.hpp"

namespace pelmora::control::upload {

namespace {

constexpr const char* kChunkPending = "pending";
constexpr const char* kChunkUploaded = "uploaded";
constexpr const char* kStatusInProgress = "in_progress";
constexpr const char* kStatusCompleted = "completed";
constexpr const char* kStatusPartial = "partial";
constexpr const char* kStatusCircuitOpen = "circuit_open";
constexpr const char* kStatusFailed = "failed";
constexpr double kProgressThrottleSec = 5.0;

}  // namespace

// One chunk of a batch (the batch's task holds them).
struct ChunkInfo {
  int chunk_index = 0;
  std::vector<Json> events;
  std::string text;  // the sorted-key JSON the checksum covers
  std::string sha256;
  std::string status = kChunkPending;
  int attempt = 0;
  std::string upload_ts;
  std::string error;

  Json to_json() const {
    return Json{{"chunk_index", chunk_index}, {"sha256", sha256},     {"status", status}, {"attempt", attempt},
                {"upload_ts", upload_ts},     {"compressed_size", 0}, {"error", error}};
  }
};

struct ChunkOutcome {
  bool delivered = false;
  std::string server_batch_id;
  std::string error;
};

namespace {

std::string reason_phrase(long status) {
  switch (status) {
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 413:
      return "Payload Too Large";
    case 422:
      return "Unprocessable Entity";
    case 429:
      return "Too Many Requests";
    case 500:
      return "Internal Server Error";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    default:
      return "Error";
  }
}

// A server's Retry-After: whole or decimal seconds, cut to whole seconds.
std::optional<double> retry_after_seconds(const std::string& text) {
  // A Retry-After in the HTTP date form is no number and gives nullopt, on which send_chunk gives
  // the chunk up.
  const auto n = base::finite_number_from_text(text);
  if (!n) return std::nullopt;
  return std::trunc(*n);
}

double jitter_factor() {
  // One generator per thread, so workers draw without a lock.
  thread_local std::mt19937 rng{std::random_device{}()};
  return std::uniform_real_distribution<double>(0.5, 1.5)(rng);
}

// Both ids become part of a file name, so callers must have passed them through is_plain_name;
// submit and get_upload_progress do.
fs::path manifest_path(const std::string& tenant, const std::string& batch) {
  return upload_dir() / (".chunk_manifest_" + tenant + "_" + batch + ".json");
}
fs::path progress_path(const std::string& tenant, const std::string& batch) {
  return upload_dir() / (".upload_progress_" + tenant + "_" + batch + ".json");
}

}  // namespace

std::string_view to_text(CircuitState state) {
  switch (state) {
    case CircuitState::closed:
      return "closed";
    case CircuitState::open:
      return "open";
    case CircuitState::half_open:
      return "half_open";
  }
  return "closed";
}

// ---- circuit breaker ----

bool CircuitBreaker::can_attempt() {
  std::lock_guard lock(mu_);
  // Half-open lets every caller through, not just one trial batch.
  if (state_ != CircuitState::open) return true;
  // The recovery time counts from the latest failure, not from the opening, so a failure of a
  // batch still under way pushes it back.
  if (base::now_epoch() - last_failure_ts_ < kCircuitRecoverySec) return false;
  state_ = CircuitState::half_open;
  // A batch let through earlier can report a success while the circuit is open, which raises this
  // count; the trial period has to start from zero.
  half_open_successes_ = 0;
  return true;
}

void CircuitBreaker::record_failure() {
  std::lock_guard lock(mu_);
  ++failures_;
  last_failure_ts_ = base::now_epoch();
  // Any success resets failures_, so the threshold counts failures in a row. can_attempt leaves
  // the count alone, so a half-open circuit with no success since it opened goes back to open on
  // its first failure.
  if (failures_ >= kCircuitFailureThreshold) state_ = CircuitState::open;
}

void CircuitBreaker::record_success() {
  std::lock_guard lock(mu_);
  failures_ = 0;
  ++half_open_successes_;
  if (state_ == CircuitState::half_open && half_open_successes_ >= kCircuitHalfOpenSuccesses) {
    state_ = CircuitState::closed;
    half_open_successes_ = 0;
  } else if (state_ == CircuitState::closed) {
    half_open_successes_ = 0;
  }
}

Json CircuitBreaker::to_json() const {
  std::lock_guard lock(mu_);
  return Json{{"state", to_text(state_)},
              {"failures", failures_},
              {"last_failure_ts", last_failure_ts_},
              {"half_open_successes", half_open_successes_}};
}

// ---- adaptive batcher ----

int AdaptiveBatcher::current_size() const {
  std::lock_guard lock(mu_);
  return size_;
}

void AdaptiveBatcher::record_latency(double seconds) {
  std::lock_guard lock(mu_);
  window_.push_back(seconds);
  if (window_.size() > 20) window_.pop_front();
  ++samples_;
  if (samples_ % 10 != 0 || window_.size() < 5) return;
  double sum = 0.0;
  for (double v : window_) sum += v;
  const double avg = sum / static_cast<double>(window_.size());
  if (avg < 1.5) {
    // The cast and the rounding to tens below both cut down: 100 grows to 125 and becomes 120, or
    // shrinks to 75 and becomes 70. A mean from 1.5 to 3.0 s changes nothing but that rounding.
    size_ = std::min(kMaxChunkSize, static_cast<int>(size_ * 1.25));
  } else if (avg > 3.0) {
    size_ = std::max(kMinChunkSize, static_cast<int>(size_ * 0.75));
  }
  size_ = (size_ / 10) * 10;
}

Json AdaptiveBatcher::to_json() const {
  std::lock_guard lock(mu_);
  double avg = 0.0;
  if (!window_.empty()) {
    for (double v : window_) avg += v;
    avg = base::round_half_even(avg / static_cast<double>(window_.size()), 2);
  }
  return Json{{"current_chunk_size", size_}, {"recent_avg_latency_sec", avg}, {"sample_count", samples_}};
}

// ---- chunks ----

std::string chunk_text(const std::vector<Json>& records) {
  // Sorted keys make equal records give equal bytes, which the checksum depends on.
  return base::dump_line(Json(records), false, /*sort_keys=*/true);
}

std::string chunk_checksum(const std::vector<Json>& records) { return base::sha256_hex(chunk_text(records)); }

EncodedChunk encode_chunk_text(const std::string& text) {
  // The checksum covers the plain text, not the compressed bytes, so a receiver has to decode and
  // unzip before it compares.
  return {base::sha256_hex(text), base::base64_encode(base::gzip_compress(text, 6))};
}

std::vector<std::vector<Json>> cut_chunks(const std::vector<Json>& records, int size) {
  // A size of 0 would never advance the loop, and a negative one would turn into a huge unsigned
  // step.
  if (size < 1) throw std::invalid_argument("chunk size below 1: " + std::to_string(size));
  std::vector<std::vector<Json>> out;
  for (std::size_t i = 0; i < records.size(); i += static_cast<std::size_t>(size)) {
    // 250 records at size 100 give chunks of 100, 100 and 50; no records give no chunks.
    const std::size_t end = std::min(records.size(), i + static_cast<std::size_t>(size));
    out.emplace_back(records.begin() + static_cast<std::ptrdiff_t>(i),
                     records.begin() + static_cast<std::ptrdiff_t>(end));
  }
  return out;
}

// ---- one batch ----

struct AsyncUploadEngine::Task {
  BatchSubmission batch;
  int chunk_size = 0;
  std::string created_at;
  std::vector<ChunkInfo> chunks;
  std::promise<Json> promise;
  // Manifest state.
  std::mutex manifest_mu;
  std::string manifest_status = kStatusInProgress;
  int completed_chunks = 0;
  int failed_chunks = 0;
  // Progress tracker.
  std::mutex tracker_mu;
  // Below any real progress value, so the first notify is not held back.
  double last_progress = -1.0;
  double last_notify = 0.0;

  int total_chunks() const { return static_cast<int>(chunks.size()); }
  // Takes no lock, because write_manifest and notify call it with manifest_mu already held and a
  // std::mutex must not be locked twice by one thread. 1 of 3 chunks gives 0.3333; a batch without
  // chunks counts as done.
  double progress() const {
    return chunks.empty() ? 1.0 : base::round_half_even(static_cast<double>(completed_chunks) / chunks.size(), 4);
  }

  void mark_uploaded(ChunkInfo& chunk) {
    std::lock_guard lock(manifest_mu);
    chunk.status = kChunkUploaded;
    chunk.upload_ts = base::fmt_iso_utc(base::now());
    completed_chunks = static_cast<int>(
        std::count_if(chunks.begin(), chunks.end(), [](const ChunkInfo& c) { return c.status == kChunkUploaded; }));
    if (completed_chunks == total_chunks()) manifest_status = kStatusCompleted;
  }
  void mark_failed(ChunkInfo& chunk, const std::string& error) {
    std::lock_guard lock(manifest_mu);
    chunk.status = kStatusFailed;
    chunk.error = error;
    ++chunk.attempt;
    failed_chunks = static_cast<int>(
        std::count_if(chunks.begin(), chunks.end(), [](const ChunkInfo& c) { return c.status == kStatusFailed; }));
    // Integer division: with 4 or 5 chunks the third failure fails the batch, with a single chunk
    // the first does. send_chunks reads this status before its next chunk and stops.
    if (failed_chunks > total_chunks() / 2) manifest_status = kStatusFailed;
  }
  std::string status() {
    std::lock_guard lock(manifest_mu);
    return manifest_status;
  }

  // Takes a snapshot under manifest_mu and writes the file with the lock released. A failed write
  // throws and so ends the batch.
  void write_manifest() {
    Json chunk_list = Json::array();
    Json m;
    {
      std::lock_guard lock(manifest_mu);
      for (const auto& c : chunks) chunk_list.push_back(c.to_json());
      m = Json{{"batch_id", batch.batch_id},
               {"tenant_id", batch.tenant_id},
               {"total_events", batch.records.size()},
               {"total_chunks", total_chunks()},
               {"chunk_size", chunk_size},
               {"created_at", created_at},
               {"completed_chunks", completed_chunks},
               {"failed_chunks", failed_chunks},
               {"status", manifest_status},
               {"server_batch_id", ""},
               {"server_compressed_size", 0},
               {"total_upload_time_sec", 0.0},
               {"retry_count", 0},
               {"progress", progress()},
               {"chunks", std::move(chunk_list)}};
    }
    if (!base::publish_view_text(manifest_path(batch.tenant_id, batch.batch_id), base::dump_line(m)))
      throw std::runtime_error("cannot write the chunk manifest of batch " + batch.batch_id);
  }

  void notify(bool force) {
    // tracker_mu is taken before manifest_mu, an order any new code must keep. It stays held
    // through the callbacks, while manifest_mu is released before them; a slow subscriber holds up
    // the worker that sends this batch.
    std::lock_guard lock(tracker_mu);
    Json note;
    bool done = false;
    {
      std::lock_guard mlock(manifest_mu);
      const double p = progress();
      const double now = base::monotonic();
      // An unforced note is dropped only when progress has not moved and the last one is under 5 s
      // old. A failed chunk leaves progress unchanged, so its note may be dropped; execute forces
      // the final one.
      if (!force && p == last_progress && now - last_notify < kProgressThrottleSec) return;
      last_progress = p;
      last_notify = now;
      note = Json{{"batch_id", batch.batch_id},
                  {"tenant_id", batch.tenant_id},
                  {"progress", p},
                  {"completed_chunks", completed_chunks},
                  {"total_chunks", total_chunks()},
                  {"total_events", batch.records.size()},
                  {"status", manifest_status},
                  {"failed_chunks", failed_chunks},
                  {"ts", base::fmt_iso_utc(base::now())}};
      done = completed_chunks == total_chunks() || manifest_status == kStatusFailed;
    }
    for (const auto& cb : batch.on_progress) call(cb, note);
    // A progress file that cannot be written only costs the view.
    base::publish_view_text(progress_path(batch.tenant_id, batch.batch_id), base::dump_line(note));
    if (done)
      for (const auto& cb : batch.on_done) call(cb, note);
  }

  static void call(const ProgressCallback& cb, const Json& note) {
    try {
      cb(note);
    } catch (const std::exception& e) {
      // A subscriber's failure never stops the upload.
      base::log_warning_once(std::string("[upload] progress callback failed: ") + e.what());
    }
  }
};

namespace {

ChunkOutcome send_chunk(const DataServerSettings& settings, const BatchSubmission& batch, const ChunkInfo& chunk,
                        int total_chunks) {
  // Built once, so each retry sends the same bytes under the same batch id and chunk index.
  const Json body{{"batch_id", batch.batch_id},
                  {"chunk_index", chunk.chunk_index},
                  {"total_chunks", total_chunks},
                  {"chunk_sha256", chunk.sha256},
                  {"event_count", chunk.events.size()},
                  {"compression", "gzip+base64"},
                  {"events_data", base::base64_encode(base::gzip_compress(chunk.text, 6))}};
  base::HttpRequest req;
  req.method = "POST";
  req.url = settings.chunk_base_url + "/api/data/chunk_ingest";
  // Content-Encoding is identity because the request body is plain JSON; the gzip data sits inside
  // events_data. A batch's own key goes before the configured one.
  req.headers = {{"Content-Type", "application/json"},
                 {"Content-Encoding", "identity"},
                 {"X-Api-Key", batch.api_key.value_or(settings.api_key)},
                 {"X-Tenant-Hash", batch.tenant_hash},
                 {"X-Batch-Id", batch.batch_id},
                 {"X-Chunk-Index", std::to_string(chunk.chunk_index)}};
  req.body = base::dump_line(body);
  req.timeout_s = 30.0;
  req.ca_file = settings.ca_file;
  req.max_body_bytes = 1 << 20;

  double wait = 1.0;
  // A try ends in one of three ways. The chunk is delivered (200 with a JSON object, or 409),
  // given up at once (any other status below 500, except a 2xx without JSON), or tried again until
  // kChunkAttempts is used up (5xx, connection failures, a 2xx without JSON, a 200 whose JSON is
  // no object).
  for (int attempt = 1; attempt <= kChunkAttempts; ++attempt) {
    const bool last = attempt == kChunkAttempts;
    const auto resp = base::http_request(req);
    std::string transport_error;
    if (resp.transport_ok) {
      const auto parsed = base::parse_json(resp.body);
      if (resp.status >= 200 && resp.status < 300) {
        if (!parsed) {
          transport_error = "answer is not JSON (HTTP " + std::to_string(resp.status) + ")";
        } else if (resp.status != 200) {
          return {false, "", "http_" + std::to_string(resp.status)};
        } else if (!parsed->is_object()) {
          transport_error = "answer is not a JSON object";
        } else {
          return {true, base::json_text_or(*parsed, "batch_id", batch.batch_id), ""};
        }
      } else if (resp.status == 409) {
        // A conflict is taken as delivered, so the chunk is neither sent again nor queued for
        // retry.
        const std::string id =
            parsed && parsed->is_object() ? base::json_text_or(*parsed, "batch_id", batch.batch_id) : batch.batch_id;
        return {true, id, ""};
      } else {
        const std::string text = parsed && parsed->is_object() && !base::json_blank(base::json_find(*parsed, "error"))
                                     ? base::json_text((*parsed)["error"])
                                     : std::to_string(resp.status) + " " + reason_phrase(resp.status);
        const std::string code = std::to_string(resp.status);
        if (resp.status < 500) return {false, "", "http_" + code + ": " + text};
        if (last) return {false, "", "http_" + code + "_exhausted: " + text};
        // Without a Retry-After the pause is wait itself: 1 s, then 2 s, doubling up to 60 s. With
        // one, the server's figure is used and -5 becomes 0, but wait still doubles for the next
        // try.
        double pause = wait;
        if (const std::string ra = resp.header("retry-after"); !ra.empty()) {
          const auto seconds = retry_after_seconds(ra);
          if (!seconds) return {false, "", "invalid Retry-After: " + ra};
          // The server's wait is obeyed up to a minute, so no answer parks a worker for long.
          pause = std::clamp(*seconds, 0.0, kMaxRetryAfterSec);
        }
        base::sleep_for(pause);
        wait = std::min(wait * 2.0, 60.0);
        continue;
      }
    } else {
      transport_error = resp.error.empty() ? "connection failed" : resp.error;
    }
    if (last) return {false, "", transport_error};
    // Jittered, unlike the pause after a 5xx, so workers that lost the connection together do not
    // all return at the same moment: a wait of 2 s lasts between 1 and 3 s.
    base::sleep_for(wait * jitter_factor());
    wait = std::min(wait * 2.0, 60.0);
  }
  // Reached only when kChunkAttempts is below 1, since the last try returns on every path.
  return {false, "", "no attempt made"};
}

}  // namespace

// ---- engine ----

AsyncUploadEngine::AsyncUploadEngine(int workers, DataServerSettings settings, int chunk_size)
    : settings_(std::move(settings)), batcher_(chunk_size) {
  // The threads use the members through this as soon as they start, so they are started in the
  // body, when all members exist. A worker count of zero or less still gives one thread, or queued
  // batches would never finish.
  for (int i = 0; i < std::max(1, workers); ++i) workers_.emplace_back([this, i] { worker_loop(i); });
}

AsyncUploadEngine::~AsyncUploadEngine() { shutdown(true); }

std::shared_future<Json> AsyncUploadEngine::submit(BatchSubmission batch) {
  if (batch.batch_id.empty()) batch.batch_id = base::random_uuid4();
  if (!is_plain_name(batch.batch_id) || !is_plain_name(batch.tenant_id))
    throw std::invalid_argument("batch and tenant ids must be plain names");
  auto task = std::make_shared<Task>();
  // The size is fixed for this batch now; what the batcher learns later affects only batches
  // submitted afterwards.
  task->chunk_size = batcher_.current_size();
  const auto parts = cut_chunks(batch.records, task->chunk_size);
  for (std::size_t i = 0; i < parts.size(); ++i) {
    ChunkInfo c;
    c.chunk_index = static_cast<int>(i);
    c.events = parts[i];
    c.text = chunk_text(c.events);
    c.sha256 = base::sha256_hex(c.text);
    task->chunks.push_back(std::move(c));
  }
  task->created_at = base::fmt_iso_utc(base::now());
  task->batch = std::move(batch);
  // Taken before the task is queued, since afterwards a worker may already be completing the
  // promise. batch has been moved from by now, so the id below is read from the task.
  std::shared_future<Json> result = task->promise.get_future().share();
  {
    std::lock_guard lock(mu_);
    // Checked under the same lock in which shutdown sets the flag, so no task can enter the queue
    // after the workers have left.
    if (stopping_) throw std::runtime_error("the upload engine is shut down");
    active_[task->batch.batch_id] = result;
    queue_.push_back(task);
  }
  cv_.notify_one();
  return result;
}

std::size_t AsyncUploadEngine::active_count() const {
  std::lock_guard lock(mu_);
  return active_.size();
}

// With wait the workers finish the queue; without it queued batches fail with an upload cancelled
// error, but a batch being sent is still waited for. Must not be called on a worker, for instance
// from a progress callback, since a thread cannot join itself.
void AsyncUploadEngine::shutdown(bool wait) {
  {
    std::lock_guard lock(mu_);
    if (stopping_ && workers_.empty()) return;
    stopping_ = true;
    if (!wait) {
      for (auto& t : queue_) t->promise.set_exception(std::make_exception_ptr(std::runtime_error("upload cancelled")));
      queue_.clear();
    }
  }
  cv_.notify_all();
  // Joined with mu_ released, because a worker needs that lock to leave its loop.
  for (auto& t : workers_)
    if (t.joinable()) t.join();
  workers_.clear();
}

void AsyncUploadEngine::worker_loop(int index) {
  const std::string name = "uploader-" + std::to_string(index);
  pthread_setname_np(pthread_self(), name.c_str());
  for (;;) {
    std::shared_ptr<Task> task;
    {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
      // The wait ends with an empty queue only when stopping, so queued work is finished before
      // the thread leaves.
      if (queue_.empty()) return;
      task = queue_.front();
      queue_.pop_front();
    }
    try {
      task->promise.set_value(execute(*task));
    } catch (...) {
      task->promise.set_exception(std::current_exception());
    }
    // Removed after the future is ready, so active_count can briefly include a batch whose result
    // is already visible.
    std::lock_guard lock(mu_);
    active_.erase(task->batch.batch_id);
  }
}

void AsyncUploadEngine::send_chunks(Task& task, long long& uploaded, long long& failed, int& chunks_uploaded,
                                    int& chunks_failed, Json& errors, std::string& server_batch_id,
                                    std::string& last_error) {
  const BatchSubmission& batch = task.batch;
  // Chunks of a batch go one at a time and in order; batches run side by side on different
  // workers. The breaker is not asked again here, so a circuit that opens midway does not stop
  // this batch; the majority rule in mark_failed does.
  for (auto& chunk : task.chunks) {
    if (task.status() == kStatusFailed) {
      errors.push_back("manifest_failed: stopping further uploads");
      break;
    }
    const double chunk_start = base::monotonic();
    ChunkOutcome outcome;
    try {
      outcome = send_chunk(settings_, batch, chunk, task.total_chunks());
      // The time covers retries and their pauses, so a struggling server shrinks later batches'
      // chunks. Chunks that failed count too, but not one that ended in an exception.
      batcher_.record_latency(base::monotonic() - chunk_start);
    } catch (const std::exception& e) {
      outcome = {false, "", e.what()};
    }
    if (outcome.delivered) {
      task.mark_uploaded(chunk);
      uploaded += static_cast<long long>(chunk.events.size());
      ++chunks_uploaded;
      breaker_.record_success();
      if (server_batch_id.empty()) server_batch_id = outcome.server_batch_id;
    } else {
      task.mark_failed(chunk, outcome.error);
      failed += static_cast<long long>(chunk.events.size());
      ++chunks_failed;
      errors.push_back("chunk_" + std::to_string(chunk.chunk_index) + ": " + outcome.error);
      breaker_.record_failure();
      last_error = outcome.error;
    }
    task.write_manifest();
    task.notify(false);
    // Sent for each chunk tried, also when notify held its note back, so a subscriber may get two
    // notes of different shape for one chunk.
    const Json short_status{{"batch_id", batch.batch_id},
                            {"progress", task.progress()},
                            {"completed_chunks", task.completed_chunks},
                            {"total_chunks", task.total_chunks()},
                            {"status", task.status()}};
    for (const auto& cb : batch.on_progress) Task::call(cb, short_status);
  }
}

Json AsyncUploadEngine::execute(Task& task) {
  const double started = base::monotonic();
  const BatchSubmission& batch = task.batch;
  long long uploaded = 0, failed = 0;
  int chunks_uploaded = 0, chunks_failed = 0;
  Json errors = Json::array();
  std::string server_batch_id;
  std::string status;
  std::vector<Json> undelivered;
  std::string undelivered_error;

  if (!breaker_.can_attempt()) {
    errors.push_back("circuit_open: server unavailable, try after 60s");
    status = kStatusCircuitOpen;
    undelivered = batch.records;
    undelivered_error = "circuit_open";
  } else {
    try {
      send_chunks(task, uploaded, failed, chunks_uploaded, chunks_failed, errors, server_batch_id, undelivered_error);
    } catch (...) {
      // A manifest that cannot be written ends the batch; its records not
      // yet delivered still get an owner.
      std::vector<Json> rest;
      // Delivered chunks are left out, or the retry would send them twice.
      for (const auto& chunk : task.chunks)
        if (chunk.status != kChunkUploaded) rest.insert(rest.end(), chunk.events.begin(), chunk.events.end());
      if (!rest.empty()) enqueue_retry(batch.batch_id, rest, "manifest_write_failed");
      throw;
    }
    const int total = task.total_chunks();
    // With 5 chunks, 2 failures give partial and 3 give failed; no chunks at all gives completed.
    status = chunks_uploaded == total ? kStatusCompleted : kStatusPartial;
    if (chunks_failed > total / 2) status = kStatusFailed;
    // Chunks that were never tried count as well. With 5 chunks of 100 records where the first
    // three fail, failed is 300 but requeued is 500.
    for (const auto& chunk : task.chunks)
      if (chunk.status != kChunkUploaded)
        undelivered.insert(undelivered.end(), chunk.events.begin(), chunk.events.end());
    if (undelivered_error.empty()) undelivered_error = "manifest_failed";
    if (total == 0) {
      // mark_uploaded normally completes the manifest, but without chunks it never runs.
      std::lock_guard lock(task.manifest_mu);
      task.manifest_status = kStatusCompleted;
    }
  }
  // Records that did not reach the server get an owner before the batch ends.
  if (!undelivered.empty()) enqueue_retry(batch.batch_id, undelivered, undelivered_error);
  Json result{{"batch_id", batch.batch_id},
              {"tenant_id", batch.tenant_id},
              {"uploaded", uploaded},
              {"failed", failed},
              {"skipped", 0},
              {"chunks_total", task.total_chunks()},
              {"chunks_uploaded", chunks_uploaded},
              {"chunks_failed", chunks_failed},
              {"errors", errors},
              {"server_batch_id", server_batch_id},
              {"total_time_sec", base::round_half_even(base::monotonic() - started, 2)},
              {"status", status},
              {"requeued", undelivered.size()}};
  if (status != kStatusCircuitOpen) {
    // The undelivered records have gone to enqueue_retry by now, so a manifest write that throws
    // here costs the caller the result, not the retry.
    task.write_manifest();
    task.notify(true);
  }
  return result;
}

// ---- the process's engine ----

namespace {
std::mutex g_engine_mu;
std::unique_ptr<AsyncUploadEngine>& engine_slot() {
  static std::unique_ptr<AsyncUploadEngine> engine;
  return engine;
}
}  // namespace

// The reference holds until reset_upload_engine destroys that engine. Settings and chunk size are
// read from the environment when the engine is made, so a change takes effect only after a reset.
AsyncUploadEngine& get_upload_engine() {
  std::lock_guard lock(g_engine_mu);
  auto& slot = engine_slot();
  if (!slot) {
    // An unset, blank or non-integer size gives 100. The clamp further down only keeps the cast to
    // int in range.
    const long long chunk = [] {
      const auto text = base::get_env_nonblank("DATA_CHUNK_SIZE");
      const auto n = text ? base::integer_from_text(*text) : std::nullopt;
      return n ? *n : 100LL;
    }();
    slot = std::make_unique<AsyncUploadEngine>(4, DataServerSettings::from_environment(),
                                               static_cast<int>(std::clamp(chunk, -1000000LL, 1000000LL)));
  }
  return *slot;
}

void reset_upload_engine() {
  std::unique_ptr<AsyncUploadEngine> old;
  {
    std::lock_guard lock(g_engine_mu);
    // Moved out under the lock but shut down after it, so other threads can call get_upload_engine
    // meanwhile and get a new engine while the old one works off its queue.
    old = std::move(engine_slot());
  }
  if (old) old->shutdown(true);
}

std::shared_future<Json> async_upload_batch(const std::vector<Json>& records, std::string_view tenant_id,
                                            std::optional<std::string> api_key, std::string batch_id) {
  // The hash is made on the caller's thread, so an unusable salt throws here and not through the
  // future. An empty batch_id gets a UUID in submit, which the caller finds in the result.
  BatchSubmission batch;
  batch.records = records;
  batch.tenant_id = std::string(tenant_id);
  batch.tenant_hash = hash_tenant_id(tenant_id);
  batch.api_key = std::move(api_key);
  batch.batch_id = std::move(batch_id);
  return get_upload_engine().submit(std::move(batch));
}

std::optional<Json> get_upload_progress(std::string_view tenant_id, std::string_view batch_id) {
  if (!is_plain_name(tenant_id) || !is_plain_name(batch_id)) return std::nullopt;
  // Reads the file notify writes instead of asking the engine, so it can answer after the batch
  // has ended or from another process.
  return base::read_json(progress_path(std::string(tenant_id), std::string(batch_id)));
}

Json check_upload_circuit() {
  // Asking for the status starts the engine and its workers when there is none yet.
  auto& engine = get_upload_engine();
  return Json{{"circuit", engine.circuit_status()}, {"batcher", engine.batcher_status()}};
}

}  // namespace pelmora::control::upload
