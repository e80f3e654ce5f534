#pragma once
// The one-request upload of a batch of anonymised trade records, the data
// server's health check, and the retry queue.
//
// Upload: POST <base>/api/data/ingest with an IngestBatch {tenant_id_hash,
// batch_id (random UUID), sequence (epoch s), batch_ts, event_count,
// compression "gzip", payload_b64 (Base64 of gzip-6 of the records' JSON
// array)}, 30 s. A 2xx answer stores the batch; 409 means the server holds it
// already (delivered); another 4xx refuses it for good; any other answer or a
// transport failure queues it for a later retry.
//
// Retry queue `uploads/retry_queue.ndjson`: one record a line {batch_id,
// events, error, scheduled_at, retry_count, last_retry_at?}. Every append and
// every rewrite holds the queue's lock file, so records that the chunked
// engine's workers queue while a retry pass runs are kept.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "control/upload/upload_files.hpp"

namespace pelmora::control::upload {

// Reachable when GET <upload base>/api/data/health answers 200.
bool check_network(const DataServerSettings& settings, double timeout_s = 3.0);

struct UploadOptions {
  std::optional<std::string> api_key;   // else the settings' key
  std::optional<std::string> base_url;  // else the settings' upload base
  bool queue_on_failure = true;         // a retry pass queues nothing itself
};

// {success, batch_id, events_uploaded, server_response, error, retry_scheduled}.
Json upload_batch(const std::vector<Json>& records, std::string_view tenant_id, const DataServerSettings& settings,
                  const UploadOptions& options = {});

// Appends one retry record (retry_count 0, scheduled now).
void enqueue_retry(std::string_view batch_id, const std::vector<Json>& events, std::string_view error);
// The queue's records; an unreadable line makes the whole queue read as
// empty (`damaged` set), so nothing is rewritten from half a queue.
std::vector<Json> read_retry_queue(bool* damaged = nullptr);
std::size_t retry_queue_depth();

// {processed, succeeded, failed, dropped[, queue_depth]}: one attempt for
// every due record (due 2^retry_count s, at most `max_base_wait_s`, plus a
// steady jitter after its last failure); a record at the limit is dropped
// with a message.
Json process_retry_queue(std::string_view tenant_id, const DataServerSettings& settings,
                         std::optional<std::string> api_key, long long limit = 5, double max_base_wait_s = 60.0);

}  // namespace pelmora::control::upload
