/*
 * Keeps copies of a tenant's configuration files in tagged folders beside a manifest that lists
 * them and names the current one. Creating claims a new folder, copies the live files in and then
 * records the entry; rolling back checks the tag and its scope, copies the saved files over the
 * live ones and then moves the current mark. In both directions the manifest is written last, so
 * it names a tag only after its copies have succeeded. The class methods forward to the free
 * functions.
 */
#include "control/config_snapshot.hpp"

#include <chrono>
#include <system_error>

#include "base/bounded_json.hpp"
#include "base/clock.hpp"
#include "base/file_io.hpp"
#include "base/text.hpp"
#include "control/upload/upload_files.hpp"
#include "core/tenant_manager.hpp"

namespace pelmora::control {

namespace fs = std::filesystem;

namespace {

// The root configuration and a workspace called "default" share this name and so one snapshot
// folder and manifest. The scope stored in each entry tells them apart.
std::string snapshot_tenant_name(std::string_view tenant_id) {
  return tenant_id.empty() ? "default" : std::string(tenant_id);
}

std::string_view scope_of(std::string_view tenant_id) { return tenant_id.empty() ? "root" : "workspace"; }

fs::path snapshot_root(const fs::path& root, std::string_view tenant_id) {
  return root / "tenants" / snapshot_tenant_name(tenant_id) / "snapshots";
}

Json read_manifest(const fs::path& snaps) {
  const fs::path path = snaps / "manifest.json";
  std::error_code ec;
  // No manifest yet means no snapshots. A damaged one throws instead of being taken as empty,
  // since the next write would then replace the whole history.
  if (!fs::exists(path, ec)) return Json{{"current", ""}, {"snapshots", Json::array()}};
  auto parsed = base::read_bounded_json(path);
  if (!parsed.value || !parsed.value->is_object())
    throw SnapshotError("snapshot manifest " + path.string() + " is damaged");
  Json m = std::move(*parsed.value);
  // Fills in missing keys so that callers can iterate and append without testing.
  if (!m.contains("snapshots") || !m["snapshots"].is_array()) m["snapshots"] = Json::array();
  if (!m.contains("current")) m["current"] = "";
  return m;
}

void write_manifest(const fs::path& snaps, const Json& manifest) {
  fs::create_directories(snaps);
  if (!base::atomic_write_json(snaps / "manifest.json", manifest))
    throw SnapshotError("snapshot manifest could not be written in " + snaps.string());
}

// A folder of its own for a new snapshot: the tag is the second of
// creation, with "-1", "-2", ... added when a snapshot of that second (of
// either scope) exists. The folder is created exclusively, so two writers
// never share one.
fs::path claim_snapshot_folder(const fs::path& snaps, const Json& manifest) {
  const std::string second = base::fmt_utc(base::now(), "%Y%m%d%H%M%S");
  // Creates the parents first, because the exclusive create_directory() below makes a single level
  // only.
  fs::create_directories(snaps);
  for (int n = 0;; ++n) {
    const std::string tag = n == 0 ? second : second + "-" + std::to_string(n);
    bool listed = false;
    for (const auto& e : manifest["snapshots"]) listed = listed || base::json_str(e, "tag") == tag;
    // A listed tag is passed over even if its folder has been deleted, so tags stay unique in the
    // manifest. If the plain second and "-1" are taken, the new snapshot gets "-2".
    if (listed) continue;
    // False means that the folder already exists, perhaps from another writer, and the next suffix
    // is tried.
    if (fs::create_directory(snaps / tag)) return snaps / tag;
  }
}

// A byte copy that keeps the file's times, put in place by rename.
void copy_keeping_times(const fs::path& from, const fs::path& to) {
  fs::create_directories(to.parent_path());
  // The temporary file sits in the target's own folder so that the rename stays within one file
  // system, and readers meet either the old file or the complete new one. A leftover from a broken
  // run is overwritten.
  const fs::path tmp = to.parent_path() / ("." + to.filename().string() + ".snapshot.tmp");
  fs::copy_file(from, tmp, fs::copy_options::overwrite_existing);
  std::error_code ec;
  // Failure to set the times or permissions is ignored; the content matters more than these.
  fs::last_write_time(tmp, fs::last_write_time(from), ec);
  fs::permissions(tmp, fs::status(from).permissions(), ec);
  if (const int err = base::replace_file(tmp, to); err != 0)
    throw fs::filesystem_error("cannot rename", tmp, to, std::error_code(err, std::generic_category()));
}

}  // namespace

Json create_snapshot(const fs::path& root, std::string_view tenant_id, std::string_view reason) {
  const auto live = core::tenant_paths(root, tenant_id);
  const fs::path snaps = snapshot_root(root, tenant_id);
  // Read before a folder is claimed, so a damaged manifest stops the call with nothing created.
  Json manifest = read_manifest(snaps);
  const std::string scope(scope_of(tenant_id));
  const fs::path folder = claim_snapshot_folder(snaps, manifest);
  const std::string tag = folder.filename().string();
  Json files = Json::array();
  for (const char* key : kSnapshotFiles) {
    std::error_code ec;
    const fs::path& src = live.at(key);
    // A live file that does not exist is left out, and `files` records which keys were saved.
    if (!fs::is_regular_file(src, ec)) continue;
    copy_keeping_times(src, folder / (std::string(key) + ".json"));
    files.push_back(key);
  }
  manifest["snapshots"].push_back(Json{{"tag", tag},
                                       {"reason", std::string(reason)},
                                       {"ts", base::fmt_iso_utc(base::now())},
                                       {"files", files},
                                       {"scope", scope}});
  manifest["current"] = tag;
  write_manifest(snaps, manifest);
  return Json{{"tenant_id", snapshot_tenant_name(tenant_id)}, {"tag", tag}, {"files", files}};
}

Json list_snapshots(const fs::path& root, std::string_view tenant_id) {
  return Json{{"tenant_id", snapshot_tenant_name(tenant_id)},
              {"manifest", read_manifest(snapshot_root(root, tenant_id))}};
}

Json rollback_snapshot(const fs::path& root, std::string_view tenant_id, std::string_view tag) {
  // The tag becomes part of a path, so its form is checked before it is joined to the folder.
  if (!upload::is_plain_name(tag)) throw SnapshotNotFound();
  const fs::path snaps = snapshot_root(root, tenant_id);
  const fs::path folder = snaps / std::string(tag);
  std::error_code ec;
  if (!fs::is_directory(folder, ec)) throw SnapshotNotFound();
  Json manifest = read_manifest(snaps);
  // A snapshot of the other scope sharing this folder is not this tenant's:
  // the root's rollback never writes the workspace's files, nor the reverse.
  const std::string scope(scope_of(tenant_id));
  for (const auto& entry : manifest["snapshots"]) {
    // An entry without a scope counts as the caller's own. This check precedes the first copy, so
    // a refused rollback changes no live file.
    if (base::json_str(entry, "tag") == tag && base::json_str(entry, "scope", scope) != scope)
      throw SnapshotNotFound();
  }
  const auto live = core::tenant_paths(root, tenant_id);
  Json restored = Json::array();
  for (const char* key : kSnapshotFiles) {
    const fs::path saved = folder / (std::string(key) + ".json");
    // A file the snapshot lacks is left as it is in the live configuration, not deleted;
    // `restored` names only those written back.
    if (!fs::is_regular_file(saved, ec)) continue;
    copy_keeping_times(saved, live.at(key));
    restored.push_back(key);
  }
  manifest["current"] = std::string(tag);
  write_manifest(snaps, manifest);
  return Json{{"tenant_id", snapshot_tenant_name(tenant_id)}, {"tag", std::string(tag)}, {"restored", restored}};
}

// An empty tenant_id selects the root configuration here too, and exceptions pass through to the
// caller.
Json FileConfigSnapshots::create(const fs::path& root, const std::string& tenant_id, const std::string& reason) {
  return create_snapshot(root, tenant_id, reason);
}

Json FileConfigSnapshots::restore(const fs::path& root, const std::string& tenant_id, const std::string& tag) {
  return rollback_snapshot(root, tenant_id, tag);
}

}  // namespace pelmora::control
