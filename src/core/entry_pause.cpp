/*
 * Keeps the pause state in the EntryPause object and mirrors it to a JSON record for readers. A
 * failed write comes in through refuse, which deletes the reserve file before publishing the
 * record, so the record has room. While paused, each entries_allowed call tests for room and
 * rebuilds the reserve, and clears the pause only when both succeed.
 */
#include "core/entry_pause.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <exception>

#include "base/bounded_json.hpp"
#include "base/clock.hpp"
#include "base/file_io.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "base/write_failure.hpp"
#include "core/app_paths.hpp"
#include "core/daemon_log.hpp"

namespace pelmora::core {

namespace {

constexpr std::uintmax_t kEntryPauseRecordLimit = 64 * 1024;

}  // namespace

std::filesystem::path entry_pause_path() { return get_data_dir() / "entry_pause.json"; }
std::filesystem::path entry_pause_reserve_path() { return get_data_dir() / "entry_pause.reserve"; }

std::optional<Json> read_entry_pause() {
  try {
    base::JsonLimits limits;
    limits.max_bytes = kEntryPauseRecordLimit;
    const base::BoundedJson read = base::read_bounded_json(entry_pause_path(), limits);
    // JSON of another kind, such as an array, gives no record and no log line.
    if (read.value && read.value->is_object()) return read.value;
  } catch (const std::exception& e) {
    // An unreadable record reads as none: the pages show no pause.
    base::log_warning_once(std::string("[entry pause] record unreadable: ") + e.what());
  }
  return std::nullopt;
}

EntryPause::EntryPause() { make_reserve(); }

bool EntryPause::make_reserve() {
  const std::filesystem::path path = entry_pause_reserve_path();
  std::error_code ec;
  // On an error file_size returns the largest value, which never equals the reserve size, so the
  // reserve is then made anew.
  if (std::filesystem::is_regular_file(path, ec) && std::filesystem::file_size(path, ec) == kEntryPauseReserveBytes)
    return true;
  std::filesystem::create_directories(path.parent_path(), ec);
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) return false;
  // Blocks taken for real, so the room is there when it is given back.
  const int rc = ::posix_fallocate(fd, 0, static_cast<off_t>(kEntryPauseReserveBytes));
  // posix_fallocate returns its error number directly instead of setting errno, so zero is the
  // only success.
  const bool made = rc == 0 && ::fsync(fd) == 0;
  ::close(fd);
  // A partly made file would hold on to scarce room.
  if (!made) std::filesystem::remove(path, ec);
  return made;
}

void EntryPause::publish() {
  Json record = Json::object();
  record["paused"] = paused_;
  record["reason"] = reason_;
  record["path"] = file_.string();
  record["since"] = since_;
  record["resumed_at"] = resumed_at_ ? Json(*resumed_at_) : Json();
  record["updated_at"] = base::now_epoch();
  if (!base::replace_whole_file(entry_pause_path(), base::dump_pretty(record), base::Durability::view))
    base::log_warning_once("[entry pause] record not written: " + entry_pause_path().string());
}

void EntryPause::refuse(const std::filesystem::path& file, const std::string& what) {
  // The file as the application folder names it.
  std::filesystem::path shown = file;
  if (const std::filesystem::path inside = file.lexically_relative(get_app_dir());
      !inside.empty() && *inside.begin() != "..")
    shown = inside == "." ? std::filesystem::path() : inside;
  // Must be worked out before paused_ and file_ are overwritten below.
  const bool news = !paused_ || shown != file_;
  // A second failure during one pause keeps the first one's start time.
  if (!paused_) since_ = base::now_epoch();
  paused_ = true;
  file_ = shown;
  failed_ = file;
  resumed_at_.reset();
  reason_ = (base::no_room_left(file.empty() ? get_data_dir() : file) ? "the disk is full: " : "a write failed: ") + what;
  if (!news) return;
  // The reserve's room carries the record and the exit pass's writes.
  std::error_code ec;
  std::filesystem::remove(entry_pause_reserve_path(), ec);
  publish();
  const std::string line = "[ENTRY] new entries paused: " + reason_ +
                           "; open positions are still managed, entries resume when writes succeed again";
  daemon_log(line);
  base::log_warning(line);
}

bool EntryPause::entries_allowed() {
  if (!paused_) return true;
  if (base::no_room_left(failed_.empty() ? get_data_dir() : failed_.parent_path())) return false;
  // On failure here the pause and its published record stay as they are, and the next call tries
  // again.
  if (!make_reserve()) return false;
  paused_ = false;
  resumed_at_ = base::now_epoch();
  // reason_ and since_ are left set, so the record and the line below still tell what the ended
  // pause was about.
  publish();
  const std::string line = "[ENTRY] writes succeed again: new entries resume (paused since " +
                           base::fmt_utc_z(base::from_epoch(since_)) + ": " + reason_ + ")";
  daemon_log(line);
  base::log_info(line);
  return true;
}

}  // namespace pelmora::core
