#include "kit/net/tls.h"

#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <time.h>

#include <atomic>
#include <cerrno>
#include <mutex>

#include "kit/common/error.h"
#include "kit/net/fd_stream.h"

namespace kit::net {
namespace {

// The oldest queued reason of the calling thread's TLS error queue, which is
// emptied.
std::string SslReason() {
  unsigned long e = ERR_get_error();
  std::string text;
  if (e != 0) {
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    text = buf;
  }
  ERR_clear_error();
  return text.empty() ? "unknown error" : text;
}

// The TLS library writes to the socket with plain write(2): a peer that went
// away would raise SIGPIPE and end the process. While this is alive, SIGPIPE
// is blocked for the calling thread, and one raised meanwhile is taken off
// again, so the write fails with EPIPE instead.
class SigpipeGuard {
 public:
  SigpipeGuard() {
    sigemptyset(&pipe_);
    sigaddset(&pipe_, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_, &old_);
    sigset_t pending;
    sigpending(&pending);
    was_pending_ = sigismember(&pending, SIGPIPE) == 1;
  }
  ~SigpipeGuard() {
    if (!was_pending_) {
      sigset_t pending;
      sigpending(&pending);
      if (sigismember(&pending, SIGPIPE) == 1) {
        timespec zero{0, 0};
        int saved = errno;
        sigtimedwait(&pipe_, nullptr, &zero);
        errno = saved;
      }
    }
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }
  SigpipeGuard(const SigpipeGuard&) = delete;
  SigpipeGuard& operator=(const SigpipeGuard&) = delete;

 private:
  sigset_t pipe_;
  sigset_t old_;
  bool was_pending_ = false;
};

// TLS over a non-blocking socket. Every call into the TLS library is made
// under one lock, and the lock is never held while waiting for the socket, so
// a reader blocked in Read does not stop a writer.
class TlsStream final : public RawStream {
 public:
  TlsStream(SSL* ssl, int fd) : ssl_(ssl), fd_(fd) {}
  ~TlsStream() override {
    // Ends the session with its closing alert, so that the peer sees a clean
    // end of the stream; one attempt, the socket does not block.
    if (!closed_.load(std::memory_order_acquire) && !write_closed_) {
      SigpipeGuard no_sigpipe;
      SSL_shutdown(ssl_);
      ERR_clear_error();
    }
    SSL_free(ssl_);
  }

  // Drives one TLS operation to completion: `op` returns 1 on success, else
  // the library's return value. Returns 1, 0 for the end of the stream, or
  // -1 with `error` set.
  template <class Op>
  int Drive(Op op, std::string& error, internal::Deadline deadline = std::nullopt) {
    for (;;) {
      if (closed_.load(std::memory_order_acquire)) return 0;
      short wait = 0;
      {
        std::lock_guard lock(mu_);
        SigpipeGuard no_sigpipe;
        ERR_clear_error();
        errno = 0;
        int r = op();
        if (r == 1) return 1;
        int err = SSL_get_error(ssl_, r);
        switch (err) {
          case SSL_ERROR_WANT_READ:
            wait = POLLIN;
            break;
          case SSL_ERROR_WANT_WRITE:
            wait = POLLOUT;
            break;
          case SSL_ERROR_ZERO_RETURN:
            return 0;
          case SSL_ERROR_SYSCALL: {
            int e = errno;
            if (ERR_peek_error() == 0 && e == 0) return 0;  // the peer went away
            error = e != 0 ? internal::ErrnoText(e) : SslReason();
            ERR_clear_error();
            return -1;
          }
          default:
            error = SslReason();
            return -1;
        }
      }
      internal::WaitResult w = internal::WaitFd(fd_, wait, deadline);
      if (w == internal::WaitResult::kTimedOut) {
        error = "i/o timeout";
        return -1;
      }
      if (w == internal::WaitResult::kFailed) {
        error = internal::ErrnoText(errno);
        return -1;
      }
    }
  }

  Result<void> Handshake() {
    std::string error;
    int r = Drive([&] { return SSL_accept(ssl_); }, error);
    if (r == 1) return {};
    if (r == 0) return Fail(Error("tls handshake: the peer closed the connection"));
    return Fail(PlainErrorf("tls handshake: %s", error));
  }

  Result<std::size_t> Read(char* data, std::size_t size) override {
    if (size == 0) return std::size_t{0};
    std::size_t n = 0;
    std::string error;
    int r = Drive([&] { return SSL_read_ex(ssl_, data, size, &n); }, error, read_deadline_);
    if (r == 1) return n;
    if (r == 0) return std::size_t{0};
    return Fail(PlainErrorf("read: %s", error));
  }

  Result<void> Write(std::string_view data) override {
    while (!data.empty()) {
      std::size_t n = 0;
      std::string error;
      int r = Drive([&] { return SSL_write_ex(ssl_, data.data(), data.size(), &n); }, error);
      if (r == 0) return Fail(Error("write: the connection is closed"));
      if (r < 0) return Fail(PlainErrorf("write: %s", error));
      data.remove_prefix(n);
    }
    return {};
  }

  void CloseWrite() override {
    {
      std::lock_guard lock(mu_);
      SigpipeGuard no_sigpipe;
      ERR_clear_error();
      SSL_shutdown(ssl_);  // sends the closing alert; the peer's is not awaited
      ERR_clear_error();
      write_closed_ = true;
    }
    ::shutdown(fd_, SHUT_WR);
  }

  void Close() override {
    closed_.store(true, std::memory_order_release);
    ::shutdown(fd_, SHUT_RDWR);
  }

  void SetReadDeadline(internal::Deadline deadline) override { read_deadline_ = deadline; }

 private:
  std::mutex mu_;
  internal::Deadline read_deadline_;  // used by the reader only
  SSL* ssl_;
  int fd_;
  bool write_closed_ = false;  // guarded by mu_
  std::atomic<bool> closed_{false};
};

class OpenSslServerContext final : public TlsServerContext {
 public:
  explicit OpenSslServerContext(SSL_CTX* ctx) : ctx_(ctx) {}
  ~OpenSslServerContext() override { SSL_CTX_free(ctx_); }

  Result<std::unique_ptr<RawStream>> Accept(int fd) const override {
    int flags = ::fcntl(fd, F_GETFL, 0);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) {
      return Fail(PlainErrorf("tls: %s", internal::ErrnoText(errno)));
    }
    SSL* ssl = SSL_new(ctx_);
    if (ssl == nullptr) return Fail(PlainErrorf("tls: %s", SslReason()));
    auto stream = std::make_unique<TlsStream>(ssl, fd);
    if (SSL_set_fd(ssl, fd) != 1) return Fail(PlainErrorf("tls: %s", SslReason()));
    KIT_TRY(stream->Handshake());
    return std::unique_ptr<RawStream>(std::move(stream));
  }

 private:
  SSL_CTX* ctx_;
};

}  // namespace

Result<std::shared_ptr<const TlsServerContext>> TlsServerContext::Load(
    const TlsServerFiles& files) {
  ERR_clear_error();
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  if (ctx == nullptr) return Fail(PlainErrorf("tls: %s", SslReason()));
  auto holder = std::make_shared<OpenSslServerContext>(ctx);
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  // Many peers close without the closing alert; that is the end of the
  // stream, not an error.
  SSL_CTX_set_options(ctx, SSL_OP_IGNORE_UNEXPECTED_EOF);
  SSL_CTX_set_mode(ctx, SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  if (SSL_CTX_use_certificate_chain_file(ctx, files.cert_file.c_str()) != 1) {
    return Fail(PlainErrorf("tls: load certificate %s: %s", files.cert_file, SslReason()));
  }
  if (SSL_CTX_use_PrivateKey_file(ctx, files.key_file.c_str(), SSL_FILETYPE_PEM) != 1) {
    return Fail(PlainErrorf("tls: load key %s: %s", files.key_file, SslReason()));
  }
  if (SSL_CTX_check_private_key(ctx) != 1) {
    return Fail(PlainErrorf("tls: key %s does not match certificate %s: %s", files.key_file,
                            files.cert_file, SslReason()));
  }
  if (!files.client_ca_file.empty()) {
    const char* ca = files.client_ca_file.c_str();
    STACK_OF(X509_NAME)* names = SSL_load_client_CA_file(ca);
    if (names == nullptr || SSL_CTX_load_verify_locations(ctx, ca, nullptr) != 1) {
      if (names != nullptr) sk_X509_NAME_pop_free(names, X509_NAME_free);
      return Fail(PlainErrorf("tls: load client CA %s: %s", files.client_ca_file, SslReason()));
    }
    SSL_CTX_set_client_CA_list(ctx, names);
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
  }
  return std::shared_ptr<const TlsServerContext>(std::move(holder));
}

}  // namespace kit::net
