#pragma once
// Named background threads of a long-running process (the dashboard's
// workers, patrols and openers), started through one registry.
//
// Every thread has a name (the system shows at most its first 15 bytes on
// Linux), an alive flag, and a stop event its body watches. The threads never
// keep the process alive: the process may end while one still runs. The
// registry can find a live thread by its exact name, keeps named slots (the
// last thread started for a slot), and sets every stop event at shutdown.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace pelmora::base {

// A one-way signal: once set it stays set.
class StopEvent {
 public:
  void set();
  bool is_set() const;
  // Waits up to `seconds`; true when the event is (or becomes) set.
  bool wait_for(double seconds) const;

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool set_ = false;
};

// One started thread, shared by the registry, its slot and its starter.
class NamedThread {
 public:
  const std::string& name() const { return name_; }
  bool alive() const;
  StopEvent& stop_event() { return stop_; }
  // Waits up to `seconds` for the body to return; true when it has.
  bool wait_finished(double seconds) const;

 private:
  friend class ThreadRegistry;
  explicit NamedThread(std::string name) : name_(std::move(name)) {}
  std::string name_;
  StopEvent stop_;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool alive_ = true;
};

using ThreadBody = std::function<void(StopEvent& stop)>;

class ThreadRegistry {
 public:
  // The process-wide registry.
  static ThreadRegistry& instance();

  // Starts `body` on a new thread called `name`. An exception escaping the
  // body is logged as a warning and ends only that thread.
  std::shared_ptr<NamedThread> start(std::string name, ThreadBody body);

  // The first live thread of exactly that name, in start order.
  std::shared_ptr<NamedThread> find_alive(std::string_view name) const;

  // Starts `body` as `thread_name` in the slot `slot` unless the slot holds a
  // live thread, or a live thread of that name exists (then it takes the
  // slot). True only when a new thread was started.
  bool ensure_singleton(const std::string& slot, const std::string& thread_name, ThreadBody body);
  // The slot's thread (null when empty); clear_slot empties it.
  std::shared_ptr<NamedThread> slot(const std::string& slot) const;
  void clear_slot(const std::string& slot);

  // Sets the stop event of every live thread, then waits up to `seconds`
  // for them to finish. True when every one has.
  bool stop_all(double seconds);

  // Threads started and not yet finished.
  std::vector<std::shared_ptr<NamedThread>> alive_threads() const;

 private:
  mutable std::mutex mu_;
  std::vector<std::shared_ptr<NamedThread>> threads_;
  std::vector<std::pair<std::string, std::shared_ptr<NamedThread>>> slots_;
};

}  // namespace pelmora::base
