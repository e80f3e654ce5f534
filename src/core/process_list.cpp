/*
 * Reads processes from /proc, or from a replacement reader when one is installed, and turns them
 * into ProcessInfo values. The full list, the single-process lookup and the start-time check each
 * look at the shared reader under one mutex and then choose their source; read_system_process_list
 * goes to /proc regardless. A process that cannot be read is left out of the list, whereas a
 * failure to walk /proc itself makes the whole list absent.
 */
#include "core/process_list.hpp"

#include <charconv>
#include <mutex>

#include "base/file_io.hpp"
#include "base/text.hpp"

namespace pelmora::core {

namespace fs = std::filesystem;

namespace {

// Guards g_reader. Callers copy the reader under the lock and run it after release, so a slow
// reader blocks nobody and a reader may itself call set_process_list_reader.
std::mutex g_reader_mu;
ProcessListReader g_reader;

// The whole text must be a number: "12a" and "" both give nothing.
std::optional<long> number_of(std::string_view s) {
  long v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

// The fields of `stat` after the name in parentheses (which may itself hold
// blanks and parentheses): the state first, then the parent pid, ... and
// the start time as the 20th.
std::vector<std::string> fields_after_name(const std::string& stat) {
  std::vector<std::string> fields;
  // The last parenthesis ends the name: "12 (a) b) S 1" yields "S" and "1".
  auto close = stat.rfind(')');
  if (close == std::string::npos) return fields;
  for (const auto& f : base::split(stat.substr(close + 1), ' '))
    if (!f.empty()) fields.push_back(f);
  return fields;
}

// Positions counted from 0 after the name. The state is field 3 of `stat`, so the parent pid
// (field 4) is 1 and the start time (field 22) is 19.
constexpr std::size_t kParentField = 1;
constexpr std::size_t kStartTimeField = 19;

std::optional<ProcessInfo> read_one(const fs::path& dir, pid_t pid, bool with_paths) {
  auto stat = base::read_text(dir / "stat");
  auto comm = base::read_text(dir / "comm");
  auto cmdline = base::read_text(dir / "cmdline");
  if (!stat || !comm || !cmdline) return std::nullopt;  // vanished or refused
  ProcessInfo p;
  p.pid = pid;
  const std::vector<std::string> fields = fields_after_name(*stat);
  if (fields.size() > kParentField)
    if (auto v = number_of(fields[kParentField])) p.ppid = static_cast<pid_t>(*v);
  if (!fields.empty()) p.ended = fields[0] == "Z" || fields[0] == "X";
  if (fields.size() > kStartTimeField) {
    // Parsed into a local because from_chars stores 12 for "12a"; start_ticks stays 0 unless the
    // whole field is read.
    unsigned long long ticks = 0;
    const std::string& f = fields[kStartTimeField];
    if (auto [end, ec] = std::from_chars(f.data(), f.data() + f.size(), ticks);
        ec == std::errc() && end == f.data() + f.size())
      p.start_ticks = ticks;
  }
  p.name = base::trim(*comm);
  std::string part;
  for (char c : *cmdline) {
    if (c == '\0') {
      // Parts are separated by NUL bytes, and empty ones are dropped. The clear() afterwards
      // brings the moved-from string back to a known state.
      if (!part.empty()) p.args.push_back(std::move(part));
      part.clear();
    } else {
      part += c;
    }
  }
  // Keeps a last part that has no closing NUL.
  if (!part.empty()) p.args.push_back(std::move(part));
  if (!with_paths) return p;
  std::error_code ec;
  p.cwd = fs::read_symlink(dir / "cwd", ec);
  if (ec) p.cwd.clear();
  p.executable = fs::read_symlink(dir / "exe", ec);
  if (ec) p.executable.clear();
  return p;
}

std::optional<std::vector<ProcessInfo>> read_proc() {
  std::error_code ec;
  fs::directory_iterator it("/proc", ec), end;
  if (ec) return std::nullopt;
  std::vector<ProcessInfo> out;
  for (; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    // Nine digits at most, so that the value fits a 32-bit pid_t; entries such as "self" are
    // skipped here.
    if (name.empty() || name.size() > 9 || name.find_first_not_of("0123456789") != std::string::npos) continue;
    auto pid = number_of(name);
    if (!pid) continue;
    if (auto p = read_one(it->path(), static_cast<pid_t>(*pid), /*with_paths=*/true)) out.push_back(std::move(*p));
  }
  // A failed increment also ends the loop, so this check keeps a partial list from passing as
  // complete.
  if (ec) return std::nullopt;
  return out;
}

}  // namespace

bool ProcessInfo::is_engine() const {
  const std::string n = base::to_lower(base::trim(name));
  // Needed besides the name because Linux cuts `comm` to 15 characters: "pelmoraengine.exe" has 17
  // and can match only by its executable. Entries that read_process takes from /proc have no
  // executable, so there the name alone decides.
  const std::string exe = base::to_lower(executable.filename().string());
  for (const char* known : {"pelmoraengine", "pelmoraengine.exe"})
    if (n == known || exe == known) return true;
  return false;
}

std::string ProcessInfo::command_text() const {
  if (args.empty()) return name;
  return base::trim(base::join(args, " "));
}

std::optional<std::vector<ProcessInfo>> read_process_list() {
  ProcessListReader reader;
  {
    std::lock_guard lk(g_reader_mu);
    reader = g_reader;
  }
  return reader ? reader() : read_proc();
}

std::optional<ProcessInfo> read_process(pid_t pid) {
  if (pid <= 0) return std::nullopt;
  ProcessListReader reader;
  {
    std::lock_guard lk(g_reader_mu);
    reader = g_reader;
  }
  if (reader) {
    auto list = reader();
    if (!list) return std::nullopt;
    for (auto& p : *list)
      if (p.pid == pid) return std::move(p);
    return std::nullopt;
  }
  return read_one(fs::path("/proc") / std::to_string(pid), pid, /*with_paths=*/false);
}

std::optional<unsigned long long> live_process_start(pid_t pid) {
  if (pid <= 0) return std::nullopt;
  bool replaced = false;
  {
    // Only notes whether a reader is installed. The lock must be released before read_process,
    // which takes the same non-recursive mutex.
    std::lock_guard lk(g_reader_mu);
    replaced = static_cast<bool>(g_reader);
  }
  std::optional<ProcessInfo> p;
  if (replaced) {
    p = read_process(pid);
  } else {
    std::string stat;
    if (!base::read_text_into(fs::path("/proc") / std::to_string(pid) / "stat", stat)) return std::nullopt;
    const std::vector<std::string> fields = fields_after_name(stat);
    // An unreadable start time makes the result absent here, where read_one would leave 0.
    if (fields.size() <= kStartTimeField) return std::nullopt;
    p.emplace();
    p->ended = fields[0] == "Z" || fields[0] == "X";
    const std::string& f = fields[kStartTimeField];
    if (auto [end, ec] = std::from_chars(f.data(), f.data() + f.size(), p->start_ticks);
        ec != std::errc() || end != f.data() + f.size())
      return std::nullopt;
  }
  // A zombie still has its `stat`, but counts as gone.
  if (!p || p->ended) return std::nullopt;
  return p->start_ticks;
}

std::optional<std::vector<ProcessInfo>> read_system_process_list() { return read_proc(); }

// The caller can hand the returned reader back to restore it. A call that has already copied the
// old reader finishes with it.
ProcessListReader set_process_list_reader(ProcessListReader reader) {
  std::lock_guard lk(g_reader_mu);
  ProcessListReader prev = std::move(g_reader);
  g_reader = std::move(reader);
  return prev;
}

}  // namespace pelmora::core
