/*
 * Writes whole JSON documents by replacement and single NDJSON lines by appending. A replacement
 * is followed by a sweep of leftovers beside the target, which runs only once the write has
 * succeeded. The start-up trace goes through the same append and swallows whatever that throws.
 */
#include "dashboard/server/dashboard_files.hpp"

#include <unistd.h>

#include <stdexcept>

#include "base/clock.hpp"
#include "base/json.hpp"
#include "base/file_io.hpp"
#include "base/file_time.hpp"
#include "base/ndjson.hpp"
#include "base/text.hpp"
#include "core/app_paths.hpp"

namespace pelmora::dashboard {

namespace {

bool is_temp_of(const std::string& file, const std::string& target) {
  if (!base::ends_with_ci(file, ".tmp")) return false;
  // The size test asks for at least one character between prefix and `.tmp`: for the target
  // `a.json`, `.a.json.x.tmp` (13 characters, more than 8 + 4) matches, while `a.json.tmp` (10,
  // not more than 7 + 4) does not.
  for (const std::string& prefix : {target + ".", "." + target + "."})
    if (file.size() > prefix.size() + 4 && file.compare(0, prefix.size(), prefix) == 0) return true;
  return false;
}

void sweep_stale_temp_files(const fs::path& target) {
  std::error_code ec;
  const std::string name = target.filename().string();
  for (fs::directory_iterator it(target.parent_path(), ec), end; !ec && it != end; it.increment(ec)) {
    const std::string file = it->path().filename().string();
    if (!is_temp_of(file, name)) continue;
    const std::optional<double> age = base::file_age_seconds(it->path());
    std::error_code e2;
    // A younger file may belong to a write still in progress, and a file whose age cannot be read
    // is left alone.
    if (age && *age > kStaleTempFileS) fs::remove(it->path(), e2);
  }
}

}  // namespace

fs::path write_json_atomic(const fs::path& path, const Json& payload) {
  if (!base::atomic_write_json(path, payload)) throw std::runtime_error("cannot write " + path.string());
  sweep_stale_temp_files(path);
  return path;
}

void append_ndjson_line(const fs::path& path, const Json& payload) {
  std::error_code ec;
  if (path.has_parent_path()) fs::create_directories(path.parent_path(), ec);
  const std::string line = base::dump_line(payload) + "\n";
  if (!base::append_text(path, line)) throw std::runtime_error("cannot append to " + path.string());
}

void append_startup_trace(std::string_view stage, const Json& meta) {
  try {
    Json line = Json::object();
    line["ts"] = base::fmt_iso_utc(base::now());
    line["pid"] = static_cast<long long>(::getpid());
    line["stage"] = base::trim(stage);
    if (meta.is_object() && !meta.empty()) line["meta"] = meta;
    append_ndjson_line(core::get_logs_dir() / "startup_trace.log", line);
  } catch (...) {
    // Silent by design: the start-up trace never reports its own failures.
  }
}

}  // namespace pelmora::dashboard
