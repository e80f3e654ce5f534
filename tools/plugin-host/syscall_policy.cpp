#include "syscall_policy.hpp"

#include <errno.h>
#include <seccomp.h>
#include <sys/mman.h>

#include <cstring>
#include <initializer_list>
#include <vector>

namespace pelmora::plugin_host {

namespace {

// One rule: a call, what happens to it, and (optionally) a test of one
// argument. A call may appear in several rules with disjoint argument tests.
struct Rule {
  const char* name;
  uint32_t action;
  bool has_arg = false;
  scmp_arg_cmp arg{};
};

Rule allow(const char* name) { return {name, SCMP_ACT_ALLOW}; }
Rule allow_if(const char* name, scmp_arg_cmp arg) { return {name, SCMP_ACT_ALLOW, true, arg}; }
Rule refuse(const char* name, int err = EPERM) { return {name, SCMP_ACT_ERRNO(static_cast<uint16_t>(err))}; }
Rule refuse_if(const char* name, scmp_arg_cmp arg, int err) {
  return {name, SCMP_ACT_ERRNO(static_cast<uint16_t>(err)), true, arg};
}

// Derived by measurement: the test suite's plug-in modules and a workload
// touching every allowed module (random seeding, dates, decimals, regular
// expressions, JSON, dataclasses, printing, exceptions, 100 MB allocations
// up to MemoryError) run under `strace -f` after the filter point made
// exactly the calls allowed here; the refused ones are what the escape
// attempts of the tests and the standard library's own fallbacks reach.
std::vector<Rule> interpreter_rules() {
  return {
      // The protocol: requests on descriptor 0, replies on 1, plug-in output
      // and diagnostics on 2. The host holds no other descriptor and can
      // open none; any other number reads as "no such descriptor".
      allow_if("read", SCMP_A0(SCMP_CMP_EQ, 0)),
      refuse_if("read", SCMP_A0(SCMP_CMP_NE, 0), EBADF),
      allow_if("write", SCMP_A0(SCMP_CMP_EQ, 1)),
      allow_if("write", SCMP_A0(SCMP_CMP_EQ, 2)),
      refuse_if("write", SCMP_A0(SCMP_CMP_EQ, 0), EBADF),
      refuse_if("write", SCMP_A0(SCMP_CMP_GT, 2), EBADF),
      // Memory of the interpreter and malloc: never executable, so no code
      // can be written and run; a request for PROT_EXEC kills the host.
      allow_if("mmap", SCMP_A2(SCMP_CMP_MASKED_EQ, PROT_EXEC, 0)),
      allow_if("mprotect", SCMP_A2(SCMP_CMP_MASKED_EQ, PROT_EXEC, 0)),
      allow("munmap"),
      allow("mremap"),   // realloc of large blocks
      allow("brk"),      // malloc's main heap
      allow("madvise"),  // malloc giving pages back
      // Locks of the interpreter and the C library (one thread, so only
      // ever on the host's own memory).
      allow("futex"),
      // Seeds of `random` and hash randomisation.
      allow("getrandom"),
      // Clocks: normally answered by the vDSO without a call; these are the
      // kernel's fallbacks when the clock source has no vDSO support.
      allow("clock_gettime"),
      allow("clock_getres"),
      allow("gettimeofday"),
      allow("time"),
      // Signal state of this process only (the C library's abort() and
      // system() change masks and handlers), and the return from a handler.
      allow("rt_sigaction"),
      allow("rt_sigprocmask"),
      allow("rt_sigreturn"),
      allow("restart_syscall"),
      // Identity queries: inside the host's namespaces they reveal nothing
      // of the engine (process 1, parent 0), and library code asks them.
      allow("getpid"),
      allow("getppid"),
      allow("gettid"),
      allow("getuid"),
      allow("geteuid"),
      allow("getgid"),
      allow("getegid"),
      // Ending.
      allow("exit"),
      allow("exit_group"),

      // Refused with EPERM. Files: the import system, linecache (warnings)
      // and codec lookup look for files and treat a refusal as "not found".
      refuse("open"), refuse("openat"), refuse("openat2"), refuse("creat"),
      refuse("stat"), refuse("lstat"), refuse("fstat"), refuse("newfstatat"), refuse("statx"),
      refuse("access"), refuse("faccessat"), refuse("faccessat2"),
      refuse("readlink"), refuse("readlinkat"), refuse("getcwd"), refuse("getdents64"),
      // Network: socket objects fail to be made.
      refuse("socket"), refuse("socketpair"),
      // Processes and threads: fork, posix_spawn, system() and thread starts
      // fail to start anything.
      refuse("clone"), refuse("clone3"), refuse("fork"), refuse("vfork"),
      refuse("execve"), refuse("execveat"),
      // Signals to anyone, the host included, by every route.
      refuse("kill"), refuse("tkill"), refuse("tgkill"), refuse("rt_sigqueueinfo"),
      refuse("rt_tgsigqueueinfo"), refuse("pidfd_open"), refuse("pidfd_send_signal"),
      refuse("pidfd_getfd"),
  };
}

// The supervisor waits for the interpreter process and for the engine's
// pipe to close, then mirrors the outcome and ends.
std::vector<Rule> supervisor_rules() {
  return {
      allow("poll"), allow("ppoll"),       // the engine's pipe and the child's pidfd
      allow("wait4"), allow("waitid"),     // the interpreter process
      allow("kill"),                       // ends the interpreter; raises its signal on itself
      allow("getpid"),
      allow("rt_sigaction"), allow("rt_sigprocmask"), allow("rt_sigreturn"), allow("restart_syscall"),
      allow("exit"), allow("exit_group"),
  };
}

std::string load_rules(const std::vector<Rule>& rules) {
  scmp_filter_ctx ctx = seccomp_init(SCMP_ACT_KILL_PROCESS);
  if (!ctx) return "seccomp_init failed";
  std::string err;
  // A call made through another architecture's table (int 0x80 on x86_64)
  // kills the host too; libseccomp checks the architecture first.
  if (int rc = seccomp_attr_set(ctx, SCMP_FLTATR_ACT_BADARCH, SCMP_ACT_KILL_PROCESS); rc != 0)
    err = std::string("bad-architecture action: ") + std::strerror(-rc);
  if (err.empty())
    if (int rc = seccomp_attr_set(ctx, SCMP_FLTATR_CTL_NNP, 1); rc != 0)
      err = std::string("no_new_privs: ") + std::strerror(-rc);
  for (const Rule& r : rules) {
    if (!err.empty()) break;
    int nr = seccomp_syscall_resolve_name(r.name);
    if (nr == __NR_SCMP_ERROR) continue;  // not a call of this architecture
    int rc = r.has_arg ? seccomp_rule_add(ctx, r.action, nr, 1, r.arg) : seccomp_rule_add(ctx, r.action, nr, 0);
    if (rc != 0) err = std::string("rule for ") + r.name + ": " + std::strerror(-rc);
  }
  if (err.empty())
    if (int rc = seccomp_load(ctx); rc != 0) err = std::string("seccomp_load: ") + std::strerror(-rc);
  seccomp_release(ctx);
  return err;
}

}  // namespace

std::string install_interpreter_filter() { return load_rules(interpreter_rules()); }

std::string install_supervisor_filter() { return load_rules(supervisor_rules()); }

}  // namespace pelmora::plugin_host
