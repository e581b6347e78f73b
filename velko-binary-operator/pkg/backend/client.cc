/*
 * Implements the client modes of the control server. Each mode builds one request, and
 * ControlClient::request adds an AES-encrypted access token and sends it within the timeout. The
 * answer becomes a ModeOutput whose text always ends in a line feed. The -i answer is decoded from
 * JSON and drawn as a coloured table through Cell and Table, with proxies listed first.
 */
#include "velko-binary-operator/pkg/backend/client.h"

#include <ctime>
#include <map>
#include <vector>

#include "kit/common/format.h"
#include "kit/common/json.h"
#include "kit/net/http_client.h"
#include "velko-binary-operator/pkg/backend/table.h"
#include "velko-binary-operator/pkg/security/aes.h"

namespace velko::backend {

namespace {

kit::Error RequestError() { return kit::Error("[ERROR] request error"); }

// Always returns at least one piece: "" gives {""} and "a:b," gives {"a:b", ""}, so empty parts
// reach callers to reject.
std::vector<std::string_view> Split(std::string_view text, char sep) {
  std::vector<std::string_view> out;
  for (;;) {
    const std::size_t at = text.find(sep);
    out.push_back(text.substr(0, at));
    if (at == std::string_view::npos) return out;
    text.remove_prefix(at + 1);
  }
}

std::string StateColor(std::string_view state) {
  if (state == "ONLINE" || state == "RECOVERING") return "green";
  if (state == "UNKNOWN") return "yellow";
  if (state == "OFFLINE" || state == "ERROR" || state == "UNREACHABLE") return "red";
  return "";
}

// Up to 10000 (negatives included) is green, 10001 to 49999 yellow, and 50000 or more red.
std::string GapColor(std::int64_t gap) {
  if (gap <= 10000) return "green";
  if (gap < 50000) return "yellow";
  return "red";
}

// Uses the process's local time zone (TZ), so the same value prints differently from host to host.
std::string LocalTime(std::int64_t unix_seconds) {
  const std::time_t t = static_cast<std::time_t>(unix_seconds);
  std::tm tm{};
  ::localtime_r(&t, &tm);
  return kit::Sprintf("%04d-%02d-%02d %02d:%02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1,
                      tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

TableColumn Cell(std::string text, std::string font = "") {
  TableColumn c;
  c.Text = std::move(text);
  c.FontColor = std::move(font);
  return c;
}

ModeOutput Failed(std::string text) { return ModeOutput{std::move(text) + "\n", false}; }
ModeOutput Succeeded(std::string text) { return ModeOutput{std::move(text) + "\n", true}; }

}  // namespace

std::string DialHost(std::string_view listen_host) {
  if (listen_host.empty() || listen_host == "0.0.0.0") return "127.0.0.1";
  if (listen_host == "::" || listen_host == "[::]") return "[::1]";
  if (listen_host.find(':') != std::string_view::npos && !listen_host.starts_with('[')) {
    // Appended rather than concatenated: GCC 12 misreads "[" + text as an
    // overlapping copy (-Wrestrict).
    std::string bracketed = "[";
    bracketed.append(listen_host).push_back(']');
    return bracketed;
  }
  return std::string(listen_host);
}

// host_ is computed from settings_ after the move; this works only because settings_ is declared
// before host_ in the class.
ControlClient::ControlClient(ControlSettings settings, std::chrono::milliseconds timeout)
    : settings_(std::move(settings)),
      host_(DialHost(settings_.ListenHost)),
      timeout_(timeout),
      http_(std::make_unique<kit::net::HttpClient>()) {}

ControlClient::~ControlClient() = default;

std::string ControlClient::BaseUrl() const {
  return "http://" + host_ + ":" + std::to_string(settings_.Port);
}

kit::Result<std::string> ControlClient::request(std::string_view method, std::string_view path,
                                                std::string body) {
  // The token is encrypted again for every request; a key the cipher rejects ends the call with
  // the generic request error before anything is sent.
  auto token = security::Encrypt(settings_.AccessToken, settings_.TokenKey);
  if (!token) return kit::Fail(RequestError());
  kit::net::HttpClient::Request req;
  req.method = std::string(method);
  req.url = BaseUrl() + std::string(path);
  req.body = std::move(body);
  req.headers.Add("Token", *token);
  auto reply = http_->Do(req, timeout_);
  if (!reply) return kit::Fail(RequestError());
  if (reply->status != 200) return kit::Fail(kit::Error("[ERROR] " + reply->body));
  return std::move(reply->body);
}

std::string MemberTable(const ClusterMembersDTO& info) {
  TableHeader header;
  header.FontColor = "blue";
  header.HeightShow = true;
  for (const char* title : {"Ip", "Role", "Mardo State", "MySQL Node State", "Gtid Gap",
                            "Master Host", "Heartbeat Time"}) {
    header.Row.Columns.push_back(Cell(title));
  }
  // Two passes over Members keep each group in the server's order; the pointers are valid only
  // while `info` lives, which covers this function.
  std::vector<const common::Member*> ordered;
  for (const auto& m : info.Members) {
    if (m.Role == common::kRoleProxy) ordered.push_back(&m);
  }
  for (const auto& m : info.Members) {
    if (m.Role != common::kRoleProxy) ordered.push_back(&m);
  }
  std::vector<TableRow> body;
  for (const common::Member* m : ordered) {
    const bool proxy = m->Role == common::kRoleProxy;
    TableRow row;
    // The current member's IP is blue and the others green; a proxy's MySQL state gets no colour,
    // and neither does a state StateColor does not know.
    row.Columns = {
        Cell(m->Ip, m->Ip == info.Current.Ip ? "blue" : "green"),
        Cell(m->Role),
        Cell(m->OperatorState, StateColor(m->OperatorState)),
        Cell(m->MemberState, proxy ? "" : StateColor(m->MemberState)),
        Cell(std::to_string(m->GtidGap), GapColor(m->GtidGap)),
        Cell(m->MasterMemberIp),
        Cell(LocalTime(m->HeartbeatTime)),
    };
    body.push_back(std::move(row));
  }
  // body is never null here, so the header and borders appear even when there are no members.
  return Table(header, &body);
}

ModeOutput GetClusterInfo(ControlClient& client) {
  auto answer = client.request("GET", "/info", "");
  if (!answer) return Failed(answer.error().Text());
  ClusterMembersDTO info;
  // A body that does not decode as ClusterMembersDTO gives a failure and no table.
  if (!kit::json::Unmarshal(*answer, info)) return Failed("invalid response data");
  return Succeeded(MemberTable(info));
}

ModeOutput SetRuntimeParam(ControlClient& client, std::string_view pairs) {
  std::map<std::string, std::string> values;
  // Each piece must be exactly key:value; "a:b:c", "a=b" or an empty piece fails before any
  // request is sent. A repeated key keeps its last value, and the map sorts the JSON keys.
  for (std::string_view piece : Split(pairs, ',')) {
    const std::vector<std::string_view> kv = Split(piece, ':');
    if (kv.size() != 2) return Failed(std::string(kParamFormatError));
    values[std::string(kv[0])] = std::string(kv[1]);
  }
  auto body = kit::json::Marshal(values);
  if (!body) return Failed(RequestError().Text());
  auto answer = client.request("POST", "/set", std::move(*body));
  if (!answer) return Failed(answer.error().Text());
  return Succeeded("set parameter success");
}

ModeOutput ConfigHaproxy(ControlClient& client, std::string_view address) {
  auto body = kit::json::Marshal(HaproxyBackendDTO{std::string(address)});
  if (!body) return Failed(RequestError().Text());
  auto answer = client.request("POST", "/haproxy", std::move(*body));
  if (!answer) return Failed(answer.error().Text());
  return Succeeded("config haproxy success");
}

}  // namespace velko::backend
