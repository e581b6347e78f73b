// PeerWorkers: a fixed set of threads that run the handlers of peer cluster
// messages, fed from a queue of bounded length. A message that finds the
// queue full is refused at once, so a burst of messages (replayed or not)
// never starts threads or grows memory beyond the bounds set here.
//
// Thread-safety: TrySubmit may be called from any thread. The destructor
// drops what still waits and joins the threads, each after its current job.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace velko::server {

class PeerWorkers {
 public:
  // `threads` at least 1; up to `queue_limit` jobs wait beside the running ones.
  PeerWorkers(std::size_t threads, std::size_t queue_limit);
  ~PeerWorkers();
  PeerWorkers(const PeerWorkers&) = delete;
  PeerWorkers& operator=(const PeerWorkers&) = delete;

  // Queues `job`; false, and `job` dropped, when the queue is full.
  bool TrySubmit(std::function<void()> job);

 private:
  void Run();

  const std::size_t queue_limit_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace velko::server
