/*
 * Serves a fake container engine over HTTP (TCP, optionally TLS, or a unix socket) for tests. It
 * lists seeded containers, creates exec instances in running ones and, on start, takes over the
 * connection to run the exec's command. Serve records each request, strips an optional "/vN.N"
 * version prefix and routes by method and path segments to ListContainers, CreateExec or
 * StartExec. Exec state is shared between serving threads and test threads under one mutex, with a
 * condition variable woken whenever typed input arrives or an exec ends, which WaitTyped and
 * WaitEnded wait on. A started exec runs a registered Program for its first word or a scripted
 * broker command line; any other command is answered with "executable not found".
 */
#include "testing/fake_engine.h"

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <nlohmann/json.hpp>
#include <utility>

#include "kit/common/error.h"
#include "kit/common/format.h"
#include "kit/common/text.h"
#include "kit/net/http_server.h"
#include "kit/net/tls.h"

namespace kit::testing {
namespace {

using Json = nlohmann::json;
using kit::net::HttpServer;
using kit::net::RawStream;

// The same seed always gives the same string, so container and exec IDs are stable from run to
// run; each round prints its word zero-padded to 16 digits.
std::string Hex64(std::uint64_t seed) {
  // Four rounds of a 64-bit mix give 64 hex digits, like the engine's IDs.
  std::string out;
  std::uint64_t x = seed;
  for (int i = 0; i < 4; ++i) {
    x += 0x9e3779b97f4a7c15ULL;
    std::uint64_t z = x;
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    z ^= z >> 31;
    char buf[17];
    std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(z));
    out += buf;
  }
  return out;
}

// Query-component decoding: "+" is a blank, "%XX" a byte.
std::string QueryUnescape(std::string_view s) {
  // Returns -1 for a character that is not a hex digit, which the caller uses to reject the
  // escape.
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] == '%' && i + 2 < s.size() && hex(s[i + 1]) >= 0 && hex(s[i + 2]) >= 0) {
      out += static_cast<char>(hex(s[i + 1]) * 16 + hex(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// The value of `key` in a raw query, decoded; empty when absent.
std::string QueryValue(std::string_view query, std::string_view key) {
  // Pairs are split on '&' and each key is decoded before comparing. The first matching pair wins,
  // and a key without '=' gives the same empty string as an absent key, so "all=1&all=0" gives
  // "1".
  while (!query.empty()) {
    std::size_t amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    std::size_t eq = pair.find('=');
    if (QueryUnescape(pair.substr(0, eq)) == key) {
      return eq == std::string_view::npos ? std::string() : QueryUnescape(pair.substr(eq + 1));
    }
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return "";
}

// Compares dotted version numbers ("1.41" < "1.100").
int CompareVersions(std::string_view a, std::string_view b) {
  // Pieces are compared numerically one at a time, and a missing or non-numeric piece counts as 0.
  // So "1.41" equals "1.41.0", and for "1.41" against "1.100" the comparison of 41 with 100 gives
  // -1.
  while (!a.empty() || !b.empty()) {
    auto take = [](std::string_view& s) {
      std::size_t dot = s.find('.');
      std::string_view part = s.substr(0, dot);
      s = dot == std::string_view::npos ? std::string_view() : s.substr(dot + 1);
      auto n = kit::ParseInt(part);
      return n ? *n : 0;
    };
    std::int64_t x = take(a), y = take(b);
    if (x != y) return x < y ? -1 : 1;
  }
  return 0;
}

// Every JSON reply ends with a newline after the serialized body.
void SetJson(HttpServer::Response& resp, int status, const Json& body) {
  resp.status = status;
  resp.headers.Set("Content-Type", "application/json");
  resp.body = body.dump() + "\n";
}

// Errors use the engine's {"message": ...} body shape.
void SetMessage(HttpServer::Response& resp, int status, std::string_view message) {
  SetJson(resp, status, Json{{"message", message}});
}

// Writes one multiplexed stream frame: byte 0 is the stream (kStdout or kStderr), bytes 1-3 are
// zero, bytes 4-7 hold the text length big-endian, then the text follows. For 300 bytes the length
// bytes are 00 00 01 2C. Returns false when the write fails, which RunExec uses to stop answering.
bool WriteFrame(RawStream& s, int stream_type, std::string_view text) {
  std::string frame(8, '\0');
  frame[0] = static_cast<char>(stream_type);
  auto n = static_cast<std::uint32_t>(text.size());
  frame[4] = static_cast<char>(n >> 24);
  frame[5] = static_cast<char>(n >> 16);
  frame[6] = static_cast<char>(n >> 8);
  frame[7] = static_cast<char>(n);
  frame.append(text);
  return s.Write(frame).has_value();
}

constexpr int kStdout = 1;
constexpr int kStderr = 2;

}  // namespace

struct FakeEngine::Impl {
  explicit Impl(Options o) : opts(std::move(o)) {}

  struct ExecState {
    Exec exec;
    std::string container_name;
  };

  Options opts;
  std::unique_ptr<HttpServer> server;
  Observer observer;

  // Guards every field below it, since requests are served on server threads while tests call the
  // accessors.
  mutable std::mutex mu;
  // Woken when an exec's typed input grows or the exec ends; WaitTyped and WaitEnded wait on it
  // together with mu.
  mutable std::condition_variable cv;
  std::vector<Container> containers;
  std::vector<Request> requests;
  // An exec's index here is its creation order, which WaitTyped and WaitEnded take. A running exec
  // holds its own reference to its state.
  std::vector<std::shared_ptr<ExecState>> execs;
  std::uint64_t next_exec = 0;
  // Nonzero: CreateExec answers with this status and message. It stays set across requests until
  // RefuseExecCreate sets it again.
  int refuse_create = 0;
  std::string refuse_create_message;
  int refuse_start = 0;
  std::string refuse_start_message;
  // The first word of a command and the program run for it; for the same word, a later entry takes
  // precedence.
  std::vector<std::pair<std::string, Program>> programs;
  std::vector<std::pair<std::string, std::string>> cli_refusals;  // prefix, error line
  std::size_t cli_answers = 0;  // commands the command line answers before it ends; 0: all

  void Serve(const HttpServer::Request& req, HttpServer::Response& resp);
  void ListContainers(const HttpServer::Request& req, HttpServer::Response& resp);
  void CreateExec(std::string_view container, const HttpServer::Request& req,
                  HttpServer::Response& resp);
  void StartExec(std::string_view id, const HttpServer::Request& req, HttpServer::Response& resp);
  void RunExec(const std::shared_ptr<ExecState>& st, RawStream& s);
  // RunExec calls this without holding mu, so an observer may call the accessors.
  void Notify(const Event& e) {
    if (observer) observer(e);
  }
};

// The ID depends only on the name, so the same name yields the same ID in every run. The name is
// stored with a leading '/', the form in which containers are listed.
FakeEngine::Container FakeEngine::MakeContainer(std::string_view name) {
  std::uint64_t h = 1469598103934665603ULL;  // FNV-1a of the name seeds the ID
  for (unsigned char c : name) h = (h ^ c) * 1099511628211ULL;
  Container c;
  c.id = Hex64(h);
  c.names = {"/" + std::string(name)};
  return c;
}

FakeEngine::FakeEngine() : FakeEngine(Options()) {}
FakeEngine::FakeEngine(Options options) : impl_(std::make_unique<Impl>(std::move(options))) {}
FakeEngine::~FakeEngine() { Stop(); }

void FakeEngine::SetObserver(Observer observer) { impl_->observer = std::move(observer); }

// With a certificate file set, loads the TLS context (cert, key, client CA) and fails before any
// server is created if loading fails.
kit::Result<void> FakeEngine::Start() {
  Impl& m = *impl_;
  HttpServer::Options so;
  so.host = m.opts.host;
  so.port = m.opts.port;
  so.unix_socket = m.opts.unix_socket;
  if (!m.opts.tls_cert_file.empty()) {
    auto tls = kit::net::TlsServerContext::Load(
        {m.opts.tls_cert_file, m.opts.tls_key_file, m.opts.tls_client_ca_file});
    if (!tls) return kit::Fail(tls.error());
    so.tls = *tls;
  }
  m.server = std::make_unique<HttpServer>(so);
  // Every path is routed to Serve. Capturing the Impl by reference relies on the destructor
  // stopping the server before impl_ is destroyed.
  m.server->HandlePrefix("", "/", [&m](const HttpServer::Request& req, HttpServer::Response& resp) {
    m.Serve(req, resp);
  });
  return m.server->Start();
}

// Does nothing when Start never created a server, so the destructor may run on an engine that was
// never started.
void FakeEngine::Stop() {
  if (impl_->server) impl_->server->Stop();
}

std::string FakeEngine::docker_host() const {
  if (!impl_->opts.unix_socket.empty()) return "unix://" + impl_->opts.unix_socket;
  return "tcp://" + (impl_->server ? impl_->server->address() : std::string());
}

// Replaces the whole list; requests served afterwards see only the new containers.
void FakeEngine::SetContainers(std::vector<Container> containers) {
  std::lock_guard lock(impl_->mu);
  impl_->containers = std::move(containers);
}

void FakeEngine::RefuseExecCreate(int status, std::string message) {
  std::lock_guard lock(impl_->mu);
  impl_->refuse_create = status;
  impl_->refuse_create_message = std::move(message);
}

// An empty prefix clears all refusals instead of adding one.
void FakeEngine::RefuseCliCommand(std::string prefix, std::string error) {
  std::lock_guard lock(impl_->mu);
  if (prefix.empty()) {
    impl_->cli_refusals.clear();
  } else {
    impl_->cli_refusals.emplace_back(std::move(prefix), std::move(error));
  }
}

// Read once when a command line starts, so a change affects only command lines started afterwards.
void FakeEngine::EndCliAfter(std::size_t commands) {
  std::lock_guard lock(impl_->mu);
  impl_->cli_answers = commands;
}

void FakeEngine::SetProgram(std::string first_word, Program program) {
  std::lock_guard lock(impl_->mu);
  impl_->programs.emplace_back(std::move(first_word), std::move(program));
}

void FakeEngine::RefuseExecStart(int status, std::string message) {
  std::lock_guard lock(impl_->mu);
  impl_->refuse_start = status;
  impl_->refuse_start_message = std::move(message);
}

std::vector<FakeEngine::Request> FakeEngine::Requests() const {
  std::lock_guard lock(impl_->mu);
  return impl_->requests;
}

std::vector<FakeEngine::Exec> FakeEngine::Execs() const {
  std::lock_guard lock(impl_->mu);
  std::vector<Exec> out;
  for (const auto& st : impl_->execs) out.push_back(st->exec);
  return out;
}

// True once the exec at `index` (creation order) has received at least `bytes` bytes of input or
// has ended, false on timeout. An index not yet created keeps waiting.
bool FakeEngine::WaitTyped(std::size_t index, std::size_t bytes,
                           std::chrono::milliseconds timeout) const {
  std::unique_lock lock(impl_->mu);
  return impl_->cv.wait_for(lock, timeout, [&] {
    if (index >= impl_->execs.size()) return false;
    const Exec& e = impl_->execs[index]->exec;
    return e.typed.size() >= bytes || e.ended;
  });
}

bool FakeEngine::WaitEnded(std::size_t index, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(impl_->mu);
  return impl_->cv.wait_for(lock, timeout, [&] {
    return index < impl_->execs.size() && impl_->execs[index]->exec.ended;
  });
}

// Every request is recorded before any check, including ones later refused or unknown.
void FakeEngine::Impl::Serve(const HttpServer::Request& req, HttpServer::Response& resp) {
  {
    std::lock_guard lock(mu);
    requests.push_back(Request{req.method, req.path, req.query, req.headers, req.body});
  }
  // The supported version is sent on every reply, errors included.
  resp.headers.Set("Api-Version", opts.api_version);
  std::string_view path = req.path;
  // Strips a "/v<digit>..." prefix: "/v1.43/containers/json" checks 1.43 against opts.api_version
  // and routes "/containers/json". A newer version is refused with 400; an older one or no prefix
  // is accepted.
  if (path.starts_with("/v") && path.size() > 2 && path[2] >= '0' && path[2] <= '9') {
    std::size_t slash = path.find('/', 1);
    std::string_view version =
        path.substr(2, slash == std::string_view::npos ? path.npos : slash - 2);
    if (CompareVersions(version, opts.api_version) > 0) {
      SetMessage(resp, 400,
                 kit::Sprintf("client version %s is too new. Maximum supported API version is %s",
                              version, opts.api_version));
      return;
    }
    // A bare "/v1.43" leaves "/", which has no segments and ends in 404.
    path = slash == std::string_view::npos ? std::string_view("/") : path.substr(slash);
  }

  // Empty pieces are skipped, so "//containers//json" gives the same two segments as
  // "/containers/json".
  auto segments = [](std::string_view p) {
    std::vector<std::string_view> out;
    while (!p.empty()) {
      if (p.front() == '/') {
        p.remove_prefix(1);
        continue;
      }
      std::size_t slash = p.find('/');
      out.push_back(p.substr(0, slash));
      p = slash == std::string_view::npos ? std::string_view() : p.substr(slash);
    }
    return out;
  };
  auto seg = segments(path);
  if (req.method == "GET" && seg.size() == 1 && seg[0] == "_ping") {
    resp.headers.Set("Content-Type", "text/plain; charset=utf-8");
    resp.body = "OK";
    return;
  }
  if (req.method == "GET" && seg.size() == 2 && seg[0] == "containers" && seg[1] == "json") {
    ListContainers(req, resp);
    return;
  }
  if (req.method == "POST" && seg.size() == 3 && seg[0] == "containers" && seg[2] == "exec") {
    CreateExec(seg[1], req, resp);
    return;
  }
  if (req.method == "POST" && seg.size() == 3 && seg[0] == "exec" && seg[2] == "start") {
    StartExec(seg[1], req, resp);
    return;
  }
  SetMessage(resp, 404, "page not found");
}

void FakeEngine::Impl::ListContainers(const HttpServer::Request& req, HttpServer::Response& resp) {
  // Without all set to "1", "true" or "True", only running containers are listed.
  std::string all_text = QueryValue(req.query, "all");
  bool all = all_text == "1" || all_text == "true" || all_text == "True";
  std::vector<std::string> names;
  std::string filters = QueryValue(req.query, "filters");
  // Only the "name" filter is known. Its value is a list of names or an object mapping names to
  // true, where false entries are ignored, e.g. {"name":{"db":true}}. Anything else is refused
  // with 400 before the lock is taken.
  if (!filters.empty()) {
    Json f = Json::parse(filters, nullptr, false);
    if (!f.is_object()) {
      SetMessage(resp, 400, "invalid filter: " + filters);
      return;
    }
    for (auto it = f.begin(); it != f.end(); ++it) {
      if (it.key() != "name") {
        SetMessage(resp, 400, "invalid filter '" + it.key() + "'");
        return;
      }
      if (it->is_array()) {
        for (const auto& v : *it) {
          if (v.is_string()) names.push_back(v.get<std::string>());
        }
      } else if (it->is_object()) {
        for (auto v = it->begin(); v != it->end(); ++v) {
          if (v->is_boolean() && v->get<bool>()) names.push_back(v.key());
        }
      } else {
        SetMessage(resp, 400, "invalid filter: " + filters);
        return;
      }
    }
  }
  Json list = Json::array();
  std::lock_guard lock(mu);
  for (const Container& c : containers) {
    if (!all && c.state != "running") continue;
    if (!names.empty()) {
      // A container matches when any wanted name is a substring of any of its names. Names carry
      // their leading '/', so "db" matches "/db-1".
      bool match = std::any_of(names.begin(), names.end(), [&](const std::string& want) {
        return std::any_of(c.names.begin(), c.names.end(), [&](const std::string& have) {
          return have.find(want) != std::string::npos;
        });
      });
      if (!match) continue;
    }
    // Command and Status are fixed texts; Status depends only on whether the state is "running".
    list.push_back(Json{{"Id", c.id},
                        {"Names", c.names},
                        {"Image", c.image},
                        {"Command", "/usr/sbin/boot.sh"},
                        {"State", c.state},
                        {"Status", c.state == "running" ? "Up 2 hours" : "Exited (0) 1 hour ago"}});
  }
  SetJson(resp, 200, list);
}

void FakeEngine::Impl::CreateExec(std::string_view ref, const HttpServer::Request& req,
                                  HttpServer::Response& resp) {
  std::lock_guard lock(mu);
  const Container* found = nullptr;
  for (const Container& c : containers) {
    bool by_name = std::any_of(c.names.begin(), c.names.end(), [&](const std::string& n) {
      return n == ref || (n.starts_with('/') && std::string_view(n).substr(1) == ref);
    });
    // A reference matches the full ID, a name with or without its leading '/', or an ID prefix of
    // at least 4 characters. The first container in list order that matches wins.
    if (c.id == ref || by_name || (ref.size() >= 4 && c.id.starts_with(ref))) {
      found = &c;
      break;
    }
  }
  if (found == nullptr) {
    SetMessage(resp, 404, kit::Sprintf("No such container: %s", ref));
    return;
  }
  if (found->state != "running") {
    SetMessage(resp, 409, kit::Sprintf("Container %s is not running", found->id));
    return;
  }
  // Checked after the lookup and state checks, so a missing or stopped container still gets 404 or
  // 409.
  if (refuse_create != 0) {
    SetMessage(resp, refuse_create, refuse_create_message);
    return;
  }
  Json body = Json::parse(req.body, nullptr, false);
  std::vector<std::string> cmd;
  // A non-string word is refused here; a body that is not an object, or a missing or empty Cmd, is
  // refused just below.
  if (body.is_object() && body.contains("Cmd") && body["Cmd"].is_array()) {
    for (const auto& w : body["Cmd"]) {
      if (!w.is_string()) {
        SetMessage(resp, 400, "invalid Cmd");
        return;
      }
      cmd.push_back(w.get<std::string>());
    }
  }
  if (!body.is_object()) {
    SetMessage(resp, 400, "invalid JSON body");
    return;
  }
  if (cmd.empty()) {
    SetMessage(resp, 400, "No exec command specified");
    return;
  }
  auto st = std::make_shared<ExecState>();
  // IDs come from a fixed seed plus a per-engine counter, so the first exec of every engine gets
  // the same ID.
  st->exec.id = Hex64(0x5eedULL + ++next_exec);
  st->exec.container_id = found->id;
  st->exec.cmd = std::move(cmd);
  st->exec.create_body = req.body;
  // The name used in events: the first listed name with its '/', or the ID when the container has
  // no name.
  st->container_name = found->names.empty() ? found->id : found->names.front();
  execs.push_back(st);
  SetJson(resp, 201, Json{{"Id", st->exec.id}});
}

void FakeEngine::Impl::StartExec(std::string_view id, const HttpServer::Request& req,
                                 HttpServer::Response& resp) {
  std::shared_ptr<ExecState> st;
  {
    std::lock_guard lock(mu);
    for (const auto& e : execs) {
      if (e->exec.id == id) st = e;
    }
    if (!st) {
      SetMessage(resp, 404, kit::Sprintf("No such exec instance: %s", id));
      return;
    }
    // The scripted refusal is checked before the already-started check, so it also wins for a
    // second start.
    if (refuse_start != 0) {
      SetMessage(resp, refuse_start, refuse_start_message);
      return;
    }
    if (st->exec.started) {
      SetMessage(resp, 409, kit::Sprintf("Error: Exec command %s is already running", id));
      return;
    }
    // Marked under the lock, so of two concurrent starts only one runs and the other gets 409.
    st->exec.started = true;
  }
  // An empty body counts as {}. With Detach true the reply is an empty JSON object and no stream
  // runs, so the exec is not marked ended.
  Json body = Json::parse(req.body.empty() ? std::string("{}") : req.body, nullptr, false);
  if (body.is_object() && body.value("Detach", false)) {
    SetJson(resp, 200, Json::object());
    return;
  }
  // A client asking to upgrade to tcp gets 101 with the upgrade headers; otherwise the stream
  // follows a plain 200.
  bool upgrade = kit::EqualFold(req.HeaderFold("Upgrade"), "tcp");
  resp.status = upgrade ? 101 : 200;
  resp.headers.Set("Content-Type", "application/vnd.docker.raw-stream");
  if (upgrade) {
    resp.headers.Set("Connection", "Upgrade");
    resp.headers.Set("Upgrade", "tcp");
  }
  // The command runs on the connection after the reply headers. st is captured by value, so the
  // exec state lives as long as the run.
  resp.hijack = [this, st](RawStream& s) { RunExec(st, s); };
}

void FakeEngine::Impl::RunExec(const std::shared_ptr<ExecState>& st, RawStream& s) {
  Event started{Event::kStarted, st->exec.id, st->container_name, st->exec.cmd, ""};
  Notify(started);
  // Sets ended under the lock, then wakes waiters and informs the observer; each path below ends
  // through it exactly once.
  auto finish = [&] {
    {
      std::lock_guard lock(mu);
      st->exec.ended = true;
    }
    cv.notify_all();
    Notify(Event{Event::kEnded, st->exec.id, st->container_name, st->exec.cmd, ""});
  };

  Program program;
  {
    std::lock_guard lock(mu);
    // The last registration for the word wins. front() is valid because CreateExec refuses an
    // empty command.
    for (const auto& [word, p] : programs) {
      if (word == st->exec.cmd.front()) program = p;
    }
  }
  // The program gets the raw stream and runs without mu held; it writes its own frames.
  if (program) {
    program(s);
    finish();
    return;
  }
  if (st->exec.cmd.front() != kBrokerCli) {
    WriteFrame(
        s, kStderr,
        kit::Sprintf("exec: %q: executable file not found in $PATH\n", st->exec.cmd.front()));
    finish();
    return;
  }

  std::string prompt = "broker> ";
  // Zero means the command line answers until the input ends.
  std::size_t answers_left = 0;
  {
    std::lock_guard lock(mu);
    answers_left = cli_answers;
  }
  // The banner, then the first prompt, before any command.
  WriteFrame(s, kStdout, std::string(kCliBanner) + "\n" + prompt + "\n");
  std::string pending;
  char buf[4096];
  bool quit = false;
  // Once a write fails, nobody reads the output any more: nothing more is
  // written, but the input is still read and recorded until it ends.
  bool mute = false;
  while (!quit) {
    auto n = s.Read(buf, sizeof buf);
    // Input ends on a read error or end of stream. Each chunk is recorded and waiters are woken
    // before lines are parsed, so WaitTyped sees partial lines too.
    if (!n || *n == 0) break;
    {
      std::lock_guard lock(mu);
      st->exec.typed.append(buf, *n);
    }
    cv.notify_all();
    pending.append(buf, *n);
    std::size_t cr;
    // A command ends at '\r'. The event carries the line with its '\r', and blanks at both ends
    // are trimmed before matching.
    while ((cr = pending.find('\r')) != std::string::npos) {
      std::string typed = pending.substr(0, cr + 1);
      pending.erase(0, cr + 1);
      Notify(Event{Event::kTyped, st->exec.id, st->container_name, st->exec.cmd, typed});
      if (mute) continue;
      std::string_view command = std::string_view(typed).substr(0, cr);
      while (!command.empty() && command.back() == ' ') command.remove_suffix(1);
      while (!command.empty() && command.front() == ' ') command.remove_prefix(1);
      bool ok = true;
      std::string refusal;
      {
        std::lock_guard lock(mu);
        // The last matching prefix gives the error. Refusals are checked before the built-in
        // commands, so a refused "enable" leaves the prompt unchanged.
        for (const auto& [prefix, error] : cli_refusals) {
          if (command.starts_with(prefix)) refusal = error;
        }
      }
      if (!refusal.empty()) {
        ok = WriteFrame(s, kStderr, refusal + "\n");
      } else if (command == "enable") {
        prompt = "broker# ";
      } else if (command == "configure") {
        prompt = "broker(configure)# ";
      } else if (command == "hardware message-spool") {
        prompt = "broker(configure/hardware/message-spool)# ";
      } else if (command.starts_with("max-spool-usage ") || command.empty()) {
        // Taken; the prompt stays.
      } else {
        ok = WriteFrame(s, kStderr, kit::Sprintf("Invalid command: %s\n", command));
      }
      // A prompt follows every command, refused ones included. A failed write mutes the session,
      // and that command is not counted.
      if (!ok || !WriteFrame(s, kStdout, prompt + "\n")) {
        mute = true;
        continue;
      }
      // With EndCliAfter(2), the second answered command sets quit. Lines still pending are
      // dropped without events, though later input is still recorded.
      if (answers_left != 0 && --answers_left == 0) {
        quit = true;
        break;
      }
    }
  }
  if (quit) {
    // The command line has ended, and with it the output. An engine takes
    // what the client types into the process's input as it comes, so the
    // rest is read (and recorded) up to the client's end of input: closing
    // with input unread would reset the connection instead of ending it.
    s.CloseWrite();
    // The drain waits at most 10 seconds for the client's end of input before the exec is marked
    // ended.
    s.SetReadDeadline(std::chrono::steady_clock::now() + std::chrono::seconds(10));
    for (;;) {
      auto n = s.Read(buf, sizeof buf);
      if (!n || *n == 0) break;
      {
        std::lock_guard lock(mu);
        st->exec.typed.append(buf, *n);
      }
      cv.notify_all();
    }
  }
  finish();
}

}  // namespace kit::testing
