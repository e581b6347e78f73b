// Pieces shared by the client's source files; not for other modules.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kit/common/result.h"
#include "kit/redis/redis.h"

namespace kit::redis::detail {

// "host:port" as host and port; an address without a valid port is an error.
Result<std::pair<std::string, int>> SplitAddress(std::string_view address);

// The connections to one server. Thread-safe.
class NodePool {
 public:
  NodePool(std::string address, const Settings& settings, bool read_only);
  ~NodePool();
  NodePool(const NodePool&) = delete;
  NodePool& operator=(const NodePool&) = delete;

  const std::string& address() const { return address_; }

  // The reply to `argv`, preceded by ASKING on the same connection when
  // `asking` (its reply is read and dropped unless it is an error).
  Result<Reply> Do(std::span<const std::string_view> argv, Deadline deadline, bool asking = false);

  struct Conn;

 private:
  Result<Conn*> Acquire(Deadline deadline, bool* reused);
  void Release(Conn* c, bool broken);
  Result<Conn*> Connect(Deadline deadline);

  const std::string address_;
  const Settings settings_;
  const bool read_only_;
  const int capacity_;

  std::mutex mu_;
  std::condition_variable freed_;
  std::vector<Conn*> idle_;
  int open_ = 0;
};

// The address a redirection ("MOVED 3999 <address>") names, as
// "host:port" with an IPv6 host in brackets. Only ":" and a port alone is a
// host unknown to the cluster: the node `sender` that sent the redirection,
// on that port.
std::string RedirectTarget(std::string_view named, std::string_view sender);

// A deadline error naming the server.
Error DeadlineError(std::string_view address);

}  // namespace kit::redis::detail
