#include "kit/net/http_client.h"

#include <curl/curl.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <cerrno>
#include <cstring>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

#include "kit/common/format.h"
#include "kit/common/text.h"
#include "kit/net/fd_stream.h"

namespace kit::net {
namespace {

using Clock = std::chrono::steady_clock;

// Idle connections older than this are closed instead of reused; below the
// common server keep-alive limits, so a reused connection is rarely one the
// server is closing at that moment.
constexpr auto kIdleTime = std::chrono::seconds(90);

void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

TransportFailure Failure(TransportErrorKind kind, int os_errno, std::string text) {
  return TransportFailure{kind, os_errno, std::move(text)};
}

TransportErrorKind KindOfErrno(int err) {
  switch (err) {
    case ECONNRESET:
      return TransportErrorKind::kReset;
    case ECONNREFUSED:
      return TransportErrorKind::kRefused;
    case ECONNABORTED:
      return TransportErrorKind::kAborted;
    default:
      return TransportErrorKind::kOther;
  }
}

bool IsTokenChar(char c) {
  static constexpr std::string_view kExtra = "!#$%&'*+-.^_`|~";
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
         kExtra.find(c) != std::string_view::npos;
}

// Names must be tokens and values must not hold line breaks, so that no
// header text can end the request head early or add headers of its own.
std::optional<TransportFailure> CheckHeaders(const HttpHeaders& headers) {
  for (const HttpHeader& h : headers) {
    if (h.name.empty() || !std::all_of(h.name.begin(), h.name.end(), IsTokenChar)) {
      return Failure(TransportErrorKind::kOther, 0,
                     Sprintf("invalid header field name %q", h.name));
    }
    if (h.value.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) {
      return Failure(TransportErrorKind::kOther, 0,
                     Sprintf("invalid header field value for %q", h.name));
    }
  }
  return std::nullopt;
}

struct UrlParts {
  std::string scheme;     // lower case
  std::string authority;  // host[:port] as written
  std::string host;       // without brackets
  std::string port;
  std::string target;  // path and query, "/" when empty
};

std::optional<UrlParts> SplitUrl(std::string_view url) {
  std::size_t sep = url.find("://");
  if (sep == std::string_view::npos || sep == 0) return std::nullopt;
  UrlParts u;
  u.scheme = kit::ToLower(url.substr(0, sep));
  std::string_view rest = url.substr(sep + 3);
  std::size_t end = rest.find_first_of("/?#");
  std::string_view auth = rest.substr(0, end);
  if (std::size_t at = auth.rfind('@'); at != std::string_view::npos) auth.remove_prefix(at + 1);
  if (auth.empty()) return std::nullopt;
  u.authority.assign(auth);
  std::string_view host = auth;
  std::string_view port;
  if (auth.front() == '[') {
    std::size_t close = auth.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = auth.substr(1, close - 1);
    if (close + 1 < auth.size() && auth[close + 1] == ':') port = auth.substr(close + 2);
  } else if (std::size_t colon = auth.rfind(':'); colon != std::string_view::npos) {
    host = auth.substr(0, colon);
    port = auth.substr(colon + 1);
  }
  u.host.assign(host);
  u.port = port.empty() ? (u.scheme == "https" ? "443" : "80") : std::string(port);
  if (end == std::string_view::npos) {
    u.target = "/";
  } else {
    std::string_view t = rest.substr(end);
    if (std::size_t hash = t.find('#'); hash != std::string_view::npos) t = t.substr(0, hash);
    u.target = t.empty() || t.front() != '/' ? "/" + std::string(t) : std::string(t);
  }
  return u;
}

// One reusable transfer handle with its error text buffer. Each handle keeps
// at most one open connection, so a handle stands for one connection.
struct Handle {
  CURL* curl = nullptr;
  char err[CURL_ERROR_SIZE] = {};
  Clock::time_point last_used;
};

struct CallState {
  CURL* curl = nullptr;
  const std::string* body = nullptr;
  std::size_t sent = 0;
  HttpClient::Response* resp = nullptr;
  int requests = 0;      // times the request went out on a connection
  bool resend = false;   // the library tried to send it again
  int resend_errno = 0;  // the socket's errno when it tried
};

// A reused connection that dies before any reply byte makes the library
// start over on a fresh connection. No request is sent twice here: once the
// request has gone out, opening another socket is refused (and, as a second
// guard, so is sending it again), and the call ends with the first failure.
curl_socket_t OpenSocket(void* user, curlsocktype, curl_sockaddr* addr) {
  auto* st = static_cast<CallState*>(user);
  if (st->requests > 0) {
    if (!st->resend) {
      long err = 0;
      curl_easy_getinfo(st->curl, CURLINFO_OS_ERRNO, &err);
      st->resend_errno = static_cast<int>(err);
    }
    st->resend = true;
    return CURL_SOCKET_BAD;
  }
  return ::socket(addr->family, addr->socktype | SOCK_CLOEXEC, addr->protocol);
}

int BeforeRequest(void* user, char*, char*, int, int) {
  auto* st = static_cast<CallState*>(user);
  if (++st->requests > 1) {
    st->resend = true;
    return CURL_PREREQFUNC_ABORT;
  }
  return CURL_PREREQFUNC_OK;
}

std::size_t ReadBody(char* buf, std::size_t size, std::size_t n, void* user) {
  auto* st = static_cast<CallState*>(user);
  std::size_t left = st->body->size() - st->sent;
  std::size_t k = std::min(left, size * n);
  std::memcpy(buf, st->body->data() + st->sent, k);
  st->sent += k;
  return k;
}

std::size_t WriteBody(char* ptr, std::size_t size, std::size_t n, void* user) {
  auto* st = static_cast<CallState*>(user);
  st->resp->body.append(ptr, size * n);
  return size * n;
}

std::string_view TrimOws(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() &&
         (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return s;
}

std::size_t OnHeader(char* ptr, std::size_t size, std::size_t n, void* user) {
  auto* st = static_cast<CallState*>(user);
  std::string_view line(ptr, size * n);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.starts_with("HTTP/")) {
    // A new response head (after an interim 1xx reply): start over.
    st->resp->headers.clear();
  } else if (!line.empty()) {
    std::size_t colon = line.find(':');
    if (colon != std::string_view::npos) {
      st->resp->headers.Add(line.substr(0, colon), TrimOws(line.substr(colon + 1)));
    }
  }
  return size * n;
}

// Classifies a failed transfer.
TransportFailure Classify(CURLcode rc, int os_errno, const char* errbuf, const CallState& st) {
  if (st.resend) {
    // The same texts as when the failure shows on a fresh connection.
    if (st.resend_errno == ECONNRESET) {
      return Failure(TransportErrorKind::kReset, ECONNRESET,
                     "Recv failure: " + internal::ErrnoText(ECONNRESET));
    }
    return Failure(TransportErrorKind::kClosedBeforeReply, 0, "Empty reply from server");
  }
  std::string text = errbuf[0] != '\0' ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
  switch (rc) {
    case CURLE_OPERATION_TIMEDOUT:
      return Failure(TransportErrorKind::kTimeout, os_errno, std::move(text));
    case CURLE_GOT_NOTHING:
      return Failure(TransportErrorKind::kClosedBeforeReply, os_errno, std::move(text));
    default:
      return Failure(KindOfErrno(os_errno), os_errno, std::move(text));
  }
}

}  // namespace

std::string_view TransportErrorKindName(TransportErrorKind kind) {
  switch (kind) {
    case TransportErrorKind::kTimeout:
      return "timeout";
    case TransportErrorKind::kClosedBeforeReply:
      return "closed before reply";
    case TransportErrorKind::kAborted:
      return "connection aborted";
    case TransportErrorKind::kRefused:
      return "connection refused";
    case TransportErrorKind::kReset:
      return "connection reset";
    case TransportErrorKind::kNoFreeConnection:
      return "no free connection";
    case TransportErrorKind::kOther:
      return "other";
  }
  return "other";
}

struct HttpClient::Impl {
  explicit Impl(Options o) : opts(std::move(o)) {}

  struct HostPool {
    int in_flight = 0;
    std::deque<Handle*> idle;  // oldest first
  };

  Options opts;
  CURLSH* share = nullptr;
  std::array<std::mutex, CURL_LOCK_DATA_LAST> share_mu;

  std::mutex mu;
  std::unordered_map<std::string, HostPool> hosts;

  static void Lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    static_cast<Impl*>(user)->share_mu[data].lock();
  }
  static void Unlock(CURL*, curl_lock_data data, void* user) {
    static_cast<Impl*>(user)->share_mu[data].unlock();
  }

  Handle* NewHandle();
  void SetUp(Handle& h);
  // Reserves a place for one call to `key`; a handle when an idle one is
  // there. False when the host has no free place.
  bool Acquire(const std::string& key, Handle** handle);
  void Release(const std::string& key, Handle* handle);
};

Handle* HttpClient::Impl::NewHandle() {
  auto* h = new Handle();
  h->curl = curl_easy_init();
  if (h->curl == nullptr) {
    delete h;
    return nullptr;
  }
  SetUp(*h);
  return h;
}

void HttpClient::Impl::SetUp(Handle& h) {
  CURL* c = h.curl;
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, h.err);
  curl_easy_setopt(c, CURLOPT_MAXCONNECTS, 1L);
  curl_easy_setopt(c, CURLOPT_PROXY, "");  // never a proxy from the environment
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  curl_easy_setopt(c, CURLOPT_PATH_AS_IS, 1L);
  curl_easy_setopt(c, CURLOPT_TCP_NODELAY, 1L);
  curl_easy_setopt(c, CURLOPT_SHARE, share);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &WriteBody);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, &OnHeader);
  curl_easy_setopt(c, CURLOPT_READFUNCTION, &ReadBody);
  curl_easy_setopt(c, CURLOPT_OPENSOCKETFUNCTION, &OpenSocket);
  curl_easy_setopt(c, CURLOPT_PREREQFUNCTION, &BeforeRequest);
  if (opts.connect_timeout.count() > 0) {
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(opts.connect_timeout.count()));
  }
  auto idle = std::max(opts.read_timeout, opts.write_timeout);
  if (idle.count() > 0) {
    long secs = static_cast<long>((idle.count() + 999) / 1000);
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, secs);
  }
  if (!opts.ca_file.empty()) curl_easy_setopt(c, CURLOPT_CAINFO, opts.ca_file.c_str());
  if (!opts.ca_dir.empty()) curl_easy_setopt(c, CURLOPT_CAPATH, opts.ca_dir.c_str());
  if (!opts.cert_file.empty()) curl_easy_setopt(c, CURLOPT_SSLCERT, opts.cert_file.c_str());
  if (!opts.key_file.empty()) curl_easy_setopt(c, CURLOPT_SSLKEY, opts.key_file.c_str());
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, opts.verify ? 1L : 0L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, opts.verify ? 2L : 0L);
  if (!opts.unix_socket.empty())
    curl_easy_setopt(c, CURLOPT_UNIX_SOCKET_PATH, opts.unix_socket.c_str());
  if (!opts.user_agent.empty()) curl_easy_setopt(c, CURLOPT_USERAGENT, opts.user_agent.c_str());
}

bool HttpClient::Impl::Acquire(const std::string& key, Handle** handle) {
  std::vector<Handle*> stale;
  {
    std::lock_guard lock(mu);
    HostPool& hp = hosts[key];
    if (opts.max_conns_per_host > 0 && hp.in_flight >= opts.max_conns_per_host) return false;
    ++hp.in_flight;
    auto now = Clock::now();
    while (!hp.idle.empty() && now - hp.idle.front()->last_used > kIdleTime) {
      stale.push_back(hp.idle.front());
      hp.idle.pop_front();
    }
    *handle = nullptr;
    if (!hp.idle.empty()) {
      *handle = hp.idle.back();  // the most recently used: its connection is warm
      hp.idle.pop_back();
    }
  }
  for (Handle* h : stale) {
    curl_easy_cleanup(h->curl);
    delete h;
  }
  return true;
}

void HttpClient::Impl::Release(const std::string& key, Handle* handle) {
  std::lock_guard lock(mu);
  HostPool& hp = hosts[key];
  --hp.in_flight;
  if (handle != nullptr) {
    handle->last_used = Clock::now();
    hp.idle.push_back(handle);
  }
}

HttpClient::HttpClient() : HttpClient(Options()) {}

HttpClient::HttpClient(Options options) : impl_(std::make_unique<Impl>(std::move(options))) {
  GlobalInit();
  impl_->share = curl_share_init();
  curl_share_setopt(impl_->share, CURLSHOPT_LOCKFUNC, &Impl::Lock);
  curl_share_setopt(impl_->share, CURLSHOPT_UNLOCKFUNC, &Impl::Unlock);
  curl_share_setopt(impl_->share, CURLSHOPT_USERDATA, impl_.get());
  curl_share_setopt(impl_->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
  curl_share_setopt(impl_->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
}

HttpClient::~HttpClient() {
  for (auto& [key, hp] : impl_->hosts) {
    for (Handle* h : hp.idle) {
      curl_easy_cleanup(h->curl);
      delete h;
    }
  }
  curl_share_cleanup(impl_->share);
}

const HttpClient::Options& HttpClient::options() const { return impl_->opts; }

HttpClient::CallResult HttpClient::Do(const Request& request, std::chrono::nanoseconds timeout) {
  if (timeout < std::chrono::nanoseconds(0)) {
    return std::unexpected(Failure(TransportErrorKind::kTimeout, 0,
                                   Sprintf("%s %q: timeout: the deadline passed before sending",
                                           request.method, request.url)));
  }
  if (auto bad = CheckHeaders(request.headers)) return std::unexpected(std::move(*bad));
  auto url = SplitUrl(request.url);
  if (!url) {
    return std::unexpected(
        Failure(TransportErrorKind::kOther, 0, Sprintf("invalid URL %q", request.url)));
  }
  std::string key = url->scheme + "://" + kit::ToLower(url->authority);

  Handle* h = nullptr;
  if (!impl_->Acquire(key, &h)) {
    return std::unexpected(Failure(TransportErrorKind::kNoFreeConnection, 0,
                                   Sprintf("no free connections available to host %s (%d in use)",
                                           url->authority, impl_->opts.max_conns_per_host)));
  }
  if (h == nullptr) h = impl_->NewHandle();
  if (h == nullptr) {
    impl_->Release(key, nullptr);
    return std::unexpected(
        Failure(TransportErrorKind::kOther, 0, "cannot create an HTTP transfer"));
  }

  CURL* c = h->curl;
  h->err[0] = '\0';
  Response resp;
  CallState st;
  st.curl = c;
  st.body = &request.body;
  st.resp = &resp;

  // Headers exactly as given, then the removal of the library's own defaults
  // that the caller did not ask for.
  curl_slist* list = nullptr;
  std::string line;
  for (const HttpHeader& hd : request.headers) {
    line.assign(hd.name);
    if (hd.value.empty()) {
      line += ';';  // the library's form of a header with an empty value
    } else {
      line += ": ";
      line += hd.value;
    }
    list = curl_slist_append(list, line.c_str());
  }
  for (const char* name : {"Accept", "Content-Type", "Expect"}) {
    if (request.headers.FindFold(name) == nullptr)
      list = curl_slist_append(list, (std::string(name) + ":").c_str());
  }

  curl_easy_setopt(c, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);  // clears the previous call's method
  curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, nullptr);
  const std::string& m = request.method;
  bool with_body = !request.body.empty() || m == "POST" || m == "PUT" || m == "PATCH";
  if (m == "HEAD" && request.body.empty()) {
    curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
  } else if (with_body) {
    curl_easy_setopt(c, CURLOPT_POST, 1L);
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
    if (m != "POST") curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, m.c_str());
  } else if (m != "GET") {
    curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, m.c_str());
  }
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, list);
  curl_easy_setopt(c, CURLOPT_READDATA, &st);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &st);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &st);
  curl_easy_setopt(c, CURLOPT_OPENSOCKETDATA, &st);
  curl_easy_setopt(c, CURLOPT_PREREQDATA, &st);
  long timeout_ms = 0;
  if (timeout > std::chrono::nanoseconds(0)) {
    timeout_ms = static_cast<long>(std::chrono::ceil<std::chrono::milliseconds>(timeout).count());
  }
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, timeout_ms);

  CURLcode rc = curl_easy_perform(c);

  long os_errno = 0;
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_OS_ERRNO, &os_errno);
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  // Nothing of this call may stay on the pooled handle.
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, nullptr);
  curl_easy_setopt(c, CURLOPT_READDATA, nullptr);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, nullptr);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, nullptr);
  curl_easy_setopt(c, CURLOPT_OPENSOCKETDATA, nullptr);
  curl_easy_setopt(c, CURLOPT_PREREQDATA, nullptr);
  curl_slist_free_all(list);
  if (rc != CURLE_OK) {
    TransportFailure failure = Classify(rc, static_cast<int>(os_errno), h->err, st);
    // A failed handle is not reused: nothing of the failure (its connection,
    // its errno) can leak into a later call.
    curl_easy_cleanup(h->curl);
    delete h;
    impl_->Release(key, nullptr);
    return std::unexpected(std::move(failure));
  }
  impl_->Release(key, h);
  resp.status = static_cast<int>(status);
  return resp;
}

// ---- upgraded connections ------------------------------------------------------

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using error_code = boost::system::error_code;

TransportFailure FromErrorCode(const error_code& ec, std::string_view what) {
  if (ec == asio::error::eof || ec == http::error::end_of_stream ||
      ec == http::error::partial_message) {
    return Failure(TransportErrorKind::kClosedBeforeReply, 0,
                   Sprintf("%s: the server closed the connection before the reply", what));
  }
  int err = ec.category() == boost::system::system_category() ? ec.value() : 0;
  return Failure(KindOfErrno(err), err, Sprintf("%s: %s", what, ec.message()));
}

// Runs the pending operations until they are done or the deadline passes;
// on the deadline the socket is closed and the operations end as aborted.
template <class Socket>
bool RunUntil(asio::io_context& io, Socket& sock, std::optional<Clock::time_point> deadline) {
  io.restart();
  if (!deadline) {
    io.run();
    return true;
  }
  io.run_until(*deadline);
  if (io.stopped()) return true;
  error_code ignored;
  sock.close(ignored);
  io.run();
  return false;
}

template <class Socket>
std::expected<std::unique_ptr<RawHttpConnection>, TransportFailure> Exchange(
    asio::io_context& io, Socket& sock, const std::string& head, const std::string& body,
    std::optional<Clock::time_point> deadline,
    const std::function<std::unique_ptr<RawHttpConnection>(int, HttpHeaders,
                                                           std::unique_ptr<RawStream>)>& make) {
  error_code ec;
  std::array<asio::const_buffer, 2> out{asio::buffer(head), asio::buffer(body)};
  asio::async_write(sock, out, [&](const error_code& e, std::size_t) { ec = e; });
  if (!RunUntil(io, sock, deadline)) {
    return std::unexpected(Failure(TransportErrorKind::kTimeout, 0, "write request: timeout"));
  }
  if (ec) return std::unexpected(FromErrorCode(ec, "write request"));

  beast::flat_buffer buf;
  http::response_parser<http::empty_body> parser;
  parser.skip(true);  // only the head belongs to HTTP; the rest is the stream
  http::async_read_header(sock, buf, parser, [&](const error_code& e, std::size_t) { ec = e; });
  if (!RunUntil(io, sock, deadline)) {
    return std::unexpected(Failure(TransportErrorKind::kTimeout, 0, "read response: timeout"));
  }
  if (ec) return std::unexpected(FromErrorCode(ec, "read response"));

  HttpHeaders headers;
  for (const auto& f : parser.get()) {
    headers.Add(std::string_view(f.name_string().data(), f.name_string().size()),
                std::string_view(f.value().data(), f.value().size()));
  }
  auto pending = buf.data();
  int fd = sock.release(ec);
  if (ec) return std::unexpected(FromErrorCode(ec, "take over connection"));
  auto stream = std::make_unique<internal::FdStream>(
      fd, std::string(static_cast<const char*>(pending.data()), pending.size()), true);
  return make(static_cast<int>(parser.get().result_int()), std::move(headers), std::move(stream));
}

// Waits until `fd` is ready for `events` or the deadline passes (false).
bool WaitFdUntil(int fd, short events, std::optional<Clock::time_point> deadline) {
  for (;;) {
    int wait_ms = -1;
    if (deadline) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now()).count();
      if (left <= 0) return false;
      wait_ms = static_cast<int>(std::min<long long>(left, 1 << 30));
    }
    pollfd p{fd, events, 0};
    int r = ::poll(&p, 1, wait_ms);
    if (r > 0) return true;
    if (r == 0) return false;
    if (errno != EINTR) return true;  // the next call on the socket reports it
  }
}

// A connection the transfer library opened and handed over (connect-only
// mode), TLS included: bytes go through the library, which keeps the TLS
// session. Every library call is made under one lock that is never held
// while waiting for the socket, so one reader and one writer can work at once.
class CurlStream final : public RawStream {
 public:
  CurlStream(CURL* curl, std::unique_ptr<char[]> err, int fd)
      : curl_(curl), err_(std::move(err)), fd_(fd) {}
  ~CurlStream() override { curl_easy_cleanup(curl_); }
  CurlStream(const CurlStream&) = delete;
  CurlStream& operator=(const CurlStream&) = delete;

  void SetPending(std::string pending) { pending_ = std::move(pending); }

  Result<std::size_t> Read(char* data, std::size_t size) override {
    if (off_ < pending_.size()) {
      std::size_t n = std::min(size, pending_.size() - off_);
      std::memcpy(data, pending_.data() + off_, n);
      off_ += n;
      return n;
    }
    if (size == 0) return std::size_t{0};
    for (;;) {
      if (closed_.load(std::memory_order_acquire)) return std::size_t{0};
      std::size_t n = 0;
      CURLcode rc;
      {
        std::lock_guard lock(mu_);
        rc = curl_easy_recv(curl_, data, size, &n);
      }
      if (rc == CURLE_OK) return n;
      if (rc == CURLE_AGAIN && WaitFdUntil(fd_, POLLIN, std::nullopt)) continue;
      if (closed_.load(std::memory_order_acquire)) return std::size_t{0};
      return Fail(PlainErrorf("read: %s", ErrorText(rc)));
    }
  }

  Result<void> Write(std::string_view data) override {
    while (!data.empty()) {
      if (closed_.load(std::memory_order_acquire)) {
        return Fail(Error("write: the connection is closed"));
      }
      std::size_t n = 0;
      CURLcode rc;
      {
        std::lock_guard lock(mu_);
        rc = curl_easy_send(curl_, data.data(), data.size(), &n);
      }
      if (rc == CURLE_OK) {
        data.remove_prefix(n);
        continue;
      }
      if (rc == CURLE_AGAIN && WaitFdUntil(fd_, POLLOUT, std::nullopt)) continue;
      return Fail(PlainErrorf("write: %s", ErrorText(rc)));
    }
    return {};
  }

  // The library has no call that sends the TLS closing alert alone; the
  // peer sees the end of the stream.
  void CloseWrite() override { ::shutdown(fd_, SHUT_WR); }

  void Close() override {
    closed_.store(true, std::memory_order_release);
    ::shutdown(fd_, SHUT_RDWR);
  }

 private:
  std::string ErrorText(CURLcode rc) {
    std::lock_guard lock(mu_);
    std::string text = err_[0] != '\0' ? std::string(err_.get()) : curl_easy_strerror(rc);
    err_[0] = '\0';
    return text;
  }

  std::mutex mu_;
  CURL* curl_;
  std::unique_ptr<char[]> err_;
  int fd_;
  std::string pending_;
  std::size_t off_ = 0;
  std::atomic<bool> closed_{false};
};

// The upgrade exchange over TLS: the library connects and shakes hands with
// the client's TLS settings, then the request head goes out and the response
// head is read by hand.
std::expected<std::unique_ptr<RawHttpConnection>, TransportFailure> ExchangeTls(
    const HttpClient::Options& opts, const UrlParts& url, const std::string& head,
    const std::string& body, std::optional<Clock::time_point> deadline,
    std::optional<Clock::time_point> connect_deadline,
    const std::function<std::unique_ptr<RawHttpConnection>(int, HttpHeaders,
                                                           std::unique_ptr<RawStream>)>& make) {
  constexpr std::size_t kMaxHead = 1 << 20;
  CURL* c = curl_easy_init();
  if (c == nullptr) {
    return std::unexpected(Failure(TransportErrorKind::kOther, 0, "cannot create a connection"));
  }
  auto err = std::make_unique<char[]>(CURL_ERROR_SIZE);
  err[0] = '\0';
  std::string connect_url = "https://" + url.authority + "/";
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, err.get());
  curl_easy_setopt(c, CURLOPT_PROXY, "");
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https");
  // Only HTTP/1.1 is offered in the handshake: the head is written by hand.
  curl_easy_setopt(c, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  curl_easy_setopt(c, CURLOPT_TCP_NODELAY, 1L);
  curl_easy_setopt(c, CURLOPT_CONNECT_ONLY, 1L);
  curl_easy_setopt(c, CURLOPT_URL, connect_url.c_str());
  if (!opts.ca_file.empty()) curl_easy_setopt(c, CURLOPT_CAINFO, opts.ca_file.c_str());
  if (!opts.ca_dir.empty()) curl_easy_setopt(c, CURLOPT_CAPATH, opts.ca_dir.c_str());
  if (!opts.cert_file.empty()) curl_easy_setopt(c, CURLOPT_SSLCERT, opts.cert_file.c_str());
  if (!opts.key_file.empty()) curl_easy_setopt(c, CURLOPT_SSLKEY, opts.key_file.c_str());
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, opts.verify ? 1L : 0L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, opts.verify ? 2L : 0L);
  if (!opts.unix_socket.empty())
    curl_easy_setopt(c, CURLOPT_UNIX_SOCKET_PATH, opts.unix_socket.c_str());
  if (connect_deadline) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(*connect_deadline - Clock::now());
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS,
                     static_cast<long>(std::max<long long>(left.count(), 1)));
  }
  CURLcode rc = curl_easy_perform(c);
  if (rc != CURLE_OK) {
    long os_errno = 0;
    curl_easy_getinfo(c, CURLINFO_OS_ERRNO, &os_errno);
    CallState none;
    TransportFailure failure = Classify(rc, static_cast<int>(os_errno), err.get(), none);
    curl_easy_cleanup(c);
    return std::unexpected(std::move(failure));
  }
  curl_socket_t fd = CURL_SOCKET_BAD;
  curl_easy_getinfo(c, CURLINFO_ACTIVESOCKET, &fd);
  auto stream = std::make_unique<CurlStream>(c, std::move(err), static_cast<int>(fd));
  if (fd == CURL_SOCKET_BAD) {
    return std::unexpected(Failure(TransportErrorKind::kOther, 0, "connection lost after connect"));
  }

  // The stream's own calls wait without a limit; these wait up to the
  // deadline first.
  auto write_all = [&](std::string_view data) -> std::optional<TransportFailure> {
    while (!data.empty()) {
      std::size_t n = 0;
      CURLcode wrc = curl_easy_send(c, data.data(), data.size(), &n);
      if (wrc == CURLE_OK) {
        data.remove_prefix(n);
      } else if (wrc != CURLE_AGAIN) {
        return Failure(TransportErrorKind::kOther, 0,
                       Sprintf("write request: %s", curl_easy_strerror(wrc)));
      } else if (!WaitFdUntil(fd, POLLOUT, deadline)) {
        return Failure(TransportErrorKind::kTimeout, 0, "write request: timeout");
      }
    }
    return std::nullopt;
  };
  if (auto f = write_all(head)) return std::unexpected(std::move(*f));
  if (auto f = write_all(body)) return std::unexpected(std::move(*f));

  std::string in;
  std::size_t head_end = std::string::npos;
  char buf[4096];
  while (head_end == std::string::npos) {
    std::size_t n = 0;
    CURLcode rrc = curl_easy_recv(c, buf, sizeof buf, &n);
    if (rrc == CURLE_AGAIN) {
      if (!WaitFdUntil(fd, POLLIN, deadline)) {
        return std::unexpected(Failure(TransportErrorKind::kTimeout, 0, "read response: timeout"));
      }
      continue;
    }
    if (rrc != CURLE_OK) {
      return std::unexpected(Failure(TransportErrorKind::kOther, 0,
                                     Sprintf("read response: %s", curl_easy_strerror(rrc))));
    }
    if (n == 0) {
      return std::unexpected(
          Failure(TransportErrorKind::kClosedBeforeReply, 0,
                  "read response: the server closed the connection before the reply"));
    }
    std::size_t from = in.size() < 3 ? 0 : in.size() - 3;
    in.append(buf, n);
    head_end = in.find("\r\n\r\n", from);
    if (head_end == std::string::npos && in.size() > kMaxHead) {
      return std::unexpected(
          Failure(TransportErrorKind::kOther, 0, "read response: the response head is too large"));
    }
  }
  head_end += 4;
  http::response_parser<http::empty_body> parser;
  parser.skip(true);
  parser.header_limit(static_cast<std::uint32_t>(kMaxHead + 4));
  error_code ec;
  parser.put(asio::buffer(in.data(), head_end), ec);
  if (ec || !parser.is_header_done()) {
    return std::unexpected(Failure(TransportErrorKind::kOther, 0,
                                   Sprintf("read response: %s", ec ? ec.message() : "bad head")));
  }
  HttpHeaders headers;
  for (const auto& f : parser.get()) {
    headers.Add(std::string_view(f.name_string().data(), f.name_string().size()),
                std::string_view(f.value().data(), f.value().size()));
  }
  stream->SetPending(in.substr(head_end));
  return make(static_cast<int>(parser.get().result_int()), std::move(headers), std::move(stream));
}

}  // namespace

std::expected<std::unique_ptr<RawHttpConnection>, TransportFailure> HttpClient::OpenRaw(
    const Request& request, std::chrono::nanoseconds timeout) {
  if (timeout < std::chrono::nanoseconds(0)) {
    return std::unexpected(Failure(TransportErrorKind::kTimeout, 0,
                                   Sprintf("%s %q: timeout: the deadline passed before sending",
                                           request.method, request.url)));
  }
  if (auto bad = CheckHeaders(request.headers)) return std::unexpected(std::move(*bad));
  auto url = SplitUrl(request.url);
  if (!url || (url->scheme != "http" && url->scheme != "https")) {
    return std::unexpected(
        Failure(TransportErrorKind::kOther, 0,
                Sprintf("invalid URL %q: only http and https can be taken over", request.url)));
  }
  std::optional<Clock::time_point> deadline;
  if (timeout > std::chrono::nanoseconds(0)) {
    deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(timeout);
  }
  std::optional<Clock::time_point> connect_deadline = deadline;
  if (impl_->opts.connect_timeout.count() > 0) {
    auto limit = Clock::now() + impl_->opts.connect_timeout;
    if (!connect_deadline || limit < *connect_deadline) connect_deadline = limit;
  }

  std::string head = request.method + " " + url->target + " HTTP/1.1\r\n";
  if (request.headers.FindFold("Host") == nullptr) head += "Host: " + url->authority + "\r\n";
  if (!impl_->opts.user_agent.empty() && request.headers.FindFold("User-Agent") == nullptr) {
    head += "User-Agent: " + impl_->opts.user_agent + "\r\n";
  }
  for (const HttpHeader& h : request.headers) head += h.name + ": " + h.value + "\r\n";
  if (!request.body.empty() && request.headers.FindFold("Content-Length") == nullptr) {
    head += "Content-Length: " + std::to_string(request.body.size()) + "\r\n";
  }
  head += "\r\n";

  auto make = [](int status, HttpHeaders headers, std::unique_ptr<RawStream> stream) {
    return std::unique_ptr<RawHttpConnection>(
        new RawHttpConnection(status, std::move(headers), std::move(stream)));
  };

  if (url->scheme == "https") {
    return ExchangeTls(impl_->opts, *url, head, request.body, deadline, connect_deadline, make);
  }

  asio::io_context io;
  error_code ec;
  if (!impl_->opts.unix_socket.empty()) {
    asio::local::stream_protocol::socket sock(io);
    sock.async_connect(asio::local::stream_protocol::endpoint(impl_->opts.unix_socket),
                       [&](const error_code& e) { ec = e; });
    if (!RunUntil(io, sock, connect_deadline)) {
      return std::unexpected(Failure(TransportErrorKind::kTimeout, 0, "connect: timeout"));
    }
    if (ec)
      return std::unexpected(FromErrorCode(ec, Sprintf("dial unix %s", impl_->opts.unix_socket)));
    return Exchange(io, sock, head, request.body, deadline, make);
  }

  asio::ip::tcp::resolver resolver(io);
  auto endpoints = resolver.resolve(url->host, url->port, ec);
  if (ec) return std::unexpected(FromErrorCode(ec, Sprintf("lookup %s", url->host)));
  asio::ip::tcp::socket sock(io);
  asio::async_connect(sock, endpoints,
                      [&](const error_code& e, const asio::ip::tcp::endpoint&) { ec = e; });
  if (!RunUntil(io, sock, connect_deadline)) {
    return std::unexpected(Failure(TransportErrorKind::kTimeout, 0, "connect: timeout"));
  }
  if (ec) return std::unexpected(FromErrorCode(ec, Sprintf("dial tcp %s", url->authority)));
  sock.set_option(asio::ip::tcp::no_delay(true), ec);
  return Exchange(io, sock, head, request.body, deadline, make);
}

RawHttpConnection::RawHttpConnection(int status, HttpHeaders headers,
                                     std::unique_ptr<RawStream> stream)
    : status_(status), headers_(std::move(headers)), stream_(std::move(stream)) {}

RawHttpConnection::~RawHttpConnection() = default;

Result<std::size_t> RawHttpConnection::Read(char* data, std::size_t size) {
  return stream_->Read(data, size);
}
Result<void> RawHttpConnection::Write(std::string_view data) { return stream_->Write(data); }
void RawHttpConnection::CloseWrite() { stream_->CloseWrite(); }
void RawHttpConnection::Close() { stream_->Close(); }

}  // namespace kit::net
