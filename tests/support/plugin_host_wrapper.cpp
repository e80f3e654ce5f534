// Test helpers that start the real plug-in host under other conditions, then
// execute it:
// - WRAPPER_REFUSES_NAMESPACES: on a "kernel" that refuses every new
//   namespace (unshare fails with EPERM), as a container or a hardened
//   distribution may, so the tests can see the host fall back to its other
//   walls;
// - WRAPPER_LEAVES_ROOT: as an unprivileged user (nobody, when the tests run
//   as root), so the tests can see the host make its namespaces inside a
//   user namespace;
// - WRAPPER_ROOTLESS: as root of a user namespace that maps only the
//   caller's own id (what a rootless container gives), so the tests can see
//   the host refuse to run plug-in code there and say why.
#include <fcntl.h>
#include <grp.h>
#include <seccomp.h>
#include <unistd.h>

#include <sched.h>

#include <cerrno>
#include <cstdio>
#include <string>

namespace {

int refuse(const char* why) {
  std::printf("{\"ready\": false, \"error\": \"test helper: %s\"}\n", why);
  return 2;
}

}  // namespace

int main(int, char** argv) {
#if defined(WRAPPER_REFUSES_NAMESPACES)
  scmp_filter_ctx ctx = seccomp_init(SCMP_ACT_ALLOW);
  if (!ctx || seccomp_rule_add(ctx, SCMP_ACT_ERRNO(EPERM), SCMP_SYS(unshare), 0) != 0 || seccomp_load(ctx) != 0)
    return refuse("could not refuse namespaces");
  seccomp_release(ctx);
#elif defined(WRAPPER_LEAVES_ROOT)
  // The host is opened while still root and executed through that
  // descriptor: nobody may not be able to reach the build folder (a clone
  // under a home folder of mode 0700), but may run a file it holds open.
  const int host = ::open(PELMORA_PLUGIN_HOST_PATH, O_RDONLY | O_CLOEXEC);
  if (host < 0) return refuse("could not open the host");
  if (::geteuid() == 0 && (::setgroups(0, nullptr) != 0 || ::setresgid(65534, 65534, 65534) != 0 ||
                           ::setresuid(65534, 65534, 65534) != 0))
    return refuse("could not leave root");
  argv[0] = const_cast<char*>(PELMORA_PLUGIN_HOST_PATH);
  ::fexecve(host, argv, environ);
  return refuse("could not execute the host");
#elif defined(WRAPPER_ROOTLESS)
  const std::string uid_map = "0 " + std::to_string(::geteuid()) + " 1\n";
  const std::string gid_map = "0 " + std::to_string(::getegid()) + " 1\n";
  if (::unshare(CLONE_NEWUSER) != 0) return refuse("no user namespace on this system");
  auto put = [](const char* path, const std::string& text) {
    const int fd = ::open(path, O_WRONLY | O_CLOEXEC);
    const bool ok = fd >= 0 && ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    if (fd >= 0) ::close(fd);
    return ok;
  };
  if (!put("/proc/self/setgroups", "deny") || !put("/proc/self/uid_map", uid_map) ||
      !put("/proc/self/gid_map", gid_map))
    return refuse("could not map the user namespace");
#endif
  argv[0] = const_cast<char*>(PELMORA_PLUGIN_HOST_PATH);
  ::execv(PELMORA_PLUGIN_HOST_PATH, argv);
  return refuse("could not execute the host");
}
