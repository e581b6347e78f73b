// Redis clients: one server, or a cluster of masters with its slot routing.
//
//   auto c = redis::NewNodeClient("127.0.0.1:6379", {.password = pw});
//   auto r = c->Do({"HGET", key, field}, deadline);
//
// A command is given as its argument list; every argument travels as one
// argument of the protocol, never spliced into a command text. A command
// names at most one key, in its second argument (GET, HGET, HGETALL, SET,
// ...); commands without a key (PING, CLUSTER, INFO, DBSIZE, ECHO, TIME)
// go to any node.
//
// Connections are made on first use, pooled per node (up to `pool_size` at
// once; a caller waits for a free one until its deadline) and dropped after
// an I/O failure; a command that fails on a reused connection because the
// server closed it is sent once more on a new one. Every command ends by the
// earlier of its deadline and the settings' time-outs.
//
// The cluster client keeps the slot map read from CLUSTER SLOTS (asked of the
// known nodes, then the seeds). A MOVED reply sends the command to the named
// node and reloads the map; an ASK reply sends ASKING and the command to the
// named node once. At most `max_redirects` redirections per command.
//
// Threads: clients are safe to use from any number of threads at once. The
// text forms of Settings mask the password.
#pragma once

#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kit/common/result.h"

namespace kit::redis {

using Clock = std::chrono::steady_clock;
using Deadline = std::optional<Clock::time_point>;

struct Reply {
  enum class Type { kNil, kString, kStatus, kInteger, kArray, kError };
  Type type = Type::kNil;
  std::string str;  // kString, kStatus, kError
  long long integer = 0;
  std::vector<Reply> elements;  // kArray

  bool IsNil() const { return type == Type::kNil; }
  bool IsError() const { return type == Type::kError; }
};

struct Settings {
  std::string password;    // AUTH on every new connection when not empty
  int pool_size = 0;       // connections per node; 0: 10 per CPU
  bool read_only = false;  // cluster: reads go to a replica of the slot when one is known
  std::chrono::milliseconds connect_timeout{5000};
  std::chrono::milliseconds io_timeout{3000};
  int max_redirects = 8;

  // "{pool_size:.. read_only:.. password:******}" (the password only when set).
  std::string String() const;
};

class Client {
 public:
  virtual ~Client() = default;
  // The server's reply; an error reply is a Reply of type kError, a failure
  // to reach a server or to get an answer by the deadline is an error.
  virtual Result<Reply> Do(std::span<const std::string_view> argv, Deadline deadline) = 0;
  Result<Reply> Do(std::initializer_list<std::string_view> argv, Deadline deadline) {
    return Do(std::span<const std::string_view>(argv.begin(), argv.size()), deadline);
  }
};

using ClientPtr = std::shared_ptr<Client>;

// One server at "host:port" (an empty address: "127.0.0.1:6379").
ClientPtr NewNodeClient(std::string address, Settings settings);
// A cluster found through the seed addresses ("host:port" each).
ClientPtr NewClusterClient(std::vector<std::string> seeds, Settings settings);

// The cluster's hash slot of a key: CRC16 (XMODEM) of the key, or of the part
// between the first "{" and the next "}" when that part is not empty, modulo
// 16384.
std::uint16_t KeySlot(std::string_view key);
inline constexpr int kSlotCount = 16384;

}  // namespace kit::redis
