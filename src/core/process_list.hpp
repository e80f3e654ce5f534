#pragma once
// The one reader of the system's process list. Every user (terminal
// discovery, the terminal liveness fallback, the start-up gate's topology
// scan) reads it here and keeps only the fields it needs.
//
// On Linux the list comes from /proc: pid, parent pid and name from `stat`
// and `comm`, the command-line parts from `cmdline`, the working folder from
// `cwd` and the executable from `exe`. A process that vanishes while being
// read is skipped; a folder or executable that cannot be read (another
// user's process) is left empty. Tests replace the reader.

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace pelmora::core {

struct ProcessInfo {
  pid_t pid = 0;
  pid_t ppid = 0;                   // 0 when unknown
  std::string name;                 // e.g. "terminal64"
  std::vector<std::string> args;    // the command-line parts (empty for kernel threads)
  std::filesystem::path cwd;        // empty when unreadable
  std::filesystem::path executable; // empty when unreadable
  bool ended = false;               // a zombie: it has ended, its parent has not reaped it
  // When it started, in clock ticks after the boot (0 when unknown): a pid
  // used again by a later process shows another start.
  unsigned long long start_ticks = 0;

  // The parts joined by single blanks; the name when there are none.
  std::string command_text() const;
  // An engine of ours: its process name or executable file name, lower-cased,
  // is `pelmoraengine` or `pelmoraengine.exe`.
  bool is_engine() const;
};

// Every process of the system (this one included); absent when the list
// itself cannot be read.
std::optional<std::vector<ProcessInfo>> read_process_list();

// One process by its pid, without reading the others: `stat`, `comm` and
// `cmdline` of /proc/<pid> (its folder and executable are not read and stay
// empty). Absent when no such process is there. With a test reader
// installed, that list's entry for the pid.
std::optional<ProcessInfo> read_process(pid_t pid);

// The start time (ProcessInfo::start_ticks) of a process that is there and
// has not ended; absent otherwise. One read of /proc/<pid>/stat: the cheap
// look that tells whether a process seen before still runs (a pid used again
// shows another start). With a test reader installed, from that list.
std::optional<unsigned long long> live_process_start(pid_t pid);

// The system's own list, whatever reader is installed (tests narrow it to
// their own processes).
std::optional<std::vector<ProcessInfo>> read_system_process_list();

// Test seam: replaces the reader; an empty function restores /proc. Returns
// the previous reader (empty when it was /proc).
using ProcessListReader = std::function<std::optional<std::vector<ProcessInfo>>()>;
ProcessListReader set_process_list_reader(ProcessListReader reader);

}  // namespace pelmora::core
