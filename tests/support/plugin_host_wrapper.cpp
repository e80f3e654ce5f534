// Test helpers that start the real plug-in host under other conditions, then
// execute it:
// - WRAPPER_REFUSES_NAMESPACES: on a "kernel" that refuses every new
//   namespace (unshare fails with EPERM), as a container or a hardened
//   distribution may, so the tests can see the host fall back to its other
//   walls;
// - WRAPPER_LEAVES_ROOT: as an unprivileged user (nobody, when the tests run
//   as root), so the tests can see the host make its namespaces inside a
//   user namespace.
#include <fcntl.h>
#include <grp.h>
#include <seccomp.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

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
#endif
  argv[0] = const_cast<char*>(PELMORA_PLUGIN_HOST_PATH);
  ::execv(PELMORA_PLUGIN_HOST_PATH, argv);
  return refuse("could not execute the host");
}
