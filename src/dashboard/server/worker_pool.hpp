#pragma once
// The dashboard's pool for blocking routes: a fixed number of named threads
// and a bounded queue. A job that finds the queue full is refused (the
// caller answers 503). Stopping lets the running jobs finish on their own
// and drops the queued ones.

#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <condition_variable>
#include <string>

namespace pelmora::dashboard {

// Worker threads when GUI_WORKER_THREADS is unset.
inline constexpr int kDefaultWorkerThreads = 32;

// GUI_WORKER_THREADS as a count from 1 to 1024; the default when unset.
// Throws std::runtime_error for any other value.
int worker_threads_from_env();

class WorkerPool {
 public:
  // `threads` workers named "<name>-<n>"; the queue holds up to
  // `queue_limit` jobs waiting for a worker.
  WorkerPool(int threads, std::size_t queue_limit, const std::string& name = "gui-worker");
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // False when the queue is full or the pool stopped.
  bool try_submit(std::function<void()> job);
  void stop();

  int threads() const { return threads_; }
  // Jobs waiting plus jobs running.
  std::size_t load() const;

 private:
  struct Shared;
  std::shared_ptr<Shared> shared_;
  int threads_;
};

}  // namespace pelmora::dashboard
