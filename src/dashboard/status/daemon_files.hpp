#pragma once
// The pipeline daemon as the dashboard finds it, and the files the dashboard
// keeps about it in the logs folder of the storage root:
//   gold_trader.pid           the daemon's pid, decimal, no newline
//   .daemon_manual_stop.json  {"manual_stop":true,"ts":<epoch>}: the user
//                             stopped it; only its existence counts
//   engine_lifecycle.ndjson   {ts, iso (local time with offset), event, detail}
//   daemon_spawn_count.txt    {"pid": <dashboard pid>, "count": <attempts>}
//   spawn_trace.log           one block per spawn attempt
//
// A daemon is a live process (not a zombie) whose command line is the
// daemon's own: an element `--daemon-pipeline` or `--daemon`, or the
// pipeline tool (`pipeline.tool`) with `--source ea_feed` and
// `--runtime-intent live_trade`. The dashboard's own process never counts,
// whatever a pid file says, and neither does any other process of the
// executable (a watchdog, a training job). Without a pid file the daemon is
// the one of this application folder: the holder named by the owner record
// of its live-trade lock (`logs/pipeline.live_trade.ea_feed.ea_bridge.lock.owner`
// of the application folder), so a daemon of another folder on the same
// machine is neither reported nor stopped. Every check is one look at
// /proc/<pid> of the pid a file names; the process list is never walked.
//
// Reads go through the bounded readers and never raise; the pid file, the
// journal and the trace are written without raising; the marker and the
// counter writes raise base::FileWriteError-style std::runtime_error on
// failure, as their callers must see it.

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pelmora::dashboard {

namespace fs = std::filesystem;

fs::path _daemon_pid_file();
fs::path _manual_stop_marker_file();
fs::path _engine_lifecycle_file();
fs::path _daemon_spawn_count_file();
fs::path _spawn_trace_file();
fs::path _pipeline_stdout_file();
fs::path _pipeline_stderr_file();

// What the pid file holds: absent file, a pid, or text that is no pid.
struct PidFileRead {
  bool present = false;
  std::optional<pid_t> pid;  // set only for a positive whole number
};
PidFileRead _read_daemon_pid_file();
// The pid as decimal text without a newline, replaced atomically; false
// when it could not be written.
bool _write_daemon_pid_file(pid_t pid);
void _remove_daemon_pid_file();

// The daemon's own command line (see above).
bool is_daemon_command_line(const std::vector<std::string>& parts);
// The process exists, runs and is not a zombie; any error gives false.
bool _is_pid_alive(pid_t pid);
// A live process with the daemon's command line, other than this process.
bool _is_daemon_process(pid_t pid);
// The daemon of this application folder: the pid of the live-trade lock's
// owner record when that process is the daemon; absent otherwise.
std::optional<pid_t> _find_runtime_daemon_pid();
// The daemon `find` names, kept between calls for the status views, which
// ask on every request: while the pid file and the lock owner record keep
// their identities, a call reads only /proc/<pid>/stat of the daemon found
// last (still there, not ended, the same start time as when its command line
// was checked) and nothing when none was found; a changed file, or a daemon
// gone, has `find` asked again. Thread-safe.
std::optional<pid_t> _known_daemon_pid(const std::function<std::optional<pid_t>()>& find);
// Forgets the kept daemon (tests, and a start or stop that knows better).
void _forget_known_daemon();
// The pid file's pid when the file holds one, else the scan.
bool _is_daemon_running();

// Writes (compact JSON) or removes the marker. Raises std::runtime_error when
// the marker cannot be written or removed; a missing marker is no error.
void _set_manual_stop(bool enabled);
bool _is_manual_stop_requested();

// Appends one lifecycle line; creates the folder; never raises.
void _record_engine_lifecycle(std::string_view event, std::string_view detail = "");

// The attempts under way that count for `own_pid`: an object's count only
// when its pid is `own_pid` (never below 0), a bare number whatever the pid,
// 0 for a missing, empty or unreadable file.
long long _read_daemon_spawn_count(pid_t own_pid);
// Replaces the counter with {pid, count}; raises std::runtime_error on failure.
void _write_daemon_spawn_count(pid_t own_pid, long long count);

}  // namespace pelmora::dashboard
