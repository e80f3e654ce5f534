/*
 * Gives the briefing code its file paths and the reading, writing, listing and age checks for the
 * JSON files behind them. Writes go through one path: infinite numbers are bounded, the map is
 * dumped as indented text, and the text replaces the old file atomically. Reads go through
 * read_brief_json, so callers get a map and need no error branch. No state is held between calls;
 * the files themselves are what the briefing process and its child share, and their modification
 * times decide freshness.
 */
#include "evolution/briefing/briefing_files.hpp"

#include <algorithm>
#include <cmath>
#include <system_error>
#include <utility>
#include <vector>

#include "base/file_io.hpp"
#include "base/file_time.hpp"
#include "base/json.hpp"
#include "base/log.hpp"
#include "core/app_paths.hpp"
#include "evolution/training_files.hpp"

namespace pelmora::evolution::briefing {

namespace fs = std::filesystem;

fs::path factor_snapshot_path() { return core::get_logs_dir() / "dozuza_factor_snapshot.json"; }
fs::path trade_brief_path() { return core::get_logs_dir() / "dozuza_trade_brief.json"; }
fs::path macro_context_path() { return core::get_logs_dir() / "dozuza_macro_context.json"; }

fs::path governance_brief_path(const std::string& kind) {
  return core::get_logs_dir() /
         (kind == "approval_chain" ? "dozuza_training_brief.json" : "dozuza_governance_brief.json");
}

fs::path governance_payload_path(const std::string& kind) {
  return core::get_app_dir() / "data" / "project_state" / ("dozuza_" + kind + "_payload.json");
}

Json read_brief_json(const fs::path& path) { return read_object_or_empty(path); }

Json load_governance_brief(const std::string& kind) { return read_brief_json(governance_brief_path(kind)); }

Json load_system_design_contract() {
  return read_brief_json(core::get_app_dir() / "data" / "project_state" / "system_design_contract.json");
}

// Rebuilds maps and lists recursively and leaves the input untouched. Only infinite floats change,
// to 999.0 or -999.0 by sign; NaN passes through here as it is.
Json bounded_numbers(const Json& value) {
  if (value.is_number_float()) {
    const double d = value.get<double>();
    if (std::isinf(d)) return d > 0 ? 999.0 : -999.0;
    return value;
  }
  if (value.is_object()) {
    Json out = Json::object();
    for (auto it = value.begin(); it != value.end(); ++it) out[it.key()] = bounded_numbers(it.value());
    return out;
  }
  if (value.is_array()) {
    Json out = Json::array();
    for (const auto& v : value) out.push_back(bounded_numbers(v));
    return out;
  }
  return value;
}

bool write_brief_text(const fs::path& path, const std::string& content) {
  if (base::atomic_write_text(path, content)) return true;
  base::log_warning_once("[briefing] not written: " + path.string());
  return false;
}

bool write_brief_json(const fs::path& path, const Json& payload) {
  return write_brief_text(path, base::dump_pretty(json_holdable(bounded_numbers(payload)), 2) + "\n");
}

Json first_n(const Json& list, std::size_t n) {
  Json out = Json::array();
  if (list.is_array())
    for (std::size_t i = 0; i < list.size() && i < n; ++i) out.push_back(list[i]);
  return out;
}

Json read_recent_briefs(const std::string& prefix, const std::string& suffix, int limit) {
  std::vector<std::pair<double, fs::path>> found;
  std::error_code ec;
  // The error_code overloads do not throw: a logs folder that cannot be opened gives an empty
  // result, and a failed step ends the scan with the files found so far.
  for (fs::directory_iterator it(core::get_logs_dir(), ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    // The length test keeps prefix and suffix from sharing characters: with "ab" and "ba", the
    // name "aba" is refused because 3 is less than 4.
    if (name.size() < prefix.size() + suffix.size() || !name.starts_with(prefix) || !name.ends_with(suffix)) continue;
    if (!it->is_regular_file(ec)) continue;
    // A file whose time cannot be read counts as epoch 0 and so sorts behind the dated ones.
    found.emplace_back(base::file_mtime_epoch(it->path()).value_or(0.0), it->path());
  }
  std::stable_sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  Json out = Json::array();
  for (const auto& [mtime, p] : found) {
    if (static_cast<int>(out.size()) >= limit) break;
    // A damaged file still takes one of the `limit` places, as a map holding only `_file`.
    Json m = read_brief_json(p);
    m["_file"] = p.filename().string();
    out.push_back(std::move(m));
  }
  return out;
}

bool is_fresh(const fs::path& path, double max_age_sec) {
  const auto age = base::file_age_seconds(path);
  return age && *age <= max_age_sec;
}

}  // namespace pelmora::evolution::briefing
