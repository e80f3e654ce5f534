/*
 * Finds the log files behind the dashboard's log views and turns them into lines that can be shown
 * and ordered. The resolvers build candidate paths from the runtime folders and today's date, then
 * either keep those that exist, in order of preference, or pick the freshest, falling back to
 * other logs when none is found. The tail reader, the sort key and the line filter work on text
 * and do not call the resolvers. Nothing is cached here, so each call looks at the disk again, and
 * a missing or unreadable file yields an empty result.
 */
#include "dashboard/status/log_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "base/clock.hpp"
#include "base/lenient_json.hpp"
#include "base/text.hpp"
#include "core/data_layer.hpp"
#include "dashboard/status/runtime_artifacts.hpp"

namespace pelmora::dashboard {

namespace {

// The local day, not the UTC one, goes into the daily log's name, so the name sought changes at
// local midnight.
std::string today_stamp() { return base::local_day(base::now()); }

void append_all(std::vector<fs::path>& out, const std::vector<fs::path>& more) {
  out.insert(out.end(), more.begin(), more.end());
}

// Earlier daily logs (`gold_trader.*.log`, not the daemon's) in the readable
// parent folders of the candidates, each folder once; the freshest.
std::optional<fs::path> freshest_daily_log_beside(const std::vector<fs::path>& candidates) {
  std::vector<std::string> seen;
  std::vector<fs::path> found;
  for (const auto& c : candidates) {
    const fs::path dir = c.parent_path();
    if (!_is_readable_dir(dir)) continue;
    std::string id = _path_identity(dir);
    // Compared by identity rather than by spelling, so that candidates sharing a folder do not
    // have it listed twice.
    if (std::find(seen.begin(), seen.end(), id) != seen.end()) continue;
    seen.push_back(std::move(id));
    std::error_code ec;
    // The error code keeps a folder that vanishes or fails midway from throwing; names found
    // before the failure still count.
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
      const std::string name = it->path().filename().string();
      // The prefix (12 characters) and ".log" (4) make 16, so a longer name is needed to have a
      // stamp between them; "gold_trader.log" with its 15 is left out.
      if (name.starts_with("gold_trader.") && name.size() > 16 && name.substr(name.size() - 4) == ".log" &&
          name.find(".daemon.") == std::string::npos)
        found.push_back(it->path());
    }
  }
  return _resolve_freshest_existing_file(found);
}

}  // namespace

// Reads at most the last `max_bytes` of a regular file and returns at most its last `max_lines`
// lines, oldest first. A file that cannot be opened gives an empty list.
std::vector<std::string> _read_tail_lines(const fs::path& path, std::size_t max_bytes, std::size_t max_lines) {
  std::vector<std::string> out;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return out;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return out;
  }
  // The size is taken once: bytes appended after this are left for the next call.
  const auto size = static_cast<std::size_t>(st.st_size);
  const std::size_t take = std::min(max_bytes, size);
  // A tail that starts inside the file also reads the byte before it: unless
  // that byte ends a line, the tail's first line is the end of a longer one
  // (half a JSON record, say) and is left out.
  const std::size_t before = take < size ? 1 : 0;
  std::string bytes(take + before, '\0');
  std::size_t got = 0;
  while (got < bytes.size()) {
    // With a size of 100 and `max_bytes` 10 this reads 11 bytes from offset 89; byte 89 only tells
    // whether the tail begins on a line start.
    const ssize_t n = ::pread(fd, bytes.data() + got, bytes.size() - got, static_cast<off_t>(size - take - before + got));
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  ::close(fd);
  // A file that shrank since the size was taken gives fewer bytes; without this the rest would
  // stay as NULs.
  bytes.resize(got);
  bool cut_first = false;
  if (before == 1 && !bytes.empty()) {
    cut_first = bytes.front() != '\n';
    bytes.erase(0, 1);
  }
  // Decoding follows the byte tests because the tail may begin inside a multi-byte character,
  // whose leftover bytes are dropped.
  const std::string text = base::decode_utf8_lossy(bytes, base::BadUtf8::drop);
  std::vector<std::string> lines = base::split(text, '\n');
  if (cut_first && !lines.empty()) lines.erase(lines.begin());
  // A final newline leaves one empty piece after the split, which is not a line.
  if (!lines.empty() && lines.back().empty()) lines.pop_back();
  for (auto& l : lines)
    if (!l.empty() && l.back() == '\r') l.pop_back();
  if (lines.size() > max_lines) lines.erase(lines.begin(), lines.end() - static_cast<std::ptrdiff_t>(max_lines));
  return lines;
}

// Needs exactly three integer fields: "01:02:03" gives 3600 + 120 + 3 = 3723, while "01:02" gives
// nothing.
std::optional<long long> _parse_hms_seconds(std::string_view text) {
  const auto parts = base::split(text, ':');
  if (parts.size() != 3) return std::nullopt;
  long long v[3];
  for (int i = 0; i < 3; ++i) {
    auto n = base::integer_from_text(parts[static_cast<std::size_t>(i)]);
    if (!n) return std::nullopt;
    v[i] = *n;
  }
  return v[0] * 3600 + v[1] * 60 + v[2];
}

std::vector<fs::path> _existing_log_candidates(const std::vector<fs::path>& paths) {
  std::vector<fs::path> out;
  for (const auto& p : paths) {
    std::error_code ec;
    if (fs::is_regular_file(p, ec)) out.push_back(p);
  }
  return out;
}

// The order of the list is its preference and survives the existence check;
// `_resolve_gold_trader_bridge_log_files` relies on it by taking the first daemon entry.
std::vector<fs::path> _resolve_log_targets(LogPane pane) {
  const RuntimeFolders f = runtime_folders();
  const fs::path daemon_log = core::gold_trader_daemon_log_path();
  std::vector<fs::path> list;
  if (pane == LogPane::daemon) {
    append_all(list, _runtime_log_candidates("gold_trader.daemon.log"));
    list.push_back(f.repo_root / "caskelt_trader.log");
    list.push_back(f.repo_root / "bridge/logs/gold_trader.daemon.log");
    list.push_back(f.repo_root / "bridge/logs/gold_trader.daemon.log");
    list.push_back(daemon_log);
  } else {
    append_all(list, _runtime_log_candidates("runtime.log"));
    append_all(list, _runtime_log_candidates("gold_trader." + today_stamp() + ".log"));
    list.push_back(f.repo_root / "caskelt_trader.log");
    list.push_back(f.app_dir / "logs/gui_backend.manual.log");
    list.push_back(f.app_dir / "logs/supervisor.launchd.log");
    append_all(list, _runtime_log_candidates("gold_trader.daemon.log"));
    list.push_back(daemon_log);
  }
  return _existing_log_candidates(list);
}

std::vector<fs::path> _resolve_log_targets(std::string_view log_type) {
  if (log_type == "daemon") return _resolve_log_targets(LogPane::daemon);
  if (log_type == "system") return _resolve_log_targets(LogPane::system);
  return {};
}

// The daily logs stand in only when no `runtime.log` is found, and today's may be among them.
std::optional<fs::path> _resolve_signal_pipeline_log_file() {
  const auto candidates = _runtime_log_candidates("runtime.log");
  if (auto p = _resolve_freshest_existing_file(candidates)) return p;
  return freshest_daily_log_beside(candidates);
}

// Tries today's file, then the freshest daily log beside it, then `runtime.log`, so shortly after
// midnight the previous day's log can still answer.
std::optional<fs::path> _resolve_gold_trader_daily_log_file() {
  const auto candidates = _runtime_log_candidates("gold_trader." + today_stamp() + ".log");
  if (auto p = _resolve_freshest_existing_file(candidates)) return p;
  if (auto p = freshest_daily_log_beside(candidates)) return p;
  return _resolve_freshest_existing_file(_runtime_log_candidates("runtime.log"));
}

// The trader log comes first; duplicates are removed in case both lookups end at the same file.
std::vector<fs::path> _resolve_gold_trader_bridge_log_files() {
  std::vector<fs::path> out;
  if (auto trader = _resolve_gold_trader_daily_log_file()) out.push_back(*trader);
  const auto daemon = _resolve_log_targets(LogPane::daemon);
  if (!daemon.empty()) out.push_back(daemon.front());
  return _dedupe_paths(out);
}

// The first field tells the form of the line: 0 for "[HH:MM:SS]", 1 for an ISO date and time, 2
// for no readable time. The second is seconds within the day; the date does not enter it.
// "2024-05-01 12:00:05,123 x" gives 1 and 43205.
LogLineKey _extract_log_line_sort_key(std::string_view raw) {
  const std::string line = base::trim(raw);
  if (!line.empty() && line.front() == '[') {
    // A bracket holding something other than a time, such as "[daemon]", falls through to the
    // tests below.
    const auto close = line.find(']');
    if (close != std::string::npos)
      if (auto s = _parse_hms_seconds(std::string_view(line).substr(1, close - 1))) return {0, *s, line};
  }
  std::vector<std::string> words;
  for (const auto& w : base::split(line, ' '))
    if (!w.empty()) words.push_back(w);
  if (words.size() >= 2) {
    // Cuts the milliseconds after a comma; without a comma the whole word stays.
    const std::string time = words[1].substr(0, words[1].find(','));
    if (base::parse_iso(words[0] + "T" + time) && words[0].size() == 10 && time.size() >= 8)
      if (auto s = _parse_hms_seconds(time.substr(0, 8))) return {1, *s, line};
  }
  return {2, 0, line};
}

// Only the "system" pane is filtered; other types get their lines back unchanged.
std::vector<std::string> _filter_log_lines(std::string_view log_type, const std::vector<std::string>& lines) {
  if (log_type != "system") return lines;
  std::vector<std::string> kept;
  std::optional<std::string> banner;
  std::string last_kept;
  bool any_kept = false;
  for (const auto& line : lines) {
    const std::string t = base::trim(line);
    if (t.empty()) continue;
    if (line.find("MallocStackLogging: can't turn off malloc stack logging "
                  "because it was not enabled.") != std::string::npos)
      continue;
    // Drops a traceback's heading, frames and some source lines; the closing line naming the
    // exception is kept.
    if (t.starts_with("Traceback (most recent call last):") ||
        (t.starts_with("File \"") && t.find(", line ") != std::string::npos) || t.starts_with("await ") ||
        t.starts_with("raise "))
      continue;
    if (t.starts_with("INFO:     ") && t.find(" - \"") != std::string::npos) continue;
    // Start banners are held back, the latest replacing earlier ones, and shown only if nothing
    // else is left.
    if (line.find("[GREEN] 系统启动 | PID=") != std::string::npos || t.starts_with("[daemon] started PID ")) {
      banner = line;
      continue;
    }
    // Compared with the last line kept, not the last one read, so repeats separated only by
    // dropped lines also collapse into one.
    if (any_kept && t == last_kept) continue;
    kept.push_back(line);
    last_kept = t;
    any_kept = true;
  }
  if (kept.empty() && banner) kept.push_back(*banner);
  return kept;
}

}  // namespace pelmora::dashboard
