/*
 * Runs a minimal MySQL-protocol server on loopback that authenticates one user with
 * mysql_native_password and answers each text query from rules the test registers. All shared data
 * lives in a State held by shared_ptr. The acceptor thread and each connection's worker capture a
 * copy of that pointer, so State outlives the MysqlStandin that started them. Start binds and
 * spawns the acceptor; each accepted connection runs State::Serve (handshake, authentication, then
 * a command loop), and Answer picks the reply and records the query under mu. SetHung and a Hang
 * reply stall connections on the wake condition variable. Stop sets stopping, wakes them, shuts
 * every socket and joins every thread.
 */
#include "testing/mysql_standin.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <regex>
#include <set>
#include <thread>

namespace kit::testing {
namespace {

// Capability flags of the protocol.
constexpr std::uint32_t kLongPassword = 0x1;
constexpr std::uint32_t kFoundRows = 0x2;
constexpr std::uint32_t kLongFlag = 0x4;
constexpr std::uint32_t kConnectWithDb = 0x8;
constexpr std::uint32_t kProtocol41 = 0x200;
constexpr std::uint32_t kTransactions = 0x2000;
constexpr std::uint32_t kSecureConnection = 0x8000;
constexpr std::uint32_t kMultiResults = 0x20000;
constexpr std::uint32_t kPluginAuth = 0x80000;
constexpr std::uint32_t kPluginAuthLenencData = 0x200000;
// These are the capabilities this server advertises. The handshake sends them split into a low and
// a high 16-bit half.
constexpr std::uint32_t kServerCaps = kLongPassword | kFoundRows | kLongFlag | kConnectWithDb |
                                      kProtocol41 | kTransactions | kSecureConnection |
                                      kMultiResults | kPluginAuth | kPluginAuthLenencData;
constexpr std::uint16_t kStatusAutocommit = 0x2;
constexpr std::uint8_t kUtf8GeneralCi = 33;

constexpr std::uint8_t kComQuit = 0x01;
constexpr std::uint8_t kComInitDb = 0x02;
constexpr std::uint8_t kComQuery = 0x03;
constexpr std::uint8_t kComPing = 0x0e;

// Writes a length-encoded integer: one byte below 251, otherwise a marker byte followed by 2, 3 or
// 8 little-endian bytes. Example: 300 becomes 0xfc 0x2c 0x01.
void PutLenenc(std::string& out, std::uint64_t v) {
  if (v < 251) {
    out += static_cast<char>(v);
  } else if (v < (1u << 16)) {
    out += '\xfc';
    out += static_cast<char>(v & 0xff);
    out += static_cast<char>((v >> 8) & 0xff);
  } else if (v < (1u << 24)) {
    out += '\xfd';
    for (int i = 0; i < 3; ++i) out += static_cast<char>((v >> (8 * i)) & 0xff);
  } else {
    out += '\xfe';
    for (int i = 0; i < 8; ++i) out += static_cast<char>((v >> (8 * i)) & 0xff);
  }
}

void PutLenencText(std::string& out, std::string_view s) {
  PutLenenc(out, s.size());
  out += s;
}

// Writes the low `bytes` bytes of `v` in little-endian order; higher bytes are dropped.
void PutInt(std::string& out, std::uint64_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) out += static_cast<char>((v >> (8 * i)) & 0xff);
}

std::string Sha1(std::string_view in) {
  unsigned char md[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(in.data()), in.size(), md);
  return std::string(reinterpret_cast<char*>(md), sizeof md);
}

// mysql_native_password: SHA1(password) XOR SHA1(scramble + SHA1(SHA1(password))).
std::string NativeToken(std::string_view password, std::string_view scramble) {
  // An empty password gives an empty token, so a user with no password is accepted only with an
  // empty token.
  if (password.empty()) return {};
  std::string h1 = Sha1(password);
  std::string h2 = Sha1(h1);
  std::string h3 = Sha1(std::string(scramble) + h2);
  for (std::size_t i = 0; i < h1.size(); ++i) h1[i] = static_cast<char>(h1[i] ^ h3[i]);
  return h1;
}

struct Rule {
  std::regex pattern;
  StandinReply reply;
  int left = 0;  // 0: no limit
};

}  // namespace

StandinReply StandinReply::Rows(std::vector<std::string> columns,
                                std::vector<std::vector<std::optional<std::string>>> rows) {
  StandinReply r;
  r.columns = std::move(columns);
  r.rows = std::move(rows);
  return r;
}

StandinReply StandinReply::Error(int code, std::string sql_state, std::string message) {
  StandinReply r;
  r.error_code = code;
  r.sql_state = std::move(sql_state);
  r.message = std::move(message);
  return r;
}

StandinReply StandinReply::Ok(std::uint64_t affected_rows) {
  StandinReply r;
  r.affected_rows = affected_rows;
  return r;
}

StandinReply StandinReply::Hang() {
  StandinReply r;
  r.hang = true;
  return r;
}

struct MysqlStandin::State {
  std::string user, password;
  mutable std::mutex mu;
  std::vector<Rule> rules;
  std::vector<std::string> queries;
  std::set<int> conns;
  int listen_fd = -1;
  int port = 0;
  // Connection ids count up from 1 across all connections; the counter is atomic because workers
  // use it concurrently.
  std::atomic<std::uint32_t> next_id{1};
  std::thread acceptor;
  std::vector<std::thread> workers;
  // Silence: `hung` holds every connection before it sends; `stopping`
  // releases them all.
  std::condition_variable wake;
  bool hung = false;
  bool stopping = false;

  // Waits while the stand-in is hung (for ever with `forever`); false once
  // it stops.
  bool Awake(bool forever = false) {
    std::unique_lock lock(mu);
    // With `forever`, only stopping ends the wait, which is how a Hang reply keeps its connection
    // silent until Stop.
    wake.wait(lock, [&] { return stopping || (!forever && !hung); });
    return !stopping;
  }

  StandinReply Answer(const std::string& sql) {
    std::lock_guard lock(mu);
    // Every query handed here is recorded, whether or not a rule matches it.
    queries.push_back(sql);
    // Rules are tried newest first, so a later On overrides an earlier one for queries both match.
    // Example: after On("select", A) and then On("select 1", B, 1), "SELECT 1" gets B once, B is
    // removed, and the next "SELECT 1" gets A.
    for (auto it = rules.rbegin(); it != rules.rend(); ++it) {
      if (!std::regex_search(sql, it->pattern)) continue;
      StandinReply r = it->reply;
      // std::next(it).base() is the forward iterator to the same rule, which erase needs.
      // Returning at once means the invalidated iterator is never used.
      if (it->left > 0 && --it->left == 0) rules.erase(std::next(it).base());
      return r;
    }
    // An unmatched query gets an error, so a test sees the query it did not expect instead of a
    // silent success.
    return StandinReply::Error(1064, "42000", "standin: no rule for: " + sql);
  }

  void Serve(int fd);
};

namespace {

bool ReadFull(int fd, char* p, std::size_t n) {
  while (n > 0) {
    ssize_t r = ::recv(fd, p, n, 0);
    if (r <= 0) return false;
    p += r;
    n -= static_cast<std::size_t>(r);
  }
  return true;
}

bool WriteAll(int fd, const std::string& data) {
  const char* p = data.data();
  std::size_t n = data.size();
  while (n > 0) {
    ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
    if (w <= 0) return false;
    p += w;
    n -= static_cast<std::size_t>(w);
  }
  return true;
}

// One connection's packets; payloads below 16 MiB only.
class Wire {
 public:
  explicit Wire(int fd) : fd_(fd) {}
  bool Read(std::string& payload) {
    char h[4];
    if (!ReadFull(fd_, h, 4)) return false;
    // The header is a 3-byte little-endian length plus a sequence byte. Payloads split across
    // several packets are not joined, hence the size limit above.
    std::size_t len = static_cast<unsigned char>(h[0]) | (static_cast<unsigned char>(h[1]) << 8) |
                      (static_cast<unsigned char>(h[2]) << 16);
    // Replies continue the client's numbering: a packet with sequence 0 is answered starting at 1.
    seq_ = static_cast<std::uint8_t>(static_cast<unsigned char>(h[3]) + 1);
    payload.resize(len);
    return len == 0 || ReadFull(fd_, payload.data(), len);
  }
  void Add(std::string_view payload) {
    PutInt(out_, payload.size(), 3);
    // Each added packet takes the next number, so the packets of a result set are numbered
    // consecutively.
    out_ += static_cast<char>(seq_++);
    out_ += payload;
  }
  bool Flush() {
    bool ok = WriteAll(fd_, out_);
    // The buffer is cleared even on failure; callers stop serving after a false.
    out_.clear();
    return ok;
  }
  void ResetSeq() { seq_ = 0; }

 private:
  int fd_;
  std::uint8_t seq_ = 0;
  std::string out_;
};

std::string OkPacket(std::uint64_t affected) {
  // Writes header byte 0, the affected rows, a last insert id of 0, the status, and a zero warning
  // count.
  std::string p(1, '\0');
  PutLenenc(p, affected);
  PutLenenc(p, 0);
  PutInt(p, kStatusAutocommit, 2);
  PutInt(p, 0, 2);
  return p;
}

std::string ErrPacket(int code, std::string_view state, std::string_view message) {
  std::string p(1, '\xff');
  PutInt(p, static_cast<std::uint64_t>(code), 2);
  p += '#';
  std::string s(state);
  // The state is padded with '0' or cut to exactly 5 characters: "42" becomes "42000".
  s.resize(5, '0');
  p += s;
  p += message;
  return p;
}

std::string EofPacket() {
  std::string p(1, '\xfe');
  PutInt(p, 0, 2);
  PutInt(p, kStatusAutocommit, 2);
  return p;
}

// Every column is described the same way apart from its name, always as a string column, so all
// values reach the client as text.
std::string ColumnPacket(std::string_view name) {
  std::string p;
  PutLenencText(p, "def");
  PutLenencText(p, "");
  PutLenencText(p, "");
  PutLenencText(p, "");
  PutLenencText(p, name);
  PutLenencText(p, name);
  p += '\x0c';
  PutInt(p, kUtf8GeneralCi, 2);
  PutInt(p, 1024, 4);
  p += '\xfd';  // VAR_STRING
  PutInt(p, 0, 2);
  p += '\0';
  PutInt(p, 0, 2);
  return p;
}

}  // namespace

void MysqlStandin::State::Serve(int fd) {
  if (!Awake()) return;
  Wire wire(fd);
  std::string scramble(20, '\0');
  RAND_bytes(reinterpret_cast<unsigned char*>(scramble.data()), 20);
  // Each byte is mapped into 33..126, so the scramble never holds a NUL byte, which would cut it
  // short where it is sent NUL-terminated.
  for (char& c : scramble) c = static_cast<char>((static_cast<unsigned char>(c) % 94) + 33);

  // Handshake v10.
  std::string hs;
  hs += '\x0a';
  hs += "8.0.36-standin";
  hs += '\0';
  // next_id++ on the atomic gives each connection its own id.
  PutInt(hs, next_id++, 4);
  // The 20-byte scramble is sent as 8 bytes here and the remaining 12 after the filler.
  hs += scramble.substr(0, 8);
  hs += '\0';
  PutInt(hs, kServerCaps & 0xffff, 2);
  hs += static_cast<char>(kUtf8GeneralCi);
  PutInt(hs, kStatusAutocommit, 2);
  PutInt(hs, kServerCaps >> 16, 2);
  hs += static_cast<char>(21);
  hs += std::string(10, '\0');
  hs += scramble.substr(8);
  hs += '\0';
  hs += "mysql_native_password";
  hs += '\0';
  wire.Add(hs);
  if (!wire.Flush()) return;

  // HandshakeResponse41.
  std::string resp;
  if (!wire.Read(resp) || resp.size() < 32) return;
  std::uint32_t caps = static_cast<unsigned char>(resp[0]) | (static_cast<unsigned char>(resp[1]) << 8) |
                       (static_cast<unsigned char>(resp[2]) << 16) |
                       (static_cast<std::uint32_t>(static_cast<unsigned char>(resp[3])) << 24);
  // The user name starts after a fixed 32-byte prefix, whose fields other than the capabilities
  // this server ignores.
  std::size_t pos = 32;
  auto nul = resp.find('\0', pos);
  if (nul == std::string::npos) return;
  std::string user = resp.substr(pos, nul - pos);
  pos = nul + 1;
  std::string token;
  if (pos < resp.size()) {
    std::size_t len = static_cast<unsigned char>(resp[pos]);
    // With lenenc data, a first byte of 251 or more would start a longer length, so such tokens
    // are refused; any other length is read as one byte.
    if ((caps & kPluginAuthLenencData) && len >= 251) return;  // tokens are 20 bytes
    ++pos;
    token = resp.substr(pos, len);
    pos += len;
  }
  std::string plugin = "mysql_native_password";
  // The database name is skipped, not checked.
  if (caps & kConnectWithDb) {
    nul = resp.find('\0', pos);
    pos = nul == std::string::npos ? resp.size() : nul + 1;
  }
  if ((caps & kPluginAuth) && pos < resp.size()) {
    nul = resp.find('\0', pos);
    plugin = resp.substr(pos, nul == std::string::npos ? std::string::npos : nul - pos);
  }
  // For any other plugin, the client is sent a switch request, and its next packet is taken as the
  // token.
  if (plugin != "mysql_native_password") {
    // Ask the client to switch to the one method this server checks.
    std::string sw(1, '\xfe');
    sw += "mysql_native_password";
    sw += '\0';
    sw += scramble;
    sw += '\0';
    wire.Add(sw);
    if (!wire.Flush() || !wire.Read(token)) return;
  }
  // Both the user and the token must match; with an empty configured password, only an empty token
  // passes.
  if (user != this->user || token != NativeToken(password, scramble)) {
    wire.Add(ErrPacket(1045, "28000",
                       "Access denied for user '" + user + "'@'127.0.0.1' (using password: " +
                           (token.empty() ? "NO" : "YES") + ")"));
    wire.Flush();
    return;
  }
  wire.Add(OkPacket(0));
  if (!wire.Flush()) return;

  std::string packet;
  while (wire.Read(packet)) {
    if (packet.empty() || !Awake()) return;
    std::uint8_t cmd = static_cast<std::uint8_t>(packet[0]);
    // Quit closes the connection without a reply.
    if (cmd == kComQuit) return;
    if (cmd == kComPing || cmd == kComInitDb) {
      wire.Add(OkPacket(0));
    } else if (cmd == kComQuery && packet.compare(1, std::string::npos, "DO 0") == 0) {
      // The client's question after a failed statement (what state its
      // session is in): answered as a server does, and not listed.
      wire.Add(OkPacket(0));
    } else if (cmd == kComQuery) {
      // The text after the command byte is the SQL.
      StandinReply r = Answer(packet.substr(1));
      if (r.hang) {
        // A Hang reply sends nothing; the wait returns only at Stop, which then ends this
        // connection.
        Awake(true);
        return;
      }
      if (r.error_code != 0) {
        wire.Add(ErrPacket(r.error_code, r.sql_state, r.message));
      } else if (r.columns.empty()) {
        wire.Add(OkPacket(r.affected_rows));
      } else {
        // A result set is sent as the column count, one definition per column, EOF, the rows, and
        // a final EOF.
        std::string count;
        PutLenenc(count, r.columns.size());
        wire.Add(count);
        for (const auto& c : r.columns) wire.Add(ColumnPacket(c));
        wire.Add(EofPacket());
        for (const auto& row : r.rows) {
          std::string p;
          for (std::size_t i = 0; i < r.columns.size(); ++i) {
            // Cells missing from a short row or set to nullopt are sent as the single byte 0xfb;
            // cells beyond the column count are ignored.
            if (i < row.size() && row[i]) {
              PutLenencText(p, *row[i]);
            } else {
              p += '\xfb';
            }
          }
          wire.Add(p);
        }
        wire.Add(EofPacket());
      }
    } else {
      // Any other command gets an error, and the loop goes on.
      wire.Add(ErrPacket(1047, "08S01", "Unknown command"));
    }
    if (!wire.Flush()) return;
  }
}

MysqlStandin::MysqlStandin(std::string user, std::string password)
    : state_(std::make_shared<State>()) {
  state_->user = std::move(user);
  state_->password = std::move(password);
}

MysqlStandin::~MysqlStandin() { Stop(); }

kit::Result<void> MysqlStandin::Start(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // Each error carries the strerror text of the call that failed.
  if (fd < 0) return kit::Fail(kit::Error(std::string("socket: ") + std::strerror(errno)));
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  // Port 0 lets the system pick a port; getsockname below reads the real one for port().
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 64) != 0) {
    std::string err = std::strerror(errno);
    ::close(fd);
    return kit::Fail(kit::Error("listen on 127.0.0.1:" + std::to_string(port) + ": " + err));
  }
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  state_->listen_fd = fd;
  state_->port = ntohs(a.sin_port);
  {
    std::lock_guard lock(state_->mu);
    // Cleared so that a Start after Stop serves again.
    state_->stopping = false;
  }
  // The threads hold `st`, a copy of the shared_ptr, so State stays alive while any of them runs.
  auto st = state_;
  state_->acceptor = std::thread([st, fd] {
    for (;;) {
      int c = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) {
        // Any other error, such as the one after Stop shuts and closes the listener, ends the
        // acceptor.
        if (errno == EINTR || errno == ECONNABORTED) continue;
        return;
      }
      int nodelay = 1;
      ::setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &nodelay, sizeof nodelay);
      // conns and workers are changed under mu, the same lock Stop takes to walk them.
      std::lock_guard lock(st->mu);
      st->conns.insert(c);
      st->workers.emplace_back([st, c] {
        st->Serve(c);
        std::lock_guard l(st->mu);
        // erase returns 1 only while the descriptor is still listed, so it is closed once, either
        // here or in Stop.
        if (st->conns.erase(c)) ::close(c);
      });
    }
  });
  return {};
}

void MysqlStandin::Stop() {
  // Without a listener, nothing was started or it has already stopped, so a second Stop, or the
  // destructor after Stop, does nothing.
  if (state_->listen_fd < 0) return;
  {
    std::lock_guard lock(state_->mu);
    state_->stopping = true;
  }
  // Wakes every connection waiting in Awake, including hung ones, which then see stopping and
  // return.
  state_->wake.notify_all();
  ::shutdown(state_->listen_fd, SHUT_RDWR);
  ::close(state_->listen_fd);
  state_->listen_fd = -1;
  // The acceptor is joined before the workers are taken, so no new worker can be added afterwards.
  if (state_->acceptor.joinable()) state_->acceptor.join();
  std::vector<std::thread> workers;
  {
    std::lock_guard lock(state_->mu);
    // Shutting the sockets makes pending recv calls return, so workers blocked on a read end.
    for (int c : state_->conns) ::shutdown(c, SHUT_RDWR);
    // Workers are joined outside the lock because each one takes mu on its way out; joining them
    // under it would deadlock.
    workers.swap(state_->workers);
  }
  for (auto& w : workers) w.join();
  std::lock_guard lock(state_->mu);
  for (int c : state_->conns) ::close(c);
  state_->conns.clear();
}

int MysqlStandin::port() const { return state_->port; }

void MysqlStandin::On(const std::string& pattern, StandinReply reply, int times) {
  std::lock_guard lock(state_->mu);
  // Patterns are ECMAScript and case-insensitive and may match anywhere in the query. A `times` of
  // 0 or less keeps the rule for ever, since only a positive count is decremented.
  state_->rules.push_back(
      Rule{std::regex(pattern, std::regex::ECMAScript | std::regex::icase), std::move(reply), times});
}

void MysqlStandin::Clear() {
  std::lock_guard lock(state_->mu);
  // Open connections are kept; only the rules and the recorded queries are dropped.
  state_->rules.clear();
  state_->queries.clear();
}

void MysqlStandin::SetHung(bool hung) {
  {
    std::lock_guard lock(state_->mu);
    state_->hung = hung;
  }
  // Notifying lets connections waiting in Awake check again, so SetHung(false) releases them.
  state_->wake.notify_all();
}

std::vector<std::string> MysqlStandin::Queries() const {
  std::lock_guard lock(state_->mu);
  return state_->queries;
}

}  // namespace kit::testing
