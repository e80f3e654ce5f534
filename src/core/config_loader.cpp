/*
 * Resolves the two parameter files below a root, reads them leniently and rewrites one of them.
 * Every read goes through load_json, which turns a missing or malformed file into an empty object,
 * so readers see absent values instead of errors. Lookups take the effective file first and fall
 * back to the suggestions, while the diff reads both files raw. No parsed content is kept between
 * calls, so each call reads the disk again. Only the write path throws on its own account, for a
 * wrong argument or a failed update.
 */
#include "core/config_loader.hpp"

#include <algorithm>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/app_paths.hpp"
#include "base/clock.hpp"
#include "core/effective_params.hpp"
#include "base/file_io.hpp"

namespace pelmora::core::config_loader {

namespace {

constexpr const char* kWriter = "user_approved";

fs::path root_or_storage(const fs::path& root) { return root.empty() ? get_storage_root() : root; }

// With the error_code overload a path that cannot be examined counts as absent instead of
// throwing.
bool file_exists(const fs::path& p) {
  std::error_code ec;
  return fs::exists(p, ec);
}

// param -> record of a file's suggestions (a later record replaces an
// earlier one), in the order the names first appear.
std::vector<std::pair<std::string, Json>> records_by_param(const Json& file) {
  std::vector<std::pair<std::string, Json>> out;
  auto it = file.find("suggestions");
  if (it == file.end() || !it->is_array()) return out;
  for (const auto& rec : *it) {
    if (!rec.is_object()) continue;
    auto p = rec.find("param");
    if (p == rec.end() || !p->is_string()) continue;
    const std::string name = p->get<std::string>();
    // The last record of a name wins here, whereas get_effective_value stops at the first one that
    // is auto-applied.
    auto e = std::find_if(out.begin(), out.end(), [&](const auto& x) { return x.first == name; });
    if (e == out.end()) out.emplace_back(name, rec);
    else e->second = rec;
  }
  return out;
}

// The pointer points into `recs`, so it holds only while that vector lives and is not changed.
const Json* find_record(const std::vector<std::pair<std::string, Json>>& recs, const std::string& name) {
  for (const auto& [n, r] : recs)
    if (n == name) return &r;
  return nullptr;
}

// A missing record, a missing key and a stored null all come back as null, so callers cannot tell
// them apart.
Json field_or_null(const Json* rec, const char* key) {
  if (!rec) return Json();
  auto it = rec->find(key);
  return it == rec->end() ? Json() : *it;
}

}  // namespace

fs::path effective_file(const fs::path& root) {
  const fs::path r = root_or_storage(root);
  fs::path logs = r / "logs" / "effective_params.json";
  if (file_exists(logs)) return logs;
  fs::path offline = r / "data" / "offline" / "effective_params.json";
  if (file_exists(offline)) return offline;
  return logs;
}

fs::path suggestion_file(const fs::path& root) { return root_or_storage(root) / "config" / "params_suggestion.json"; }

Json load_json(const fs::path& path) {
  auto j = base::read_json(path);
  if (!j || !j->is_object()) return Json::object();
  return std::move(*j);
}

Json load_effective_params(const fs::path& root) {
  fs::path eff = effective_file(root);
  // Existence decides, not content: a damaged effective file is normalised as {} and does not fall
  // through to the suggestions.
  if (file_exists(eff)) return normalize_effective_runtime_payload(load_json(eff));
  fs::path sug = suggestion_file(root);
  if (file_exists(sug)) return load_json(sug);
  return Json::object();
}

Json get_effective_value(const fs::path& root, std::string_view name, const Json& default_value) {
  Json data = load_effective_params(root);
  auto it = data.find("suggestions");
  if (it == data.end() || !it->is_array()) return default_value;
  for (const auto& rec : *it) {
    if (!rec.is_object()) continue;
    auto p = rec.find("param");
    if (p == rec.end() || !p->is_string() || p->get_ref<const std::string&>() != name) continue;
    auto a = rec.find("auto_apply");
    // A record that is not auto-applied is passed over and the search goes on: for values 1 (off)
    // and 2 (on) under one name, the result is 2.
    if (a == rec.end() || !base::json_truthy(*a)) continue;
    auto v = rec.find("suggested_value");
    return v == rec.end() ? default_value : *v;
  }
  return default_value;
}

fs::path build_effective_params_file(const fs::path& root, const Json& approved_suggestions) {
  // Checked before the update starts, so a wrong argument leaves the file untouched.
  if (!approved_suggestions.is_array()) throw std::invalid_argument("approved suggestions must be a list");
  // Always the logs copy: that is the file the engine's lookup reads, and the
  // one this loader reads first.
  const fs::path path = root_or_storage(root) / "logs" / "effective_params.json";
  // The approval replaces only its own keys; the scheduler copy, the params
  // and whatever else the file holds stay as they are.
  const bool written = update_effective_file(path, [&](Json& content) {
    content["approved_count"] = approved_suggestions.size();
    content["suggestions"] = approved_suggestions;
    content["timestamp"] = base::fmt_iso_utc(base::now());
    content["source"] = kWriter;
  });
  if (!written) throw std::runtime_error("cannot write " + path.string());
  return path;
}

Json diff_effective_vs_suggested(const fs::path& root) {
  // Read raw on purpose: load_effective_params would return the suggestions when no effective file
  // exists, and the diff would then be empty.
  Json eff = load_json(effective_file(root));
  Json sug = load_json(suggestion_file(root));
  auto eff_recs = records_by_param(eff);
  auto sug_recs = records_by_param(sug);

  std::vector<std::string> names;
  for (const auto& [n, _] : eff_recs) names.push_back(n);
  // Effective names a, b and suggested names c, a give the order a, b, c.
  for (const auto& [n, _] : sug_recs)
    if (!find_record(eff_recs, n)) names.push_back(n);

  Json diffs = Json::array();
  for (const auto& name : names) {
    const Json* e = find_record(eff_recs, name);
    const Json* s = find_record(sug_recs, name);
    Json ev = field_or_null(e, "suggested_value");
    Json sv = field_or_null(s, "suggested_value");
    // A parameter without a value on either side compares null with null and is not listed.
    if (ev == sv) continue;
    Json reason = field_or_null(s, "reason");
    diffs.push_back(Json{{"param", name},
                         {"effective_value", std::move(ev)},
                         {"suggested_value", std::move(sv)},
                         {"suggested_reason", reason.is_null() ? Json("") : reason}});
  }
  // The count must stay ahead of `diffs`: the members are evaluated in order, and the last one
  // moves the array away.
  return Json{{"effective_timestamp", eff.contains("timestamp") ? eff["timestamp"] : Json()},
              {"suggested_timestamp", sug.contains("timestamp") ? sug["timestamp"] : Json()},
              {"diff_count", diffs.size()},
              {"diffs", std::move(diffs)}};
}

}  // namespace pelmora::core::config_loader
