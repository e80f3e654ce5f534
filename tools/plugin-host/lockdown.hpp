#pragma once
// The plug-in host's walls other than the system-call filter: a session of
// its own, resource limits, namespaces, an unprivileged identity without
// capabilities, and a supervising parent that ties the interpreter's life to
// the engine's.

#include <sys/types.h>

#include <string>
#include <vector>

namespace pelmora::plugin_host {

// What stands after `build_walls`: the names of the walls that are up (for
// the start line) and why each missing optional one is missing.
struct Walls {
  std::vector<std::string> up;
  std::vector<std::string> missing;  // "<wall>: <reason>"
};

// Run once, after the interpreter and the allowed modules are loaded and
// before any plug-in code: a session of its own, resource limits,
// namespaces where the kernel allows them, no root and no capabilities.
// Empty on success, else the failure of a required step (session, limits,
// leaving root), with which the host must refuse to run.
std::string build_walls(Walls& walls);

// In the parent after the fork that splits the host: waits for the
// interpreter process `child` and ends it when the engine's end of the
// request pipe (descriptor 0) closes, as happens when the engine ends or
// gives the host up; then ends as the child ended (same exit status, same
// signal). Never returns.
[[noreturn]] void supervise(pid_t child);

// In the child after that fork: dies with the supervisor (parent-death
// signal) and takes the limits that only the interpreter process needs.
// `supervisor` is the parent's pid as the child sees it (0 inside a PID
// namespace). Empty on success, else why.
std::string settle_interpreter(pid_t supervisor);

}  // namespace pelmora::plugin_host
