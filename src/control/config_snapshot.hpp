#pragma once
// Dated copies of a tenant's three tuning files (risk rules, release gates,
// runtime state), kept in `tenants/<id>/snapshots/<tag>/` with a manifest
// that lists every snapshot in creation order and marks the current one.
// Taken before a change and restored to undo it: by the control server's
// snapshot routes, and by the rollout manager's automatic rollback through
// `FileConfigSnapshots`.
//
// The tag is the creation time in UTC, "%Y%m%d%H%M%S"; a second snapshot
// within the same second gets "-1", the next "-2", and so on, so every
// snapshot has a folder of its own and a rollback restores exactly what that
// snapshot saved. The empty tenant and "default" share one snapshot folder
// (`tenants/default/snapshots`) although their live files differ (the
// root's own files and the workspace's); each manifest entry therefore
// records its `scope`, "root" or "workspace", and a rollback to a tag of the
// other scope is refused as not found, so one scope's rollback never writes
// the other's files. Live files are replaced atomically and keep the
// snapshot's file times; the manifest is replaced atomically.
//
// Errors: an unknown tag, one of the other scope, or one that is not a
// plain name, raises SnapshotNotFound ("SNAPSHOT_NOT_FOUND") before any file is touched; a
// damaged manifest raises SnapshotError; a failed copy raises its
// filesystem error.

#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>

#include "base/json.hpp"
#include "evolution/rollout_manager.hpp"

namespace pelmora::control {

class SnapshotError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};
class SnapshotNotFound : public SnapshotError {
 public:
  SnapshotNotFound() : SnapshotError("SNAPSHOT_NOT_FOUND") {}
};

// The keys of the snapshot files, in their order.
inline constexpr const char* kSnapshotFiles[] = {"risk", "release", "runtime"};

// {tenant_id (or "default"), tag, files (the keys copied)}.
Json create_snapshot(const std::filesystem::path& root, std::string_view tenant_id, std::string_view reason = "");
// {tenant_id, manifest}; no manifest yet: {current "", snapshots []}.
Json list_snapshots(const std::filesystem::path& root, std::string_view tenant_id);
// {tenant_id, tag, restored (the keys copied back)}; sets `current`.
Json rollback_snapshot(const std::filesystem::path& root, std::string_view tenant_id, std::string_view tag);

// The snapshot store the rollout manager restores through and the
// evolution coordinator's promotion snapshots through.
class FileConfigSnapshots final : public evolution::ConfigSnapshots {
 public:
  Json create(const std::filesystem::path& root, const std::string& tenant_id, const std::string& reason) override;
  Json restore(const std::filesystem::path& root, const std::string& tenant_id, const std::string& tag) override;
};

}  // namespace pelmora::control
