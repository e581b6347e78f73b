#include "velko-binary-operator/pkg/utils/ceph/ceph_client.h"

#include <curl/curl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "kit/common/error.h"
#include "kit/common/text.h"
#include "kit/log/log.h"
#include "velko-binary-operator/pkg/utils/ceph/sigv4.h"
#include "velko-binary-operator/pkg/utils/files.h"

namespace velko::utils {
namespace {

using ceph::Sha256Hex;
using ceph::UriEncode;
using Params = std::vector<std::pair<std::string, std::string>>;

constexpr long kConnectTimeoutMs = 3000;
// Probes of an idle connection, so that a peer that went away is noticed
// while a reply is awaited.
constexpr long kKeepAliveIdleSeconds = 30;
constexpr long kKeepAliveIntervalSeconds = 10;
// Error bodies of the store are short; anything beyond this is dropped.
constexpr std::size_t kMaxErrorBody = 64 * 1024;

void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// The text of the first <name> element of an XML body, entities decoded.
std::string XmlText(std::string_view body, std::string_view name) {
  // Appended rather than concatenated: GCC 12 misreads "<" + text as an
  // overlapping copy (-Wrestrict).
  std::string open = "<";
  open.append(name).push_back('>');
  std::string close = "</";
  close.append(name).push_back('>');
  const auto b = body.find(open);
  if (b == std::string_view::npos) return "";
  const auto e = body.find(close, b + open.size());
  if (e == std::string_view::npos) return "";
  std::string_view raw = body.substr(b + open.size(), e - b - open.size());
  static const std::pair<std::string_view, char> kEntities[] = {
      {"&amp;", '&'}, {"&lt;", '<'}, {"&gt;", '>'}, {"&quot;", '"'}, {"&apos;", '\''}};
  std::string out;
  for (std::size_t i = 0; i < raw.size();) {
    bool done = false;
    if (raw[i] == '&') {
      for (const auto& [ent, c] : kEntities) {
        if (raw.substr(i, ent.size()) == ent) {
          out += c;
          i += ent.size();
          done = true;
          break;
        }
      }
    }
    if (!done) out += raw[i++];
  }
  return out;
}

std::string XmlEscape(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// The host part of an endpoint for the Host header: the text after the
// scheme, up to the first "/".
std::string Authority(std::string_view endpoint) {
  auto p = endpoint.find("://");
  std::string_view rest = p == std::string_view::npos ? endpoint : endpoint.substr(p + 3);
  return std::string(rest.substr(0, rest.find('/')));
}

struct Response {
  long status = 0;
  std::string etag;
  std::string request_id;
  // The body's length as the head announced it, or its chunked framing.
  std::optional<std::uint64_t> content_length;
  bool chunked = false;
  std::string body;  // error bodies and small replies; not the object itself
};

// The connection's socket, opened close-on-exec: a tool the operator starts
// must not keep it.
curl_socket_t OpenSocket(void*, curlsocktype, curl_sockaddr* addr) {
  return ::socket(addr->family, addr->socktype | SOCK_CLOEXEC, addr->protocol);
}

// One easy handle, reused for the requests of one thread so that its
// connection is kept.
class Handle {
 public:
  Handle() : h_(curl_easy_init()) {}
  ~Handle() {
    if (h_ != nullptr) curl_easy_cleanup(h_);
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  CURL* get() const { return h_; }

 private:
  CURL* h_;
};

// Reads the reply to a multipart upload's completion as it streams. The
// store says the upload is done only with a whole
// <CompleteMultipartUploadResult> element: its start tag, then its end tag,
// both in the document's markup (not inside a comment or a CDATA section).
// It may report a failure as an <Error> inside a 200 reply, also after a
// long run of blanks that it sends while it assembles the parts, and a reply
// cut while it assembles holds no result. An <Error> anywhere fails, inside
// a comment or CDATA section too. Every byte is looked at a bounded number
// of times; only the text from the first <Error> on is kept, and at most
// kMaxErrorBody of it.
class CompletionScan {
 public:
  void Feed(std::string_view data) {
    ScanError(data);
    ScanMarkup(data);
  }

  // An <Error> anywhere, a name of one cut off by the body's end included.
  bool error() const { return saw_error_ || carry_.ends_with("<Error"); }
  bool complete() const { return saw_close_ && !error(); }
  const std::string& error_text() const { return error_text_; }

 private:
  static constexpr std::string_view kResult = "CompleteMultipartUploadResult";
  static constexpr std::size_t kCarry = 40;
  // Tag text kept from "<" on: enough for the result's name and what may
  // follow it; a longer tag is no end tag of the result.
  static constexpr std::size_t kMaxTag = 64;

  static bool Blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

  // The raw search for <Error>, over the text as it stands.
  void ScanError(std::string_view data) {
    if (saw_error_) {
      if (error_text_.size() < kMaxErrorBody) {
        error_text_.append(data.substr(0, kMaxErrorBody - error_text_.size()));
      }
      return;
    }
    std::string window = carry_;
    window.append(data);
    if (auto at = FindTag(window, "Error"); at != std::string::npos) {
      saw_error_ = true;
      error_text_ = window.substr(at, kMaxErrorBody);
    }
    // Enough of the end for a tag split between two pieces, and for the byte
    // that follows a tag's name.
    carry_ = window.substr(window.size() - std::min(window.size(), kCarry));
  }

  // Where "<name" starts an element (followed by ">", "/" or a blank) in
  // `text`, or npos.
  static std::size_t FindTag(std::string_view text, std::string_view name) {
    std::string open = "<";
    open.append(name);
    for (std::size_t at = text.find(open); at != std::string_view::npos;
         at = text.find(open, at + 1)) {
      const std::size_t next = at + open.size();
      if (next < text.size() && std::string_view(">/ \t\r\n").find(text[next]) !=
                                    std::string_view::npos) {
        return at;
      }
    }
    return std::string_view::npos;
  }

  // The markup, byte by byte: text, a tag, a comment or a CDATA section.
  void ScanMarkup(std::string_view data) {
    for (std::size_t i = 0; i < data.size(); ++i) {
      const char c = data[i];
      switch (state_) {
        case State::kText: {
          const std::size_t lt = data.find('<', i);
          if (lt == std::string_view::npos) return;
          i = lt;
          tag_.assign(1, '<');
          tag_long_ = false;
          last_ = '<';
          quote_ = 0;
          state_ = State::kTag;
          break;
        }
        case State::kTag:
          TagByte(c);
          break;
        case State::kComment:
          // Ends at "-->".
          if (c == '>' && run_ >= 2) state_ = State::kText;
          run_ = c == '-' ? run_ + 1 : 0;
          break;
        case State::kCdata:
          // Ends at "]]>".
          if (c == '>' && run_ >= 2) state_ = State::kText;
          run_ = c == ']' ? run_ + 1 : 0;
          break;
      }
    }
  }

  void TagByte(char c) {
    if (quote_ != 0) {
      // An attribute value: a '>' in it ends nothing.
      if (c == quote_) quote_ = 0;
      Keep(c);
      return;
    }
    if (c == '>') {
      EndOfTag();
      state_ = State::kText;
      return;
    }
    if ((c == '"' || c == '\'') && !tag_.starts_with("<!")) quote_ = c;
    Keep(c);
    if (tag_ == "<!--") {
      state_ = State::kComment;
      run_ = 0;
    } else if (tag_ == "<![CDATA[") {
      state_ = State::kCdata;
      run_ = 0;
    }
  }

  // Adds a byte of a tag to what is kept of it, a run of blanks as one.
  void Keep(char c) {
    if (Blank(c)) {
      if (Blank(tag_.back())) return;
      c = ' ';
    } else {
      last_ = c;
    }
    if (tag_.size() < kMaxTag) {
      tag_.push_back(c);
    } else {
      tag_long_ = true;
    }
  }

  // A whole tag, from "<" to before its ">".
  void EndOfTag() {
    std::string_view t = tag_;
    if (t.starts_with("</")) {
      t.remove_prefix(2);
      if (!saw_open_ || tag_long_ || !t.starts_with(kResult)) return;
      t.remove_prefix(kResult.size());
      // Blanks may stand before the '>'.
      if (t.empty() || t == " ") saw_close_ = true;
      return;
    }
    t.remove_prefix(1);
    if (saw_open_ || !t.starts_with(kResult)) return;
    t.remove_prefix(kResult.size());
    // "<CompleteMultipartUploadResult/>" is empty: no result in it.
    if ((t.empty() || t.front() == ' ') && last_ != '/') saw_open_ = true;
  }

  enum class State { kText, kTag, kComment, kCdata };

  std::string carry_;
  bool saw_error_ = false;
  std::string error_text_;

  State state_ = State::kText;
  std::string tag_;
  bool tag_long_ = false;
  char last_ = 0;  // the tag's last byte that is no blank
  char quote_ = 0;
  int run_ = 0;
  bool saw_open_ = false;
  bool saw_close_ = false;
};

}  // namespace

struct CephClient::Impl {
  std::string endpoint;  // "https://host:port"
  std::string authority;
  std::string region;
  std::string secret_key;
  std::string access_key;
  std::optional<std::string> ca_pem;  // set: https, trusting only these
  TransferLimits limits;

  // Called with the status once the response head is in (false stops the
  // transfer), then with each piece of the body. Without a sink the body is
  // kept in Response::body.
  struct Sink {
    std::function<bool(long status)> on_head;
    std::function<bool(std::string_view data)> on_data;
  };

  struct Transfer {
    Response* response;
    const Sink* sink;
    CURL* handle;
    bool stopped = false;
  };

  static std::size_t OnHeader(char* data, std::size_t size, std::size_t n, void* user) {
    auto* t = static_cast<Transfer*>(user);
    std::string_view line(data, size * n);
    const auto colon = line.find(':');
    if (colon != std::string_view::npos) {
      std::string name(line.substr(0, colon));
      for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      std::string_view value = line.substr(colon + 1);
      while (!value.empty() && (value.front() == ' ' || value.front() == '\t'))
        value.remove_prefix(1);
      while (!value.empty() &&
             (value.back() == '\r' || value.back() == '\n' || value.back() == ' ')) {
        value.remove_suffix(1);
      }
      if (name == "etag") t->response->etag = value;
      if (name == "x-amz-request-id") t->response->request_id = value;
      if (name == "content-length") {
        std::uint64_t length = 0;
        const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), length);
        if (ec == std::errc() && end == value.data() + value.size())
          t->response->content_length = length;
      }
      if (name == "transfer-encoding") {
        std::string v(value);
        for (char& c : v) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        t->response->chunked = v.find("chunked") != std::string::npos;
      }
    } else if (line.starts_with("HTTP/")) {
      // The head of another reply (after a "100 Continue") starts afresh.
      t->response->content_length.reset();
      t->response->chunked = false;
    } else if (line == "\r\n" || line == "\n") {
      long status = 0;
      curl_easy_getinfo(t->handle, CURLINFO_RESPONSE_CODE, &status);
      if (status >= 200) {
        t->response->status = status;
        if (t->sink != nullptr && status < 300 && !t->sink->on_head(status)) {
          t->stopped = true;
          return 0;
        }
      }
    }
    return size * n;
  }

  static std::size_t OnBody(char* data, std::size_t size, std::size_t n, void* user) {
    auto* t = static_cast<Transfer*>(user);
    std::string_view piece(data, size * n);
    if (t->sink != nullptr && t->response->status >= 200 && t->response->status < 300) {
      if (!t->sink->on_data(piece)) {
        t->stopped = true;
        return 0;
      }
      return piece.size();
    }
    const std::size_t room = kMaxErrorBody - std::min(kMaxErrorBody, t->response->body.size());
    t->response->body.append(piece.substr(0, room));
    return piece.size();
  }

  // The answer to a request that makes an object (a single PUT or a
  // multipart completion).
  struct WriteAnswer {
    kit::Result<Response> reply;
    long status = 0;           // of the last reply; 0 when its transfer failed
    bool conditional = false;  // the last request carried If-None-Match
    // The store holds the key, or another write of it is under way.
    bool Contested() const {
      return conditional && (status == 412 || status == 409 || status == 304);
    }
  };

  // Sends a request that makes the object `key`. With `if_absent` it
  // carries "If-None-Match: *"; a store that refuses the header gets the
  // same request once more without it, and the client logs that once. A
  // refusal is a 501, or a 400 whose error names the header (its Header or
  // ArgumentName, or the code NotImplemented); any other 400 (a time-out, a
  // digest that does not match) may come from a store that honours the
  // condition, where the request without it could replace another run's
  // object, so it fails as any other status does. The sink sees only a 2xx
  // reply's body, so a refused request leaves it as it was. Each request
  // goes on a connection of its own: the HTTP client sends a request once
  // more by itself when a reused connection dies before any answer, and a
  // write sent twice could find its own object the second time.
  WriteAnswer Write(const Handle& handle, std::string_view method, std::string_view bucket,
                    std::string_view key, const Params& query, std::string_view body,
                    bool if_absent, const Sink* sink = nullptr) const {
    long status = 0;
    std::string error_body;
    auto reply = Call(handle, method, bucket, key, query, body,
                      {.sink = sink, .if_none_match = if_absent, .status = &status,
                       .fresh_connection = true, .error_body = &error_body});
    if (reply || !if_absent || !RefusesCondition(status, error_body)) {
      return {std::move(reply), status, if_absent};
    }
    NoteConditionRefused(status);
    reply = Call(handle, method, bucket, key, query, body,
                 {.sink = sink, .status = &status, .fresh_connection = true});
    return {std::move(reply), status, false};
  }

  static bool RefusesCondition(long status, std::string_view error_body) {
    if (status == 501) return true;
    if (status != 400) return false;
    constexpr std::string_view kHeader = "If-None-Match";
    return XmlText(error_body, "Code") == "NotImplemented" ||
           kit::AsciiEqualFold(XmlText(error_body, "Header"), kHeader) ||
           kit::AsciiEqualFold(XmlText(error_body, "ArgumentName"), kHeader);
  }

  // Logged once per client (a backup run makes one for its store), not
  // once per request: every later upload to that store goes the same way.
  void NoteConditionRefused(long status) const {
    if (condition_refused_noted.exchange(true)) return;
    kit::log::Warnsf(
        "the store %s refuses If-None-Match (status code: %d): objects are written without "
        "it, so two runs that share a key keep the later one",
        endpoint, status);
  }
  mutable std::atomic<bool> condition_refused_noted{false};

  // After an upload the store called done: where it answers HEAD, the
  // object must hold `size` bytes; another size fails the upload and leaves
  // the object where it is (it may be another run's). A store
  // that does not allow HEAD (403, 405, 501) leaves the size unchecked.
  kit::Result<void> CheckStoredSize(const Handle& handle, std::string_view bucket,
                                    std::string_view key, std::uint64_t size) const;

  struct CallOptions {
    const Sink* sink = nullptr;
    // Set to whether the sink ended the transfer.
    bool* stopped = nullptr;
    // Sends (and signs) "If-None-Match: *".
    bool if_none_match = false;
    // Set to the status of the reply, or 0 when the transfer failed.
    long* status = nullptr;
    // Never on a connection an earlier request used.
    bool fresh_connection = false;
    // Set to the body of a reply outside 2xx.
    std::string* error_body = nullptr;
  };

  // One signed request. A transport failure or a status outside 2xx is an
  // error.
  kit::Result<Response> Call(const Handle& handle, std::string_view method, std::string_view bucket,
                             std::string_view key, const Params& query,
                             std::string_view body) const {
    return Call(handle, method, bucket, key, query, body, CallOptions{});
  }
  kit::Result<Response> Call(const Handle& handle, std::string_view method, std::string_view bucket,
                             std::string_view key, const Params& query, std::string_view body,
                             const CallOptions& options) const {
    const Sink* sink = options.sink;
    if (options.status != nullptr) *options.status = 0;
    CURL* h = handle.get();
    if (h == nullptr) return kit::Fail(kit::Error("cannot make an HTTP handle"));
    curl_easy_reset(h);

    std::string path = "/" + UriEncode(bucket, false);
    if (!key.empty()) path += "/" + UriEncode(key, true);
    ceph::SignRequest sr;
    sr.method = std::string(method);
    sr.path = path;
    sr.query = query;
    sr.headers = {{"host", authority}};
    if (options.if_none_match) sr.headers.emplace_back("if-none-match", "*");
    sr.payload_hash = Sha256Hex(body);
    const auto signed_headers =
        ceph::Sign(sr, {access_key, secret_key, region, "s3"}, std::chrono::system_clock::now());

    std::string url = endpoint + path;
    const std::string q = ceph::CanonicalQuery(query);
    if (!q.empty()) url += "?" + q;

    curl_slist* list = nullptr;
    list = curl_slist_append(list, ("Host: " + authority).c_str());
    if (options.if_none_match) list = curl_slist_append(list, "If-None-Match: *");
    for (const auto& [k, v] : signed_headers)
      list = curl_slist_append(list, (k + ": " + v).c_str());
    list = curl_slist_append(list, "Expect:");
    list = curl_slist_append(list, "Content-Type:");
    list = curl_slist_append(list, "Accept:");

    char errbuf[CURL_ERROR_SIZE] = {0};
    Response response;
    Transfer transfer{&response, sink, h};
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    if (options.fresh_connection) curl_easy_setopt(h, CURLOPT_FRESH_CONNECT, 1L);
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, list);
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_OPENSOCKETFUNCTION, &OpenSocket);
    // Object keys may hold "." and ".." elements; they are names, not steps.
    curl_easy_setopt(h, CURLOPT_PATH_AS_IS, 1L);
    curl_easy_setopt(h, CURLOPT_PROXY, "");
    curl_easy_setopt(h, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, kConnectTimeoutMs);
    // A peer that accepts and then stops answering, or stops half-way,
    // fails the request instead of holding it for ever.
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, limits.low_speed_bytes);
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, static_cast<long>(limits.low_speed_time.count()));
    curl_easy_setopt(h, CURLOPT_TCP_KEEPALIVE, 1L);
    curl_easy_setopt(h, CURLOPT_TCP_KEEPIDLE, kKeepAliveIdleSeconds);
    curl_easy_setopt(h, CURLOPT_TCP_KEEPINTVL, kKeepAliveIntervalSeconds);
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &Impl::OnHeader);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &transfer);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &Impl::OnBody);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &transfer);
    if (ca_pem) {
      curl_blob blob{const_cast<char*>(ca_pem->data()), ca_pem->size(), CURL_BLOB_COPY};
      curl_easy_setopt(h, CURLOPT_CAINFO, nullptr);
      curl_easy_setopt(h, CURLOPT_CAPATH, nullptr);
      curl_easy_setopt(h, CURLOPT_CAINFO_BLOB, &blob);
      curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
      curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
    }
    if (method == "GET") {
      curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    } else {
      curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, std::string(method).c_str());
      if (method == "PUT" || method == "POST") {
        curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.data());
        curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
      } else {
        curl_easy_setopt(h, CURLOPT_NOBODY, method == "HEAD" ? 1L : 0L);
      }
    }
    const CURLcode rc = curl_easy_perform(h);
    curl_slist_free_all(list);
    if (options.stopped != nullptr) *options.stopped = transfer.stopped;
    if (rc != CURLE_OK) {
      const std::string why = errbuf[0] != '\0' ? errbuf : curl_easy_strerror(rc);
      return kit::Fail(kit::PlainErrorf("%s %q: %s", std::string(method), url, why));
    }
    if (options.status != nullptr) *options.status = response.status;
    if (response.status < 200 || response.status >= 300) {
      if (options.error_body != nullptr) *options.error_body = response.body;
      std::string code = XmlText(response.body, "Code");
      std::string message = XmlText(response.body, "Message");
      if (code.empty()) code = "StatusCode" + std::to_string(response.status);
      return kit::Fail(kit::PlainErrorf("%s: %s\n\tstatus code: %d, request id: %s", code, message,
                                        response.status, response.request_id));
    }
    return response;
  }
};

kit::Result<void> CephClient::Impl::CheckStoredSize(const Handle& handle,
                                                    std::string_view bucket,
                                                    std::string_view key,
                                                    std::uint64_t size) const {
  auto head = Call(handle, "HEAD", bucket, key, {}, "");
  if (!head) {
    for (long refused : {403L, 405L, 501L}) {
      if (IsStoreStatus(head.error(), refused)) {
        kit::log::Infosf("the store does not answer HEAD for %s, its size is not checked", key);
        return {};
      }
    }
    return kit::Fail(kit::PlainErrorf("check the stored object %s failed, err=%++v", key,
                                      head.error()));
  }
  if (!head->content_length) {
    return kit::Fail(kit::PlainErrorf("the store's answer for the stored object %s holds no length",
                                      key));
  }
  if (*head->content_length != size) {
    // Another size does not prove that this upload made what stands under
    // the key now: another run may have written the same key since (or
    // just before). Deleting it could take that run's archive away, so the
    // object stays and only this run fails.
    return kit::Fail(kit::PlainErrorf(
        "the stored object %s holds %d bytes, the file %d: it is left as it is (another upload "
        "may have written the same key)",
        key, static_cast<std::int64_t>(*head->content_length), size));
  }
  return {};
}

CephClient::CephClient(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
CephClient::CephClient(CephClient&&) noexcept = default;
CephClient& CephClient::operator=(CephClient&&) noexcept = default;
CephClient::~CephClient() = default;

const std::string& CephClient::host() const { return impl_->endpoint; }
const std::string& CephClient::region() const { return impl_->region; }

void CephClient::set_transfer_limits(TransferLimits limits) {
  if (limits.low_speed_bytes <= 0) limits.low_speed_bytes = TransferLimits{}.low_speed_bytes;
  if (limits.low_speed_time.count() <= 0) limits.low_speed_time = TransferLimits{}.low_speed_time;
  impl_->limits = limits;
}
const CephClient::TransferLimits& CephClient::transfer_limits() const { return impl_->limits; }

std::uint64_t CephClient::PartSizeFor(std::uint64_t size) {
  if (size / kPartSize >= kMaxParts) return size / kMaxParts + 1;
  return kPartSize;
}

CephClient MakeCephClient(std::string endpoint, std::string region, std::string secret_key,
                          std::string access_key, std::string ca_pem) {
  GlobalInit();
  auto impl = std::make_unique<CephClient::Impl>();
  impl->authority = Authority(endpoint);
  if (endpoint.starts_with("https://")) impl->ca_pem = std::move(ca_pem);
  impl->endpoint = std::move(endpoint);
  impl->region = std::move(region);
  impl->secret_key = std::move(secret_key);
  impl->access_key = std::move(access_key);
  return CephClient(std::move(impl));
}

namespace {

std::string HttpsHost(std::string_view host) {
  std::string h(host);
  if (h.ends_with(":80")) h.replace(h.size() - 3, 3, ":443");
  return "https://" + h;
}

kit::Result<void> ReadAt(int fd, char* buf, std::size_t n, off_t offset, std::string_view path) {
  while (n > 0) {
    const ssize_t got = ::pread(fd, buf, n, offset);
    if (got < 0) {
      if (errno == EINTR) continue;
      return kit::Fail(PathError("read", path, errno));
    }
    if (got == 0) return kit::Fail(kit::PlainErrorf("read %s: file shrank while being sent", path));
    buf += got;
    n -= static_cast<std::size_t>(got);
    offset += got;
  }
  return {};
}

// The local path for `key` under `output`, or nullopt when the key climbs
// out of the folder or names the folder itself.
std::optional<std::string> LocalPath(std::string_view output, std::string_view key) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (start <= key.size()) {
    auto end = key.find('/', start);
    if (end == std::string_view::npos) end = key.size();
    std::string_view part = key.substr(start, end - start);
    if (part == "..") {
      if (parts.empty()) return std::nullopt;
      parts.pop_back();
    } else if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
    start = end + 1;
  }
  if (parts.empty()) return std::nullopt;
  std::string out(output);
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  for (auto p : parts) {
    if (!out.empty() && out.back() != '/') out += '/';
    out += p;
  }
  return out;
}

}  // namespace

CephClient NewCephClient(std::string_view host, std::string_view region,
                         std::string_view secret_key, std::string_view access_key) {
  return MakeCephClient("http://" + std::string(host), std::string(region), std::string(secret_key),
                        std::string(access_key), "");
}

CephClient NewCephClientWithCertificate(std::string_view host, std::string_view region,
                                        std::string_view secret_key, std::string_view access_key,
                                        std::string_view cert_content, std::string_view cert_path) {
  std::string endpoint = "http://" + std::string(host);
  std::string pem;
  if (!cert_content.empty()) {
    kit::log::Infosf("there is public key from ORVIX, change to use https");
    kit::log::Infosf("public key: %s", cert_content);
    endpoint = HttpsHost(host);
    pem = std::string(cert_content);
  } else if (!cert_path.empty()) {
    auto content = ReadWholeFile(cert_path);
    if (!content) {
      kit::log::Errorsf("read cert file '%s' failed, err=%++v", cert_path, content.error());
      kit::log::Infosf("cert file of WEMBA is not exists, keep use http");
    } else {
      kit::log::Infosf("cert file of WEMBA is exists, change to use https");
      endpoint = HttpsHost(host);
      pem = std::move(*content);
    }
  } else {
    kit::log::Infosf("there is no cert file, so use http");
  }
  kit::log::Infosf("WEMBA host is: %s", endpoint);
  return MakeCephClient(std::move(endpoint), std::string(region), std::string(secret_key),
                        std::string(access_key), std::move(pem));
}

namespace {

// An upload that the store refused because the key is taken or being
// written: the other object is not this run's, and stays.
kit::Error Contested(std::string_view what, std::string_view key, const kit::Error& answer) {
  return kit::PlainErrorf(
      "%s of %s refused by the store: another run wrote the same key or was writing it, err=%++v",
      what, key, answer);
}

}  // namespace

kit::Result<void> CephClient::Upload(std::string_view bucket, std::string_view file_path,
                                     std::string_view file_name, UploadOptions options) {
  auto file = File::Open(file_path, File::kRead);
  if (!file) return kit::Fail(std::move(file).error());
  struct stat st {};
  if (::fstat(file->fd(), &st) != 0) return kit::Fail(PathError("stat", file_path, errno));
  const auto size = static_cast<std::uint64_t>(st.st_size);
  const std::uint64_t part_size = PartSizeFor(size);

  if (size <= part_size) {
    std::string body(size, '\0');
    KIT_TRY(ReadAt(file->fd(), body.data(), body.size(), 0, file_path));
    Handle h;
    auto put = impl_->Write(h, "PUT", bucket, file_name, {}, body, options.if_absent);
    if (put.Contested()) return kit::Fail(Contested("upload", file_name, put.reply.error()));
    if (!put.reply) return kit::Fail(std::move(put.reply).error());
    return impl_->CheckStoredSize(h, bucket, file_name, size);
  }

  Handle control;
  auto init = impl_->Call(control, "POST", bucket, file_name, {{"uploads", ""}}, "");
  if (!init) return kit::Fail(std::move(init).error());
  const std::string upload_id = XmlText(init->body, "UploadId");
  if (upload_id.empty()) {
    return kit::Fail(
        kit::PlainErrorf("start multipart upload of %s: no upload id in the reply", file_name));
  }

  const std::uint64_t parts = (size + part_size - 1) / part_size;
  std::vector<std::string> etags(parts);
  std::atomic<std::uint64_t> next{0};
  std::atomic<bool> failed{false};
  std::mutex mu;
  std::optional<kit::Error> first_error;
  auto fail = [&](kit::Error e) {
    std::lock_guard lock(mu);
    if (!first_error) first_error = std::move(e);
    failed = true;
  };

  // Each worker holds one part buffer, so at most kMaxPartsInFlight parts
  // are in memory and on the wire.
  auto worker = [&] {
    Handle h;
    std::string buf;
    while (!failed) {
      const std::uint64_t i = next.fetch_add(1);
      if (i >= parts) break;
      const std::uint64_t offset = i * part_size;
      const std::uint64_t len = std::min(part_size, size - offset);
      buf.resize(len);
      if (auto r = ReadAt(file->fd(), buf.data(), len, static_cast<off_t>(offset), file_path); !r) {
        fail(std::move(r).error());
        break;
      }
      auto r = impl_->Call(h, "PUT", bucket, file_name,
                           {{"partNumber", std::to_string(i + 1)}, {"uploadId", upload_id}}, buf);
      if (!r) {
        fail(std::move(r).error());
        break;
      }
      etags[i] = std::move(r->etag);
    }
  };
  const int workers = static_cast<int>(std::min<std::uint64_t>(kMaxPartsInFlight, parts));
  {
    std::vector<std::jthread> threads;
    for (int w = 0; w < workers; ++w) threads.emplace_back(worker);
  }

  if (!failed) {
    std::string xml = "<CompleteMultipartUpload xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\">";
    for (std::uint64_t i = 0; i < parts; ++i) {
      xml += "<Part><ETag>" + XmlEscape(etags[i]) + "</ETag><PartNumber>" + std::to_string(i + 1) +
             "</PartNumber></Part>";
    }
    xml += "</CompleteMultipartUpload>";
    CompletionScan scan;
    Impl::Sink sink;
    sink.on_head = [](long) { return true; };
    sink.on_data = [&scan](std::string_view data) {
      scan.Feed(data);
      return true;
    };
    auto done = impl_->Write(control, "POST", bucket, file_name, {{"uploadId", upload_id}}, xml,
                             options.if_absent, &sink);
    const auto& reply = done.reply;
    if (reply && scan.complete()) return impl_->CheckStoredSize(control, bucket, file_name, size);
    constexpr std::string_view kWhat = "complete multipart upload";
    if (done.Contested()) {
      fail(Contested(kWhat, file_name, reply.error()));
    } else if (!reply) {
      fail(reply.error());
    } else if (scan.error()) {
      // A store that checks the condition while it assembles the parts
      // answers it in the 200 reply's <Error>.
      const std::string code = XmlText(scan.error_text(), "Code");
      auto answer = kit::PlainErrorf("%s: %s\n\tstatus code: %d, request id: %s", code,
                                     XmlText(scan.error_text(), "Message"), reply->status,
                                     reply->request_id);
      if (done.conditional &&
          (code == "PreconditionFailed" || code == "ConditionalRequestConflict")) {
        answer = Contested(kWhat, file_name, answer);
      }
      fail(std::move(answer));
    } else {
      fail(kit::PlainErrorf(
          "complete multipart upload of %s: the store's reply holds no whole "
          "CompleteMultipartUploadResult\n\tstatus code: %d, request id: %s",
          file_name, reply->status, reply->request_id));
    }
  }

  // An upload the store no longer knows (404) has no parts left to remove.
  long abort_status = 0;
  if (auto abort = impl_->Call(control, "DELETE", bucket, file_name, {{"uploadId", upload_id}}, "",
                               {.status = &abort_status});
      !abort && abort_status != 404) {
    kit::log::Errorsf("abort multipart upload %s of %s failed, err=%++v", upload_id, file_name,
                      abort.error());
  }
  return kit::Fail(*first_error);
}

namespace {

// The tag of the temporary file a download is written to, beside the file
// it becomes (`CreateTempBeside`).
constexpr std::string_view kDownloadTag = "download";

// Removes what earlier downloads of `path` left under temporary names (a
// killed process leaves its temporary file behind).
void RemoveLeftovers(const std::string& path) {
  const std::string folder = FolderOf(path);
  const std::string prefix =
      "." + path.substr(path.rfind('/') + 1) + "." + std::string(kDownloadTag) + "-";
  auto names = ReadDirNames(folder);
  if (!names) return;
  for (const auto& n : *names) {
    if (n.starts_with(prefix)) ::unlink(JoinPath(folder, n).c_str());
  }
}

}  // namespace

kit::Result<void> CephClient::DownloadTo(std::string_view bucket, std::string_view file_name,
                                         std::string_view output) {
  const auto local = LocalPath(output, file_name);
  if (!local) {
    return kit::Fail(
        kit::PlainErrorf("object key %s leads outside the folder %s", file_name, output));
  }
  const auto copy_failed = [&](const kit::Error& e) {
    return kit::PlainErrorf("copy file stream from WEMBA to local file %s failed, err=%++v", *local,
                            e);
  };
  // The object goes to a temporary file in the same folder and takes its
  // name only once it is whole and on disk: a file under the name is always
  // a whole download.
  std::optional<File> file;
  std::string temp;
  std::uint64_t written = 0;
  std::optional<kit::Error> local_error;
  struct RemoveTemp {
    std::string* path;
    ~RemoveTemp() {
      if (!path->empty()) ::unlink(path->c_str());
    }
  } remove_temp{&temp};
  Impl::Sink sink;
  sink.on_head = [&](long) {
    if (!ExistsDir(output)) {
      if (auto r = MkdirAll(output, true, 0700); !r) {
        local_error =
            kit::PlainErrorf("create directory of %s failed, err=%++v", output, r.error());
        return false;
      }
    }
    RemoveLeftovers(*local);
    auto f = CreateTempBeside(*local, kDownloadTag, 0600);
    if (!f) {
      local_error = kit::PlainErrorf("create file %s failed, err=%++v", *local, f.error());
      return false;
    }
    temp = f->path();
    file.emplace(std::move(*f));
    return true;
  };
  sink.on_data = [&](std::string_view data) {
    if (auto r = file->WriteAll(data); !r) {
      local_error = copy_failed(r.error());
      return false;
    }
    written += data.size();
    return true;
  };

  Handle h;
  bool stopped = false;
  auto r = impl_->Call(h, "GET", bucket, file_name, {}, "", {.sink = &sink, .stopped = &stopped});
  if (local_error) return kit::Fail(*local_error);
  if (!r) {
    if (file) return kit::Fail(copy_failed(r.error()));
    return kit::Fail(kit::PlainErrorf("download file %s from bucket %s of WEMBA failed, err=%++v",
                                      file_name, bucket, r.error()));
  }
  if (!file && !sink.on_head(r->status)) return kit::Fail(*local_error);
  // A reply that ends early on a closed connection is whole only when its
  // head said how long it would be.
  if (r->content_length ? *r->content_length != written : !r->chunked) {
    return kit::Fail(copy_failed(
        r->content_length
            ? kit::PlainErrorf("got %d of the %d bytes of the object", written, *r->content_length)
            : kit::PlainErrorf("the reply did not tell the object's length")));
  }
  if (::fsync(file->fd()) != 0) return kit::Fail(copy_failed(PathError("sync", temp, errno)));
  if (auto c = file->Close(); !c) return kit::Fail(copy_failed(c.error()));
  if (::rename(temp.c_str(), local->c_str()) != 0) {
    return kit::Fail(copy_failed(PathError("rename", temp, errno)));
  }
  temp.clear();
  if (auto synced = SyncFolder(FolderOf(*local)); !synced) {
    return kit::Fail(copy_failed(synced.error()));
  }
  return {};
}

kit::Result<bool> CephClient::Exists(std::string_view bucket, std::string_view file_name) {
  Handle h;
  auto r = impl_->Call(h, "HEAD", bucket, file_name, {}, "");
  if (r) return true;
  if (IsStoreStatus(r.error(), 404)) return false;
  return kit::Fail(std::move(r).error());
}

bool IsStoreStatus(const kit::Error& error, long status) {
  // The status line that Call puts into every answer outside 2xx (a HEAD
  // answer has no body to tell more).
  return error.Text().find("\n\tstatus code: " + std::to_string(status) + ",") !=
         std::string::npos;
}

}  // namespace velko::utils
