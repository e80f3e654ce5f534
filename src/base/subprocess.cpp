/*
 * Starts programs with posix_spawn, collects what they print and turns their wait status into one
 * integer. popen builds the environment first, then finds the program, then queues the file
 * actions for the three streams, and hands the parent's pipe ends to a Child. From then on the
 * Child holds the pid, the descriptors and the output gathered so far; poll, wait and communicate
 * record the exit code in returncode_, which also marks the pid as reaped. run is popen followed
 * by communicate, with a kill and a reap on timeout. split_command_words stands apart and touches
 * no process.
 */
#include "base/subprocess.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <chrono>
#include <system_error>

extern char** environ;

namespace pelmora::base {

namespace {

// Joins with single spaces and adds no quoting, so the result suits a message but cannot be split
// back reliably.
std::string describe_args(const std::vector<std::string>& args) {
  std::string s;
  for (const auto& a : args) {
    if (!s.empty()) s += ' ';
    s += a;
  }
  return s;
}

// Folds both ways of ending into one int: exit code 3 gives 3, death by SIGKILL (9) gives -9.
int decode_status(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return -WTERMSIG(status);
  return status;
}

// Resetting the descriptor to -1 makes a second close harmless; otherwise it could hit an
// unrelated file that had since been given the same number.
void close_fd(int& fd) noexcept {
  if (fd >= 0) {
    ::close(fd);
    fd = -1;
  }
}

// Closes the descriptors it owns unless released (spawn failure paths).
struct FdSet {
  // Entries of -1 are skipped, which is how popen takes a descriptor out of this list once a Child
  // owns it.
  std::vector<int> fds;
  ~FdSet() {
    for (int fd : fds)
      if (fd >= 0) ::close(fd);
  }
};

// Ties the two posix_spawn objects to a scope, so an exception between their setup and the spawn
// still destroys them.
struct SpawnActions {
  posix_spawn_file_actions_t fa;
  posix_spawnattr_t attr;
  SpawnActions() {
    posix_spawn_file_actions_init(&fa);
    posix_spawnattr_init(&attr);
  }
  ~SpawnActions() {
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
  }
};

// The posix_spawn family returns its error number instead of setting errno, so the code passed in
// is the one reported.
void check(int rc, const char* what) {
  if (rc != 0) throw std::system_error(rc, std::generic_category(), what);
}

}  // namespace

EnvMap current_environment() {
  EnvMap out;
  for (char** e = environ; e && *e; ++e) {
    std::string_view kv(*e);
    auto eq = kv.find('=');
    // Entries without a name are dropped. Only the first '=' splits, so "A=b=c" gives the name A
    // and the value "b=c".
    if (eq == std::string_view::npos || eq == 0) continue;
    // emplace keeps the first entry when a name occurs twice.
    out.emplace(std::string(kv.substr(0, eq)), std::string(kv.substr(eq + 1)));
  }
  return out;
}

namespace {

// The environment the child gets: the caller's map (marked in place) or a
// marked copy of ours.
std::vector<std::string> child_environment(EnvMap* caller_env) {
  EnvMap local;
  // Points at the caller's map or at the local copy, so the marker below is written the same way
  // in both cases.
  EnvMap* env = caller_env;
  if (!env) {
    local = current_environment();
    env = &local;
  }
  (*env)[SUBPROCESS_MARKER] = "1";
  std::vector<std::string> out;
  out.reserve(env->size());
  for (const auto& [k, v] : *env) out.push_back(k + "=" + v);
  return out;
}

// The program to execute: a name without a slash is looked up on the PATH of
// the child's environment (falling back to ours), as a shell would.
std::string resolve_program(const std::string& name, const std::vector<std::string>& envp) {
  // A name with a slash is passed on unchanged. The child executes it after its change of folder,
  // so a relative one is then taken from options.cwd.
  if (name.find('/') != std::string::npos) return name;
  std::string path;
  bool found_path = false;
  for (const auto& kv : envp) {
    if (kv.rfind("PATH=", 0) == 0) {
      path = kv.substr(5);
      found_path = true;
      break;
    }
  }
  if (!found_path) {
    const char* p = std::getenv("PATH");
    path = p ? p : "/usr/local/bin:/usr/bin:/bin";
  }
  size_t start = 0;
  // The test is <= so that an empty last element still counts: "/bin:" (5 characters) gives
  // "/bin", then start is 5 and the empty rest becomes ".".
  while (start <= path.size()) {
    size_t end = path.find(':', start);
    if (end == std::string::npos) end = path.size();
    std::string dir = path.substr(start, end - start);
    if (dir.empty()) dir = ".";
    std::string candidate = dir + "/" + name;
    struct stat st {};
    // Directories can carry the execute bit too, so a regular file is required as well as X_OK.
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(candidate.c_str(), X_OK) == 0)
      return candidate;
    start = end + 1;
  }
  throw std::system_error(ENOENT, std::generic_category(), "cannot start " + name);
}

// Sets up one standard stream of the child; returns the parent's pipe end or -1.
int add_stdio(SpawnActions& sa, FdSet& owned, const Stdio& s, int target_fd) {
  switch (s.mode) {
    case Stdio::Mode::inherit:
      return -1;
    case Stdio::Mode::pipe: {
      int p[2];
      // Close-on-exec keeps both ends out of other programs started meanwhile; the dup2 below
      // gives this child a copy without that flag.
      if (::pipe2(p, O_CLOEXEC) != 0) throw std::system_error(errno, std::generic_category(), "pipe");
      // p[0] is the reading end and p[1] the writing end. The parent writes to the child's stream
      // 0 and reads from the other two.
      int parent_end = target_fd == 0 ? p[1] : p[0];
      int child_end = target_fd == 0 ? p[0] : p[1];
      // Both ends are registered before the next call that can throw, so a later failure in popen
      // closes them.
      owned.fds.push_back(parent_end);
      owned.fds.push_back(child_end);
      check(posix_spawn_file_actions_adddup2(&sa.fa, child_end, target_fd), "spawn dup2");
      return parent_end;
    }
    case Stdio::Mode::null: {
      int flags = target_fd == 0 ? O_RDONLY : O_WRONLY;
      check(posix_spawn_file_actions_addopen(&sa.fa, target_fd, "/dev/null", flags, 0), "spawn open");
      return -1;
    }
    case Stdio::Mode::file: {
      int flags = target_fd == 0 ? O_RDONLY : (O_WRONLY | O_CREAT | (s.append ? O_APPEND : O_TRUNC));
      // Relative paths name files of the parent's working folder, whatever
      // the child's working folder is.
      std::string path = fs::absolute(s.file).string();
      check(posix_spawn_file_actions_addopen(&sa.fa, target_fd, path.c_str(), flags, 0644), "spawn open");
      return -1;
    }
    case Stdio::Mode::to_stdout:
      if (target_fd != 2) throw std::invalid_argument("only standard error can follow standard output");
      // Copies whatever descriptor 1 is at that moment, so the action for standard output must
      // already be queued; popen sets up out before err.
      check(posix_spawn_file_actions_adddup2(&sa.fa, 1, 2), "spawn dup2");
      return -1;
  }
  return -1;
}

}  // namespace

// The seconds go through std::to_string and so show six decimals: 1.5 reads "timed out after
// 1.500000 seconds".
SubprocessTimeout::SubprocessTimeout(const std::vector<std::string>& args, double seconds, std::string out,
                                     std::string err)
    : std::runtime_error("Command '" + describe_args(args) + "' timed out after " + std::to_string(seconds) +
                         " seconds"),
      seconds_(seconds),
      out_(std::move(out)),
      err_(std::move(err)) {}

Child::Child(std::vector<std::string> args, pid_t pid, int in_fd, int out_fd, int err_fd)
    : args_(std::move(args)), pid_(pid), in_fd_(in_fd), out_fd_(out_fd), err_fd_(err_fd) {}

Child::Child(Child&& o) noexcept
    : args_(std::move(o.args_)),
      pid_(o.pid_),
      in_fd_(o.in_fd_),
      out_fd_(o.out_fd_),
      err_fd_(o.err_fd_),
      returncode_(o.returncode_),
      out_buf_(std::move(o.out_buf_)),
      err_buf_(std::move(o.err_buf_)) {
  // The source gives up pid and descriptors, so its destructor closes nothing and its poll and
  // send_signal do nothing.
  o.pid_ = -1;
  o.in_fd_ = o.out_fd_ = o.err_fd_ = -1;
}

Child& Child::operator=(Child&& o) noexcept {
  if (this != &o) {
    // The pipe ends held so far are closed first, since overwriting their numbers would leak them.
    close_fds();
    args_ = std::move(o.args_);
    pid_ = o.pid_;
    in_fd_ = o.in_fd_;
    out_fd_ = o.out_fd_;
    err_fd_ = o.err_fd_;
    returncode_ = o.returncode_;
    out_buf_ = std::move(o.out_buf_);
    err_buf_ = std::move(o.err_buf_);
    o.pid_ = -1;
    o.in_fd_ = o.out_fd_ = o.err_fd_ = -1;
  }
  return *this;
}

Child::~Child() { close_fds(); }

void Child::close_fds() noexcept {
  close_fd(in_fd_);
  close_fd(out_fd_);
  close_fd(err_fd_);
}

void Child::close_stdin() { close_fd(in_fd_); }

std::optional<int> Child::poll() {
  // Once the code is known the child has been reaped and its pid may belong to another process, so
  // waitpid must not be called again.
  if (returncode_ || pid_ < 0) return returncode_;
  int status = 0;
  pid_t r;
  do {
    r = ::waitpid(pid_, &status, WNOHANG);
  } while (r < 0 && errno == EINTR);
  // With WNOHANG a result of 0 means the child still runs; returncode_ then stays empty.
  if (r == pid_) returncode_ = decode_status(status);
  return returncode_;
}

int Child::wait() {
  if (returncode_) return *returncode_;
  int status = 0;
  pid_t r;
  do {
    r = ::waitpid(pid_, &status, 0);
  } while (r < 0 && errno == EINTR);
  if (r != pid_) throw std::system_error(errno, std::generic_category(), "waitpid");
  returncode_ = decode_status(status);
  return *returncode_;
}

void Child::send_signal(int sig) {
  // A reaped pid can be reused by the system, so no signal goes out once the exit code is
  // recorded.
  if (returncode_ || pid_ < 0) return;
  ::kill(pid_, sig);
}

void Child::terminate() { send_signal(SIGTERM); }
void Child::kill() { send_signal(SIGKILL); }

// Reads both pipes side by side through poll: draining one to its end first could block forever
// while the child waits on the other, full one.
CompletedProcess Child::communicate(std::optional<double> timeout) {
  // Waiting on a real process: the monotonic clock of the machine, not the
  // engine's injectable clock.
  using steady = std::chrono::steady_clock;
  const auto deadline =
      timeout ? steady::now() + std::chrono::duration_cast<steady::duration>(std::chrono::duration<double>(*timeout))
              : steady::time_point::max();
  // No input is sent here; closing the pipe lets a child that reads standard input see its end
  // instead of waiting.
  close_stdin();
  char buf[8192];
  while (out_fd_ >= 0 || err_fd_ >= 0) {
    pollfd fds[2];
    int n = 0;
    // poll gets only the streams still open, packed from index 0, so the descriptor and not the
    // index tells which stream an entry is.
    if (out_fd_ >= 0) fds[n++] = {out_fd_, POLLIN, 0};
    if (err_fd_ >= 0) fds[n++] = {err_fd_, POLLIN, 0};
    int wait_ms = -1;
    if (timeout) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - steady::now()).count();
      // The buffers are copied into the exception, not moved, so a later communicate on the same
      // child carries on from the output gathered so far. Less than one millisecond left counts as
      // passed.
      if (left <= 0) throw SubprocessTimeout(args_, *timeout, out_buf_, err_buf_);
      // Each wait is capped at 60000 ms, which keeps the cast to int in range; a longer timeout
      // just goes round the loop again.
      wait_ms = static_cast<int>(std::min<long long>(left, 1000 * 60));
    }
    int r = ::poll(fds, n, wait_ms);
    if (r < 0) {
      if (errno == EINTR) continue;
      throw std::system_error(errno, std::generic_category(), "poll");
    }
    for (int i = 0; i < n; ++i) {
      // A hang-up alone is also read: data may still be in the pipe, and only read returning 0
      // shows its end.
      if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      ssize_t got = ::read(fds[i].fd, buf, sizeof buf);
      if (got < 0 && errno == EINTR) continue;
      bool is_out = fds[i].fd == out_fd_;
      // End of stream and a read error both close the stream, which is what lets the outer loop
      // finish.
      if (got <= 0) {
        close_fd(is_out ? out_fd_ : err_fd_);
        continue;
      }
      (is_out ? out_buf_ : err_buf_).append(buf, static_cast<size_t>(got));
    }
  }
  // Closed pipes do not prove the child has ended, as it may close its output and run on; the
  // deadline therefore covers this wait too.
  if (timeout) {
    while (!poll()) {
      if (steady::now() >= deadline) throw SubprocessTimeout(args_, *timeout, out_buf_, err_buf_);
      // No pipe is left to wait on; check the child again shortly.
      ::usleep(10'000);
    }
  } else {
    wait();
  }
  CompletedProcess done{args_, *returncode_, std::move(out_buf_), std::move(err_buf_)};
  // Moved-from strings have no stated content, so they are cleared; a second call then returns the
  // same code with empty output.
  out_buf_.clear();
  err_buf_.clear();
  return done;
}

Child popen(const std::vector<std::string>& args, SpawnOptions options) {
  if (args.empty()) throw std::invalid_argument("popen: empty argument list");
  // Window suppression applies on Windows only; creation flags and start-up
  // information are left as the caller gave them. Then the child marker.
  std::vector<std::string> envp_text = child_environment(options.env);
  std::string program = resolve_program(args[0], envp_text);

  SpawnActions sa;
  FdSet owned;
  int in_fd = add_stdio(sa, owned, options.in, 0);
  int out_fd = add_stdio(sa, owned, options.out, 1);
  int err_fd = add_stdio(sa, owned, options.err, 2);
  // The child starts with only its three standard streams: a lock or socket
  // of ours must not live on in it.
  check(posix_spawn_file_actions_addclosefrom_np(&sa.fa, 3), "spawn closefrom");
  if (options.cwd) {
    check(posix_spawn_file_actions_addchdir_np(&sa.fa, options.cwd->c_str()), "spawn chdir");
  }
  // Ignored signals stay ignored across exec, so these two are put back to their default action in
  // the child, whatever this process does with them.
  short flags = POSIX_SPAWN_SETSIGDEF;
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  sigaddset(&defaults, SIGXFSZ);
  check(posix_spawnattr_setsigdefault(&sa.attr, &defaults), "spawn sigdefault");
  if (options.new_process_group) {
    flags |= POSIX_SPAWN_SETPGROUP;
    // Group 0 means a new group whose id is the child's own pid.
    check(posix_spawnattr_setpgroup(&sa.attr, 0), "spawn pgroup");
  }
  if (options.new_session) flags |= POSIX_SPAWN_SETSID;
  check(posix_spawnattr_setflags(&sa.attr, flags), "spawn flags");

  std::vector<char*> argv;
  // posix_spawn takes char* but does not change the text. The pointers borrow from args and
  // envp_text, which must stay alive and unchanged until the call returns.
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (auto& kv : envp_text) envp.push_back(kv.data());
  envp.push_back(nullptr);

  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, program.c_str(), &sa.fa, &sa.attr, argv.data(), envp.data());
  if (rc != 0) throw std::system_error(rc, std::generic_category(), "cannot start " + args[0]);

  // Keep the parent ends, close the child ends.
  for (int& fd : owned.fds) {
    // The child ends stay in the list and are closed on return; a writing end left open here would
    // keep communicate from ever seeing the end of the output.
    if (fd == in_fd || fd == out_fd || fd == err_fd) fd = -1;
  }
  return Child(args, pid, in_fd, out_fd, err_fd);
}

CompletedProcess run(const std::vector<std::string>& args, SpawnOptions options) {
  // Taken out before options is moved into popen.
  auto timeout = options.timeout;
  Child child = popen(args, std::move(options));
  try {
    return child.communicate(timeout);
  } catch (const SubprocessTimeout&) {
    child.kill();
    // Reaps the killed child so that no zombie remains; the exception passed on still carries the
    // partial output.
    child.wait();
    throw;
  }
}

std::vector<std::string> split_command_words(std::string_view line) {
  std::vector<std::string> words;
  std::string word;
  // Kept apart from word being empty, so that a quoted empty string counts as a word: a '' b gives
  // three words.
  bool in_word = false;
  std::size_t i = 0;
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  while (i < line.size()) {
    char c = line[i];
    if (blank(c)) {
      if (in_word) words.push_back(std::move(word));
      word.clear();
      in_word = false;
      ++i;
      continue;
    }
    in_word = true;
    if (c == '\\') {
      if (i + 1 >= line.size()) throw std::invalid_argument("No escaped character");
      word += line[i + 1];
      i += 2;
    } else if (c == '\'') {
      auto end = line.find('\'', i + 1);
      if (end == std::string_view::npos) throw std::invalid_argument("No closing quotation");
      // Quoted text is appended to the current word, so touching pieces join: a'b c'd gives the
      // single word "ab cd".
      word.append(line.substr(i + 1, end - i - 1));
      i = end + 1;
    } else if (c == '"') {
      ++i;
      bool closed = false;
      while (i < line.size()) {
        char d = line[i];
        if (d == '"') {
          closed = true;
          ++i;
          break;
        }
        // Before any other character the backslash stays in the word: "a\n" in double quotes gives
        // a, backslash, n.
        if (d == '\\' && i + 1 < line.size() &&
            (line[i + 1] == '\\' || line[i + 1] == '"' || line[i + 1] == '$' || line[i + 1] == '`')) {
          word += line[i + 1];
          i += 2;
          continue;
        }
        word += d;
        ++i;
      }
      if (!closed) throw std::invalid_argument("No closing quotation");
    } else {
      word += c;
      ++i;
    }
  }
  // The last word has no blank after it to push it.
  if (in_word) words.push_back(std::move(word));
  return words;
}

}  // namespace pelmora::base
