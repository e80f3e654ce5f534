#pragma once
// Child processes of the engine. Every background job (pipeline daemon,
// training, analysis, watchdog instance, tools) is started through `popen` or
// `run`, which mark the child's environment with PMR_SUBPROCESS=1 so that any
// process of the executable knows it is a child.
//
// On Windows the starters also keep the child's window away (the creation
// flags and start-up information below). Here those two options are kept as
// the caller gave them and have no effect: every option reaches the platform
// unchanged apart from the environment.

#include <sys/types.h>

#include <array>
#include <filesystem>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace pelmora::base {

namespace fs = std::filesystem;

// Command-line flags by which a process knows it is a child of the executable
// (any of them as a whole element of its command line).
inline constexpr std::array<std::string_view, 12> DAEMON_SUBPROCESS_FLAGS = {
    "--auto",        "--daemon-pipeline", "--daemon",       "--watchdog",
    "--train",       "--analyze",         "--run-macro",    "--run-notify",
    "--run-briefing", "--run-evo",        "--engine-instance", "--model",
};

// The child marker variable and its value.
inline constexpr const char* SUBPROCESS_MARKER = "PMR_SUBPROCESS";

// Windows process-creation values (no effect on this platform).
inline constexpr unsigned long DETACHED_PROCESS = 0x00000008;
inline constexpr unsigned long CREATE_NO_WINDOW = 0x08000000;
struct StartupInfo {
  bool use_show_window = false;  // STARTF_USESHOWWINDOW
  int show_window = 0;           // SW_HIDE
};

using EnvMap = std::map<std::string, std::string>;

// A copy of this process's environment.
EnvMap current_environment();

// Where one of the child's standard streams goes.
struct Stdio {
  enum class Mode { inherit, pipe, null, file, to_stdout };
  Mode mode = Mode::inherit;
  fs::path file;        // Mode::file
  bool append = false;  // Mode::file, output streams

  static Stdio inherit() { return {}; }
  static Stdio pipe() { return {Mode::pipe, {}, false}; }
  static Stdio null() { return {Mode::null, {}, false}; }
  static Stdio to_file(fs::path p, bool append = false) { return {Mode::file, std::move(p), append}; }
  // Standard error only: the same place as standard output.
  static Stdio to_stdout() { return {Mode::to_stdout, {}, false}; }
};

struct SpawnOptions {
  std::optional<fs::path> cwd;
  // The child's environment. When given, the map itself receives the marker
  // (the caller sees PMR_SUBPROCESS=1 in it afterwards); when absent, the
  // child gets a copy of this process's environment plus the marker.
  EnvMap* env = nullptr;
  Stdio in, out, err;
  // A process group of its own (the child survives its parent's Ctrl+C).
  bool new_process_group = false;
  // A session of its own (setsid): no controlling terminal, and neither a
  // signal to this process's group nor its end reaches the child.
  bool new_session = false;
  // run() only: seconds before the child is killed and SubprocessTimeout thrown.
  std::optional<double> timeout;
  unsigned long creation_flags = 0;
  std::optional<StartupInfo> startup_info;
};

// What a finished child left: the exit code (the negative signal number when
// a signal ended it) and its captured output.
struct CompletedProcess {
  std::vector<std::string> args;
  int returncode = 0;
  std::string out;
  std::string err;
};

class SubprocessTimeout : public std::runtime_error {
 public:
  SubprocessTimeout(const std::vector<std::string>& args, double seconds, std::string out, std::string err);
  double seconds() const { return seconds_; }
  const std::string& out() const { return out_; }
  const std::string& err() const { return err_; }

 private:
  double seconds_;
  std::string out_;
  std::string err_;
};

// A started child. Destroying it closes the parent's pipe ends; it neither
// waits for nor stops the child.
class Child {
 public:
  Child(std::vector<std::string> args, pid_t pid, int in_fd, int out_fd, int err_fd);
  Child(Child&& other) noexcept;
  Child& operator=(Child&& other) noexcept;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child();

  pid_t pid() const { return pid_; }
  const std::vector<std::string>& args() const { return args_; }
  // Parent ends of piped streams; -1 when the stream was not piped.
  int stdin_fd() const { return in_fd_; }
  int stdout_fd() const { return out_fd_; }
  int stderr_fd() const { return err_fd_; }
  void close_stdin();

  // The exit code once the child has ended (without waiting).
  std::optional<int> poll();
  int wait();
  std::optional<int> returncode() const { return returncode_; }
  void send_signal(int sig);
  void terminate();  // SIGTERM
  void kill();       // SIGKILL

  // Closes stdin, reads piped output to its end and waits. With a timeout
  // (seconds) that passes first, throws SubprocessTimeout and leaves the child
  // running.
  CompletedProcess communicate(std::optional<double> timeout = std::nullopt);

 private:
  void close_fds() noexcept;
  std::vector<std::string> args_;
  pid_t pid_ = -1;
  int in_fd_ = -1, out_fd_ = -1, err_fd_ = -1;
  std::optional<int> returncode_;
  std::string out_buf_, err_buf_;
};

// Starts the child and returns at once. Throws std::system_error when the
// program cannot be started (for example ENOENT) and std::invalid_argument
// for an empty argument list.
Child popen(const std::vector<std::string>& args, SpawnOptions options = {});

// Starts the child and waits for it. On timeout the child is killed, reaped,
// and SubprocessTimeout is thrown.
CompletedProcess run(const std::vector<std::string>& args, SpawnOptions options = {});

// The words of a command line split the way a POSIX shell splits them, with
// nothing expanded or run: blanks separate words; single quotes keep their
// text as it stands; double quotes keep it apart from the backslash escapes
// \\, \", \$ and \`; a backslash outside quotes keeps the next character.
// Throws std::invalid_argument "No closing quotation" for an unclosed quote
// and "No escaped character" for a trailing backslash.
std::vector<std::string> split_command_words(std::string_view line);

}  // namespace pelmora::base
