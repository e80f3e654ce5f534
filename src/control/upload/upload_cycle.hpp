#pragma once
// One incremental upload cycle of the closed trades (`upload_scheduler`).
//
//   1. Health check of the data server (3 s); unreachable: the cycle is
//      skipped whole, retry queue included.
//   2. The retry pass over `uploads/retry_queue.ndjson`.
//   3. Capture of the next realized closes behind the shared cursor
//      (DATA_BATCH_SIZE rows, default 500).
//   4. Anonymisation, then the personal-data audit of each record that would
//      leave: a record with a finding is held back (metric `pii_detected`)
//      and the rest go on.
//   5. Delivery: the chunked engine when DATA_ASYNC_UPLOAD is `true` in any
//      letter case (the default), else one synchronous request.
//   6. Both cursors (the shared capture cursor and the tenant's own) move
//      once every captured record has an owner: delivered, submitted to the
//      chunked engine (which queues what it cannot deliver), or in the retry
//      queue. A batch the server refused for good (4xx) or that could not be
//      anonymised leaves the cursors where they were.
//
// Metrics go to `logs/data_pipeline_metrics.ndjson`; progress lines to
// standard output.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/json.hpp"

namespace pelmora::control::upload {

struct CycleOptions {
  std::filesystem::path project_root;  // empty: the storage root's ledger
  std::string tenant_id = "default";
  std::optional<std::string> api_key;
  std::string source;  // a caller's note; it changes nothing
};

// The cycle result {ts, tenant_id, uploaded, failed, skipped,
// freshness_lag_sec, queue_depth, errors, network_reachable[, retry_queue]
// [, handed_over, confirmed, queued_for_retry][, async_mode, batch_id,
// circuit_status, progress][, held_back]}. A batch that left counts its
// records handed over, confirmed by the server and queued for retry apart; a
// chunked submission counts them as uploaded at submission, with none
// confirmed yet.
Json run_data_upload_cycle(const CycleOptions& options = {});

// Results of chunked submissions of this process that finished since the
// last call (each with batch_id, tenant_id, completed_at), writing their
// metrics.
std::vector<Json> check_completed_submissions();

// True when DATA_ASYNC_UPLOAD selects the chunked engine.
bool async_upload_selected();

// `upload_scheduler` tool: --tenant <id> (default "default"), --status,
// --upload, --verify-tls (always on). Waits for its chunked batches, then
// prints the cycle result with their outcome: `confirmed` and `uploaded` the
// records the server took, `queued_for_retry` those queued, `failed` the
// rest, and each failed chunk in `errors`.
int upload_scheduler_tool_main(const std::vector<std::string>& args);

}  // namespace pelmora::control::upload
