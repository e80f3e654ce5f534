/*
 * Runs each body on a detached thread tied to a shared NamedThread record, which holds its name,
 * stop event and alive flag. The thread clears the flag itself and wakes the waiters once its body
 * ends. Stopping is cooperative: a body that ignores its event runs on. The registry's mutex may
 * be held while a record's mutex is taken, never the other way round.
 */
#include "base/named_thread.hpp"

#include <pthread.h>

#include <algorithm>
#include <optional>
#include <thread>

#include "base/interrupt.hpp"
#include "base/log.hpp"
#include "base/stated_bounds.hpp"

namespace pelmora::base {

namespace {

// Linux keeps 15 bytes of a thread's name (16 with the terminator).
constexpr std::size_t kSystemNameBytes = 15;

// Negative seconds count as zero; 1.5 becomes 1,500,000,000 ns.
std::chrono::nanoseconds as_duration(double seconds) {
  return std::chrono::nanoseconds(static_cast<long long>(std::max(0.0, seconds) * 1e9));
}

}  // namespace

void StopEvent::set() {
  {
    std::lock_guard lock(mu_);
    set_ = true;
  }
  cv_.notify_all();
}

bool StopEvent::is_set() const {
  std::lock_guard lock(mu_);
  return set_;
}

bool StopEvent::wait_for(double seconds) const {
  std::unique_lock lock(mu_);
  // The condition is tested before any sleep, so a wait of zero seconds just reports the current
  // state.
  return cv_.wait_for(lock, as_duration(seconds), [this] { return set_; });
}

bool NamedThread::alive() const {
  std::lock_guard lock(mu_);
  return alive_;
}

bool NamedThread::wait_finished(double seconds) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, as_duration(seconds), [this] { return !alive_; });
}

ThreadRegistry& ThreadRegistry::instance() {
  // Never destroyed: threads still running when the process ends may touch it.
  static auto* registry = new ThreadRegistry();
  return *registry;
}

namespace {
// The stop event of the registry's thread this code runs on.
thread_local const StopEvent* t_stop_event = nullptr;
}  // namespace

// False on threads the registry did not start, such as the main thread, since their pointer stays
// null.
bool this_thread_stop_requested() { return t_stop_event && t_stop_event->is_set(); }

bool this_thread_stoppable() { return t_stop_event != nullptr; }

std::shared_ptr<NamedThread> ThreadRegistry::start(std::string name, ThreadBody body) {
  // The constructor is private, so std::make_shared could not reach it.
  std::shared_ptr<NamedThread> t(new NamedThread(std::move(name)));
  {
    std::lock_guard lock(mu_);
    // Finished records are dropped only here, at the next start; a slot or a caller may still hold
    // them.
    threads_.erase(std::remove_if(threads_.begin(), threads_.end(), [](const auto& x) { return !x->alive(); }),
                   threads_.end());
    threads_.push_back(t);
  }
  // The bound is read here on the starter's thread, while the captures are built. The captured `t`
  // keeps the record, and with it the stop event, valid until the thread ends.
  std::thread([t, body = std::move(body), bound_of = current_stated_bound_of()] {
    std::string system_name = t->name().substr(0, kSystemNameBytes);
    pthread_setname_np(pthread_self(), system_name.c_str());
    t_stop_event = &t->stop_event();
    // The starter's bounds on whole-file reads hold here too.
    std::optional<StatedBoundReads> bounded;
    if (bound_of) bounded.emplace(bound_of);
    try {
      body(t->stop_event());
    } catch (const std::exception& e) {
      // One failed background thread must not end the process.
      log_warning("thread " + t->name() + " failed: " + e.what());
    }
    {
      std::lock_guard lock(t->mu_);
      // Changed under the mutex so a waiter between its test and its sleep can't miss the wake-up.
      t->alive_ = false;
    }
    t->cv_.notify_all();
  }).detach();
  return t;
}

std::shared_ptr<NamedThread> ThreadRegistry::find_alive(std::string_view name) const {
  std::lock_guard lock(mu_);
  for (const auto& t : threads_)
    if (t->name() == name && t->alive()) return t;
  return nullptr;
}

bool ThreadRegistry::ensure_singleton(const std::string& slot_name, const std::string& thread_name, ThreadBody body) {
  if (auto held = slot(slot_name); held && held->alive()) return false;
  // A live thread of this name is adopted even if another slot holds it; `body` is then dropped
  // and the result is false.
  std::shared_ptr<NamedThread> t = find_alive(thread_name);
  const bool started = !t;
  if (!t) t = start(thread_name, std::move(body));
  // Locked only now, because slot, find_alive and start each take the same non-recursive mutex.
  std::lock_guard lock(mu_);
  auto it = std::find_if(slots_.begin(), slots_.end(), [&](const auto& s) { return s.first == slot_name; });
  if (it == slots_.end())
    slots_.emplace_back(slot_name, t);
  else
    it->second = t;
  return started;
}

std::shared_ptr<NamedThread> ThreadRegistry::slot(const std::string& slot_name) const {
  std::lock_guard lock(mu_);
  for (const auto& [name, t] : slots_)
    if (name == slot_name) return t;
  return nullptr;
}

void ThreadRegistry::clear_slot(const std::string& slot_name) {
  std::lock_guard lock(mu_);
  // Only the slot's reference goes; a running thread is not stopped and can still be found by
  // name.
  slots_.erase(std::remove_if(slots_.begin(), slots_.end(), [&](const auto& s) { return s.first == slot_name; }),
               slots_.end());
}

std::vector<std::shared_ptr<NamedThread>> ThreadRegistry::alive_threads() const {
  std::lock_guard lock(mu_);
  std::vector<std::shared_ptr<NamedThread>> out;
  for (const auto& t : threads_)
    if (t->alive()) out.push_back(t);
  return out;
}

bool ThreadRegistry::stop_all(double seconds) {
  auto live = alive_threads();
  // All events are set before the first wait, so the threads wind down side by side.
  for (const auto& t : live) t->stop_event().set();
  const auto deadline = std::chrono::steady_clock::now() + as_duration(seconds);
  bool all = true;
  for (const auto& t : live) {
    // One deadline serves all: with 5 seconds and a first thread that takes 3, the second gets 2.
    // Once it has passed, the negative rest becomes a plain check.
    double left = std::chrono::duration<double>(deadline - std::chrono::steady_clock::now()).count();
    // The wait stands left of && so that later threads are still waited for after one has failed
    // to finish.
    all = t->wait_finished(left) && all;
  }
  return all;
}

}  // namespace pelmora::base
