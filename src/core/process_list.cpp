#include "core/process_list.hpp"

#include <charconv>
#include <mutex>

#include "base/file_io.hpp"
#include "base/text.hpp"

namespace pelmora::core {

namespace fs = std::filesystem;

namespace {

std::mutex g_reader_mu;
ProcessListReader g_reader;

std::optional<long> number_of(std::string_view s) {
  long v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

// The parent pid from `stat`: the fourth field, counted after the name in
// parentheses (which may itself hold blanks and parentheses).
std::optional<pid_t> parent_of(const std::string& stat) {
  auto close = stat.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::vector<std::string> fields;
  for (const auto& f : base::split(stat.substr(close + 1), ' '))
    if (!f.empty()) fields.push_back(f);
  if (fields.size() < 2) return std::nullopt;
  auto v = number_of(fields[1]);
  if (!v) return std::nullopt;
  return static_cast<pid_t>(*v);
}

std::optional<ProcessInfo> read_one(const fs::path& dir, pid_t pid) {
  auto stat = base::read_text(dir / "stat");
  auto comm = base::read_text(dir / "comm");
  auto cmdline = base::read_text(dir / "cmdline");
  if (!stat || !comm || !cmdline) return std::nullopt;  // vanished or refused
  ProcessInfo p;
  p.pid = pid;
  p.ppid = parent_of(*stat).value_or(0);
  if (auto close = stat->rfind(')'); close != std::string::npos && close + 2 < stat->size())
    p.ended = (*stat)[close + 2] == 'Z' || (*stat)[close + 2] == 'X';
  p.name = base::trim(*comm);
  std::string part;
  for (char c : *cmdline) {
    if (c == '\0') {
      if (!part.empty()) p.args.push_back(std::move(part));
      part.clear();
    } else {
      part += c;
    }
  }
  if (!part.empty()) p.args.push_back(std::move(part));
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
    if (name.empty() || name.size() > 9 || name.find_first_not_of("0123456789") != std::string::npos) continue;
    auto pid = number_of(name);
    if (!pid) continue;
    if (auto p = read_one(it->path(), static_cast<pid_t>(*pid))) out.push_back(std::move(*p));
  }
  if (ec) return std::nullopt;
  return out;
}

}  // namespace

bool ProcessInfo::is_engine() const {
  const std::string n = base::to_lower(base::trim(name));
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

std::optional<std::vector<ProcessInfo>> read_system_process_list() { return read_proc(); }

ProcessListReader set_process_list_reader(ProcessListReader reader) {
  std::lock_guard lk(g_reader_mu);
  ProcessListReader prev = std::move(g_reader);
  g_reader = std::move(reader);
  return prev;
}

}  // namespace pelmora::core
