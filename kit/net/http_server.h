// A small HTTP/1.1 server: the callback server, the control servers and the
// test peers all stand on it.
//
// Requests are routed by method and exact path. A request for an unknown path
// gets 404; a known path asked with another method gets 405 with an Allow
// header; a path that differs from a route only by a trailing slash and/or by
// letter case is redirected to the route (301 for GET, 307 for any other
// method, so that a body is sent again). Prefix routes catch whatever no
// exact route or redirect takes.
//
// It listens on TCP or, when Options::unix_socket names a path, on a Unix
// socket there; with Options::tls every connection speaks TLS (see
// kit/net/tls.h), taken-over connections included.
//
// Every connection is served on a thread of its own, for as long as the
// client keeps it open (within the options' time-outs); the handler runs on
// that thread, so handlers must allow concurrent calls. Header names reach the handler exactly as the
// client sent them, in their order. A handler that throws, whatever it
// throws, gets its request answered 500 and its connection closed; the
// server goes on serving.
//
// Thread-safety: register every route before Start. Start, Stop and port may
// be called from any thread; Stop closes the listener and every connection
// and joins all threads (a handler that is running is waited for).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "kit/common/result.h"
#include "kit/net/http_types.h"

namespace kit::net {

class TlsServerContext;

class HttpServer {
 public:
  struct Options {
    std::string host = "127.0.0.1";
    std::uint16_t port = 0;  // 0: any free port, see port()
    // When set, the server listens on a Unix socket at this path instead of
    // TCP (host and port are not used). The socket file is created with mode
    // 0660 and removed on Stop; a socket file that no process listens on any
    // more (left by an ended process) is replaced, any other file is not.
    std::string unix_socket;
    // When set, connections speak TLS with this context.
    std::shared_ptr<const TlsServerContext> tls;
    // Largest accepted request body; a larger one is refused with 413
    // before it is read.
    std::uint64_t body_limit = 1073741824;
    // Largest accepted request head (request line and header lines); a
    // larger one gets 431.
    std::uint32_t header_limit = 1 << 20;
    // Most fields of one request, its head's and a chunked body's trailer
    // fields together; one more gets 431 and the connection is closed. A
    // field takes a few bytes of a head but some tens of bytes of memory
    // (and a property of the local HTTP entry some hundred): the default
    // keeps a head of many tiny fields within a small multiple of
    // header_limit. 0: no limit.
    std::uint32_t max_header_fields = 10000;
    // A connection is closed without a reply when a request head has not
    // fully arrived this long after the connection opened or the head's
    // first byte came. 0: no limit.
    std::chrono::milliseconds header_timeout{0};
    // A connection is closed without a reply when its request body, of
    // declared length or chunked (chunk sizes, extensions, data and
    // trailers), has not arrived whole this long after the end of its head,
    // or after it got room in the body budget when it waited for that; a
    // body that waits this long for room in the budget is refused with 503.
    // 0: no limit.
    std::chrono::milliseconds body_timeout{0};
    // A kept-alive connection on which no next request begins this long
    // after the last reply is closed. 0: no limit.
    std::chrono::milliseconds idle_timeout{0};
    // At most this many connections are served at once; further ones wait
    // in the listen queue until one ends. 0: no limit.
    int max_connections = 0;
    // At most this many bytes of request bodies are held at once across all
    // connections, until the reply is written. A body of declared length
    // takes its whole length before it is read, or nothing: it waits for
    // room within body_timeout, then gets 503 (no waiting, 503 at once, when
    // body_timeout is 0). A chunked body is charged as its bytes arrive and
    // is refused with 503 at once when they find no room. No body waits for
    // room while it holds some, so waiting bodies never block each other.
    // One body alone always fits. 0: no limit.
    // A server with a budget should set body_timeout as well: a client that
    // declares a large body and then sends nothing holds that length of the
    // budget until the body time-out, and without one for as long as it
    // keeps its connection open.
    std::uint64_t body_budget = 0;
  };

  struct Request {
    std::string method;   // as sent, e.g. "POST"
    std::string target;   // the request target as sent
    std::string path;     // target up to '?'
    std::string query;    // raw text after '?', empty when none
    int version = 11;     // 10 or 11
    HttpHeaders headers;  // names exactly as sent, in order
    // A handler may take the body (std::move) instead of copying it; the
    // server fills it anew for the next request.
    mutable std::string body;
    std::string remote_address;  // "ip:port" of the peer; "@" on a Unix socket

    // The value of the first header named exactly `name`; empty when none.
    std::string_view Header(std::string_view name) const { return headers.Get(name); }
    // The same with the letter case of the name ignored.
    std::string_view HeaderFold(std::string_view name) const { return headers.GetFold(name); }
  };

  struct Response {
    // What the server does with the connection once the handler returns.
    enum Action {
      kReply,  // write the response (the default)
      kClose,  // close the connection without writing anything
      kReset,  // abort the connection with a TCP reset, writing nothing
    };

    int status = 200;
    HttpHeaders headers;  // written with their names as given
    std::string body;
    Action action = kReply;
    // Waited before acting (a misbehaving test peer); Stop cuts it short.
    std::chrono::milliseconds delay{0};
    // When set, called after the response is written (e.g. a 101 reply to
    // an upgrade): the callee owns the raw connection until it returns,
    // then the server closes it. Bytes the client sent after the request
    // head and body are read first from the stream.
    std::function<void(RawStream&)> hijack;
  };

  // Fills the response. The request and response objects are reused for the
  // next request on the connection: keep no reference to them.
  using Handler = std::function<void(const Request&, Response&)>;

  HttpServer();
  explicit HttpServer(Options options);
  ~HttpServer();  // Stop
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Serves `method` requests for exactly `path` ("/v1/newmsg"). A later
  // registration of the same method and path replaces the earlier one.
  void Handle(std::string_view method, std::string_view path, Handler handler);
  // Serves requests whose path begins with `prefix` and that no exact route
  // matches; the longest prefix wins. An empty method matches any method.
  void HandlePrefix(std::string_view method, std::string_view prefix, Handler handler);

  // Binds, listens and starts accepting. A failure to listen is returned
  // with the system's text.
  Result<void> Start();
  // The bound port (the chosen one when Options::port was 0); 0 before Start
  // and on a Unix socket.
  std::uint16_t port() const;
  // "host:port" of the listener; the socket path on a Unix socket.
  std::string address() const;
  void Stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace kit::net
