/*
 * Runs one upload pass for a tenant: it retries queued records, captures new closes, anonymises
 * them, holds back those with findings and hands the rest to the chunked engine or, failing that,
 * to the synchronous upload. The cursors move only once the batch has an owner or every record was
 * held back; otherwise the next pass captures the same rows again. Chunked batches are remembered
 * in a process-wide map under one mutex until check_completed_submissions collects their results.
 * The command-line entry point runs a pass, waits for the engine, then collects and prints the
 * outcome.
 */
#include "control/upload/upload_cycle.hpp"

#include <algorithm>
#include <future>
#include <iostream>
#include <map>
#include <mutex>

#include "base/clock.hpp"
#include "base/env.hpp"
#include "base/file_io.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "control/upload/anonymizer.hpp"
#include "control/upload/async_uploader.hpp"
#include "control/upload/event_capture.hpp"
#include "control/upload/upload_files.hpp"
#include "control/upload/uploader.hpp"
#include "core/data_layer.hpp"

namespace pelmora::control::upload {

namespace {

// One batch handed to the engine whose result has not been collected yet; its batch id is the key
// in the map.
struct PendingSubmission {
  std::string tenant_id;
  std::shared_future<Json> result;
  std::string submitted_at;
};

// Guards the map and the file written from it. Neither pending_submissions nor save_pending_file
// takes it, so callers must already hold it; locking again inside them would deadlock, as
// std::mutex is not recursive.
std::mutex g_pending_mu;
// A file left by an earlier process names submissions no process can
// collect any more: it is dropped when this process first needs the map.
std::map<std::string, PendingSubmission>& pending_submissions() {
  static std::map<std::string, PendingSubmission> pending = [] {
    std::error_code ec;
    // The error code overload keeps a failed removal from throwing out of the static initialiser.
    fs::remove(pending_submissions_path(), ec);
    return std::map<std::string, PendingSubmission>();
  }();
  return pending;
}

void save_pending_file() {
  // The file is rebuilt from the whole map each time, so collected batches vanish from it and an
  // empty map writes an empty object.
  Json file = Json::object();
  for (const auto& [id, p] : pending_submissions())
    file[id] = Json{{"tenant_id", p.tenant_id}, {"submitted_at", p.submitted_at}, {"batch_id", id}};
  // The file is a view for people; losing it loses nothing.
  if (!base::publish_view_json(pending_submissions_path(), file))
    base::log_warning_once("[upload] cannot write " + pending_submissions_path().string());
}

std::string first_warnings(const std::vector<std::string>& warnings) {
  std::vector<std::string> quoted;
  // Five warnings show up as the first three; the full number goes into the metric instead.
  for (std::size_t i = 0; i < warnings.size() && i < 3; ++i) quoted.push_back(base::py_repr(Json(warnings[i])));
  return "[" + base::join(quoted, ", ") + "]";
}

fs::path ledger_for(const CycleOptions& options) {
  if (options.project_root.empty()) return core::trading_ledger_path();
  return options.project_root / "logs" / "trading_ledger.ndjson";
}

// The batch has an owner: the capture goes on after it.
void move_cursors(std::string_view tenant_id, const Json& cursor_update) {
  save_cursor(tenant_cursor_path(tenant_id), cursor_update);
  try {
    save_cursor(capture_cursor_path(), cursor_update);
  } catch (const std::exception& e) {
    // The tenant's cursor holds the same position; the shared one is tried
    // again with the next batch.
    base::log_warning_once(std::string("[data_pipeline] capture cursor not saved: ") + e.what());
  }
}

// The cycle result once its chunked submission finished: confirmed are the
// records the server took, queued for retry those the engine queued, and
// every failed chunk is an error; `uploaded` and `failed` follow.
void settle_submission(Json& result, const Json& done) {
  const long long confirmed = done.value("uploaded", 0LL);
  const long long queued = done.value("requeued", 0LL);
  const long long handed = result.value("handed_over", 0LL);
  result["confirmed"] = confirmed;
  result["queued_for_retry"] = queued;
  result["uploaded"] = confirmed;
  // The queued records count as failed too: with 250 handed over, 200 uploaded and 50 requeued,
  // this gives confirmed 200, queued 50 and failed 50.
  result["failed"] = std::max(0LL, handed - confirmed);
  if (const Json* errors = base::json_find(done, "errors"); errors && errors->is_array())
    for (const Json& e : *errors) result["errors"].push_back(e);
  // A batch whose future threw carries this single text and no counts, so confirmed stays 0 and
  // everything handed over counts as failed.
  if (const Json* error = base::json_find(done, "error"); error && error->is_string())
    result["errors"].push_back(*error);
  if (result.contains("progress") && result["progress"].is_object())
    result["progress"]["status"] = base::json_text_or(done, "status", "error");
}

}  // namespace

bool async_upload_selected() {
  // An unset variable selects the chunked engine; any value other than "true", such as "1" or
  // "yes", selects the synchronous upload.
  return base::to_lower(base::trim(base::get_env("DATA_ASYNC_UPLOAD").value_or("true"))) == "true";
}

Json run_data_upload_cycle(const CycleOptions& options) {
  const std::string& tenant = options.tenant_id;
  // Checked before the id is used to build the cursor path.
  require_plain_tenant(tenant);
  const DataServerSettings settings = DataServerSettings::from_environment();
  Json result{{"ts", base::fmt_iso_utc(base::now())},
              {"tenant_id", tenant},
              {"uploaded", 0},
              {"failed", 0},
              {"skipped", 0},
              {"freshness_lag_sec", 0.0},
              {"queue_depth", 0},
              {"errors", Json::array()},
              {"network_reachable", false}};
  // Leaving here touches neither the retry queue nor the cursors, so an offline pass uses up no
  // retry attempts.
  if (!check_network(settings, 3.0)) {
    result["errors"].push_back("network_unreachable");
    result["skipped"] = 1;
    say("[data_pipeline] Network unreachable, skipping upload cycle");
    return result;
  }
  result["network_reachable"] = true;

  const long long retry_limit = env_count("DATA_MAX_UPLOAD_RETRIES", 5);
  const Json retry = process_retry_queue(tenant, settings, options.api_key, retry_limit);
  result["retry_queue"] = retry;
  // A first value, needed by the early return for an empty capture; the other returns below go
  // through finish, which reads the depth again.
  result["queue_depth"] = retry.value("queue_depth", 0LL);
  if (retry.value("succeeded", 0LL) > 0) {
    write_metric("uploader", "retry_succeeded", retry["succeeded"]);
    say("[data_pipeline] Retry queue: " + std::to_string(retry.value("succeeded", 0LL)) + " succeeded, " +
        std::to_string(retry.value("failed", 0LL)) + " failed, " + std::to_string(retry.value("dropped", 0LL)) +
        " dropped");
  }

  // Used only for the lag figure; the capture itself starts from the shared cursor. It is loaded
  // before the cursors move, so the reported lag refers to the position before this pass.
  const Json tenant_cursor = load_cursor(tenant_cursor_path(tenant));
  const auto batch_size = static_cast<std::size_t>(env_count("DATA_BATCH_SIZE", 500));
  const CaptureResult capture = get_new_trade_events(ledger_for(options), capture_cursor_path(), batch_size);
  auto finish = [&] {
    result["freshness_lag_sec"] = cursor_lag_seconds(tenant_cursor);
    // Read afresh because a failed synchronous upload may have queued its batch since the retry
    // pass.
    result["queue_depth"] = retry_queue_depth();
    return result;
  };
  if (capture.rows.empty()) {
    result["skipped"] = 1;
    write_metric("pipeline", "skipped_no_new_events", 1);
    say("[data_pipeline] No new events to upload");
    result["freshness_lag_sec"] = cursor_lag_seconds(tenant_cursor);
    return result;
  }
  say("[data_pipeline] Captured " + std::to_string(capture.rows.size()) + " new events for tenant " + tenant);

  std::vector<Json> records;
  try {
    // If this throws, the cursors stay where they are and the same rows are captured again by the
    // next pass.
    records = anonymize_batch(capture.rows, tenant);
  } catch (const std::exception& e) {
    const std::string text = std::string("Anonymization failed: ") + e.what();
    result["errors"].push_back(text);
    say("[data_pipeline] ERROR: " + text);
    return finish();
  }

  // Records with a personal-data finding stay on this machine.
  std::vector<Json> clean;
  std::vector<std::string> warnings;
  for (std::size_t i = 0; i < records.size(); ++i) {
    auto found = audit_event_for_pii(records[i], i);
    if (found.empty()) {
      clean.push_back(std::move(records[i]));
    } else {
      warnings.insert(warnings.end(), found.begin(), found.end());
    }
  }
  if (!warnings.empty()) {
    const std::string text = "PII detected in batch: " + first_warnings(warnings);
    result["errors"].push_back(text);
    // Moving elements out does not shrink `records`, so the difference is the number held back: 10
    // records with 8 passing give 2. The warnings can outnumber them, since one record may have
    // several findings.
    result["held_back"] = records.size() - clean.size();
    say("[data_pipeline] ERROR: " + text);
    write_metric("pipeline", "pii_detected", warnings.size());
  }
  if (clean.empty()) {
    // Without this step a batch held back in full would be captured and held back again on every
    // pass, and later trades would never be reached.
    move_cursors(tenant, capture.cursor_update);
    return finish();
  }

  if (async_upload_selected()) {
    // The id is made here, not by the engine, because the result and the pending map need it too.
    const std::string batch_id = base::random_uuid4();
    std::optional<std::shared_future<Json>> pending;
    try {
      // The try block covers the submission alone. Were later steps inside it, a failure in one of
      // them would fall through to the synchronous upload and send records the engine already
      // owns.
      pending = async_upload_batch(clean, tenant, options.api_key, batch_id);
    } catch (const std::exception& e) {
      // Nothing was handed to the engine (a chunk size below 1 cannot cut
      // the batch): the synchronous upload takes the batch.
      say(std::string("[data_pipeline] Async upload failed, falling back to sync: ") + e.what());
    }
    if (pending) {
      // From here the engine owns the records (it queues what it cannot
      // deliver); a later failure here never sends them a second way.
      result["uploaded"] = clean.size();
      // Handed over, not yet confirmed: the engine's result tells.
      result["handed_over"] = clean.size();
      // Both counts stay 0 until settle_submission fills them in from the engine's result.
      result["confirmed"] = 0;
      result["queued_for_retry"] = 0;
      result["async_mode"] = true;
      result["batch_id"] = batch_id;
      result["circuit_status"] = check_upload_circuit();
      result["progress"] = Json{{"events_total", clean.size()}, {"status", "in_progress"}};
      write_metric("uploader", "batch_async_submitted", clean.size());
      // Moved before delivery is known, which works because the engine puts undelivered records in
      // the retry queue.
      move_cursors(tenant, capture.cursor_update);
      {
        std::lock_guard lock(g_pending_mu);
        pending_submissions()[batch_id] = {tenant, *pending, base::fmt_iso_utc(base::now())};
        save_pending_file();
      }
      say("[data_pipeline] Async upload submitted: " + std::to_string(clean.size()) + " events, batch_id=" + batch_id);
      return finish();
    }
  }

  // Reached when the chunked engine is switched off or its submission threw.
  const Json up = upload_batch(clean, tenant, settings, UploadOptions{options.api_key, std::nullopt, true});
  result["handed_over"] = clean.size();
  if (base::json_bool(up, "success")) {
    result["uploaded"] = clean.size();
    result["confirmed"] = clean.size();
    result["queued_for_retry"] = 0;
    write_metric("uploader", "batch_uploaded", clean.size());
    write_metric("uploader", "batch_id", up["batch_id"]);
    move_cursors(tenant, capture.cursor_update);
    say("[data_pipeline] Uploaded " + std::to_string(clean.size()) +
        " events, batch_id=" + base::json_text_or(up, "batch_id", "N/A"));
  } else {
    const std::string error = base::json_text_or(up, "error", "unknown");
    result["failed"] = clean.size();
    result["confirmed"] = 0;
    // 0 means that nobody owns the batch: the cursors stay put and the next pass captures the same
    // rows again.
    result["queued_for_retry"] = base::json_bool(up, "retry_scheduled") ? clean.size() : 0;
    result["errors"].push_back(error);
    write_metric("uploader", "batch_failed", clean.size());
    write_metric("uploader", "error", base::utf8_truncate(error, 100));
    // A queued batch belongs to the retry queue from now on; capturing it
    // again would send the same trades twice.
    if (base::json_bool(up, "retry_scheduled")) move_cursors(tenant, capture.cursor_update);
    say("[data_pipeline] Upload failed: " + error);
  }
  return finish();
}

// Collects finished batches without waiting for the others. Each result is returned once, since
// its entry is erased as it is collected.
std::vector<Json> check_completed_submissions() {
  std::vector<Json> done;
  std::lock_guard lock(g_pending_mu);
  auto& pending = pending_submissions();
  for (auto it = pending.begin(); it != pending.end();) {
    // A zero wait only polls, so the lock is not held while a batch is still uploading.
    if (it->second.result.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
      ++it;
      continue;
    }
    try {
      // This copies the result, so the fields added below do not alter the value held by the
      // shared future. get() rethrows what the batch threw, which the handler turns into an error
      // entry.
      Json r = it->second.result.get();
      r["batch_id"] = it->first;
      r["tenant_id"] = it->second.tenant_id;
      r["completed_at"] = base::fmt_iso_utc(base::now());
      if (r.value("chunks_uploaded", 0) > 0) write_metric("uploader", "batch_async_completed", r["chunks_uploaded"]);
      if (r.value("chunks_failed", 0) > 0) write_metric("uploader", "batch_async_failed", r["chunks_failed"]);
      done.push_back(std::move(r));
    } catch (const std::exception& e) {
      write_metric("uploader", "batch_async_error", base::utf8_truncate(e.what(), 100));
      done.push_back(
          Json{{"batch_id", it->first}, {"tenant_id", it->second.tenant_id}, {"status", "error"}, {"error", e.what()}});
    }
    // erase returns the next entry, which is why the loop header has no increment.
    it = pending.erase(it);
  }
  if (!done.empty()) save_pending_file();
  return done;
}

int upload_scheduler_tool_main(const std::vector<std::string>& args) {
  std::string tenant = "default";
  bool status = false;
  for (std::size_t i = 1; i < args.size(); ++i) {
    // A trailing --tenant without a value fails this test and ends up as an unknown argument with
    // exit code 2.
    if (args[i] == "--tenant" && i + 1 < args.size()) {
      tenant = args[++i];
    } else if (args[i] == "--status") {
      status = true;
    } else if (args[i] == "--upload" || args[i] == "--verify-tls") {
      // --upload is the default; TLS peers are always verified.
    } else {
      std::cerr << "upload_scheduler: unknown argument " << args[i] << "\n";
      return 2;
    }
  }
  if (!is_plain_name(tenant)) {
    std::cerr << "upload_scheduler: tenant id must be a plain name\n";
    return 2;
  }
  // Reads only the ledger and the shared cursor; no upload is started, and the tenant does not
  // affect the output.
  if (status) {
    std::cout << base::dump_pretty(get_upload_status(core::trading_ledger_path(), capture_cursor_path())) << std::endl;
    return 0;
  }
  CycleOptions options;
  options.tenant_id = tenant;
  // Stays empty when the pass throws. The error is printed, but the engine is still waited for
  // before exit code 1 is returned.
  std::optional<Json> result;
  try {
    result = run_data_upload_cycle(options);
  } catch (const std::exception& e) {
    std::cerr << "upload_scheduler: " << e.what() << "\n";
  }
  // The process ends only after its chunked batches are done; what it prints
  // is their outcome, not their submission.
  reset_upload_engine();
  // Must follow the engine reset: by then the batches have finished, so the zero-wait poll finds
  // their results. The futures share ownership of those results and stay valid after the engine is
  // gone.
  for (const auto& r : check_completed_submissions()) {
    say("[data_pipeline] Async batch " + base::json_text_or(r, "batch_id") + ": " + base::json_text_or(r, "status"));
    if (result && base::json_text_or(*result, "batch_id") == base::json_text_or(r, "batch_id"))
      settle_submission(*result, r);
  }
  if (!result) return 1;
  std::cout << base::dump_pretty(*result) << std::endl;
  // 0 says that the pass ran to its end; records that were not delivered show only in the printed
  // result.
  return 0;
}

}  // namespace pelmora::control::upload
