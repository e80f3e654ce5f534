/*
 * Runs submitted jobs on a fixed set of threads that sleep on one condition variable and take from
 * the front of one queue. Pool and workers meet in a shared block guarded by its mutex; jobs
 * themselves run outside the lock. Stopping sets a flag, empties the queue and wakes the workers,
 * but joins none of them.
 */
#include "dashboard/server/worker_pool.hpp"

#include <stdexcept>
#include <vector>

#include "base/env.hpp"
#include "base/log.hpp"
#include "base/named_thread.hpp"
#include "base/text.hpp"

namespace pelmora::dashboard {

// Each worker's lambda holds its own shared_ptr to this block, so a job that outlasts the pool
// object still finds the mutex and counters alive.
struct WorkerPool::Shared {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::function<void()>> queue;
  std::size_t queue_limit = 0;
  std::size_t running = 0;
  bool stopped = false;
  // The workers, whose stop events the pool's stop sets: a job waiting on
  // the advisor looks at its thread's stop and gives up.
  std::vector<std::shared_ptr<base::NamedThread>> workers;
};

int worker_threads_from_env() {
  auto v = base::get_env_nonblank("GUI_WORKER_THREADS");
  if (!v) return kDefaultWorkerThreads;
  auto n = base::integer_from_text(*v);
  if (!n || *n < 1 || *n > 1024) throw std::runtime_error("GUI_WORKER_THREADS is not a count from 1 to 1024: '" + *v + "'");
  return static_cast<int>(*n);
}

WorkerPool::WorkerPool(int threads, std::size_t queue_limit, const std::string& name)
    : shared_(std::make_shared<Shared>()), threads_(threads) {
  shared_->queue_limit = queue_limit;
  for (int i = 0; i < threads; ++i) {
    const std::string worker_name = name + "-" + std::to_string(i + 1);
    auto worker = base::ThreadRegistry::instance().start(worker_name, [s = shared_](base::StopEvent&) {
      for (;;) {
        std::function<void()> job;
        {
          std::unique_lock lock(s->mu);
          s->cv.wait(lock, [&] { return s->stopped || !s->queue.empty(); });
          // Tested before the queue is touched, so a worker woken by stop() leaves instead of
          // taking another job.
          if (s->stopped) return;
          job = std::move(s->queue.front());
          s->queue.pop_front();
          ++s->running;
        }
        try {
          job();
        } catch (const std::exception& e) {
          // A job answers its own request; a failure here must not end the worker.
          base::log_warning(std::string("dashboard worker job failed: ") + e.what());
        }
        std::lock_guard lock(s->mu);
        --s->running;
      }
    });
    std::lock_guard lock(shared_->mu);
    shared_->workers.push_back(std::move(worker));
  }
}

WorkerPool::~WorkerPool() { stop(); }

bool WorkerPool::try_submit(std::function<void()> job) {
  {
    std::lock_guard lock(shared_->mu);
    if (shared_->stopped) return false;
    // Idle workers add to the room, as queued jobs they will soon take are not really waiting.
    // With 4 threads, 3 running and a limit of 2, idle is 1 and up to 3 jobs may be queued.
    const std::size_t idle = static_cast<std::size_t>(threads_) > shared_->running
                                 ? static_cast<std::size_t>(threads_) - shared_->running
                                 : 0;
    if (shared_->queue.size() >= shared_->queue_limit + idle) return false;
    shared_->queue.push_back(std::move(job));
  }
  shared_->cv.notify_one();
  return true;
}

void WorkerPool::stop() {
  {
    std::lock_guard lock(shared_->mu);
    shared_->stopped = true;
    shared_->queue.clear();
    for (const auto& worker : shared_->workers) worker->stop_event().set();
  }
  shared_->cv.notify_all();
}

std::size_t WorkerPool::load() const {
  std::lock_guard lock(shared_->mu);
  return shared_->queue.size() + shared_->running;
}

}  // namespace pelmora::dashboard
