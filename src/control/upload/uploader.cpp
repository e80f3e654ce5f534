/*
 * Sends batches of trade records to the data server and keeps those it could not deliver in a
 * retry queue file. upload_batch wraps the records in one request and sorts the answer into
 * delivered, refused for good or worth retrying; enqueue_retry stores the last kind.
 * process_retry_queue later sends what is due through upload_batch again and rewrites the file
 * with what remains. The queue's lock is held for an append and for the rewrite but not while
 * requests run, so the rewrite has to carry over lines that arrived in between.
 */
#include "control/upload/uploader.hpp"

#include <cmath>
#include <functional>

#include "base/clock.hpp"
#include "base/file_io.hpp"
#include "base/file_lock.hpp"
#include "base/gzip.hpp"
#include "base/http_client.hpp"
#include "base/ndjson.hpp"
#include "base/text.hpp"
#include "control/upload/anonymizer.hpp"
#include "control/upload/event_capture.hpp"

namespace pelmora::control::upload {

namespace {

fs::path retry_queue_lock_path() { return upload_dir() / "retry_queue.lock"; }
// The queue's writers (the upload cycle's failures and its retry pass, in
// any process) hold its lock for an append or one rewrite; one that waits
// 30 s throws LockTimeout and changes nothing.
constexpr base::LockOptions kRetryQueueLock{.blocking = false, .timeout = 30.0};

std::string status_text(const base::HttpResponse& resp) {
  if (!resp.body.empty()) return resp.body;
  return "HTTP " + std::to_string(resp.status);
}

Json upload_result(bool success, const Json& batch_id, std::size_t uploaded, const Json& server_response,
                   const Json& error, bool retry_scheduled) {
  return Json{{"success", success},
              {"batch_id", batch_id},
              {"events_uploaded", uploaded},
              {"server_response", server_response},
              {"error", error},
              {"retry_scheduled", retry_scheduled}};
}

// process_retry_queue compares line positions between two readings, so both must leave out blank
// lines by this same rule.
std::vector<std::string> queue_lines() {
  const auto text = base::read_text(retry_queue_path());
  std::vector<std::string> lines;
  if (!text) return lines;
  for (const auto& line : base::split(*text, '\n'))
    if (!base::trim(line).empty()) lines.push_back(line);
  return lines;
}

}  // namespace

// Only status 200 counts as reachable; any other answer reads the same as a failed connection. The
// API key is not sent.
bool check_network(const DataServerSettings& settings, double timeout_s) {
  base::HttpRequest req;
  req.url = settings.upload_base_url + "/api/data/health";
  req.headers = {{"User-Agent", "Pelmora/1.0"}};
  req.timeout_s = timeout_s;
  req.ca_file = settings.ca_file;
  req.max_body_bytes = 1 << 20;
  const auto resp = base::http_request(req);
  return resp.transport_ok && resp.status == 200;
}

void enqueue_retry(std::string_view batch_id, const std::vector<Json>& events, std::string_view error) {
  base::FileLock lock(retry_queue_lock_path(), kRetryQueueLock);
  base::append_ndjson(retry_queue_path(), Json{{"batch_id", batch_id},
                                               {"events", events},
                                               {"error", error},
                                               {"scheduled_at", base::fmt_iso_utc(base::now())},
                                               {"retry_count", 0}});
}

namespace {
// The records of the queue's lines; the whole queue reads as empty when a
// line is not a record.
std::vector<Json> records_of(const std::vector<std::string>& lines, bool* damaged) {
  std::vector<Json> out;
  if (damaged) *damaged = false;
  for (const auto& line : lines) {
    auto record = base::parse_json(line);
    if (!record || !record->is_object()) {
      if (damaged) *damaged = true;
      return {};
    }
    out.push_back(std::move(*record));
  }
  return out;
}
}  // namespace

std::vector<Json> read_retry_queue(bool* damaged) { return records_of(queue_lines(), damaged); }

// One damaged line makes the depth 0, because records_of then returns no records.
std::size_t retry_queue_depth() { return read_retry_queue().size(); }

Json upload_batch(const std::vector<Json>& records, std::string_view tenant_id, const DataServerSettings& settings,
                  const UploadOptions& options) {
  // Nothing to send counts as success, with a null batch_id and no request made.
  if (records.empty()) return upload_result(true, nullptr, 0, nullptr, nullptr, false);
  const std::string batch_id = base::random_uuid4();
  const base::SysTime built = base::now();
  const std::string payload = base::dump_line(Json(records));
  // sequence is batch_ts in whole epoch seconds; both come from the single reading `built`, so
  // they cannot disagree.
  const Json body{{"tenant_id_hash", hash_tenant_id(tenant_id)},
                  {"batch_id", batch_id},
                  {"sequence", static_cast<long long>(std::floor(base::to_epoch(built)))},
                  {"batch_ts", base::fmt_iso_utc(built)},
                  {"event_count", records.size()},
                  {"compression", "gzip"},
                  {"payload_b64", base::base64_encode(base::gzip_compress(payload, 6))}};
  base::HttpRequest req;
  req.method = "POST";
  req.url = options.base_url.value_or(settings.upload_base_url) + "/api/data/ingest";
  req.headers = {{"Content-Type", "application/json"},
                 {"X-Api-Key", options.api_key.value_or(settings.api_key)},
                 {"X-Tenant-Hash", body["tenant_id_hash"].get<std::string>()},
                 {"X-Batch-Id", batch_id},
                 {"Content-Encoding", "gzip"},
                 {"User-Agent", "Pelmora/DataPipeline/1.0"}};
  req.body = base::dump_line(body);
  req.timeout_s = 30.0;
  req.ca_file = settings.ca_file;
  req.max_body_bytes = 8 << 20;
  const auto resp = base::http_request(req);
  std::string error;
  if (resp.transport_ok) {
    if (resp.status >= 200 && resp.status < 300) {
      auto parsed = base::parse_json(resp.body);
      return upload_result(true, batch_id, records.size(), parsed ? *parsed : Json{{"raw", resp.body}}, nullptr, false);
    }
    // This test has to stand before the general 4xx one: 409 is taken to mean that the server
    // already has the batch, so all its records count as uploaded instead of refused.
    if (resp.status == 409)
      return upload_result(true, batch_id, records.size(), Json{{"status", "already_processed"}}, nullptr, false);
    error = "HTTP " + std::to_string(resp.status) + ": " + status_text(resp);
    if (resp.status >= 400 && resp.status < 500)
      return upload_result(false, batch_id, 0, Json{{"status", "client_error"}, {"code", resp.status}}, error, false);
  } else {
    error = resp.error.empty() ? "connection failed" : resp.error;
  }
  // Reached after a failed connection or a status outside 2xx and 4xx, such as 503. The batch is
  // queued unless the caller keeps it itself, as process_retry_queue does.
  if (!options.queue_on_failure) return upload_result(false, batch_id, 0, nullptr, error, false);
  enqueue_retry(batch_id, records, error);
  return upload_result(false, batch_id, 0, nullptr, error, true);
}

Json process_retry_queue(std::string_view tenant_id, const DataServerSettings& settings,
                         std::optional<std::string> api_key, long long limit, double max_base_wait_s) {
  bool damaged = false;
  // The records and the count of lines they came from are one reading: a
  // batch queued between two readings would be counted as seen and lost.
  const std::vector<std::string> lines_read = queue_lines();
  const std::vector<Json> queue = records_of(lines_read, &damaged);
  const std::size_t seen_lines = lines_read.size();
  long long processed = 0, succeeded = 0, failed = 0, dropped = 0;
  // Returning before the rewrite leaves a damaged queue, which reads as empty, on disk as it is.
  if (queue.empty()) return Json{{"processed", 0}, {"succeeded", 0}, {"failed", 0}, {"dropped", 0}};
  std::vector<Json> kept;
  const double now = base::now_epoch();
  for (Json record : queue) {
    const long long count = base::json_int(record, "retry_count", 0);
    const std::string batch_id = base::json_text_or(record, "batch_id");
    if (count >= limit) {
      ++processed;
      ++dropped;
      say("[uploader] Dropped batch " + batch_id + " after " + std::to_string(limit) +
          " retries: " + base::json_text_or(record, "error"));
      continue;
    }
    // The wait doubles with each failed retry up to the cap, and the jitter then adds 0 to 29.7 %
    // on top, so batches queued together spread out. At count 3 with a cap of 8 or more, the base
    // is 8 s; a hash remainder of 50 adds 8 * 0.3 * 0.5 = 1.2 s, so the batch is due after 9.2 s.
    const double base_wait = std::min(std::pow(2.0, static_cast<double>(count)), max_base_wait_s);
    const double jitter = base_wait * 0.3 * static_cast<double>(std::hash<std::string>{}(batch_id) % 100) / 100.0;
    const auto scheduled = parse_ledger_time(record.value("scheduled_at", Json()));
    // A record without a readable scheduled_at is due at once.
    if (scheduled && now - base::to_epoch(scheduled->instant) < base_wait + jitter) {
      kept.push_back(std::move(record));
      continue;
    }
    std::vector<Json> events;
    if (const Json* list = base::json_find(record, "events"); list && list->is_array())
      events.assign(list->begin(), list->end());
    UploadOptions options;
    options.api_key = api_key;
    // With queueing on, upload_batch would append a failed batch as a new record while this pass
    // also keeps the old one.
    options.queue_on_failure = false;
    const Json result = upload_batch(events, tenant_id, settings, options);
    ++processed;
    if (base::json_bool(result, "success")) {
      ++succeeded;
      say("[uploader] Retry succeeded for batch " + batch_id);
      continue;
    }
    ++failed;
    record["retry_count"] = count + 1;
    if (!base::json_blank(base::json_find(result, "error"))) record["error"] = result["error"];
    const std::string stamp = base::fmt_iso_utc(base::now());
    record["last_retry_at"] = stamp;
    record["scheduled_at"] = stamp;
    // scheduled_at was just reset, so the next wait runs from this attempt. With a limit of 3,
    // failures at counts 0 and 1 keep the batch with 1 and 2; a failure at count 2 takes it out of
    // the queue, counted as failed.
    if (count + 1 < limit) kept.push_back(std::move(record));
  }
  // Records queued by others since the queue was read stay behind the kept ones.
  base::FileLock lock(retry_queue_lock_path(), kRetryQueueLock);
  const auto now_lines = queue_lines();
  std::string text;
  for (const auto& r : kept) text += base::dump_line(r) + "\n";
  // Appends go to the end, so lines from index seen_lines on are new. If 3 lines were read, 1 was
  // delivered and 1 arrived meanwhile, the file now has 4 lines: index 3 is copied behind the 2
  // kept records and the reported depth is 3.
  std::size_t extra = 0;
  if (!damaged)
    for (std::size_t i = seen_lines; i < now_lines.size(); ++i, ++extra) text += now_lines[i] + "\n";
  if (!base::atomic_write_text(retry_queue_path(), text)) throw std::runtime_error("cannot rewrite the retry queue");
  return Json{{"processed", processed},
              {"succeeded", succeeded},
              {"failed", failed},
              {"dropped", dropped},
              {"queue_depth", kept.size() + extra}};
}

}  // namespace pelmora::control::upload
