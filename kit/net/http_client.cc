#include "kit/net/http_client.h"

// Pooled calls: one transfer handle per connection, kept per host between
// calls. Upgraded connections are in http_upgrade.cc.

#include <curl/curl.h>
#include <openssl/ssl.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <map>
#include <utility>
#include <vector>

#include "kit/common/format.h"
#include "kit/common/text.h"
#include "kit/net/fd_stream.h"
#include "kit/net/http_client_internal.h"

namespace kit::net::internal {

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

std::optional<TransportFailure> CheckHeaders(const HttpHeaders& headers) {
  for (const HttpHeader& h : headers) {
    if (!ValidHeaderName(h.name)) {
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
  // The target is appended piece by piece: GCC 12 misreads "/" + text and
  // an assignment of "/" here as overlapping copies (-Wrestrict).
  std::string_view t;
  if (end != std::string_view::npos) {
    t = rest.substr(end);
    if (std::size_t hash = t.find('#'); hash != std::string_view::npos) t = t.substr(0, hash);
  }
  u.target.clear();
  if (t.empty() || t.front() != '/') u.target.push_back('/');
  u.target.append(t);
  return u;
}

void SetTrustAndSocket(void* curl, const HttpClient::Options& opts) {
  CURL* c = curl;
  if (!opts.ca_file.empty()) curl_easy_setopt(c, CURLOPT_CAINFO, opts.ca_file.c_str());
  if (!opts.ca_dir.empty()) curl_easy_setopt(c, CURLOPT_CAPATH, opts.ca_dir.c_str());
  if (!opts.cert_file.empty()) curl_easy_setopt(c, CURLOPT_SSLCERT, opts.cert_file.c_str());
  if (!opts.key_file.empty()) curl_easy_setopt(c, CURLOPT_SSLKEY, opts.key_file.c_str());
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, opts.verify ? 1L : 0L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, opts.verify ? 2L : 0L);
  if (!opts.unix_socket.empty())
    curl_easy_setopt(c, CURLOPT_UNIX_SOCKET_PATH, opts.unix_socket.c_str());
}

TransportFailure ClassifyCurl(int rc, int os_errno, const char* errbuf) {
  auto code = static_cast<CURLcode>(rc);
  std::string text =
      errbuf[0] != '\0' ? std::string(errbuf) : std::string(curl_easy_strerror(code));
  switch (code) {
    case CURLE_OPERATION_TIMEDOUT:
      return Failure(TransportErrorKind::kTimeout, os_errno, std::move(text));
    case CURLE_GOT_NOTHING:
      return Failure(TransportErrorKind::kClosedBeforeReply, os_errno, std::move(text));
    default:
      return Failure(KindOfErrno(os_errno), os_errno, std::move(text));
  }
}

}  // namespace kit::net::internal

namespace kit::net {
namespace {

using internal::CheckHeaders;
using internal::Clock;
using internal::ClassifyCurl;
using internal::Failure;
using internal::SplitUrl;

// One reusable transfer handle with its error text buffer. Each handle keeps
// at most one open connection, so a handle stands for one connection.
struct Handle {
  CURL* curl = nullptr;
  char err[CURL_ERROR_SIZE] = {};
  Clock::time_point last_used;
  // Of the connection that the last call's reply came on: whether it speaks
  // TLS, and its TLS session (null when it could not be had). Only looked
  // at while that connection is still open.
  bool tls = false;
  SSL* ssl = nullptr;
};

struct CallState {
  CURL* curl = nullptr;
  const std::string* body = nullptr;
  std::size_t sent = 0;
  HttpClient::Response* resp = nullptr;
  std::size_t max_body = 0;  // 0: no limit
  bool too_long = false;     // the reply body went past max_body
  int requests = 0;      // times the request went out on a connection
  bool resend = false;   // the library tried to send it again
  int resend_errno = 0;  // the socket's errno when it tried
  SSL* ssl = nullptr;    // the TLS session the reply head came on, if any
};

// A reused connection that dies before any reply byte makes the library
// start over on a fresh connection by itself. That is not left to it: once
// the request has gone out, opening another socket is refused (and, as a
// second guard, so is sending it again), and the attempt ends with the
// failure; Do decides whether the request may be sent again.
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
  if (st->max_body > 0 && size * n > st->max_body - st->resp->body.size()) {
    st->too_long = true;
    return 0;  // ends the transfer
  }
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
    // The connection is known only while the transfer runs: its TLS
    // session, for the check before the handle is reused.
    curl_tlssessioninfo* info = nullptr;
    st->ssl = nullptr;
    if (curl_easy_getinfo(st->curl, CURLINFO_TLS_SSL_PTR, &info) == CURLE_OK && info != nullptr &&
        info->backend == CURLSSLBACKEND_OPENSSL) {
      st->ssl = static_cast<SSL*>(info->internals);
    }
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
  return ClassifyCurl(rc, os_errno, errbuf);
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
  // By scheme and authority. Ordered, not hashed: a request may name the
  // host that a call goes to (a bridge's remote broker).
  std::map<std::string, HostPool> hosts;
  // Closes idle connections that outlived the idle time-out, also for hosts
  // that are not called again.
  std::condition_variable sweep_cv;
  bool closing = false;  // under mu
  std::thread sweeper;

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
  // Takes out of the pool every idle handle unused for the idle time-out;
  // under mu.
  std::vector<Handle*> TakeStale(Clock::time_point now);
  void Sweep();
  // One exchange on `h`. `retry_allowed` tells whether the request may be
  // sent again on a fresh connection after this failure.
  CallResult Attempt(Handle& h, const Request& request, std::optional<Clock::time_point> deadline,
                     bool* retry_allowed);
};

namespace {

void DropHandle(Handle* h) {
  curl_easy_cleanup(h->curl);
  delete h;
}

// True when the connection that `h` keeps from its last call may carry the
// next request: nothing has arrived on it since the last reply was read, and
// the peer has not closed it. A byte waiting there belongs to no call (a
// peer that answered twice, or one that answers out of turn): sending on
// such a connection would hand that byte to the next caller as its reply.
// On TLS, bytes may also wait already decrypted, or read but not yet
// decrypted, inside the TLS session, where the socket does not show them; a
// TLS connection whose session is unknown is not reused.
// A handle without a kept connection is clean; the call connects afresh.
bool IdleConnectionClean(Handle& h) {
  curl_socket_t fd = CURL_SOCKET_BAD;
  if (curl_easy_getinfo(h.curl, CURLINFO_ACTIVESOCKET, &fd) != CURLE_OK || fd == CURL_SOCKET_BAD) {
    return true;
  }
  // The connection is still the one the last reply came on (the handle
  // opens no other between calls), so its session is still alive.
  if (h.tls && (h.ssl == nullptr || SSL_pending(h.ssl) > 0 || SSL_has_pending(h.ssl) != 0)) {
    return false;
  }
  char byte;
  const ssize_t n = ::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
}

}  // namespace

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
  internal::SetTrustAndSocket(c, opts);
  if (!opts.user_agent.empty()) curl_easy_setopt(c, CURLOPT_USERAGENT, opts.user_agent.c_str());
}

std::vector<Handle*> HttpClient::Impl::TakeStale(Clock::time_point now) {
  std::vector<Handle*> stale;
  if (opts.idle_timeout.count() <= 0) return stale;
  for (auto& [key, hp] : hosts) {
    while (!hp.idle.empty() && now - hp.idle.front()->last_used >= opts.idle_timeout) {
      stale.push_back(hp.idle.front());
      hp.idle.pop_front();
    }
  }
  return stale;
}

void HttpClient::Impl::Sweep() {
  // Idle connections are closed between one and one and a half idle
  // time-outs after their last call.
  const auto period =
      std::max<Clock::duration>(opts.idle_timeout / 2, std::chrono::milliseconds(1));
  std::unique_lock lock(mu);
  while (!closing) {
    sweep_cv.wait_for(lock, period, [&] { return closing; });
    if (closing) break;
    std::vector<Handle*> stale = TakeStale(Clock::now());
    lock.unlock();
    for (Handle* h : stale) DropHandle(h);
    lock.lock();
  }
}

bool HttpClient::Impl::Acquire(const std::string& key, Handle** handle) {
  std::vector<Handle*> stale;
  {
    std::lock_guard lock(mu);
    HostPool& hp = hosts[key];
    if (opts.max_conns_per_host > 0 && hp.in_flight >= opts.max_conns_per_host) return false;
    ++hp.in_flight;
    stale = TakeStale(Clock::now());
    *handle = nullptr;
    if (!hp.idle.empty()) {
      *handle = hp.idle.back();  // the most recently used: its connection is warm
      hp.idle.pop_back();
    }
  }
  for (Handle* h : stale) DropHandle(h);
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
  internal::GlobalInit();
  impl_->share = curl_share_init();
  curl_share_setopt(impl_->share, CURLSHOPT_LOCKFUNC, &Impl::Lock);
  curl_share_setopt(impl_->share, CURLSHOPT_UNLOCKFUNC, &Impl::Unlock);
  curl_share_setopt(impl_->share, CURLSHOPT_USERDATA, impl_.get());
  curl_share_setopt(impl_->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
  curl_share_setopt(impl_->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  if (impl_->opts.idle_timeout.count() > 0) {
    impl_->sweeper = std::thread([impl = impl_.get()] { impl->Sweep(); });
  }
}

HttpClient::~HttpClient() {
  {
    std::lock_guard lock(impl_->mu);
    impl_->closing = true;
  }
  impl_->sweep_cv.notify_all();
  if (impl_->sweeper.joinable()) impl_->sweeper.join();
  for (auto& [key, hp] : impl_->hosts) {
    for (Handle* h : hp.idle) DropHandle(h);
  }
  curl_share_cleanup(impl_->share);
}

const HttpClient::Options& HttpClient::options() const { return impl_->opts; }

namespace {

// Methods that the peer must treat as safe to receive twice.
bool Idempotent(std::string_view method) {
  return method == "GET" || method == "HEAD" || method == "OPTIONS" || method == "TRACE";
}

TransportFailure DeadlinePassed(const HttpClient::Request& request) {
  return Failure(TransportErrorKind::kTimeout, 0,
                 Sprintf("%s %q: timeout: the deadline passed before sending", request.method,
                         request.url));
}

}  // namespace

HttpClient::CallResult HttpClient::Do(const Request& request, std::chrono::nanoseconds timeout) {
  if (timeout < std::chrono::nanoseconds(0)) return std::unexpected(DeadlinePassed(request));
  if (auto bad = CheckHeaders(request.headers)) return std::unexpected(std::move(*bad));
  auto url = SplitUrl(request.url);
  if (!url) {
    return std::unexpected(
        Failure(TransportErrorKind::kOther, 0, Sprintf("invalid URL %q", request.url)));
  }
  std::optional<Clock::time_point> deadline;
  if (timeout > std::chrono::nanoseconds(0)) {
    deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(timeout);
  }
  std::string key = url->scheme + "://" + kit::ToLower(url->authority);

  Handle* h = nullptr;
  if (!impl_->Acquire(key, &h)) {
    return std::unexpected(Failure(TransportErrorKind::kNoFreeConnection, 0,
                                   Sprintf("no free connections available to host %s (%d in use)",
                                           url->authority, impl_->opts.max_conns_per_host)));
  }
  // A pooled connection with bytes waiting, or closed by the peer, is
  // dropped; the call goes on a fresh one.
  if (h != nullptr && !IdleConnectionClean(*h)) {
    DropHandle(h);
    h = nullptr;
  }
  // A pooled connection that turns out dead before any reply byte gets the
  // request sent once more, on a fresh connection, when the peer cannot have
  // acted on it or may safely act twice; never a second time.
  for (int attempt = 0;; ++attempt) {
    if (h == nullptr) h = impl_->NewHandle();
    if (h == nullptr) {
      impl_->Release(key, nullptr);
      return std::unexpected(
          Failure(TransportErrorKind::kOther, 0, "cannot create an HTTP transfer"));
    }
    bool retry_allowed = false;
    CallResult r = impl_->Attempt(*h, request, deadline, &retry_allowed);
    if (r) {
      impl_->Release(key, h);
      return r;
    }
    // A failed handle is not reused: nothing of the failure (its connection,
    // its errno) can leak into a later call.
    DropHandle(h);
    h = nullptr;
    if (attempt > 0 || !retry_allowed) {
      impl_->Release(key, nullptr);
      return r;
    }
    if (deadline && Clock::now() >= *deadline) {
      impl_->Release(key, nullptr);
      return std::unexpected(DeadlinePassed(request));
    }
  }
}

HttpClient::CallResult HttpClient::DoUntil(const Request& request,
                                           std::optional<Clock::time_point> deadline) {
  if (!deadline) return Do(request);
  auto left = *deadline - Clock::now();
  return Do(request, left > Clock::duration::zero() ? std::chrono::nanoseconds(left)
                                                     : std::chrono::nanoseconds(-1));
}

HttpClient::CallResult HttpClient::Impl::Attempt(Handle& h, const Request& request,
                                                 std::optional<Clock::time_point> deadline,
                                                 bool* retry_allowed) {
  CURL* c = h.curl;
  h.err[0] = '\0';
  Response resp;
  CallState st;
  st.curl = c;
  st.body = &request.body;
  st.resp = &resp;
  st.max_body = request.max_reply_bytes;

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
  if (deadline) {
    timeout_ms = static_cast<long>(std::max<long long>(
        std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now()).count(), 1));
  }
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, timeout_ms);

  CURLcode rc = curl_easy_perform(c);

  long os_errno = 0;
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_OS_ERRNO, &os_errno);
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  h.tls = kit::AsciiEqualFold(std::string_view(request.url).substr(0, 6), "https:");
  h.ssl = st.ssl;
  // Nothing of this call may stay on the pooled handle.
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, nullptr);
  curl_easy_setopt(c, CURLOPT_READDATA, nullptr);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, nullptr);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, nullptr);
  curl_easy_setopt(c, CURLOPT_OPENSOCKETDATA, nullptr);
  curl_easy_setopt(c, CURLOPT_PREREQDATA, nullptr);
  curl_slist_free_all(list);
  if (rc != CURLE_OK) {
    // The library gave up on a reused connection before any reply byte:
    // the request may go out again when none of it was written or its
    // method is idempotent.
    long request_bytes = 0;
    curl_easy_getinfo(c, CURLINFO_REQUEST_SIZE, &request_bytes);
    bool none_written = request_bytes == 0 && st.sent == 0;
    *retry_allowed = st.resend && (none_written || Idempotent(request.method));
    if (st.too_long) {
      return std::unexpected(Failure(TransportErrorKind::kOther, 0,
                                     Sprintf("the reply body exceeds %d bytes", st.max_body)));
    }
    return std::unexpected(Classify(rc, static_cast<int>(os_errno), h.err, st));
  }
  resp.status = static_cast<int>(status);
  return resp;
}


}  // namespace kit::net
