#include "base/interrupt.hpp"

#include <algorithm>
#include <atomic>
#include <csignal>

#include "base/clock.hpp"

namespace pelmora::base {

namespace {
std::atomic<bool> g_interrupted{false};

struct sigaction g_old_int {};
struct sigaction g_old_term {};

extern "C" void interrupt_flag_handler(int) { g_interrupted.store(true); }
}  // namespace

InterruptGuard::InterruptGuard() {
  g_interrupted.store(false);
  struct sigaction sa {};
  sa.sa_handler = interrupt_flag_handler;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGINT, &sa, &g_old_int);
  sigaction(SIGTERM, &sa, &g_old_term);
}

InterruptGuard::~InterruptGuard() {
  sigaction(SIGINT, &g_old_int, nullptr);
  sigaction(SIGTERM, &g_old_term, nullptr);
}

bool InterruptGuard::requested() { return g_interrupted.load(); }

bool wait_unless_stopped(double seconds, const std::function<bool()>& stop) {
  double left = seconds;
  while (true) {
    if (stop && stop()) return true;
    if (left <= 0) return false;
    double slice = std::min(left, 0.1);
    sleep_for(slice);
    left -= slice;
  }
}

}  // namespace pelmora::base
