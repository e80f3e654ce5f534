/*
 * Resolves where the trade upload sends its data and where its state lies on disk. Settings are
 * read from the environment on each from_environment call, while the path functions build on
 * upload_dir, so asking for a path under `uploads/` also creates that folder. Tenant ids must pass
 * the plain-name check before they become part of a file name. write_metric appends the lines that
 * the upload monitor later counts.
 */
#include "control/upload/upload_files.hpp"

#include <iostream>
#include <stdexcept>

#include "base/clock.hpp"
#include "base/env.hpp"
#include "base/ndjson.hpp"
#include "base/text.hpp"
#include "core/app_paths.hpp"

namespace pelmora::control::upload {

DataServerSettings DataServerSettings::from_environment() {
  DataServerSettings s;
  const auto data_server = base::get_env_nonblank("DATA_SERVER_URL");
  const auto pipeline_server = base::get_env_nonblank("DATA_PIPELINE_SERVER_URL");
  s.upload_base_url = pipeline_server.value_or(data_server.value_or(kDefaultUploadBaseUrl));
  s.chunk_base_url = data_server.value_or(kDefaultUploadBaseUrl);
  s.insight_base_url = data_server.value_or(kDefaultInsightBaseUrl);
  // Request paths are appended with a leading "/", as in `/api/data/health`, so trailing slashes
  // go here to avoid a double one.
  for (std::string* url : {&s.upload_base_url, &s.chunk_base_url, &s.insight_base_url})
    while (!url->empty() && url->back() == '/') url->pop_back();
  s.api_key = base::get_env("DATA_API_KEY").value_or("");
  s.ca_file = base::get_env_nonblank("DATA_SERVER_CA_FILE").value_or("");
  return s;
}

long long env_count(const char* name, long long fallback) {
  const auto text = base::get_env_nonblank(name);
  if (!text) return fallback;
  const auto n = base::integer_from_text(*text);
  // "250" gives 250, while "0", "-5" and "abc" give the fallback.
  return n && *n > 0 ? *n : fallback;
}

bool is_plain_name(std::string_view name) {
  // Refusing a leading "." rules out "..", and the length limit keeps the longest tenant cursor
  // name at 8 + 200 + 5 = 213 characters.
  if (name.empty() || name.front() == '.' || name.size() > 200) return false;
  for (char c : name) {
    const bool ok =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.';
    if (!ok) return false;
  }
  return true;
}

void require_plain_tenant(std::string_view tenant_id) {
  if (!is_plain_name(tenant_id))
    throw std::invalid_argument("tenant id is not a plain name: " + std::string(tenant_id));
}

fs::path upload_dir() {
  fs::path dir = core::get_data_dir() / "uploads";
  fs::create_directories(dir);
  return dir;
}

fs::path capture_cursor_path() { return upload_dir() / ".cursor.json"; }
fs::path tenant_cursor_path(std::string_view tenant_id) {
  require_plain_tenant(tenant_id);
  return upload_dir() / (".cursor_" + std::string(tenant_id) + ".json");
}
fs::path tenant_counter_path() { return upload_dir() / ".tenant_counter.json"; }
fs::path salt_path() { return upload_dir() / ".anon_salt"; }
fs::path retry_queue_path() { return upload_dir() / "retry_queue.ndjson"; }
fs::path pending_submissions_path() { return upload_dir() / ".pending_futures.json"; }
fs::path metrics_journal_path() { return core::get_logs_dir() / "data_pipeline_metrics.ndjson"; }
fs::path alerts_journal_path() { return core::get_logs_dir() / "data_pipeline_alerts.ndjson"; }

// The monitor matches category and key as exact text, so a renamed key drops out of its counts.
void write_metric(std::string_view category, std::string_view key, const Json& value) {
  base::append_ndjson(
      metrics_journal_path(),
      Json{{"ts", base::fmt_iso_utc(base::now())}, {"category", category}, {"key", key}, {"value", value}});
}

void say(std::string_view line) { std::cout << line << std::endl; }

}  // namespace pelmora::control::upload
