/*
 * Runs peer message handlers on a fixed pool of threads fed from a bounded FIFO queue. TrySubmit
 * appends a job and wakes one worker; each worker takes jobs in order, runs each outside the lock
 * and logs any exception it throws. The destructor sets stopping_, drops the waiting jobs and
 * joins every worker.
 */
#include "velko-binary-operator/pkg/remote/server/peer_workers.h"

#include <algorithm>
#include <exception>

#include "kit/log/log.h"

namespace velko::server {

PeerWorkers::PeerWorkers(std::size_t threads, std::size_t queue_limit)
    : queue_limit_(queue_limit) {
  // Zero is raised to one, so queued jobs are always run.
  threads = std::max<std::size_t>(threads, 1);
  threads_.reserve(threads);
  for (std::size_t i = 0; i < threads; ++i) threads_.emplace_back([this] { Run(); });
}

PeerWorkers::~PeerWorkers() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    queue_.clear();
  }
  cv_.notify_all();
  for (std::thread& t : threads_) t.join();
}

bool PeerWorkers::TrySubmit(std::function<void()> job) {
  {
    std::lock_guard lock(mu_);
    if (stopping_ || queue_.size() >= queue_limit_) return false;
    queue_.push_back(std::move(job));
  }
  cv_.notify_one();
  return true;
}

void PeerWorkers::Run() {
  for (;;) {
    std::function<void()> job;
    {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
      // Checked before the queue: once stopping, a worker leaves without taking another job.
      if (stopping_) return;
      job = std::move(queue_.front());
      queue_.pop_front();
    }
    // A fault in one handler must neither end the process nor this worker.
    try {
      job();
    } catch (const std::exception& e) {
      kit::log::Errorsf("[cluster] handler failed, err=%++v", e.what());
    } catch (...) {
      kit::log::Errorsf("[cluster] handler failed, err=%++v", "unknown exception");
    }
  }
}

}  // namespace velko::server
