#include "lockdown.hpp"

#include <fcntl.h>
#include <grp.h>
#include <linux/capability.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "syscall_policy.hpp"

namespace pelmora::plugin_host {

namespace {

// The identity a host started as root takes: the conventional "nobody".
constexpr uid_t kNobodyUid = 65534;
constexpr gid_t kNobodyGid = 65534;

std::string errno_text(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

long env_long(const char* name, long dflt) {
  const char* v = std::getenv(name);
  if (!v || !*v) return dflt;
  char* end = nullptr;
  long n = std::strtol(v, &end, 10);
  return (end && *end == 0 && n > 0) ? n : dflt;
}

// Test seam: PELMORA_PLUGIN_HOST_SIMULATE_LOCKDOWN_FAILURE=limits|seccomp
// makes that step of the lock-down report a failure, so tests can prove that
// a host which cannot lock itself down runs no strategy code. It can only
// make the host refuse to run, never skip a step.
bool simulated_failure(const char* step) {
  const char* v = std::getenv("PELMORA_PLUGIN_HOST_SIMULATE_LOCKDOWN_FAILURE");
  return v && std::strcmp(v, step) == 0;
}

struct Limit {
  int resource;
  rlim_t soft;
  rlim_t hard;
  const char* name;
};

std::string apply_limits(std::initializer_list<Limit> limits) {
  for (const Limit& l : limits) {
    struct rlimit rl{l.soft, l.hard};
    struct rlimit cur{};
    // Never above a lower limit the host was started with.
    if (getrlimit(l.resource, &cur) == 0 && cur.rlim_max != RLIM_INFINITY) {
      rl.rlim_cur = std::min(rl.rlim_cur, cur.rlim_max);
      rl.rlim_max = std::min(rl.rlim_max, cur.rlim_max);
    }
    if (setrlimit(l.resource, &rl) != 0) return std::string("setrlimit ") + l.name + ": " + std::strerror(errno);
  }
  return {};
}

// Limits of both processes. The address space bounds what the interpreter
// can map; the others close what that bound does not cover: file sizes,
// locked memory, message queues, queued signals, file locks, real-time
// scheduling and a raised priority, and core files.
std::string set_limits() {
  if (simulated_failure("limits")) return "simulated failure";
  const rlim_t cpu = static_cast<rlim_t>(env_long("PELMORA_PLUGIN_HOST_CPU_SECONDS", 600));
  const rlim_t mem = static_cast<rlim_t>(env_long("PELMORA_PLUGIN_HOST_MEMORY_MB", 1024)) << 20;
  // CPU time: SIGXCPU at the limit (which names the cause when the host
  // ends), SIGKILL a second later for a host that ignores it.
  return apply_limits({{RLIMIT_CORE, 0, 0, "RLIMIT_CORE"},
                       {RLIMIT_CPU, cpu, cpu + 1, "RLIMIT_CPU"},
                       {RLIMIT_AS, mem, mem, "RLIMIT_AS"},
                       {RLIMIT_DATA, mem, mem, "RLIMIT_DATA"},
                       {RLIMIT_FSIZE, 0, 0, "RLIMIT_FSIZE"},
                       {RLIMIT_MEMLOCK, 0, 0, "RLIMIT_MEMLOCK"},
                       {RLIMIT_MSGQUEUE, 0, 0, "RLIMIT_MSGQUEUE"},
                       {RLIMIT_SIGPENDING, 16, 16, "RLIMIT_SIGPENDING"},
                       {RLIMIT_LOCKS, 0, 0, "RLIMIT_LOCKS"},
                       {RLIMIT_RTPRIO, 0, 0, "RLIMIT_RTPRIO"},
                       {RLIMIT_NICE, 0, 0, "RLIMIT_NICE"}});
}

// /proc, opened before the file system goes away: a host started as root
// makes its user namespace after the empty root is in place.
int g_proc_dir = -1;

bool write_proc_file(const char* path, const std::string& text) {
  int fd = ::openat(g_proc_dir, path, O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ::close(fd);
  return ok;
}

// A user namespace in which this process keeps its own uid and gid (the only
// ones it may map); it gives the capabilities to make the other namespaces
// without privilege, and those capabilities end with drop_capabilities.
bool make_user_namespace(Walls& walls) {
  const uid_t uid = geteuid();
  const gid_t gid = getegid();
  if (::unshare(CLONE_NEWUSER) != 0) {
    walls.missing.push_back(errno_text("user"));
    return false;
  }
  const std::string uid_map = std::to_string(uid) + " " + std::to_string(uid) + " 1\n";
  const std::string gid_map = std::to_string(gid) + " " + std::to_string(gid) + " 1\n";
  // A process that left root is not dumpable, which makes its /proc files
  // root's; it may write its own maps only while dumpable.
  const int dumpable = ::prctl(PR_GET_DUMPABLE, 0, 0, 0, 0);
  if (dumpable == 0) ::prctl(PR_SET_DUMPABLE, 1, 0, 0, 0);
  if (!write_proc_file("self/setgroups", "deny") || !write_proc_file("self/uid_map", uid_map) ||
      !write_proc_file("self/gid_map", gid_map))
    walls.missing.push_back(errno_text("user id map"));
  if (dumpable == 0) ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
  walls.up.push_back("user");
  return true;
}

bool make_namespace(int flag, const char* name, Walls& walls) {
  if (::unshare(flag) != 0) {
    walls.missing.push_back(errno_text(name));
    return false;
  }
  walls.up.push_back(name);
  return true;
}

// Replaces the file system with an empty read-only one: a tiny tmpfs
// mounted read-only becomes the root and the old root is detached. Nothing
// leaks back to the engine's mount namespace (every mount is made private
// first).
void make_empty_root(Walls& walls) {
  auto missing = [&](const char* what) { walls.missing.push_back(errno_text((std::string("empty root: ") + what).c_str())); };
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return missing("private mounts");
  // A directory that exists everywhere serves as the mount point.
  const char* point = nullptr;
  for (const char* dir : {"/tmp", "/mnt", "/proc"}) {
    struct stat st {};
    if (::stat(dir, &st) == 0 && S_ISDIR(st.st_mode)) {
      point = dir;
      break;
    }
  }
  if (!point) return missing("no mount point");
  if (::mount("pelmora-plugin-root", point, "tmpfs", MS_NOSUID | MS_NODEV | MS_NOEXEC | MS_RDONLY,
              "size=4k,nr_inodes=8,mode=0555") != 0)
    return missing("mount");
  if (::chdir(point) != 0) return missing("chdir");
  // pivot_root(".", "."): the old root ends up stacked on the new one and is
  // then detached with everything under it.
  if (::syscall(SYS_pivot_root, ".", ".") != 0) return missing("pivot_root");
  if (::umount2(".", MNT_DETACH) != 0) return missing("detach old root");
  if (::chdir("/") != 0) return missing("chdir /");
  walls.up.push_back("empty read-only root");
}

// Whether `id` is mapped in this process's user namespace (`self/<map>`);
// true when the map cannot be read (nothing more is known then).
bool id_mapped(const char* map, unsigned long id) {
  int fd = ::openat(g_proc_dir, map, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return true;
  char buf[4096];
  const ssize_t n = ::read(fd, buf, sizeof buf - 1);
  ::close(fd);
  if (n <= 0) return true;
  buf[n] = '\0';
  for (char* line = buf; line && *line;) {
    char* next = std::strchr(line, '\n');
    if (next) *next++ = '\0';
    unsigned long inside = 0, outside = 0, count = 0;
    if (std::sscanf(line, "%lu %lu %lu", &inside, &outside, &count) == 3 && id >= inside && id - inside < count)
      return true;
    line = next;
  }
  return false;
}

// Why root could not be left, with the likely cause where the kernel's
// answer alone would not tell: root of a user namespace that maps only
// itself (a rootless container) has no nobody account to become.
std::string leave_root_failure(const char* step) {
  std::string text = errno_text(step);
  if (!id_mapped("self/uid_map", kNobodyUid) || !id_mapped("self/gid_map", kNobodyGid))
    text += " (this is root of a user namespace that does not map the nobody account " +
            std::to_string(kNobodyUid) + ", as in a rootless container: the host will not run plug-in code as root)";
  return text;
}

// Root never runs plug-in code: every capability leaves the bounding set and
// the host becomes nobody (which clears the others).
std::string leave_root(Walls& walls) {
  for (int cap = 0; cap <= 63; ++cap)
    if (::prctl(PR_CAPBSET_DROP, cap, 0, 0, 0) != 0 && errno != EINVAL) return errno_text("capability bounding set");
  if (::setgroups(0, nullptr) != 0) return leave_root_failure("setgroups");
  if (::setresgid(kNobodyGid, kNobodyGid, kNobodyGid) != 0) return leave_root_failure("setresgid");
  if (::setresuid(kNobodyUid, kNobodyUid, kNobodyUid) != 0) return leave_root_failure("setresuid");
  uid_t r, e, s;
  if (::getresuid(&r, &e, &s) != 0 || r != kNobodyUid || e != kNobodyUid || s != kNobodyUid)
    return "the uid did not change";
  walls.up.push_back("uid " + std::to_string(kNobodyUid));
  return {};
}

// No capabilities at all, also none inside the host's own user namespace.
void drop_capabilities(Walls& walls) {
  for (int cap = 0; cap <= 63; ++cap) ::prctl(PR_CAPBSET_DROP, cap, 0, 0, 0);  // allowed to fail: none held
  ::prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL, 0, 0, 0);
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[2] = {};
  if (::syscall(SYS_capset, &header, data) != 0) return walls.missing.push_back(errno_text("capabilities"));
  if (::syscall(SYS_capget, &header, data) != 0 || data[0].effective || data[0].permitted || data[1].effective ||
      data[1].permitted)
    return walls.missing.push_back("capabilities: still held");
  walls.up.push_back("no capabilities");
}

}  // namespace

std::string build_walls(Walls& walls) {
  // A session of its own, without a controlling terminal (the engine starts
  // the host as a session leader already; a host started otherwise makes
  // one).
  if (::getsid(0) != ::getpid() && ::setsid() < 0) return errno_text("new session");
  walls.up.push_back("session");
  if (std::string e = set_limits(); !e.empty()) return "resource limits could not be set: " + e;
  walls.up.push_back("limits");

  g_proc_dir = ::open("/proc", O_PATH | O_DIRECTORY | O_CLOEXEC);
  const bool root = ::geteuid() == 0;
  // Without privilege the other namespaces need a user namespace first; as
  // root they are made before leaving root, so they stand even where the
  // kernel refuses user namespaces to unprivileged users.
  const bool can_unshare = root || make_user_namespace(walls);
  if (can_unshare) {
    if (make_namespace(CLONE_NEWNS, "mount", walls)) make_empty_root(walls);
    make_namespace(CLONE_NEWPID, "pid", walls);
    make_namespace(CLONE_NEWNET, "net", walls);
    make_namespace(CLONE_NEWIPC, "ipc", walls);
    make_namespace(CLONE_NEWUTS, "uts", walls);
  } else {
    walls.missing.push_back("mount, pid, net, ipc, uts: no user namespace to make them in");
  }
  if (root) {
    if (std::string e = leave_root(walls); !e.empty()) return "root could not be left: " + e;
    make_user_namespace(walls);
  }
  drop_capabilities(walls);
  if (g_proc_dir >= 0) ::close(g_proc_dir), g_proc_dir = -1;
  return {};
}

void supervise(pid_t child) {
  // The engine holds the only writing end of descriptor 0: when the engine
  // ends (or gives the host up) the pipe reports a hang-up. This watch
  // stands in for a parent-death signal, which would follow the engine's
  // thread that started the host rather than the engine itself.
  const int lifeline = ::fcntl(0, F_DUPFD_CLOEXEC, 3);
  ::close(0);
  ::close(1);
  ::close(2);
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, child, 0));
  struct rlimit cpu {};
  ::getrlimit(RLIMIT_CPU, &cpu);
  if (!install_supervisor_filter().empty()) {
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    ::_exit(2);
  }
  int status = 0;
  struct rusage usage {};
  bool ended = false;
  for (;;) {
    // Once the child is ended only its exit is awaited (a negative
    // descriptor is skipped by poll).
    pollfd fds[2] = {{ended ? -1 : lifeline, 0, 0}, {pidfd, POLLIN, 0}};
    // Without a pidfd (kernels before 5.3) the child is polled.
    int rc = ::poll(fds, pidfd >= 0 ? 2 : 1, pidfd >= 0 ? -1 : 50);
    if (rc > 0 && (fds[0].revents & (POLLHUP | POLLERR | POLLNVAL))) {
      ::kill(child, SIGKILL);
      ended = true;
    }
    pid_t done = ::wait4(child, &status, WNOHANG, &usage);
    if (done == child) break;
    if (done < 0 && errno != EINTR) ::_exit(2);
  }
  if (WIFSIGNALED(status)) {
    int sig = WTERMSIG(status);
    // The first process of a PID namespace ignores SIGXCPU, so its CPU
    // limit ends it with the hard limit's SIGKILL: said as what it was.
    const double used = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                        (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
    if (sig == SIGKILL && cpu.rlim_cur != RLIM_INFINITY && used >= static_cast<double>(cpu.rlim_cur)) sig = SIGXCPU;
    ::signal(sig, SIG_DFL);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, sig);
    ::sigprocmask(SIG_UNBLOCK, &set, nullptr);
    ::kill(::getpid(), sig);
    ::_exit(128 + sig);
  }
  ::_exit(WIFEXITED(status) ? WEXITSTATUS(status) : 2);
}

std::string settle_interpreter(pid_t supervisor) {
  if (::prctl(PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0) != 0) return errno_text("parent-death signal");
  // Outside a PID namespace the supervisor may already be gone (then the
  // parent is someone else); inside one the parent reads as 0.
  const pid_t parent = ::getppid();
  if (parent != 0 && parent != supervisor) return "the supervisor ended during start-up";
  // No new processes for this user, no new descriptors.
  if (std::string e = apply_limits({{RLIMIT_NPROC, 0, 0, "RLIMIT_NPROC"}, {RLIMIT_NOFILE, 3, 3, "RLIMIT_NOFILE"}});
      !e.empty())
    return "resource limits could not be set: " + e;
  return {};
}

}  // namespace pelmora::plugin_host
