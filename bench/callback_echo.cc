/*
 * Runs a Beast echo server and a one-shot client on blocking Asio calls. The constructor starts an
 * accept thread that spawns one worker per accepted connection, and each worker runs Serve until a
 * read or write fails. The destructor shuts the acceptor down, joins the accept thread and then
 * every worker. PostFrame opens a connection of its own, sends one HTTP/1.1 POST and reads one
 * reply.
 */
#include "bench/callback_echo.h"

#include <sys/socket.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <thread>
#include <utility>
#include <vector>

namespace bench {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

// One buffer is kept across requests because a read can take in bytes of the next request on the
// connection. Returns on the first read or write error, such as the client closing, which ends the
// worker.
void Serve(tcp::socket& sock) {
  boost::system::error_code ec;
  sock.set_option(tcp::no_delay(true), ec);
  beast::flat_buffer buf;
  for (;;) {
    http::request<http::string_body> req;
    http::read(sock, buf, req, ec);
    if (ec) return;
    http::response<http::string_body> res{http::status::ok, req.version()};
    res.set("v", req["v"]);
    res.body() = std::move(req.body());
    res.keep_alive(req.keep_alive());
    res.prepare_payload();
    http::write(sock, res, ec);
    if (ec) return;
  }
}

}  // namespace

struct EchoServer::Impl {
  asio::io_context io;
  // Binding port 0 lets the system pick a free port, which port() reads back.
  tcp::acceptor acceptor{io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)};
  std::thread accept_thread;
  std::vector<std::thread> workers;  // touched by the accept thread only until it ends
};

EchoServer::EchoServer() : impl_(std::make_unique<Impl>()) {
  Impl& m = *impl_;
  m.accept_thread = std::thread([&m] {
    for (;;) {
      boost::system::error_code ec;
      tcp::socket s(m.io);
      m.acceptor.accept(s, ec);
      if (ec) return;
      // Each worker owns its moved-in socket; the vector is joined only after the accept thread
      // has ended.
      m.workers.emplace_back([sock = std::move(s)]() mutable { Serve(sock); });
    }
  });
}

EchoServer::~EchoServer() {
  ::shutdown(impl_->acceptor.native_handle(), SHUT_RDWR);  // wakes the blocked accept
  impl_->accept_thread.join();
  for (auto& t : impl_->workers) t.join();
}

std::uint16_t EchoServer::port() const { return impl_->acceptor.local_endpoint().port(); }

std::optional<std::string> PostFrame(std::uint16_t port, std::string_view v,
                                     const std::string& body) {
  asio::io_context io;
  tcp::socket sock(io);
  boost::system::error_code ec;
  sock.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), ec);
  if (ec) return std::nullopt;
  http::request<http::string_body> req{http::verb::post, "/v1/newmsg", 11};
  req.set(http::field::host, "127.0.0.1");
  req.set("v", beast::string_view(v.data(), v.size()));
  req.body() = body;
  req.prepare_payload();
  http::write(sock, req, ec);
  beast::flat_buffer buf;
  http::response<http::string_body> res;
  if (!ec) http::read(sock, buf, res, ec);
  if (ec || res.result() != http::status::ok) return std::nullopt;
  return std::move(res.body());
}

}  // namespace bench
