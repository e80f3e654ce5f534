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

  // The parts joined by single blanks; the name when there are none.
  std::string command_text() const;
  // An engine of ours: its process name or executable file name, lower-cased,
  // is `pelmoraengine` or `pelmoraengine.exe`.
  bool is_engine() const;
};

// Every process of the system (this one included); absent when the list
// itself cannot be read.
std::optional<std::vector<ProcessInfo>> read_process_list();

// The system's own list, whatever reader is installed (tests narrow it to
// their own processes).
std::optional<std::vector<ProcessInfo>> read_system_process_list();

// Test seam: replaces the reader; an empty function restores /proc. Returns
// the previous reader (empty when it was /proc).
using ProcessListReader = std::function<std::optional<std::vector<ProcessInfo>>()>;
ProcessListReader set_process_list_reader(ProcessListReader reader);

}  // namespace pelmora::core
