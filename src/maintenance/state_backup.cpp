/*
 * Copies the application's state files into compressed, owner-only archives, and lists and prunes
 * those archives. A backup claims a free name, copies the sources into a staging folder, packs
 * that folder, removes it and only then adds an entry to the manifest. Staging comes first because
 * the sources are live files that can change or go while they are read. Listing and pruning go by
 * the manifest, not by a look at the folder, so changes to it are made under one lock. Failures
 * are raised as exceptions, which the tool entry turns into exit code 1.
 */
#include "maintenance/state_backup.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <cstdio>
#include <iostream>

#include "base/bounded_json.hpp"
#include "base/clock.hpp"
#include "base/env.hpp"
#include "base/file_io.hpp"
#include "base/file_lock.hpp"
#include "base/text.hpp"
#include "core/app_paths.hpp"

namespace pelmora::maintenance {

namespace {

constexpr int kDefaultKeep = 30;
constexpr unsigned kPrivateFile = 0600;
constexpr unsigned kPrivateDir = 0700;

fs::path storage_root() { return core::get_storage_root(); }

// The mode is set explicitly because create_directories applies the umask and leaves an existing
// folder as it is. Only the last folder of the path is restricted.
void make_private_dir(const fs::path& dir) {
  fs::create_directories(dir);
  fs::permissions(dir, static_cast<fs::perms>(kPrivateDir), fs::perm_options::replace);
}

// Closes the descriptor on every way out, including a throw. It must not be copied: both copies
// would close the same descriptor.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// A file gone between the walk that listed it and its copy: a temporary of
// an atomic save renamed into place, or one that was deleted. It is no state.
struct Vanished {};

// Copies one file owner-only, keeping its modification time.
std::uintmax_t copy_private(const fs::path& from, const fs::path& to) {
  Fd in{::open(from.c_str(), O_RDONLY | O_CLOEXEC)};
  if (in.fd < 0 && errno == ENOENT) throw Vanished{};
  if (in.fd < 0) throw BackupError("cannot read " + from.string());
  struct stat st {};
  if (::fstat(in.fd, &st) != 0) throw BackupError("cannot stat " + from.string());
  Fd out{::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, kPrivateFile)};
  if (out.fd < 0) throw BackupError("cannot write " + to.string());
  // The mode given to open counts only for a new file and is cut by the umask; this sets it in
  // either case.
  if (::fchmod(out.fd, kPrivateFile) != 0) throw BackupError("cannot restrict " + to.string());
  char buf[1 << 16];
  std::uintmax_t total = 0;
  for (;;) {
    const ssize_t n = ::read(in.fd, buf, sizeof buf);
    if (n < 0) throw BackupError("cannot read " + from.string());
    if (n == 0) break;
    // A write may take only part of the buffer: if 40000 of 65536 bytes go out, the next round
    // writes the remaining 25536 from offset 40000.
    for (ssize_t done = 0; done < n;) {
      const ssize_t w = ::write(out.fd, buf + done, static_cast<std::size_t>(n - done));
      if (w <= 0) throw BackupError("cannot write " + to.string());
      done += w;
    }
    total += static_cast<std::uintmax_t>(n);
  }
  // Set after the last write, which would change the modification time again. add_entry later
  // reads this time from the copy and stores it in the archive.
  const struct timespec times[2] = {st.st_atim, st.st_mtim};
  ::futimens(out.fd, times);
  return total;
}

struct SqliteHandle {
  sqlite3* db = nullptr;
  ~SqliteHandle() {
    if (db) sqlite3_close(db);
  }
};

// A consistent snapshot of a live database through SQLite's online backup,
// written owner-only as a standalone file (no write-ahead log beside it).
std::uintmax_t copy_database(const fs::path& from, const fs::path& to) {
  SqliteHandle src;
  // Read-write comes first because a database in write-ahead-log mode can need its side files
  // created or recovered, which a read-only connection may be unable to do.
  if (sqlite3_open_v2(from.c_str(), &src.db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
    sqlite3_close(src.db);
    src.db = nullptr;
    if (sqlite3_open_v2(from.c_str(), &src.db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
      std::error_code ec;
      if (!fs::exists(fs::symlink_status(from, ec)) && !ec) throw Vanished{};
      throw BackupError("cannot open database " + from.string());
    }
  }
  sqlite3_busy_timeout(src.db, 10'000);
  {
    // Created owner-only before SQLite opens it: SQLite keeps an existing
    // file's permissions.
    Fd created{::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, kPrivateFile)};
    if (created.fd < 0 || ::fchmod(created.fd, kPrivateFile) != 0) throw BackupError("cannot write " + to.string());
  }
  SqliteHandle dst;
  if (sqlite3_open_v2(to.c_str(), &dst.db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK)
    throw BackupError("cannot open " + to.string());
  sqlite3_backup* b = sqlite3_backup_init(dst.db, "main", src.db, "main");
  if (!b) throw BackupError("cannot back up " + from.string() + ": " + sqlite3_errmsg(dst.db));
  int rc = SQLITE_OK;
  // A step of -1 copies all remaining pages in one call. A busy or locked database is tried again
  // after 50 ms, up to 200 times, which makes 10 seconds of pauses on top of the busy timeout.
  for (int attempt = 0; attempt < 200; ++attempt) {
    rc = sqlite3_backup_step(b, -1);
    if (rc != SQLITE_BUSY && rc != SQLITE_LOCKED) break;
    sqlite3_sleep(50);
  }
  // Finished on failure too, since a connection with an open backup can't be closed; `rc` keeps
  // the result of the last step for the check below.
  sqlite3_backup_finish(b);
  if (rc != SQLITE_DONE) throw BackupError("cannot back up " + from.string() + ": " + sqlite3_errstr(rc));
  if (sqlite3_exec(dst.db, "PRAGMA journal_mode=DELETE", nullptr, nullptr, nullptr) != SQLITE_OK)
    throw BackupError("cannot finish " + to.string() + ": " + sqlite3_errmsg(dst.db));
  // Closed before the times are set and the size is read, so that SQLite no longer touches the
  // file; the null keeps the destructor from closing it twice.
  sqlite3_close(dst.db);
  dst.db = nullptr;
  struct stat st {};
  if (::stat(from.c_str(), &st) == 0) {
    const struct timespec times[2] = {st.st_atim, st.st_mtim};
    ::utimensat(AT_FDCWD, to.c_str(), times, 0);
  }
  return fs::file_size(to);
}

bool is_database(const std::string& rel) { return base::ends_with_ci(rel, ".db"); }

struct Staged {
  long long files = 0;
  std::uintmax_t bytes = 0;
};

void stage_file(const fs::path& from, const fs::path& staging, const fs::path& rel, Staged& out) {
  const fs::path to = staging / rel;
  // Every folder between the staging folder and the file, owner-only.
  fs::path dir = staging;
  // Made one level at a time, because make_private_dir restricts only the last folder:
  // `data/auth/accounts.db` first needs `data`, then `data/auth`.
  for (const auto& part : rel.parent_path()) {
    dir /= part;
    if (!fs::exists(dir)) make_private_dir(dir);
  }
  try {
    out.bytes += is_database(rel.string()) ? copy_database(from, to) : copy_private(from, to);
  } catch (const Vanished&) {
    std::error_code ec;
    fs::remove(to, ec);  // a copy begun before it went
    return;
  }
  out.files += 1;
}

// The regular files below `dir` (links not followed). A file or folder that
// vanishes during the walk is passed over; any other failure to list is
// raised.
void list_files(const fs::path& dir, std::vector<fs::path>& out) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec == std::errc::no_such_file_or_directory || ec == std::errc::not_a_directory) return;
  if (ec) throw BackupError("cannot list " + dir.string() + ": " + ec.message());
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    std::error_code kind_ec;
    // The status of the entry itself, not of a link's target: a symbolic link is neither folder
    // nor regular file and is left out, so links can't lead the walk in circles.
    const fs::file_status st = it->symlink_status(kind_ec);
    if (kind_ec == std::errc::no_such_file_or_directory) continue;
    if (kind_ec) throw BackupError("cannot read " + it->path().string() + ": " + kind_ec.message());
    if (fs::is_directory(st))
      list_files(it->path(), out);
    else if (fs::is_regular_file(st))
      out.push_back(it->path());
  }
  // A failed increment turns the iterator into the end iterator, so the loop stops quietly and the
  // error has to be looked at here.
  if (ec && ec != std::errc::no_such_file_or_directory)
    throw BackupError("cannot list " + dir.string() + ": " + ec.message());
}

Staged stage_sources(const fs::path& root, const fs::path& staging) {
  Staged out;
  for (const auto& src : backup_sources()) {
    const fs::path path = root / src;
    std::error_code ec;
    const auto st = fs::symlink_status(path, ec);
    // A source that doesn't exist is passed over without an error, so a backup can hold fewer
    // files than the list names, or none.
    if (ec || !fs::exists(st)) continue;
    if (fs::is_directory(st)) {
      std::vector<fs::path> files;
      list_files(path, files);
      std::sort(files.begin(), files.end());
      // Named without a look at the disk: a file listed may be gone by now.
      for (const auto& f : files) stage_file(f, staging, f.lexically_relative(root), out);
    } else if (fs::is_regular_file(st)) {
      stage_file(path, staging, fs::path(src), out);
    }
  }
  return out;
}

struct ArchiveWriter {
  struct archive* a = archive_write_new();
  ~ArchiveWriter() { archive_write_free(a); }
  // libarchive's error codes are negative and fall with severity; warnings are let through, and
  // anything below them is raised.
  void check(int rc, const std::string& what) {
    if (rc < ARCHIVE_WARN) throw BackupError(what + ": " + (archive_error_string(a) ? archive_error_string(a) : "?"));
  }
};

void add_entry(ArchiveWriter& w, const fs::path& path, const std::string& name, bool dir) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) throw BackupError("cannot stat " + path.string());
  struct archive_entry* e = archive_entry_new();
  archive_entry_set_pathname_utf8(e, name.c_str());
  archive_entry_set_filetype(e, dir ? AE_IFDIR : AE_IFREG);
  archive_entry_set_perm(e, dir ? kPrivateDir : kPrivateFile);
  // The tar header goes out before the data, so the size must match what is read afterwards; the
  // staged copy no longer changes, unlike its source.
  archive_entry_set_size(e, dir ? 0 : st.st_size);
  archive_entry_set_mtime(e, st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
  const int rc = archive_write_header(w.a, e);
  archive_entry_free(e);
  w.check(rc, "cannot add " + name);
  if (dir) return;
  Fd in{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
  if (in.fd < 0) throw BackupError("cannot read " + path.string());
  char buf[1 << 16];
  for (;;) {
    const ssize_t n = ::read(in.fd, buf, sizeof buf);
    if (n < 0) throw BackupError("cannot read " + path.string());
    if (n == 0) break;
    if (archive_write_data(w.a, buf, static_cast<std::size_t>(n)) != n) w.check(ARCHIVE_FATAL, "cannot pack " + name);
  }
}

// Packs the staging folder as the archive's single top folder `id`; the
// archive is written owner-only beside its final name and moved in place.
void pack(const fs::path& staging, const std::string& id, const fs::path& archive_path) {
  const fs::path tmp = archive_path.parent_path() / ("." + archive_path.filename().string() + ".tmp");
  {
    Fd out{::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, kPrivateFile)};
    if (out.fd < 0 || ::fchmod(out.fd, kPrivateFile) != 0) throw BackupError("cannot write " + tmp.string());
    // Declared after `out`, so it is destroyed first, while the descriptor it writes to is still
    // open.
    ArchiveWriter w;
    w.check(archive_write_add_filter_gzip(w.a), "gzip");
    w.check(archive_write_set_format_pax_restricted(w.a), "tar");
    w.check(archive_write_open_fd(w.a, out.fd), "cannot open " + tmp.string());
    add_entry(w, staging, id + "/", true);
    std::vector<fs::path> entries;
    for (auto it = fs::recursive_directory_iterator(staging); it != fs::recursive_directory_iterator(); ++it)
      entries.push_back(it->path());
    // Sorting puts each folder ahead of its contents, so an extraction creates parents before
    // children.
    std::sort(entries.begin(), entries.end());
    for (const auto& p : entries) {
      const bool dir = fs::is_directory(p);
      const std::string name = id + "/" + fs::relative(p, staging).generic_string() + (dir ? "/" : "");
      add_entry(w, p, name, dir);
    }
    // Writes out the last compressed data and the end of the archive. Done here rather than left
    // to the destructor, which can't report a failure; sync and rename follow in that order, so
    // the final name doesn't point to data still unwritten.
    w.check(archive_write_close(w.a), "cannot finish " + tmp.string());
    if (base::sync_file(out.fd) != 0) throw BackupError("cannot sync " + tmp.string());
  }
  // Replaces the empty file with which claim_backup_id took the name.
  if (base::replace_file(tmp, archive_path) != 0) throw BackupError("cannot place " + archive_path.string());
}

Json read_manifest_entries() {
  const auto r = base::read_bounded_json(manifest_path());
  // A missing or damaged manifest reads as no backups. Entries that are no objects are dropped,
  // since the callers read them by key.
  if (r.value && r.value->is_object() && r.value->contains("backups") && (*r.value)["backups"].is_array()) {
    Json out = Json::array();
    for (const auto& e : (*r.value)["backups"])
      if (e.is_object()) out.push_back(e);
    return out;
  }
  return Json::array();
}

// Replaces the whole list, so the caller must hold ManifestLock from its read to this write;
// otherwise an entry added by another run in between would be lost.
void write_manifest(const Json& entries) {
  if (!base::atomic_write_json(manifest_path(), Json{{"backups", entries}}, 2))
    throw BackupError("cannot write " + manifest_path().string());
}

// A name of its own for a backup made at `stamp`: `backup_<stamp>`, or
// `backup_<stamp>_2`, `_3`, ... when a backup of the same second has it. The
// archive's name is taken by creating the file exclusively, so two runs
// never share it and a later one never replaces an earlier one.
std::string claim_backup_id(const fs::path& dir, const std::string& stamp) {
  for (int n = 1; n <= 1000; ++n) {
    const std::string id = "backup_" + stamp + (n == 1 ? std::string() : "_" + std::to_string(n));
    const fs::path archive = dir / (id + ".tar.gz");
    const int fd = ::open(archive.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, kPrivateFile);
    if (fd >= 0) {
      ::close(fd);
      return id;
    }
    if (errno != EEXIST) throw BackupError("cannot write " + archive.string() + ": " + std::strerror(errno));
  }
  throw BackupError("no free backup name for " + stamp + " in " + dir.string());
}

// The manifest is read, changed and written by whoever runs the tool: one
// at a time, across processes.
struct ManifestLock {
  base::FileLock lock{backup_dir() / "manifest.lock"};
};

std::string created_at(const Json& e) { return base::json_text_or(e, "created_at"); }

std::vector<Json> sorted_oldest_first(const Json& entries) {
  std::vector<Json> v(entries.begin(), entries.end());
  // Times are compared as text, which works because create_backup writes them in one UTC form with
  // the largest unit first. The stable sort leaves entries of equal time in the order they were
  // added.
  std::stable_sort(v.begin(), v.end(), [](const Json& a, const Json& b) { return created_at(a) < created_at(b); });
  return v;
}

std::string pad(const std::string& s, std::size_t width, bool right) {
  const std::size_t len = base::utf8_length(s);
  if (len >= width) return s;
  const std::string fill(width - len, ' ');
  return right ? fill + s : s + fill;
}

void print_list() {
  const Json backups = list_backups();
  if (backups.empty()) {
    std::cout << "No backups found.\n";
    return;
  }
  std::cout << pad("ID", 24, false) << " " << pad("Date", 22, false) << " " << pad("Files", 6, true) << " "
            << pad("Size", 10, true) << " " << pad("Ratio", 6, true) << " Label\n"
            << std::string(90, '-') << "\n";
  for (const auto& b : backups) {
    const std::string date = base::utf8_truncate(created_at(b), 19);
    std::cout << pad(base::json_text_or(b, "id"), 24, false) << " " << pad(date, 22, false) << " "
              << pad(std::to_string(base::json_int(b, "file_count")), 6, true) << " "
              << pad(human_size(base::json_num(b, "compressed_size")), 10, true) << " "
              << pad(std::to_string(base::json_int(b, "compression_ratio")), 5, true) << "% "
              << base::json_text_or(b, "label") << "\n";
  }
}

}  // namespace

// Paths below the storage root, kept unchanged inside the archive; a folder brings the regular
// files below it. None may contain `data/backups`, or each backup would take in the earlier
// archives and its own staging folder.
const std::vector<std::string>& backup_sources() {
  static const std::vector<std::string> sources = {
      "data/bridge/state/agent_state.db", "data/auth/accounts.db",        "config",
      "logs/decision_ledger.ndjson",      "logs/trading_ledger.ndjson",   "logs/risk_events.ndjson",
      "data/onboarding/state.json",       "data/compliance/accepted_disclaimers.json",
  };
  return sources;
}

fs::path backup_dir() { return storage_root() / "data" / "backups"; }
fs::path manifest_path() { return backup_dir() / "manifest.json"; }

int max_backups() {
  // Read once per process, so a later change of the variable has no effect. Values from 1 to
  // 1000000 count; 0, -3 or a word give the default of 30.
  static const int keep = [] {
    if (auto text = base::get_env_nonblank("PMR_BACKUP_KEEP")) {
      if (auto n = base::integer_from_text(base::trim(*text)); n && *n > 0 && *n <= 1'000'000)
        return static_cast<int>(*n);
    }
    return kDefaultKeep;
  }();
  return keep;
}

Json create_backup(const std::string& label) {
  const fs::path root = storage_root();
  const fs::path dir = backup_dir();
  make_private_dir(dir);
  const std::string id = claim_backup_id(dir, base::fmt_utc(base::now(), "%Y%m%d_%H%M%S"));
  const fs::path staging = dir / id;
  const fs::path archive = dir / (id + ".tar.gz");
  Staged staged;
  try {
    // The name is this run's alone: a staging folder of that name is what a
    // killed run of it left.
    fs::remove_all(staging);
    make_private_dir(staging);
    staged = stage_sources(root, staging);
    pack(staging, id, archive);
    fs::remove_all(staging);
  } catch (...) {
    // Cleaning up without exceptions keeps the first error as the one raised. Removing the archive
    // also frees the claimed name.
    std::error_code ec;
    fs::remove_all(staging, ec);
    fs::remove(archive, ec);
    throw;
  }

  const auto compressed = fs::file_size(archive);
  // At least 1, so a backup without files doesn't divide by zero. The ratio is the compressed size
  // in percent of the original: 250 of 1000 bytes give 25.
  const double base_size = static_cast<double>(std::max<std::uintmax_t>(staged.bytes, 1));
  Json entry;
  entry["id"] = id;
  entry["archive"] = archive.filename().string();
  entry["created_at"] = base::fmt_iso_utc(base::now());
  entry["label"] = label;
  entry["file_count"] = staged.files;
  entry["uncompressed_size"] = static_cast<long long>(staged.bytes);
  entry["compressed_size"] = static_cast<long long>(compressed);
  entry["compression_ratio"] =
      static_cast<long long>(std::nearbyint(static_cast<double>(compressed) / base_size * 100.0));
  // Taken only now, so a long copy doesn't hold up other runs; the manifest is read under the lock
  // to include what they added meanwhile.
  const ManifestLock lock;
  Json entries = read_manifest_entries();
  entries.push_back(entry);
  write_manifest(entries);
  return entry;
}

std::vector<std::string> prune_backups(int keep) {
  const ManifestLock lock;
  const Json entries = read_manifest_entries();
  if (keep < 0) keep = 0;
  // Also keeps the subtraction below from wrapping. With 12 entries and `keep` 10, `drop` is 2 and
  // the two oldest go.
  if (entries.size() <= static_cast<std::size_t>(keep)) return {};
  const std::vector<Json> sorted = sorted_oldest_first(entries);
  const std::size_t drop = sorted.size() - static_cast<std::size_t>(keep);
  std::vector<std::string> deleted;
  for (std::size_t i = 0; i < drop; ++i) {
    const std::string archive = base::json_text_or(sorted[i], "archive");
    // Only a plain file name inside the backup folder is ever deleted.
    if (!archive.empty() && fs::path(archive).filename().string() == archive && archive != "." && archive != "..") {
      std::error_code ec;
      fs::remove(backup_dir() / archive, ec);
    }
    deleted.push_back(base::json_text_or(sorted[i], "id"));
  }
  // Written after the deletions: if the run stops before this, the entries stay and the next
  // pruning drops them, whereas the other order could leave archives that no entry names.
  write_manifest(Json(std::vector<Json>(sorted.begin() + static_cast<std::ptrdiff_t>(drop), sorted.end())));
  return deleted;
}

std::vector<std::string> prune_backups() { return prune_backups(max_backups()); }

// Newest first, which backup_health_probe relies on for `latest`. No lock is taken: the manifest
// is replaced as a whole, so a reader sees the old list or the new one.
Json list_backups() {
  std::vector<Json> v = sorted_oldest_first(read_manifest_entries());
  std::reverse(v.begin(), v.end());
  return Json(v);
}

std::string human_size(double bytes) {
  static const char* units[] = {"B", "KB", "MB", "GB"};
  for (const char* unit : units) {
    // Each round divides by 1024 and no decimals are kept: 1536 becomes 1.5 and prints as "2 KB".
    // Sizes from 1024 GB on are given in TB.
    if (bytes < 1024.0) return base::format_fixed(bytes, 0) + " " + unit;
    bytes /= 1024.0;
  }
  return base::format_fixed(bytes, 0) + " TB";
}

Json backup_health_probe() {
  const Json backups = list_backups();
  return Json{{"status", backups.empty() ? "NO_BACKUPS" : "OK"},
              {"total_backups", static_cast<long long>(backups.size())},
              {"latest", backups.empty() ? Json(nullptr) : backups[0]},
              {"max_retention", max_backups()},
              {"backup_dir", backup_dir().string()}};
}

int auto_backup_tool_main(const std::vector<std::string>& argv) {
  const std::vector<std::string> args(argv.empty() ? argv.begin() : argv.begin() + 1, argv.end());
  bool list = false;
  long long prune = 0;
  std::string label = "manual";
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--list") {
      list = true;
    } else if (args[i] == "--prune" && i + 1 < args.size()) {
      const auto n = base::integer_from_text(args[++i]);
      if (!n || *n < 0 || *n > 1'000'000) {
        std::cerr << "auto_backup: --prune needs a whole number, got " << args[i] << "\n";
        return 2;
      }
      prune = *n;
    } else if (args[i] == "--label" && i + 1 < args.size()) {
      label = args[++i];
    } else {
      std::cerr << "usage: auto_backup [--list] [--prune N] [--label TEXT]\n";
      return 2;
    }
  }
  try {
    // The list wins over pruning, and pruning over making a backup, whatever the order of the
    // options.
    if (list) {
      print_list();
    } else if (prune > 0) {
      const auto deleted = prune_backups(static_cast<int>(prune));
      std::cout << "Pruned " << deleted.size() << " old backup(s), kept " << prune << ".\n";
      for (const auto& id : deleted) std::cout << "  Deleted: " << id << "\n";
    } else {
      const Json e = create_backup(label);
      std::cout << "Backup created: " << base::json_text_or(e, "id") << "\n"
                << "  Files: " << base::json_int(e, "file_count") << "\n"
                << "  Size:  " << human_size(base::json_num(e, "compressed_size")) << " (compressed from "
                << human_size(base::json_num(e, "uncompressed_size")) << ")\n"
                << "  Archive: " << base::json_text_or(e, "archive") << "\n";
    }
  } catch (const std::exception& e) {
    std::cout << std::flush;
    std::cerr << "auto_backup: " << e.what() << "\n";
    return 1;
  }
  std::cout << std::flush;
  return 0;
}

}  // namespace pelmora::maintenance
