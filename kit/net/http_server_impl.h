// The server's state, shared by its life cycle and accept loop
// (http_server.cc) and the setting up of its listener (http_server_listen.cc).
// It holds Asio objects, so only those two files include it. Internal to
// kit/net.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <boost/asio/basic_socket_acceptor.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/generic/stream_protocol.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "kit/net/http_server_internal.h"

namespace kit::net {

// Short names for the Asio types of the server's files.
namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using generic_stream = asio::generic::stream_protocol;
using error_code = boost::system::error_code;

namespace internal {

struct Conn {
  explicit Conn(int f) : fd(f) {}
  std::uint64_t id = 0;
  int fd;               // owned; closed by the connection's thread
  bool closed = false;  // guarded by Impl::mu
  std::thread thread;
};

}  // namespace internal

struct HttpServer::Impl final : internal::ConnHost {
  explicit Impl(Options o) : opts(std::move(o)), budget(opts.body_budget) {}

  Options opts;
  internal::RouteTable routes;

  // Run by the accept thread: the listener only. Connections do blocking I/O
  // on their own threads on bare descriptors, never watched by an event loop
  // (which would wake on every packet).
  asio::io_context io;
  asio::basic_socket_acceptor<generic_stream> acceptor{io};
  asio::steady_timer backoff{io};
  std::chrono::milliseconds backoff_delay{0};
  // Keeps the accept thread's loop alive while accepting pauses.
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
  internal::BodyBudget budget;
  std::thread accept_thread;
  std::atomic<std::uint16_t> port{0};
  std::string address;
  // The socket file made by Start: removed by Stop while it is still ours.
  bool socket_file = false;
  dev_t socket_dev = 0;
  ino_t socket_ino = 0;

  std::mutex mu;
  std::condition_variable stop_cv;  // wakes delayed replies on Stop
  bool started = false;
  bool stopping = false;
  std::atomic<bool> stop_flag{false};  // `stopping` for the request path, read without the lock
  std::uint64_t next_id = 0;
  std::unordered_map<std::uint64_t, std::unique_ptr<internal::Conn>> conns;
  std::vector<std::uint64_t> finished;  // connection threads that ended
  bool accept_paused = false;           // max_connections are being served

  // Connections being served; under mu.
  std::size_t Live() const { return conns.size() - finished.size(); }

  Result<void> ListenTcp();
  Result<void> ListenUnix();
  void Accept();
  void Spawn(int fd);  // takes the accepted connection over
  void Reap();
  void Serve(internal::Conn& c);

  // What the connections' loops ask of the server.
  const Options& options() const override { return opts; }
  internal::BodyBudget& body_budget() override { return budget; }
  bool stop_requested() const override { return stop_flag.load(std::memory_order_relaxed); }
  void Dispatch(const Request& req, Response& resp) override { routes.Dispatch(req, resp); }
  bool WaitDelay(std::chrono::milliseconds d) override;
};

}  // namespace kit::net
