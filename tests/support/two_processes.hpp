#pragma once
// Runs one piece of work in two processes at once, as two engine processes
// (the daemon and the dashboard, two control servers) would meet on one
// application folder. The test forks two children that wait for one start
// signal, so their work overlaps; each reports by its exit status, and by
// files it writes in the test's folder. The children share the test's
// environment (its application folder) and use the real clock.

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <exception>
#include <functional>
#include <string>
#include <thread>

namespace pelmora::testing {

// Runs `work(who)` with who = 0 and 1 in two child processes started
// together. Empty when both ended normally; else what went wrong ("process 1
// failed: <what it threw>" goes to that child's standard error). A child
// still running after `seconds` is killed and reported.
inline std::string run_in_two_processes(const std::function<void(int who)>& work, double seconds = 120.0) {
  int start[2];
  if (::pipe(start) != 0) return "no pipe";
  pid_t child[2] = {-1, -1};
  for (int who = 0; who < 2; ++who) {
    child[who] = ::fork();
    if (child[who] == 0) {
      ::close(start[1]);
      char go = 0;
      if (::read(start[0], &go, 1) != 1) ::_exit(3);
      int status = 0;
      try {
        work(who);
      } catch (const std::exception& e) {
        std::fprintf(stderr, "process %d failed: %s\n", who, e.what());
        status = 1;
      } catch (...) {
        status = 2;
      }
      std::fflush(nullptr);
      ::_exit(status);
    }
  }
  ::close(start[0]);
  const char go[2] = {'g', 'g'};
  const bool started = ::write(start[1], go, 2) == 2;
  ::close(start[1]);
  std::string failures = started ? "" : "the start signal was not sent; ";
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(static_cast<long long>(seconds * 1000));
  for (int who = 0; who < 2; ++who) {
    if (child[who] < 0) {
      failures += "process " + std::to_string(who) + " not started; ";
      continue;
    }
    int status = 0;
    while (::waitpid(child[who], &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > deadline) {
        ::kill(child[who], SIGKILL);
        ::waitpid(child[who], &status, 0);
        failures += "process " + std::to_string(who) + " ran out of time; ";
        status = 0;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (WIFEXITED(status) && WEXITSTATUS(status) != 0)
      failures += "process " + std::to_string(who) + " failed (status " + std::to_string(WEXITSTATUS(status)) + "); ";
    if (WIFSIGNALED(status) && WTERMSIG(status) != SIGKILL)
      failures += "process " + std::to_string(who) + " ended by signal " + std::to_string(WTERMSIG(status)) + "; ";
  }
  return failures;
}

}  // namespace pelmora::testing
