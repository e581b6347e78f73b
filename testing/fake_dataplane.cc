/*
 * Serves a fake HAProxy configuration API under /v2/services/haproxy/ and keeps a versioned
 * configuration of frontends, backends, servers and TCP request rules in memory. Every request
 * goes through Serve, which checks Basic authentication and may answer from a queue of injected
 * failures; otherwise it hands the request to Dispatch while holding both locks. A change lands
 * either in a transaction's staged copy, which PUT transactions/<id> commits later, or in a copy
 * of the current configuration that CommitDirect applies at once. Either way the version goes up
 * only after Apply succeeds. When a haproxy binary is configured, Apply renders the configuration
 * to a file, checks it and reloads a real haproxy process. Tests seed state with AddFrontend,
 * AddBackend and AddServer before Start, then inspect calls, versions and rendered text.
 */
#include "testing/fake_dataplane.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <thread>

#include "kit/common/base64.h"
#include "kit/common/error.h"
#include "kit/common/json_value.h"
#include "kit/common/text.h"
#include "kit/net/http_server.h"
#include "testing/process.h"

namespace kit::testing {

namespace {

// Serve strips this prefix, and Dispatch and FailNext match on what is left, such as
// "configuration/servers/web1".
constexpr std::string_view kPrefix = "/v2/services/haproxy/";
// Bounds both the wait for an old haproxy to exit after a reload and the wait for the new one to
// accept on every frontend port.
constexpr auto kHaproxyWait = std::chrono::seconds(15);

// Rules stay in insertion order; a rule's position in the vector is the index that RuleJson
// reports and that DELETE takes.
struct Frontend {
  std::string bind;
  std::string default_backend;
  std::vector<FakeDataPlane::TcpRule> rules;
};
struct Backend {
  std::vector<FakeDataPlane::ServerEntry> servers;
};
// The std::less<> comparator lets lookups use a string_view without building a string. The sorted
// maps make RenderConfig emit frontends and backends in name order.
struct Config {
  std::map<std::string, Frontend, std::less<>> frontends;
  std::map<std::string, Backend, std::less<>> backends;
};
// base_version is the version when the transaction was opened; the commit is refused with 409 if
// any other change raised the version meanwhile. staged is a full copy of the configuration.
struct Transaction {
  std::int64_t base_version = 0;
  Config staged;
};

// A refusal: status and message, sent as {"code","message"}.
struct Refusal {
  int status;
  std::string message;
};

// Names that go into the rendered file as one word.
bool ValidName(std::string_view s) {
  if (s.empty() || s.size() > 64) return false;
  for (char c : s) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '_' || c == '-' || c == '.' || c == ':';
    if (!ok) return false;
  }
  return true;
}

// Free text of a rule condition: one line, no comment mark.
bool ValidLine(std::string_view s) {
  for (char c : s) {
    // Each of these characters would either end the rendered line or start a comment inside it.
    if (c == '\n' || c == '\r' || c == '#' || c == '\0') return false;
  }
  return true;
}

std::string FormDecode(std::string_view s) { return PercentUnescape(s, true); }
std::string PathDecode(std::string_view s) { return PercentUnescape(s, false); }

// Splits on '&' and then on the first '='. Empty pairs are skipped, and a key with no '=' maps to
// "". For a repeated key the first value is kept, because emplace does not replace:
// "version=3&&backend=b&version=4" gives {backend: b, version: 3}.
std::map<std::string, std::string> ParseQuery(std::string_view q) {
  std::map<std::string, std::string> out;
  while (!q.empty()) {
    const std::size_t amp = q.find('&');
    std::string_view pair = q.substr(0, amp);
    q = amp == std::string_view::npos ? std::string_view() : q.substr(amp + 1);
    if (pair.empty()) continue;
    const std::size_t eq = pair.find('=');
    std::string key = FormDecode(pair.substr(0, eq));
    std::string value = eq == std::string_view::npos ? "" : FormDecode(pair.substr(eq + 1));
    out.emplace(std::move(key), std::move(value));
  }
  return out;
}

std::string NewTransactionId() {
  // The static mutex guards the generator, which all server threads share.
  static std::mutex mu;
  static std::mt19937_64 gen{std::random_device{}()};
  std::lock_guard lock(mu);
  const std::uint64_t a = gen();
  const std::uint64_t b = gen();
  char buf[40];
  // Lays out 128 random bits in UUID version 4 form: the third group always starts with 4, and the
  // fourth has its top bits forced to binary 10, so it starts with 8, 9, a or b.
  std::snprintf(buf, sizeof(buf), "%08x-%04x-4%03x-%04x-%012llx", static_cast<unsigned>(a >> 32),
                static_cast<unsigned>(a >> 16) & 0xffff, static_cast<unsigned>(a) & 0xfff,
                (static_cast<unsigned>(b >> 48) & 0x3fff) | 0x8000,
                static_cast<unsigned long long>(b & 0xffffffffffffULL));
  return buf;
}

// An empty check and a zero weight are both left out, so an unset weight and a weight of 0 produce
// the same JSON.
json::Value ServerJson(const FakeDataPlane::ServerEntry& s) {
  json::Value v = json::Value::object();
  v["name"] = s.name;
  v["address"] = s.address;
  v["port"] = s.port;
  if (!s.check.empty()) v["check"] = s.check;
  if (s.weight != 0) v["weight"] = s.weight;
  return v;
}

// index is the position the caller passes, not a stored field.
json::Value RuleJson(const FakeDataPlane::TcpRule& r, std::size_t index) {
  json::Value v = json::Value::object();
  v["index"] = index;
  v["type"] = r.type;
  v["action"] = r.action;
  if (!r.cond.empty()) v["cond"] = r.cond;
  if (!r.cond_test.empty()) v["cond_test"] = r.cond_test;
  return v;
}

std::string RenderConfig(const Config& c) {
  std::string out =
      "global\n"
      "    maxconn 256\n"
      "\n"
      "defaults\n"
      "    mode tcp\n"
      "    timeout connect 5s\n"
      "    timeout client 60s\n"
      "    timeout server 60s\n";
  for (const auto& [name, f] : c.frontends) {
    out += "\nfrontend " + name + "\n";
    out += "    bind " + f.bind + "\n";
    // The inspect-delay line is written only for frontends that have rules.
    if (!f.rules.empty()) out += "    tcp-request inspect-delay 1s\n";
    for (const auto& r : f.rules) {
      out += "    tcp-request " + r.type + " " + r.action;
      if (!r.cond.empty()) out += " " + r.cond + " " + r.cond_test;
      out += "\n";
    }
    out += "    default_backend " + f.default_backend + "\n";
  }
  for (const auto& [name, b] : c.backends) {
    out += "\nbackend " + name + "\n";
    for (const auto& s : b.servers) {
      out += "    server " + s.name + " " + s.address + ":" + std::to_string(s.port);
      // Only "enabled" adds check; "disabled" and an empty value render the same.
      if (s.check == "enabled") out += " check";
      if (s.weight > 0) out += " weight " + std::to_string(s.weight);
      out += "\n";
    }
  }
  return out;
}

// The port of "host:port"; 0 when there is none.
int PortOf(std::string_view bind) {
  const std::size_t colon = bind.rfind(':');
  if (colon == std::string_view::npos) return 0;
  try {
    return std::stoi(std::string(bind.substr(colon + 1)));
  } catch (...) {
    return 0;
  }
}

// Always connects to loopback, whatever host the bind names, and opens a new socket for each try.
// It returns true once connect succeeds.
bool Accepts(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return false;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0;
  ::close(fd);
  return ok;
}

}  // namespace

// Holds all state behind a FakeDataPlane. The HTTP server is built here but does not listen until
// Start.
struct FakeDataPlane::Impl {
  explicit Impl(Options o) : opts(std::move(o)) {
    net::HttpServer::Options so;
    so.host = opts.host;
    so.port = opts.port;
    server = std::make_unique<net::HttpServer>(so);
  }

  Options opts;
  std::unique_ptr<net::HttpServer> server;
  std::function<void(const Call&)> observer;
  // Start sets work_dir. own_work_dir marks a temporary folder that Stop must remove.
  std::string work_dir;
  bool own_work_dir = false;

  mutable std::mutex mu;  // everything below
  // Starts at 1 and goes up by one on each successful commit. Clients must quote it exactly to
  // open a transaction or to make a direct write.
  std::int64_t version = 1;
  Config current;
  std::map<std::string, Transaction, std::less<>> transactions;
  // One injected response queued by FailNext, matched on method and on a prefix of the path after
  // kPrefix.
  struct Failure {
    std::string method;
    std::string path_prefix;
    int status;
    std::string body;
  };
  std::deque<Failure> failures;
  std::vector<Call> calls;

  std::mutex run_mu;  // the haproxy process; taken before `mu` when both are
  std::unique_ptr<ChildProcess> haproxy;
  // Counts haproxy launches. Each count names that launch's stderr file, haproxy.N.err. It is
  // atomic so that HaproxyStarts can read it without taking a lock.
  std::atomic<int> starts{0};

  void Serve(const net::HttpServer::Request& req, net::HttpServer::Response& resp);
  void Dispatch(const net::HttpServer::Request& req, std::string_view rest,
                const std::map<std::string, std::string>& query, net::HttpServer::Response& resp);
  // Checks and runs `c` with haproxy; a refusal when the check fails.
  std::optional<Refusal> Apply(const Config& c);
  // The configuration a change works on: the transaction's staged copy or,
  // for a direct change, a copy of the current one (`direct` set).
  std::optional<Refusal> Target(const std::map<std::string, std::string>& query, bool write,
                                Config*& target, Config& direct_copy, bool& direct);
  // Makes `direct_copy` current (a direct change): check, run, version + 1.
  std::optional<Refusal> CommitDirect(const Config& direct_copy);
};

namespace {

void Reply(net::HttpServer::Response& resp, int status, const json::Value& body) {
  resp.status = status;
  resp.headers.Set("Content-Type", "application/json");
  // The JSON body always ends with a newline.
  resp.body = json::Dump(body) + "\n";
}

void Refuse(net::HttpServer::Response& resp, const Refusal& r) {
  json::Value v = json::Value::object();
  // The code field repeats the HTTP status.
  v["code"] = r.status;
  v["message"] = r.message;
  Reply(resp, r.status, v);
}

}  // namespace

// With no haproxy configured this returns at once, so changes stay in memory only. Otherwise the
// text is written to .next and checked, and only then renamed over the live file, so the live file
// only ever holds a checked configuration.
std::optional<Refusal> FakeDataPlane::Impl::Apply(const Config& c) {
  if (opts.haproxy.empty()) return std::nullopt;
  const std::string text = RenderConfig(c);
  const std::string next = work_dir + "/haproxy.cfg.next";
  const std::string live = work_dir + "/haproxy.cfg";
  if (!WriteFile(next, text)) return Refusal{500, "cannot write " + next};
  // The check runs in work_dir. A nonzero exit becomes a 400 that carries haproxy's stderr
  // followed by its stdout.
  RunOutcome check = RunToEnd({opts.haproxy, "-c", "-f", next}, work_dir);
  if (check.status != 0) {
    return Refusal{400, "haproxy -c refused the configuration: " + check.err + check.out};
  }
  std::error_code ec;
  std::filesystem::rename(next, live, ec);
  if (ec) return Refusal{500, "cannot rename " + next + ": " + ec.message()};

  std::vector<std::string> args = {opts.haproxy, "-db", "-f", live};
  // The old process is moved out so that the haproxy slot can hold the new one, and its pid is
  // passed with -sf.
  std::unique_ptr<ChildProcess> old = std::move(haproxy);
  if (old) {
    args.push_back("-sf");
    args.push_back(std::to_string(old->pid()));
  }
  // n gives each launch its own stderr file, so a later launch never overwrites an earlier one's
  // output.
  const int n = ++starts;
  haproxy =
      std::make_unique<ChildProcess>(args, work_dir + "/haproxy." + std::to_string(n) + ".err");
  if (!haproxy->started()) return Refusal{500, "haproxy did not start"};
  // The new process tells the old one to go once it listens itself.
  if (old && old->Wait(kHaproxyWait) == -2) old->Stop(9);
  // One deadline covers all frontends, so the whole wait lasts at most kHaproxyWait. Frontends
  // whose bind has no usable port are skipped. The wait also ends early if the new process has
  // exited, and the refusal then includes its stderr file.
  const auto deadline = std::chrono::steady_clock::now() + kHaproxyWait;
  for (const auto& [name, f] : c.frontends) {
    const int port = PortOf(f.bind);
    while (port > 0 && !Accepts(port)) {
      if (std::chrono::steady_clock::now() > deadline ||
          haproxy->Wait(std::chrono::milliseconds(0)) != -2) {
        return Refusal{500, "haproxy does not listen on " + f.bind + ": " +
                                ReadFile(work_dir + "/haproxy." + std::to_string(n) + ".err")};
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  return std::nullopt;
}

std::optional<Refusal> FakeDataPlane::Impl::Target(const std::map<std::string, std::string>& query,
                                                   bool write, Config*& target, Config& direct_copy,
                                                   bool& direct) {
  // A non-empty transaction_id takes precedence over version. Writes into a transaction are not
  // version-checked here; the check happens at commit.
  if (auto it = query.find("transaction_id"); it != query.end() && !it->second.empty()) {
    auto t = transactions.find(it->second);
    if (t == transactions.end()) {
      return Refusal{404, "transaction " + it->second + " does not exist"};
    }
    target = &t->second.staged;
    direct = false;
    return std::nullopt;
  }
  // Reads also work on a copy of the current configuration, so a GET without a transaction shows
  // committed state.
  direct_copy = current;
  target = &direct_copy;
  direct = true;
  if (!write) return std::nullopt;
  auto it = query.find("version");
  if (it == query.end() || it->second.empty()) {
    return Refusal{400, "version or transaction not specified"};
  }
  // The match is on decimal text, so "03" against version 3 gives 409.
  if (it->second != std::to_string(version)) {
    return Refusal{409, "version mismatch, current version is " + std::to_string(version)};
  }
  return std::nullopt;
}

std::optional<Refusal> FakeDataPlane::Impl::CommitDirect(const Config& direct_copy) {
  // current and version change only after Apply succeeds; a failed apply leaves both as they were.
  if (auto r = Apply(direct_copy)) return r;
  current = direct_copy;
  ++version;
  return std::nullopt;
}

void FakeDataPlane::Impl::Serve(const net::HttpServer::Request& req,
                                net::HttpServer::Response& resp) {
  Call call{req.method, req.path, req.query, req.body, 0};
  // The header must equal "Basic " plus base64 of user:password exactly. A request that fails
  // authentication does not consume a queued failure.
  const std::string expected = "Basic " + Base64Encode(opts.user + ":" + opts.password);
  std::optional<Failure> failure;
  if (req.HeaderFold("Authorization") != expected) {
    Refuse(resp, {401, "authentication failed"});
  } else {
    const std::string_view rest = std::string_view(req.path).substr(kPrefix.size());
    {
      // Failures are checked under mu alone, so an injected answer never waits behind a haproxy
      // reload that holds run_mu.
      std::lock_guard lock(mu);
      // The first matching entry in queue order wins, and each entry is used once. For example,
      // FailNext("PUT", "transactions/", 500, ...) affects only the next commit.
      for (auto it = failures.begin(); it != failures.end(); ++it) {
        if (it->method == req.method && rest.starts_with(it->path_prefix)) {
          failure = std::move(*it);
          failures.erase(it);
          break;
        }
      }
    }
    if (failure) {
      // An injected response sends the raw body with no Content-Type header.
      resp.status = failure->status;
      resp.body = failure->body;
    } else {
      // run_mu is taken before mu, the same order Start uses, because Dispatch may call Apply.
      std::lock_guard run_lock(run_mu);
      std::lock_guard lock(mu);
      Dispatch(req, rest, ParseQuery(req.query), resp);
    }
  }
  // Every request is recorded, refused ones included. The observer runs after mu is released, so
  // it may call Calls without blocking on it.
  call.status = resp.status;
  {
    std::lock_guard lock(mu);
    calls.push_back(call);
  }
  if (observer) observer(call);
}

void FakeDataPlane::Impl::Dispatch(const net::HttpServer::Request& req, std::string_view rest,
                                   const std::map<std::string, std::string>& query,
                                   net::HttpServer::Response& resp) {
  const std::string& m = req.method;
  // q returns "" for a missing key, so a missing key and an empty value look the same.
  auto q = [&](std::string_view k) {
    auto it = query.find(std::string(k));
    return it == query.end() ? std::string() : it->second;
  };
  auto body = [&]() -> std::optional<json::Value> {
    auto v = json::Parse(req.body);
    if (!v || !v->is_object()) return std::nullopt;
    return std::move(*v);
  };
  auto text = [](const json::Value& v, std::string_view k) {
    auto it = v.find(std::string(k));
    return it != v.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  // A missing or null field gives 0; a field that is not an integer gives nullopt. For example,
  // {"port":"80"} yields nullopt, and the server is then refused as invalid.
  auto number = [](const json::Value& v, std::string_view k) -> std::optional<int> {
    auto it = v.find(std::string(k));
    if (it == v.end() || it->is_null()) return 0;
    if (!it->is_number_integer()) return std::nullopt;
    return it->get<int>();
  };

  // ---- version and transactions ----
  if (rest == "configuration/version" && m == "GET") {
    resp.status = 200;
    resp.headers.Set("Content-Type", "application/json");
    // The version is sent as a bare number rather than an object.
    resp.body = std::to_string(version) + "\n";
    return;
  }
  if (rest == "transactions" && m == "POST") {
    // Opening a transaction requires the current version and takes a snapshot of the current
    // configuration.
    const std::string v = q("version");
    if (v.empty()) return Refuse(resp, {400, "version not specified"});
    if (v != std::to_string(version)) {
      return Refuse(resp, {409, "version mismatch, current version is " + std::to_string(version)});
    }
    std::string id = NewTransactionId();
    transactions[id] = Transaction{version, current};
    json::Value out = json::Value::object();
    out["_version"] = version;
    out["id"] = id;
    out["status"] = "in_progress";
    return Reply(resp, 201, out);
  }
  if (rest.starts_with("transactions/") && m == "PUT") {
    const std::string id = PathDecode(rest.substr(std::string_view("transactions/").size()));
    auto t = transactions.find(id);
    if (t == transactions.end())
      return Refuse(resp, {404, "transaction " + id + " does not exist"});
    // A transaction that is outdated, or whose apply fails, is erased either way, so the client
    // must open a new one.
    if (t->second.base_version != version) {
      transactions.erase(t);
      return Refuse(resp, {409, "transaction " + id + " is outdated: version mismatch"});
    }
    if (auto r = Apply(t->second.staged)) {
      transactions.erase(t);
      return Refuse(resp, *r);
    }
    current = std::move(t->second.staged);
    transactions.erase(t);
    ++version;
    json::Value out = json::Value::object();
    out["_version"] = version;
    out["id"] = id;
    out["status"] = "success";
    // A successful commit answers 200 when force_reload=true and 202 otherwise.
    return Reply(resp, q("force_reload") == "true" ? 200 : 202, out);
  }

  // ---- servers ----
  constexpr std::string_view kServers = "configuration/servers";
  if (rest == kServers || rest.starts_with(std::string(kServers) + "/")) {
    const std::string name =
        rest.size() > kServers.size() ? PathDecode(rest.substr(kServers.size() + 1)) : "";
    const bool write = m != "GET";
    // POST must be on the collection with no name; GET, PUT and DELETE need a name. Any other
    // method or shape gets 404.
    if ((m == "POST") != name.empty() ||
        (m != "POST" && m != "GET" && m != "PUT" && m != "DELETE")) {
      return Refuse(resp, {404, "path " + req.path + " was not found"});
    }
    Config* target = nullptr;
    Config copy;
    bool direct = false;
    if (auto r = Target(query, write, target, copy, direct)) return Refuse(resp, *r);
    const std::string backend = q("backend");
    // A missing backend parameter looks up "", and AddBackend never creates a backend with that
    // name.
    auto b = target->backends.find(backend);
    if (b == target->backends.end()) {
      return Refuse(resp, {404, "missing object: backend " + backend + " does not exist"});
    }
    auto& servers = b->second.servers;
    auto find = [&](std::string_view n) {
      return std::find_if(servers.begin(), servers.end(),
                          [&](const ServerEntry& s) { return s.name == n; });
    };
    auto read_server = [&](ServerEntry& s) -> std::optional<Refusal> {
      auto v = body();
      if (!v) return Refusal{400, "body is not a JSON object"};
      auto port = number(*v, "port");
      auto weight = number(*v, "weight");
      s.name = text(*v, "name");
      s.address = text(*v, "address");
      s.check = text(*v, "check");
      if (!port || !weight || !ValidName(s.name) || !ValidName(s.address) || *port <= 0 ||
          *port > 65535 || *weight < 0 ||
          (!s.check.empty() && s.check != "enabled" && s.check != "disabled")) {
        return Refusal{400, "invalid server"};
      }
      s.port = *port;
      s.weight = *weight;
      return std::nullopt;
    };
    int status = 0;
    json::Value out;
    if (m == "GET") {
      auto it = find(name);
      if (it == servers.end()) {
        return Refuse(resp, {404, "missing object: server " + name + " does not exist"});
      }
      out = json::Value::object();
      // _version reports the current version even when the read is inside a transaction.
      out["_version"] = version;
      out["data"] = ServerJson(*it);
      return Reply(resp, 200, out);
    }
    if (m == "POST") {
      ServerEntry s;
      if (auto r = read_server(s)) return Refuse(resp, *r);
      if (find(s.name) != servers.end()) {
        return Refuse(resp, {409, "object exists: server " + s.name});
      }
      servers.push_back(s);
      out = ServerJson(s);
      // A direct change answers 202. Inside a transaction, POST answers 201, PUT 200 and DELETE
      // 204.
      status = direct ? 202 : 201;
    } else if (m == "PUT") {
      auto it = find(name);
      if (it == servers.end()) {
        return Refuse(resp, {404, "missing object: server " + name + " does not exist"});
      }
      ServerEntry s;
      if (auto r = read_server(s)) return Refuse(resp, *r);
      // Renaming is allowed only when the new name is free; keeping the same name always passes.
      if (s.name != name && find(s.name) != servers.end()) {
        return Refuse(resp, {409, "object exists: server " + s.name});
      }
      *find(name) = s;
      out = ServerJson(s);
      status = direct ? 202 : 200;
    } else {  // DELETE
      auto it = find(name);
      if (it == servers.end()) {
        return Refuse(resp, {404, "missing object: server " + name + " does not exist"});
      }
      servers.erase(it);
      status = direct ? 202 : 204;
    }
    // A direct change has so far edited only the copy; the copy becomes current here. A refusal
    // leaves current as it was.
    if (direct) {
      if (auto r = CommitDirect(copy)) return Refuse(resp, *r);
    }
    if (status == 204) {
      // A 204 is sent with no body.
      resp.status = 204;
      return;
    }
    return Reply(resp, status, out);
  }

  // ---- TCP request rules ----
  constexpr std::string_view kRules = "configuration/tcp_request_rules";
  if (rest == kRules || rest.starts_with(std::string(kRules) + "/")) {
    const std::string index_text =
        rest.size() > kRules.size() ? std::string(rest.substr(kRules.size() + 1)) : "";
    // DELETE needs an index segment, while GET and POST work on the collection. Other methods, PUT
    // included, get 404.
    if ((m == "DELETE") == index_text.empty() || (m != "GET" && m != "POST" && m != "DELETE")) {
      return Refuse(resp, {404, "path " + req.path + " was not found"});
    }
    Config* target = nullptr;
    Config copy;
    bool direct = false;
    if (auto r = Target(query, m != "GET", target, copy, direct)) return Refuse(resp, *r);
    // This check comes after Target, so a version or transaction error is reported first.
    if (q("parent_type") != "frontend") {
      return Refuse(resp, {400, "parent_type must be frontend"});
    }
    const std::string parent = q("parent_name");
    auto f = target->frontends.find(parent);
    if (f == target->frontends.end()) {
      return Refuse(resp, {404, "missing object: frontend " + parent + " does not exist"});
    }
    auto& rules = f->second.rules;
    int status = 0;
    json::Value out;
    if (m == "GET") {
      out = json::Value::object();
      out["_version"] = version;
      out["data"] = json::Value::array();
      for (std::size_t i = 0; i < rules.size(); ++i) out["data"].push_back(RuleJson(rules[i], i));
      return Reply(resp, 200, out);
    }
    if (m == "POST") {
      auto v = body();
      if (!v) return Refuse(resp, {400, "body is not a JSON object"});
      auto index = number(*v, "index");
      TcpRule r{text(*v, "type"), text(*v, "action"), text(*v, "cond"), text(*v, "cond_test")};
      // With no cond there must be no cond_test. Otherwise cond must be "if" or "unless", with a
      // cond_test that is non-empty and fits on one line.
      const bool cond_ok = r.cond.empty() ? r.cond_test.empty()
                                          : (r.cond == "if" || r.cond == "unless") &&
                                                !r.cond_test.empty() && ValidLine(r.cond_test);
      // The index may be 0..size, where size appends. A missing index counts as 0, which inserts
      // at the front. With 2 rules, index 2 appends and index 3 is refused.
      if (!index || *index < 0 || static_cast<std::size_t>(*index) > rules.size() ||
          r.type != "content" || (r.action != "accept" && r.action != "reject") || !cond_ok) {
        return Refuse(resp, {400, "invalid tcp request rule"});
      }
      rules.insert(rules.begin() + *index, r);
      out = RuleJson(r, static_cast<std::size_t>(*index));
      status = direct ? 202 : 201;
    } else {  // DELETE
      std::size_t index = 0;
      try {
        // Text that is not a number gives 400. A numeric prefix is accepted, so "2x" deletes rule
        // 2.
        index = std::stoul(index_text);
      } catch (...) {
        return Refuse(resp, {400, "invalid index " + index_text});
      }
      if (index >= rules.size()) {
        return Refuse(resp, {404, "missing object: tcp request rule " + index_text});
      }
      rules.erase(rules.begin() + static_cast<std::ptrdiff_t>(index));
      status = direct ? 202 : 204;
    }
    if (direct) {
      if (auto r = CommitDirect(copy)) return Refuse(resp, *r);
    }
    if (status == 204) {
      resp.status = 204;
      return;
    }
    return Reply(resp, status, out);
  }
  // Any other path or method under the prefix gets 404.
  Refuse(resp, {404, "path " + req.path + " was not found"});
}

FakeDataPlane::FakeDataPlane() : FakeDataPlane(Options{}) {}
FakeDataPlane::FakeDataPlane(Options options) : impl_(std::make_unique<Impl>(std::move(options))) {
  // Routes every request under kPrefix to Serve.
  impl_->server->HandlePrefix(
      "", kPrefix, [this](const net::HttpServer::Request& req, net::HttpServer::Response& resp) {
        impl_->Serve(req, resp);
      });
}

// Stop runs on destruction, so the haproxy process and an owned work folder are cleaned up.
FakeDataPlane::~FakeDataPlane() { Stop(); }

Result<void> FakeDataPlane::AddFrontend(std::string_view name, std::string_view bind,
                                        std::string_view default_backend) {
  // Seeds the current configuration without raising the version or calling Apply. A frontend with
  // the same name is replaced, and its rules are dropped. The default backend does not have to
  // exist.
  if (!ValidName(name) || !ValidName(bind) || !ValidName(default_backend)) {
    return Fail(Error("invalid frontend"));
  }
  std::lock_guard lock(impl_->mu);
  impl_->current.frontends[std::string(name)] =
      Frontend{std::string(bind), std::string(default_backend), {}};
  return {};
}

Result<void> FakeDataPlane::AddBackend(std::string_view name) {
  if (!ValidName(name)) return Fail(Error("invalid backend"));
  std::lock_guard lock(impl_->mu);
  // operator[] creates an empty backend and leaves an existing backend untouched.
  impl_->current.backends[std::string(name)];
  return {};
}

Result<void> FakeDataPlane::AddServer(std::string_view backend, const ServerEntry& server) {
  if (!ValidName(server.name) || !ValidName(server.address)) return Fail(Error("invalid server"));
  std::lock_guard lock(impl_->mu);
  auto b = impl_->current.backends.find(backend);
  if (b == impl_->current.backends.end()) return Fail(Error("no backend " + std::string(backend)));
  // Appends with no check for duplicate names or port range.
  b->second.servers.push_back(server);
  return {};
}

Result<void> FakeDataPlane::Start() {
  // With haproxy configured, the work folder comes from the options or is made with mkdtemp. The
  // seeded configuration is applied under both locks before the HTTP server starts; if that fails,
  // the error is returned and the server is not started.
  if (!impl_->opts.haproxy.empty()) {
    impl_->work_dir = impl_->opts.work_dir;
    if (impl_->work_dir.empty()) {
      std::string t = "/tmp/fake-dataplane.XXXXXX";
      if (::mkdtemp(t.data()) == nullptr) return Fail(Error("cannot make a work folder"));
      impl_->work_dir = t;
      impl_->own_work_dir = true;
    }
    std::lock_guard run_lock(impl_->run_mu);
    std::lock_guard lock(impl_->mu);
    if (auto r = impl_->Apply(impl_->current)) return Fail(Error(r->message));
  }
  return impl_->server->Start();
}

void FakeDataPlane::Stop() {
  // The server stops first, so no request can be in Dispatch while the process is reset under
  // run_mu. Clearing own_work_dir makes a second call, such as the destructor's, skip the removal.
  impl_->server->Stop();
  std::lock_guard run_lock(impl_->run_mu);
  impl_->haproxy.reset();
  if (impl_->own_work_dir) {
    std::error_code ec;
    std::filesystem::remove_all(impl_->work_dir, ec);
    impl_->own_work_dir = false;
  }
}

std::string FakeDataPlane::BaseUrl() const { return "http://" + impl_->server->address(); }

void FakeDataPlane::FailNext(std::string method, std::string path_prefix, int status,
                             std::string body) {
  std::lock_guard lock(impl_->mu);
  // path_prefix is matched against the path after kPrefix, for example "configuration/servers".
  impl_->failures.push_back({std::move(method), std::move(path_prefix), status, std::move(body)});
}

std::int64_t FakeDataPlane::Version() const {
  std::lock_guard lock(impl_->mu);
  return impl_->version;
}

std::vector<FakeDataPlane::ServerEntry> FakeDataPlane::Servers(std::string_view backend) const {
  std::lock_guard lock(impl_->mu);
  auto b = impl_->current.backends.find(backend);
  // Returns a copy of committed state only; staged transactions are not visible, and an unknown
  // backend gives an empty list.
  return b == impl_->current.backends.end() ? std::vector<ServerEntry>() : b->second.servers;
}

std::vector<FakeDataPlane::TcpRule> FakeDataPlane::Rules(std::string_view frontend) const {
  std::lock_guard lock(impl_->mu);
  auto f = impl_->current.frontends.find(frontend);
  return f == impl_->current.frontends.end() ? std::vector<TcpRule>() : f->second.rules;
}

std::size_t FakeDataPlane::Transactions() const {
  std::lock_guard lock(impl_->mu);
  return impl_->transactions.size();
}

std::string FakeDataPlane::Rendered() const {
  std::lock_guard lock(impl_->mu);
  // Renders the current configuration even when no haproxy is configured.
  return RenderConfig(impl_->current);
}

int FakeDataPlane::HaproxyStarts() const { return impl_->starts.load(); }

std::vector<FakeDataPlane::Call> FakeDataPlane::Calls() const {
  std::lock_guard lock(impl_->mu);
  return impl_->calls;
}

void FakeDataPlane::ClearCalls() {
  std::lock_guard lock(impl_->mu);
  impl_->calls.clear();
}

void FakeDataPlane::OnCall(std::function<void(const Call&)> observer) {
  // The observer runs on the serving thread after each call has been recorded.
  impl_->observer = std::move(observer);
}

std::uint16_t ClosedPortHolding404() {
  // Tries this fixed list in order, binding each port on loopback and closing the socket again. It
  // returns the first port that binds, or 0 if none does or a socket cannot be made. The port is
  // known to be free only at the moment of the check.
  for (int p : {4040, 4041, 4042, 4043, 4044, 4045, 4046, 4047, 4048, 4049, 14040, 14041, 14042,
                24040, 24041, 24042}) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return 0;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(p));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool free = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    if (free) return static_cast<std::uint16_t>(p);
  }
  return 0;
}

}  // namespace kit::testing
