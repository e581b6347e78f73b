// Pooled connections to one server, and the single-server client.

#include <fcntl.h>
#include <hiredis/hiredis.h>
#include <sys/time.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "kit/redis/internal.h"
#include "kit/redis/redis.h"

namespace kit::redis {
namespace detail {

// One hiredis connection held by the pool. `timeout` remembers the socket time-out set last, so Do
// calls redisSetTimeout only when the budget changes; the starting -1 ms matches no real budget,
// so the first Do always sets it.
struct NodePool::Conn {
  redisContext* ctx = nullptr;
  std::chrono::milliseconds timeout{-1};  // the socket time-out set last

  ~Conn() {
    if (ctx != nullptr) redisFree(ctx);
  }
};

namespace {

using std::chrono::milliseconds;

// Budgets under 1 ms are raised to 1 ms so the socket still gets a positive time-out. For example,
// 1500 ms becomes 1 s plus 500000 µs.
timeval ToTimeval(milliseconds d) {
  if (d < milliseconds(1)) d = milliseconds(1);
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(d.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((d.count() % 1000) * 1000);
  return tv;
}

// The time left before the deadline, at most `limit`; zero or less when
// the deadline has passed.
milliseconds Budget(Deadline deadline, milliseconds limit) {
  if (!deadline) return limit;
  auto left = std::chrono::duration_cast<milliseconds>(*deadline - Clock::now());
  // For example, with a deadline 300 ms away and a limit of 1000 ms, the budget is 300 ms.
  return std::min(left, limit);
}

// Copies a hiredis reply into an owned Reply, recursing into arrays. Strings, statuses and errors
// are copied with their length, so zero bytes survive. Other types, nil among them, return the
// Reply as default-constructed.
Reply Convert(const redisReply* r) {
  Reply out;
  switch (r->type) {
    case REDIS_REPLY_STRING:
      out.type = Reply::Type::kString;
      out.str.assign(r->str, r->len);
      break;
    case REDIS_REPLY_STATUS:
      out.type = Reply::Type::kStatus;
      out.str.assign(r->str, r->len);
      break;
    case REDIS_REPLY_ERROR:
      out.type = Reply::Type::kError;
      out.str.assign(r->str, r->len);
      break;
    case REDIS_REPLY_INTEGER:
      out.type = Reply::Type::kInteger;
      out.integer = r->integer;
      break;
    case REDIS_REPLY_ARRAY:
      out.type = Reply::Type::kArray;
      out.elements.reserve(r->elements);
      for (size_t i = 0; i < r->elements; ++i) out.elements.push_back(Convert(r->element[i]));
      break;
    default:
      break;
  }
  return out;
}

struct ReplyFree {
  void operator()(redisReply* r) const { freeReplyObject(r); }
};
using ReplyPtr = std::unique_ptr<redisReply, ReplyFree>;

// Only queues the command in hiredis's output buffer; it is sent by the next redisGetReply.
// Several Appends followed by as many Reads therefore form a pipeline. Passing explicit lengths
// lets arguments hold zero bytes.
void Append(redisContext* c, std::span<const std::string_view> argv) {
  std::vector<const char*> ptrs;
  std::vector<size_t> lens;
  ptrs.reserve(argv.size());
  lens.reserve(argv.size());
  for (auto a : argv) {
    ptrs.push_back(a.data());
    lens.push_back(a.size());
  }
  redisAppendCommandArgv(c, static_cast<int>(argv.size()), ptrs.data(), lens.data());
}

// errno of the last failed read or write, taken before anything else can
// change it.
thread_local int last_io_errno = 0;

// Why the connection failed, for the error text.
std::string ConnError(const redisContext* c) {
  // EAGAIN or EWOULDBLOCK after an I/O error means the socket time-out set through redisSetTimeout
  // ran out.
  if (c->err == REDIS_ERR_IO && (last_io_errno == EAGAIN || last_io_errno == EWOULDBLOCK)) {
    return "i/o timeout";
  }
  if (c->err == REDIS_ERR_EOF) return "connection closed by the server";
  return c->errstr[0] != '\0' ? std::string(c->errstr) : std::string("i/o error");
}

// True when the server closed a connection that was idle: the command may
// be sent again on a new one.
bool ClosedByServer(const redisContext* c) {
  return c->err == REDIS_ERR_EOF ||
         (c->err == REDIS_ERR_IO && (last_io_errno == ECONNRESET || last_io_errno == EPIPE));
}

// Blocks until one whole reply is parsed or the socket time-out fires. errno is saved at once so
// that ConnError and ClosedByServer see the value from the failing call.
Result<ReplyPtr> Read(redisContext* c) {
  void* raw = nullptr;
  if (redisGetReply(c, &raw) != REDIS_OK || raw == nullptr) {
    last_io_errno = errno;
    return Fail(Error(ConnError(c)));
  }
  return ReplyPtr(static_cast<redisReply*>(raw));
}

}  // namespace

Error DeadlineError(std::string_view address) {
  return Error("redis " + std::string(address) + ": time budget spent");
}

Result<std::pair<std::string, int>> SplitAddress(std::string_view address) {
  auto colon = address.rfind(':');
  int port = 0;
  if (colon == std::string_view::npos)
    return Fail(Error("redis: bad address " + std::string(address)));
  auto p = address.substr(colon + 1);
  // from_chars must consume the whole port text, so "6379x" fails.
  auto [end, ec] = std::from_chars(p.data(), p.data() + p.size(), port);
  if (ec != std::errc() || end != p.data() + p.size() || port <= 0 || port > 65535) {
    return Fail(Error("redis: bad address " + std::string(address)));
  }
  std::string host(address.substr(0, colon));
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  return std::pair<std::string, int>(host.empty() ? "127.0.0.1" : host, port);
}

// The capacity is pool_size when positive. Otherwise it is ten per hardware thread, with a
// reported 0 counted as 1, so 8 threads give 80.
NodePool::NodePool(std::string address, const Settings& settings, bool read_only)
    : address_(std::move(address)),
      settings_(settings),
      read_only_(read_only),
      capacity_(settings.pool_size > 0
                    ? settings.pool_size
                    : 10 * static_cast<int>(std::max(1u, std::thread::hardware_concurrency()))) {}

NodePool::~NodePool() {
  for (Conn* c : idle_) delete c;
}

// The connect gets the smaller of the deadline and connect_timeout. AUTH (when a password is set)
// and READONLY (for read-only pools) then each get their own I/O budget. On any failure the
// unique_ptr frees the connection, and Acquire gives back the open_ slot it reserved.
Result<NodePool::Conn*> NodePool::Connect(Deadline deadline) {
  auto hp = SplitAddress(address_);
  if (!hp) return Fail(std::move(hp).error());
  auto budget = Budget(deadline, settings_.connect_timeout);
  if (budget <= milliseconds(0)) return Fail(DeadlineError(address_));
  auto conn = std::make_unique<Conn>();
  conn->ctx = redisConnectWithTimeout(hp->first.c_str(), hp->second, ToTimeval(budget));
  if (conn->ctx == nullptr) return Fail(Error("redis " + address_ + ": out of memory"));
  last_io_errno = errno;
  if (conn->ctx->err != 0) return Fail(Error("redis " + address_ + ": " + ConnError(conn->ctx)));
  // The library opens its socket inheritable: marked at once, so that a
  // process the program starts does not keep it.
  ::fcntl(conn->ctx->fd, F_SETFD, FD_CLOEXEC);
  // An error reply, such as a refused password, becomes a failure that names the step.
  auto handshake = [&](std::span<const std::string_view> argv,
                       std::string_view what) -> Result<void> {
    auto io = Budget(deadline, settings_.io_timeout);
    if (io <= milliseconds(0)) return Fail(DeadlineError(address_));
    redisSetTimeout(conn->ctx, ToTimeval(io));
    Append(conn->ctx, argv);
    auto r = Read(conn->ctx);
    if (!r) return Fail(Error("redis " + address_ + ": " + r.error().Text()));
    if ((*r)->type == REDIS_REPLY_ERROR) {
      return Fail(Error("redis " + address_ + ": " + std::string(what) + ": " +
                        std::string((*r)->str, (*r)->len)));
    }
    return {};
  };
  if (!settings_.password.empty()) {
    const std::string_view auth[] = {"AUTH", settings_.password};
    KIT_TRY(handshake(auth, "AUTH refused"));
  }
  if (read_only_) {
    const std::string_view ro[] = {"READONLY"};
    KIT_TRY(handshake(ro, "READONLY refused"));
  }
  // Ownership passes to the pool: Release deletes a broken connection, and the destructor deletes
  // idle ones.
  return conn.release();
}

// Hands out the idle connection returned most recently, or reserves a slot in open_ and connects
// with the lock released, so other callers are not held up during the network round trip. `reused`
// tells Do whether a failure may come from an idle connection that the server closed.
Result<NodePool::Conn*> NodePool::Acquire(Deadline deadline, bool* reused) {
  std::unique_lock lock(mu_);
  // Without a deadline a caller waits at most one I/O time-out for a free
  // connection.
  const auto until = deadline ? *deadline : Clock::now() + settings_.io_timeout;
  while (idle_.empty() && open_ >= capacity_) {
    // The condition is checked again after each wake-up, since another waiter may have taken the
    // freed connection. The call fails only when time is up and nothing is free.
    if (freed_.wait_until(lock, until) == std::cv_status::timeout && idle_.empty() &&
        open_ >= capacity_) {
      return Fail(Error("redis " + address_ + ": no free connection before the time budget ended"));
    }
  }
  if (!idle_.empty()) {
    Conn* c = idle_.back();
    idle_.pop_back();
    *reused = true;
    return c;
  }
  ++open_;
  lock.unlock();
  *reused = false;
  auto c = Connect(deadline);
  if (!c) {
    // A failed connect gives back its slot and wakes one waiter, which may then connect itself.
    lock.lock();
    --open_;
    freed_.notify_one();
  }
  return c;
}

// A broken connection frees its open_ slot and is deleted outside the lock; a good one goes back
// to idle_. Either way one waiter in Acquire is woken.
void NodePool::Release(Conn* c, bool broken) {
  {
    std::lock_guard lock(mu_);
    if (broken) {
      --open_;
    } else {
      idle_.push_back(c);
    }
  }
  if (broken) delete c;
  freed_.notify_one();
}

// Sends argv on a pooled connection and converts the reply. Only a failure on attempt 0, on a
// reused connection that the server closed, loops to a second connection. Every other I/O failure
// drops the connection and returns an error naming the server.
Result<Reply> NodePool::Do(std::span<const std::string_view> argv, Deadline deadline, bool asking) {
  for (int attempt = 0;; ++attempt) {
    bool reused = false;
    auto got = Acquire(deadline, &reused);
    if (!got) return Fail(std::move(got).error());
    Conn* c = *got;
    auto io = Budget(deadline, settings_.io_timeout);
    // The budget ran out before anything was sent, so the connection is still usable and goes back
    // to idle.
    if (io <= milliseconds(0)) {
      Release(c, false);
      return Fail(DeadlineError(address_));
    }
    if (io != c->timeout) {
      redisSetTimeout(c->ctx, ToTimeval(io));
      c->timeout = io;
    }
    // ASKING and the command are queued together, so both go out on the same connection and reach
    // the same node in that order.
    if (asking) {
      const std::string_view ask[] = {"ASKING"};
      Append(c->ctx, ask);
    }
    Append(c->ctx, argv);
    // Starts as a failure; one of the reads below always overwrites it.
    Result<ReplyPtr> r = Fail(Error(""));
    if (asking) {
      r = Read(c->ctx);
      // If ASKING is refused, the command's own reply is still read so the connection stays in
      // step. If that read fails, the connection is dropped. The ASKING error is what the caller
      // gets.
      if (r && (*r)->type == REDIS_REPLY_ERROR) {
        // The command's reply is still to come on this connection.
        Reply err = Convert(r->get());
        bool ok = static_cast<bool>(Read(c->ctx));
        Release(c, !ok);
        return err;
      }
    }
    // Without ASKING this is the only read. With ASKING it reads the command's reply once ASKING's
    // answer has been dropped; if the ASKING read itself failed, r keeps that failure.
    if (!asking || r) r = Read(c->ctx);
    if (r) {
      Reply out = Convert(r->get());
      Release(c, false);
      return out;
    }
    const bool retry = reused && attempt == 0 && ClosedByServer(c->ctx);
    // The reason is taken before Release can delete the context.
    std::string why = ConnError(c->ctx);
    Release(c, true);
    if (!retry) return Fail(Error("redis " + address_ + ": " + why));
  }
}

}  // namespace detail

namespace {

class NodeClient final : public Client {
 public:
  NodeClient(std::string address, const Settings& settings)
      : pool_(address.empty() ? std::string("127.0.0.1:6379") : std::move(address), settings,
              false) {}

  Result<Reply> Do(std::span<const std::string_view> argv, Deadline deadline) override {
    return pool_.Do(argv, deadline);
  }

 private:
  detail::NodePool pool_;
};

}  // namespace

ClientPtr NewNodeClient(std::string address, Settings settings) {
  return std::make_shared<NodeClient>(std::move(address), settings);
}

}  // namespace kit::redis
