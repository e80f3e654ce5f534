// pelmora-plugin-host: runs one strategy plug-in module in a locked-down
// embedded Python, answering one-line JSON requests on stdin with one-line
// JSON replies on stdout.
//
// Start-up: initialise Python, run the bootstrap (SDK module, import
// allow-list, reduced built-ins; every allowed module is imported now), then
// lock the process down: resource limits and a seccomp filter that refuses
// file opens, network and process creation. Only then does the first line
// go out: {"ready": true} or {"ready": false, "error": "<why>"} (a host that
// cannot lock itself down runs no strategy code).
//
// Requests: {"op": "load", "module": "strategies.<id>", "source": ...} (runs the
// module's top-level code), {"op": "create", "params": {...}, "lookup": ...}
// (builds the plug-in; "lookup" is "module_class", the default, or
// "first_class": how the plug-in class is found when the module has no
// create_plugin factory), then {"op": "manifest" | "initialize" | "on_market_snapshot" |
// "on_risk_check" | "shutdown", ...}.
//
// The engine starts the host with a minimal environment: LANG and the
// PELMORA_PLUGIN_HOST_* settings read below, nothing else.
// Replies: {"ok": true, "result": ...} or {"ok": false, "error_type": ..., "error": ...}.

#define PY_SSIZE_T_CLEAN
#include <Python.h>
#include <seccomp.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

const char* const kBootstrap =
#include "sdk_py.inc"
    ;

void write_all(const std::string& s) {
  size_t off = 0;
  while (off < s.size()) {
    ssize_t n = ::write(1, s.data() + off, s.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      std::_Exit(3);
    }
    off += static_cast<size_t>(n);
  }
}

std::string json_escape(const std::string& s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (static_cast<unsigned char>(c) < 0x20) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u%04x", c);
          out += buf;
        } else {
          out += c;
        }
    }
  }
  return out;
}

[[noreturn]] void fail_start(const std::string& why) {
  write_all("{\"ready\": false, \"error\": \"" + json_escape(why) + "\"}\n");
  std::_Exit(2);
}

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

std::string set_limits() {
  if (simulated_failure("limits")) return "simulated failure";
  struct Limit {
    int res;
    rlim_t value;
    const char* name;
  };
  const rlim_t cpu = static_cast<rlim_t>(env_long("PELMORA_PLUGIN_HOST_CPU_SECONDS", 600));
  const rlim_t mem = static_cast<rlim_t>(env_long("PELMORA_PLUGIN_HOST_MEMORY_MB", 1024)) << 20;
  for (const Limit& l : {Limit{RLIMIT_CORE, 0, "RLIMIT_CORE"}, Limit{RLIMIT_NPROC, 0, "RLIMIT_NPROC"},
                         Limit{RLIMIT_CPU, cpu, "RLIMIT_CPU"},
                         Limit{RLIMIT_AS, mem, "RLIMIT_AS"}}) {
    struct rlimit rl{l.value, l.value};
    struct rlimit cur{};
    if (getrlimit(l.res, &cur) == 0 && cur.rlim_max != RLIM_INFINITY && cur.rlim_max < l.value) rl = cur;
    if (setrlimit(l.res, &rl) != 0) return std::string("setrlimit ") + l.name + ": " + std::strerror(errno);
  }
  return {};
}

std::string install_seccomp() {
  if (simulated_failure("seccomp")) return "simulated failure";
  scmp_filter_ctx ctx = seccomp_init(SCMP_ACT_ALLOW);
  if (!ctx) return "seccomp_init failed";
  // Files, network, new processes and other ways out of the process.
  static const char* const denied[] = {
      "open", "openat", "openat2", "creat", "open_by_handle_at", "name_to_handle_at", "mknod", "mknodat",
      "mkdir", "mkdirat", "rmdir", "unlink", "unlinkat", "rename", "renameat", "renameat2", "link", "linkat",
      "symlink", "symlinkat", "chmod", "fchmod", "fchmodat", "chown", "fchown", "fchownat", "lchown",
      "truncate", "ftruncate", "utime", "utimes", "utimensat", "futimesat", "chdir", "fchdir", "chroot",
      "socket", "socketpair", "connect", "bind", "listen", "accept", "accept4",
      "fork", "vfork", "clone", "clone3", "execve", "execveat", "ptrace", "process_vm_readv",
      "process_vm_writev", "tkill", "pidfd_open", "pidfd_send_signal", "pidfd_getfd", "setsid", "setpgid",
      "unshare", "setns", "mount", "umount2", "pivot_root", "bpf", "perf_event_open", "userfaultfd",
      "io_uring_setup", "io_uring_enter", "io_uring_register", "memfd_create", "keyctl", "add_key",
      "request_key", "init_module", "finit_module", "delete_module", "kexec_load", "reboot", "swapon",
      "swapoff", "acct", "settimeofday", "clock_settime", "sethostname", "setdomainname", "quotactl",
      "personality", "setrlimit", "prlimit64"};
  std::string err;
  for (const char* name : denied) {
    int nr = seccomp_syscall_resolve_name(name);
    if (nr == __NR_SCMP_ERROR) continue;  // not on this architecture
    if (seccomp_rule_add(ctx, SCMP_ACT_ERRNO(EPERM), nr, 0) != 0) {
      err = std::string("seccomp rule for ") + name + " failed";
      break;
    }
  }
  // Signals only to this process itself.
  const auto self = static_cast<scmp_datum_t>(getpid());
  if (err.empty() && seccomp_rule_add(ctx, SCMP_ACT_ERRNO(EPERM), SCMP_SYS(kill), 1, SCMP_A0(SCMP_CMP_NE, self)) != 0)
    err = "seccomp rule for kill failed";
  if (err.empty() &&
      seccomp_rule_add(ctx, SCMP_ACT_ERRNO(EPERM), SCMP_SYS(tgkill), 1, SCMP_A0(SCMP_CMP_NE, self)) != 0)
    err = "seccomp rule for tgkill failed";
  if (err.empty()) {
    int rc = seccomp_load(ctx);
    if (rc != 0) err = std::string("seccomp_load: ") + std::strerror(-rc);
  }
  seccomp_release(ctx);
  return err;
}

std::string python_error() {
  PyObject *type = nullptr, *value = nullptr, *tb = nullptr;
  PyErr_Fetch(&type, &value, &tb);
  std::string text = "unknown Python error";
  if (value) {
    PyObject* s = PyObject_Str(value);
    if (s) {
      const char* u = PyUnicode_AsUTF8(s);
      if (u) text = u;
      Py_DECREF(s);
    }
  }
  Py_XDECREF(type);
  Py_XDECREF(value);
  Py_XDECREF(tb);
  PyErr_Clear();
  return text;
}

}  // namespace

int main(int argc, char** argv) {
  (void)argc;
  (void)argv;
  PyConfig config;
  PyConfig_InitIsolatedConfig(&config);
  config.site_import = 0;
  config.write_bytecode = 0;
  config.install_signal_handlers = 0;
  config.buffered_stdio = 0;
  PyStatus st = Py_InitializeFromConfig(&config);
  PyConfig_Clear(&config);
  if (PyStatus_Exception(st)) fail_start(std::string("Python start failed: ") + (st.err_msg ? st.err_msg : "?"));

  PyObject* globals = PyDict_New();
  PyDict_SetItemString(globals, "__builtins__", PyEval_GetBuiltins());
  PyDict_SetItemString(globals, "__name__", PyUnicode_FromString("pelmora_plugin_host"));
  PyObject* r = PyRun_String(kBootstrap, Py_file_input, globals, globals);
  if (!r) fail_start("plug-in host bootstrap failed: " + python_error());
  Py_DECREF(r);
  PyObject* handle = PyDict_GetItemString(globals, "_handle");
  if (!handle) fail_start("plug-in host bootstrap has no dispatcher");

  if (std::string e = set_limits(); !e.empty()) fail_start("resource limits could not be set: " + e);
  if (std::string e = install_seccomp(); !e.empty()) fail_start("seccomp filter could not be installed: " + e);
  write_all("{\"ready\": true}\n");

  std::string buf;
  char chunk[65536];
  for (;;) {
    size_t nl;
    while ((nl = buf.find('\n')) == std::string::npos) {
      ssize_t n = ::read(0, chunk, sizeof chunk);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) std::_Exit(0);  // the engine closed the pipe
      buf.append(chunk, static_cast<size_t>(n));
    }
    std::string line = buf.substr(0, nl);
    buf.erase(0, nl + 1);
    PyObject* reply = PyObject_CallFunction(handle, "s#", line.data(), static_cast<Py_ssize_t>(line.size()));
    std::string out;
    if (reply && PyUnicode_Check(reply)) {
      Py_ssize_t len = 0;
      const char* u = PyUnicode_AsUTF8AndSize(reply, &len);
      if (u) out.assign(u, static_cast<size_t>(len));
    }
    if (out.empty()) {
      std::string why = PyErr_Occurred() ? python_error() : "no reply";
      out = "{\"ok\": false, \"error_type\": \"HostError\", \"error\": \"" + json_escape(why) + "\"}";
    }
    Py_XDECREF(reply);
    write_all(out + "\n");
  }
}
