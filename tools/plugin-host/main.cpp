// pelmora-plugin-host: runs one strategy plug-in module in a locked-down
// embedded Python, answering one-line JSON requests on stdin with one-line
// JSON replies on stdout.
//
// Start-up: initialise Python, run the bootstrap (SDK module, import
// allow-list, reduced built-ins; every allowed module is imported now), then
// build the walls (lockdown.hpp: session, resource limits, namespaces with an
// empty read-only root, no root and no capabilities), split into a
// supervisor and the interpreter process, and install the system-call
// allow-list (syscall_policy.hpp) in the interpreter. Only then does the
// first line go out: {"ready": true, "walls": [<walls up>], "missing":
// [<wall: why not>]} or {"ready": false, "error": "<why>"} (a host that
// cannot lock itself down runs no strategy code). The module's source comes
// with the "load" request: the host reads no file after start-up.
//
// Requests: {"id": N, "op": "load", "module": "strategies.<id>", "source": ...}
// (runs the module's top-level code), {"id": N, "op": "create", "params":
// {...}, "lookup": ...} (builds the plug-in; "lookup" is "module_class", the
// default, or "first_class": how the plug-in class is found when the module
// has no create_plugin factory), then {"id": N, "op": "manifest" |
// "initialize" | "on_market_snapshot" | "on_risk_check" | "shutdown", ...}.
// {"id": N, "op": "outline", "source": ...} parses a source without running
// it and describes its syntax tree (sdk.py, _outline).
//
// The engine starts the host with a minimal environment: LANG and the
// PELMORA_PLUGIN_HOST_* settings read in lockdown.cpp, nothing else.
// Replies echo the request's id: {"id": N, "ok": true, "result": ...} or
// {"id": N, "ok": false, "error_type": ..., "error": ...}.
#define PY_SSIZE_T_CLEAN
#include <Python.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "lockdown.hpp"
#include "syscall_policy.hpp"

namespace {

using namespace pelmora::plugin_host;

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

// Test seam (see lockdown.cpp): a simulated failure of the filter step.
bool simulated_filter_failure() {
  const char* v = std::getenv("PELMORA_PLUGIN_HOST_SIMULATE_LOCKDOWN_FAILURE");
  return v && std::strcmp(v, "seccomp") == 0;
}

std::string json_list(const std::vector<std::string>& items) {
  std::string out = "[";
  for (const auto& item : items) out += (out.size() > 1 ? ", \"" : "\"") + json_escape(item) + "\"";
  return out + "]";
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

  Walls walls;
  if (std::string e = build_walls(walls); !e.empty()) fail_start(e);
  const pid_t supervisor = ::getpid();
  PyOS_BeforeFork();
  const pid_t child = ::fork();
  if (child < 0) {
    PyOS_AfterFork_Parent();
    fail_start(std::string("fork: ") + std::strerror(errno));
  }
  if (child > 0) {
    PyOS_AfterFork_Parent();
    supervise(child);
  }
  PyOS_AfterFork_Child();
  if (std::string e = settle_interpreter(supervisor); !e.empty()) fail_start(e);
  if (simulated_filter_failure()) fail_start("seccomp filter could not be installed: simulated failure");
  if (std::string e = install_interpreter_filter(); !e.empty()) fail_start("seccomp filter could not be installed: " + e);
  walls.up.push_back("seccomp allow-list");
  write_all("{\"ready\": true, \"walls\": " + json_list(walls.up) + ", \"missing\": " + json_list(walls.missing) + "}\n");

  std::string buf;
  char chunk[65536];
  for (;;) {
    size_t nl, scanned = 0;
    while ((nl = buf.find('\n', scanned)) == std::string::npos) {
      scanned = buf.size();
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
      // Without the request's id: the engine takes this as a broken reply.
      out = "{\"ok\": false, \"error_type\": \"HostError\", \"error\": \"" + json_escape(why) + "\"}";
    }
    Py_XDECREF(reply);
    write_all(out + "\n");
  }
}
