#include "brask-binary-operator/docker/docker.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>
#include <utility>

#include "kit/common/error.h"
#include "kit/common/format.h"
#include "kit/common/text.h"
#include "kit/net/http_client.h"

namespace brask::docker {

class Client {
 public:
  std::string host;      // the address as configured, for error texts
  std::string base_url;  // scheme and authority: "http://docker", "https://10.0.0.5:2376"
  std::string prefix;    // "/v1.41"
  std::unique_ptr<kit::net::HttpClient> http;
};

namespace {

// The engine's answer to an exec start that asks for the upgrade.
constexpr int kSwitchingProtocols = 101;
// Error bodies read from an attach that was refused are cut here.
constexpr std::size_t kMaxErrorBody = 64 << 10;
// A single output line longer than this is handed out in pieces.
constexpr std::size_t kMaxLine = 1 << 20;
// The most reply body taken in from the container list and from an exec's
// creation (an ID); an engine that sends more fails the call.
constexpr std::size_t kMaxListReply = 4 << 20;
constexpr std::size_t kMaxExecCreateReply = 64 << 10;
// The most of an engine's reply body that an error text quotes.
constexpr std::size_t kMaxQuoted = 256;

// At most kMaxQuoted bytes of `body`, marked when cut.
std::string Quoted(std::string_view body) {
  if (body.size() <= kMaxQuoted) return std::string(body);
  return std::string(body.substr(0, kMaxQuoted)) + "...";
}

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr ? std::string(v) : std::string();
}

kit::Result<void> CheckReadable(const std::string& path, std::string_view what) {
  std::ifstream f(path);
  if (!f) {
    return kit::Fail(
        kit::PlainErrorf("could not read %s %q: %s", what, path, std::strerror(errno)));
  }
  return {};
}

// Appended rather than concatenated: GCC 12 misreads "\"" + text as an
// overlapping copy (-Wrestrict).
std::string JsonString(std::string_view s) {
  std::string out = "\"";
  out += kit::JsonEscape(s);
  out += '"';
  return out;
}

// The error for a reply of the engine other than success: its "message"
// when the body is the engine's JSON error, else the body's text.
kit::Error EngineError(int status, std::string_view body) {
  std::string message;
  auto parsed = nlohmann::json::parse(body, nullptr, false);
  if (parsed.is_object() && parsed.contains("message") && parsed["message"].is_string()) {
    message = parsed["message"].get<std::string>();
  } else {
    std::string_view t = body;
    while (!t.empty() && (t.back() == '\n' || t.back() == '\r' || t.back() == ' ')) {
      t.remove_suffix(1);
    }
    message = t.empty() ? kit::Sprintf("status code %d", status) : Quoted(t);
  }
  return kit::PlainErrorf("Error response from daemon: %s", message);
}

kit::Error TransportError(const Client& c, const kit::net::TransportFailure& f) {
  return kit::PlainErrorf("cannot connect to the container engine at %s: %s", c.host, f.text);
}

// Reads the rest of a refused attach's reply: the body its Content-Length
// names, or up to the end of the stream.
std::string ReadErrorBody(kit::net::RawHttpConnection& conn) {
  std::size_t want = kMaxErrorBody;
  if (auto n = kit::ParseInt(conn.headers().GetFold("Content-Length"));
      n && *n >= 0 && static_cast<std::uint64_t>(*n) < want) {
    want = static_cast<std::size_t>(*n);
  }
  std::string body;
  char buf[4096];
  while (body.size() < want) {
    auto n = conn.Read(buf, std::min(sizeof buf, want - body.size()));
    if (!n || *n == 0) break;
    body.append(buf, *n);
  }
  return body;
}

}  // namespace

Settings Settings::FromEnv() {
  return Settings{Env("DOCKER_HOST"), Env("DOCKER_API_VERSION"), Env("DOCKER_CERT_PATH"),
                  Env("DOCKER_TLS_VERIFY")};
}

kit::Result<std::shared_ptr<const Client>> InitDockerClient() {
  return InitDockerClientFrom(Settings::FromEnv());
}

kit::Result<std::shared_ptr<const Client>> InitDockerClientFrom(const Settings& settings) {
  auto client = std::make_shared<Client>();
  client->host = settings.host.empty() ? std::string(kDefaultHost) : settings.host;
  std::size_t sep = client->host.find("://");
  if (sep == std::string::npos) {
    return kit::Fail(kit::PlainErrorf("unable to parse docker host `%s`", client->host));
  }
  std::string proto = client->host.substr(0, sep);
  std::string addr = client->host.substr(sep + 3);
  if (addr.empty()) {
    return kit::Fail(kit::PlainErrorf("unable to parse docker host `%s`", client->host));
  }

  kit::net::HttpClient::Options opts;
  bool tls = !settings.cert_path.empty();
  if (tls) {
    opts.ca_file = settings.cert_path + "/ca.pem";
    opts.cert_file = settings.cert_path + "/cert.pem";
    opts.key_file = settings.cert_path + "/key.pem";
    KIT_TRY(CheckReadable(opts.ca_file, "CA certificate"));
    KIT_TRY(CheckReadable(opts.cert_file, "client certificate"));
    KIT_TRY(CheckReadable(opts.key_file, "client key"));
    opts.verify = !settings.tls_verify.empty();
  }
  std::string scheme = tls ? "https://" : "http://";
  if (proto == "unix") {
    opts.unix_socket = addr;
    // Any host name does on a local socket.
    client->base_url = scheme + "docker";
  } else if (proto == "tcp") {
    std::size_t slash = addr.find('/');
    client->base_url = scheme + addr.substr(0, slash);
  } else {
    return kit::Fail(
        kit::PlainErrorf("unsupported protocol %q of docker host `%s`", proto, client->host));
  }

  std::string version =
      settings.api_version.empty() ? std::string(kDefaultApiVersion) : settings.api_version;
  if (version.starts_with('v')) version.erase(0, 1);
  client->prefix = "/v" + version;
  client->http = std::make_unique<kit::net::HttpClient>(std::move(opts));
  return std::shared_ptr<const Client>(std::move(client));
}

kit::Result<Container> GetContainer(const Client& c, std::string_view name) {
  // The engine's name filter takes a name as a part to look for: the empty
  // one is part of every name and would pick whichever container comes first.
  if (name.empty()) return kit::Fail(kit::Error("no container name given"));
  std::string filters = "{\"name\":[" + JsonString(name) + "]}";
  kit::net::HttpClient::Request req;
  req.method = "GET";
  req.url = c.base_url + c.prefix + "/containers/json?filters=" + kit::QueryEscape(filters);
  req.max_reply_bytes = kMaxListReply;
  auto resp = c.http->Do(req, kEngineCallTimeout);
  if (!resp) return kit::Fail(TransportError(c, resp.error()));
  if (resp->status != 200) return kit::Fail(EngineError(resp->status, resp->body));
  auto list = nlohmann::json::parse(resp->body, nullptr, false);
  if (!list.is_array()) {
    return kit::Fail(kit::PlainErrorf("decode container list: not a JSON array: %q", Quoted(resp->body)));
  }
  if (list.empty()) {
    return kit::Fail(kit::PlainErrorf("no running container named %q", name));
  }
  const auto& first = list.front();
  auto text = [&](const char* key) {
    auto it = first.find(key);
    return it != first.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  Container out;
  out.id = text("Id");
  out.image = text("Image");
  out.state = text("State");
  out.status = text("Status");
  if (auto it = first.find("Names"); it != first.end() && it->is_array()) {
    for (const auto& n : *it) {
      if (n.is_string()) out.names.push_back(n.get<std::string>());
    }
  }
  if (out.id.empty()) {
    return kit::Fail(kit::PlainErrorf("decode container list: a container without an Id"));
  }
  return out;
}


kit::Result<std::unique_ptr<ExecStream>> ExecContainerCmd(const Client& client,
                                                          std::string_view container_name,
                                                          const Script& script) {
  auto container = GetContainer(client, container_name);
  if (!container) return kit::Fail(container.error());
  if (script.empty()) return kit::Fail(kit::Error("the command script is empty"));

  // The exec instance: the first command's words are the argument list.
  std::string cmd;
  for (const std::string& word : script.front()) {
    if (!cmd.empty()) cmd += ',';
    cmd += JsonString(word);
  }
  kit::net::HttpClient::Request create;
  create.method = "POST";
  create.url = client.base_url + client.prefix + "/containers/" + container->id + "/exec";
  create.headers.Add("Content-Type", "application/json");
  create.body =
      "{\"AttachStdin\":true,\"AttachStdout\":true,\"AttachStderr\":true,\"Tty\":false,"
      "\"Detach\":false,\"Cmd\":[" +
      cmd + "]}";
  create.max_reply_bytes = kMaxExecCreateReply;
  auto created = client.http->Do(create, kEngineCallTimeout);
  if (!created) return kit::Fail(TransportError(client, created.error()));
  if (created->status < 200 || created->status > 299) {
    return kit::Fail(EngineError(created->status, created->body));
  }
  auto id_json = nlohmann::json::parse(created->body, nullptr, false);
  std::string exec_id;
  if (id_json.is_object() && id_json.contains("Id") && id_json["Id"].is_string()) {
    exec_id = id_json["Id"].get<std::string>();
  }
  if (exec_id.empty()) {
    return kit::Fail(kit::PlainErrorf("decode exec reply: no exec ID in %q", Quoted(created->body)));
  }

  // Attach: the connection becomes the process's input and output.
  kit::net::HttpClient::Request start;
  start.method = "POST";
  start.url = client.base_url + client.prefix + "/exec/" + exec_id + "/start";
  start.headers.Add("Content-Type", "application/json");
  start.headers.Add("Connection", "Upgrade");
  start.headers.Add("Upgrade", "tcp");
  start.body = "{\"Detach\":false,\"Tty\":false}";
  // The limit covers the attach's answer; the output that follows is read
  // within the caller's deadline (ExecStream::Output).
  auto attached = client.http->OpenRaw(start, kEngineCallTimeout);
  if (!attached) return kit::Fail(TransportError(client, attached.error()));
  std::unique_ptr<kit::net::RawHttpConnection> conn = std::move(*attached);
  if (conn->status() != kSwitchingProtocols && conn->status() != 200) {
    std::string body = ReadErrorBody(*conn);
    return kit::Fail(EngineError(conn->status(), body));
  }

  std::unique_ptr<ExecStream> stream(new ExecStream(std::move(conn)));
  for (std::size_t i = 1; i < script.size(); ++i) {
    std::string typed;
    for (std::size_t j = 0; j < script[i].size(); ++j) {
      if (j > 0) typed += ' ';
      typed += script[i][j];
    }
    if (auto w = stream->conn_->Write(typed); !w) {
      return kit::Fail(
          kit::PlainErrorf("type command %d into exec %s: %v", i + 1, exec_id, w.error()));
    }
  }
  return stream;
}

ExecStream::ExecStream(std::unique_ptr<kit::net::RawHttpConnection> conn)
    : conn_(std::move(conn)) {}

ExecStream::~ExecStream() = default;

void ExecStream::Close() {
  if (conn_) conn_->Close();
}

kit::Result<std::vector<std::string>> ExecStream::Output(
    std::optional<std::chrono::steady_clock::time_point> deadline) {
  std::vector<std::string> lines;
  if (!conn_) return kit::Fail(kit::Error("read exec output: the stream is closed"));
  conn_->CloseWrite();
  conn_->SetReadDeadline(deadline);
  std::size_t held = 0;
  for (;;) {
    auto line = ReadLine();
    if (line) {
      // Each line counts with what keeping it costs besides its text, so
      // that a flood of empty lines is bounded too.
      held += line->size() + sizeof(std::string);
      if (held > kMaxExecOutput) {
        conn_->Close();
        return kit::Fail(kit::PlainErrorf(
            "read exec output: the output exceeds the %d bytes that are kept", kMaxExecOutput));
      }
      lines.push_back(std::move(*line));
      continue;
    }
    conn_->Close();
    // The engine ends the stream between frames once the process ended.
    if (end_reason_ == "EOF") return lines;
    return kit::Fail(std::move(line).error());
  }
}

bool ExecStream::ReadFull(char* data, std::size_t size) {
  std::size_t got = 0;
  while (got < size) {
    auto n = conn_->Read(data + got, size - got);
    if (!n) {
      end_reason_ = n.error().Text();
      return false;
    }
    if (*n == 0) {
      end_reason_ = got == 0 ? "EOF" : "unexpected EOF";
      return false;
    }
    got += *n;
  }
  return true;
}

// Reads the next piece of output: skips to the next frame when the current
// one is used up. Each frame is an 8-byte header (stream type 0, 1 or 2, three
// zero bytes, the payload size as a big-endian 32-bit number) and the payload.
bool ExecStream::NextChunk() {
  if (ended_) return false;
  chunk_.clear();
  chunk_off_ = 0;
  while (frame_left_ == 0) {
    unsigned char head[8];
    if (!ReadFull(reinterpret_cast<char*>(head), sizeof head)) {
      ended_ = true;
      return false;
    }
    if (head[0] > 2) {
      ended_ = true;
      end_reason_ = kit::Sprintf("unrecognized output stream type %d", static_cast<int>(head[0]));
      return false;
    }
    frame_left_ = (std::uint64_t{head[4]} << 24) | (std::uint64_t{head[5]} << 16) |
                  (std::uint64_t{head[6]} << 8) | std::uint64_t{head[7]};
  }
  chunk_.resize(static_cast<std::size_t>(std::min<std::uint64_t>(frame_left_, 16384)));
  if (!ReadFull(chunk_.data(), chunk_.size())) {
    chunk_.clear();
    ended_ = true;
    return false;
  }
  frame_left_ -= chunk_.size();
  return true;
}

kit::Result<std::string> ExecStream::ReadLine() {
  std::string line;
  for (;;) {
    while (chunk_off_ < chunk_.size()) {
      char ch = chunk_[chunk_off_++];
      if (ch == '\n') {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        return line;
      }
      line += ch;
      if (line.size() >= kMaxLine) return line;
    }
    if (!NextChunk()) {
      if (!line.empty()) return line;
      return kit::Fail(kit::PlainErrorf("read exec output: %s", end_reason_));
    }
  }
}

}  // namespace brask::docker
