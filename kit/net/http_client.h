// An HTTP/1.1 client for the calls to the sidecar and the other HTTP peers
// (management APIs, object store, exporter, control client).
//
// A client keeps open connections per host and reuses them; a connection
// left idle for Options::idle_timeout is closed. Before an idle connection
// carries a call, it is checked: one on which a byte has arrived since its
// last reply (a peer that answered twice; on TLS, also one held in the TLS
// session), or that the peer has closed, is dropped and the call goes on a
// fresh connection. Bytes that arrive after
// that check are read as the reply of the call under way. A request whose reused
// connection fails before any byte of the reply arrives is sent again once,
// on a fresh connection, when its method is GET, HEAD, OPTIONS or TRACE or
// when none of it was written; any other request that may have reached the
// peer is never sent twice (that call fails as kClosedBeforeReply, or kReset
// when the server reset it). A call never waits for a free connection:
// beyond Options::max_conns_per_host calls in flight to one host, a call
// fails at once with kNoFreeConnection.
//
// Failures come back as a TransportFailure: the kind the caller maps to its
// own error codes, the socket's errno when there was one, and a readable
// cause text. An HTTP status of any value is a Response, not a failure.
//
// Thread-safety: Do and OpenRaw may be called from any number of threads at
// once. A client must outlive its calls. A client with an idle time-out runs
// one thread of its own that closes idle connections.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "kit/common/error.h"
#include "kit/net/http_types.h"

namespace kit::net {

enum class TransportErrorKind {
  kTimeout,            // the call's deadline, or a connect/read/write time-out, passed
  kClosedBeforeReply,  // the server closed the connection before the reply's first byte
  kAborted,            // ECONNABORTED
  kRefused,            // ECONNREFUSED
  kReset,              // ECONNRESET, also while the reply was being received
  kNoFreeConnection,   // max_conns_per_host calls already in flight to the host
  kOther,
};

// "timeout", "closed before reply", ...
std::string_view TransportErrorKindName(TransportErrorKind kind);

struct TransportFailure {
  TransportErrorKind kind = TransportErrorKind::kOther;
  int os_errno = 0;  // the socket's errno, 0 when none was seen
  std::string text;  // the cause, e.g. "Failed to connect to 127.0.0.1 port 1 ..."

  // A plain error carrying the text.
  Error ToError() const { return Error(text); }
};

class RawHttpConnection;

class HttpClient {
 public:
  struct Options {
    std::chrono::milliseconds connect_timeout{0};  // 0: the library's default (300 s)
    // A call fails as a time-out when its connection moves no byte, reading
    // or writing, for this long (whole seconds, rounded up; the larger of the
    // two applies to both directions). 0: none.
    std::chrono::milliseconds read_timeout{0};
    std::chrono::milliseconds write_timeout{0};
    int max_conns_per_host = 0;  // 0: no limit
    std::string ca_file;         // TLS trust: a PEM bundle and/or a hashed folder
    std::string ca_dir;
    std::string cert_file;  // client certificate and key (PEM)
    std::string key_file;
    bool verify = true;       // check the server's certificate and name
    std::string unix_socket;  // when set, every connection goes to this socket
    std::string user_agent;   // sent unless the request names its own; empty: none
    // Idle connections are closed this long after their last call (at the
    // latest half as long again); 0: kept until reused or the client ends.
    // Below the common server keep-alive limits, so a reused connection is
    // rarely one that the server is closing at that moment.
    std::chrono::milliseconds idle_timeout{90000};
  };

  struct Request {
    std::string method = "GET";
    std::string url;      // "http://127.0.0.1:18080/v1/send-topic-msg"
    HttpHeaders headers;  // sent with names exactly as given, in order
    std::string body;
    // The most bytes of reply body taken in; a longer body ends the call as
    // a failure (kOther) once that many arrived. 0: no limit.
    std::size_t max_reply_bytes = 0;
  };

  struct Response {
    int status = 0;
    HttpHeaders headers;  // names as received, in order
    std::string body;
  };

  using CallResult = std::expected<Response, TransportFailure>;

  HttpClient();
  explicit HttpClient(Options options);
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // One exchange. `timeout` bounds the whole exchange (connect, send,
  // receive, and a second attempt when there is one); 0: no bound besides
  // the options' time-outs; negative: fails at once as kTimeout without
  // sending.
  CallResult Do(const Request& request,
                std::chrono::nanoseconds timeout = std::chrono::nanoseconds(0));
  // The same with the exchange ending at `deadline` (nullopt: no bound); a
  // deadline already passed fails at once as kTimeout without sending.
  CallResult DoUntil(const Request& request,
                     std::optional<std::chrono::steady_clock::time_point> deadline);

  // Sends `request` (typically with "Connection: Upgrade" and "Upgrade"
  // headers) on a fresh connection (the Unix socket when the options name
  // one; TLS with the options' TLS settings for an https URL), reads the
  // response head and hands over the connection as a raw stream, whatever
  // the status. The request body, if any, is sent as is with its
  // Content-Length. `timeout` bounds the connect (with the TLS handshake)
  // and the response head.
  std::expected<std::unique_ptr<RawHttpConnection>, TransportFailure> OpenRaw(
      const Request& request, std::chrono::nanoseconds timeout = std::chrono::nanoseconds(0));

  const Options& options() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// A connection taken over after an HTTP upgrade: the response head, then the
// raw stream both ways.
class RawHttpConnection final : public RawStream {
 public:
  ~RawHttpConnection() override;

  int status() const { return status_; }
  const HttpHeaders& headers() const { return headers_; }

  Result<std::size_t> Read(char* data, std::size_t size) override;
  Result<void> Write(std::string_view data) override;
  void CloseWrite() override;
  void Close() override;
  void SetReadDeadline(std::optional<std::chrono::steady_clock::time_point> deadline) override;

 private:
  friend class HttpClient;
  RawHttpConnection(int status, HttpHeaders headers, std::unique_ptr<RawStream> stream);
  int status_;
  HttpHeaders headers_;
  std::unique_ptr<RawStream> stream_;
};

}  // namespace kit::net
