// Server-side TLS for the HTTP server (kit/net/http_server.h): the loaded
// certificate, key and optional client-certificate trust, and the TLS stream
// over an accepted socket.
//
// A context is loaded once and handed to the server through its options; it
// is kept apart from the server so that only programs that serve TLS carry
// the TLS library. With a client CA file, every client must present a
// certificate that chains to it, or the handshake fails. TLS 1.2 or later.
//
// Thread-safety: a loaded context is immutable; Accept may be called from
// any number of threads at once. The streams it returns follow RawStream's
// rules (one reader and one writer at a time; Close from any thread).
#pragma once

#include <memory>
#include <string>

#include "kit/common/result.h"
#include "kit/net/http_types.h"

namespace kit::net {

struct TlsServerFiles {
  std::string cert_file;  // PEM: the server certificate, then any intermediates
  std::string key_file;   // PEM private key of the certificate
  // PEM bundle of the CAs that client certificates must chain to; empty: no
  // client certificate is asked for.
  std::string client_ca_file;
};

class TlsServerContext {
 public:
  virtual ~TlsServerContext() = default;

  // Reads and checks the files; a failure names the file and the TLS
  // library's reason.
  static Result<std::shared_ptr<const TlsServerContext>> Load(const TlsServerFiles& files);

  // Runs the server side of the handshake on the connected socket `fd`
  // (switched to non-blocking mode) and returns the encrypted stream over it.
  // The descriptor stays owned by the caller, who closes it after the stream
  // is gone; shutting it down wakes a blocked handshake, Read or Write.
  virtual Result<std::unique_ptr<RawStream>> Accept(int fd) const = 0;
};

}  // namespace kit::net
