/*
 * Keeps the process-wide state of the sidecar link: the client and server statuses, the client
 * identity, both protocol levels and the pollers of the status machine. StartClientSideStatusFSM
 * starts a ClientSideStatusFSM thread that stores each polled sidecar status with SetServerStatus.
 * The start then blocks in WaitingForServerStatus until the sidecar can take sends, and only after
 * that runs the start-up hooks and moves the client status forward. All of it lives in one State
 * reached through S(). ResetStatusForTest is the only place that cancels the shared stop context,
 * joins the pollers and zeroes everything.
 */
#include "kit/trusk/callback/status.h"

#include <algorithm>
#include <atomic>
#include <boost/beast/http/status.hpp>
#include <exception>
#include <mutex>
#include <shared_mutex>
#include <thread>
#include <utility>
#include <vector>

#include "kit/common/error.h"
#include "kit/common/json.h"
#include "kit/common/text.h"
#include "kit/log/log.h"
#include "kit/net/http_client.h"
#include "kit/trusk/callback/hooks.h"
#include "kit/trusk/callback/internal.h"

namespace kit::trusk::callback {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view kClientNames[] = {"STOP", "PRE_STOP", "STARTING-INIT",
                                             "STARTING-RUNNING-HOOK", "STARTED"};
constexpr std::string_view kServerNames[] = {
    "STOP", "PRE_STOP", "STARTING-INIT", "STARTING-PRE-CAN-SEND", "STARTING-CAN-SEND", "STARTED"};

// One lock per status lets readers of one status proceed while the other is being set; the version
// string has a plain mutex and the levels are atomics read without any lock.
struct State {
  std::shared_mutex client_mu;
  int client = kClientStop;
  std::shared_mutex server_mu;
  int server = kServerStop;

  std::mutex ident_mu;
  std::string client_version;
  std::atomic<int> client_level{0};
  std::atomic<int> server_level{0};

  // The poller's stop signal: given only by the test reset.
  std::mutex fsm_mu;
  // One stop context shared by every poller and every waiting start since the last reset, so one
  // cancel ends all of them together.
  kit::Context stop;
  kit::Context::CancelFunc cancel;
  std::vector<std::thread> pollers;

  State() { std::tie(stop, cancel) = kit::Context().WithCancel(); }
};

State& S() {
  // Allocated once and never deleted, so the state outlives static destruction and stays usable by
  // poller threads still running at exit.
  static auto* s = new State();  // process-wide, never torn down
  return *s;
}

// The whole response as text: status line, headers, blank line, body.
std::string DumpResponse(const net::HttpClient::Response& r) {
  auto reason = boost::beast::http::obsolete_reason(
      boost::beast::http::int_to_status(static_cast<unsigned>(r.status)));
  std::string out =
      kit::Sprintf("HTTP/1.1 %d %s\r\n", r.status, std::string_view(reason.data(), reason.size()));
  for (const net::HttpHeader& h : r.headers) {
    out += h.name;
    out += ": ";
    out += h.value;
    out += "\r\n";
  }
  out += "\r\n";
  out += r.body;
  return out;
}

}  // namespace

std::string_view ClientStatusName(int status) {
  // For example, status 5 gives an empty name on the client side, whose table holds 5 names (0 to
  // 4), while on the server side it gives "STARTED".
  if (status < 0 || status >= static_cast<int>(std::size(kClientNames))) return {};
  return kClientNames[status];
}

std::string_view ServerStatusName(int status) {
  if (status < 0 || status >= static_cast<int>(std::size(kServerNames))) return {};
  return kServerNames[status];
}

void SetClientStatus(int status) {
  State& s = S();
  std::unique_lock lock(s.client_mu);
  // Only a change is logged; the value is stored either way, so repeated polls with an unchanged
  // status stay quiet.
  if (s.client != status) {
    log::Infosf(">>>CLIENT:Change client status from `%s` to `%s`", ClientStatusName(s.client),
                ClientStatusName(status));
  }
  s.client = status;
}

void SetServerStatus(int status) {
  State& s = S();
  std::unique_lock lock(s.server_mu);
  if (s.server != status) {
    log::Infosf(">>>SERVER:Change server status from `%s` to `%s`", ServerStatusName(s.server),
                ServerStatusName(status));
  }
  s.server = status;
}

int GetClientStatus() {
  State& s = S();
  std::shared_lock lock(s.client_mu);
  return s.client;
}

int GetServerStatus() {
  State& s = S();
  std::shared_lock lock(s.server_mu);
  return s.server;
}

std::string ClientVersion() {
  State& s = S();
  std::lock_guard lock(s.ident_mu);
  return s.client_version;
}

void SetClientVersion(std::string version) {
  State& s = S();
  std::lock_guard lock(s.ident_mu);
  s.client_version = std::move(version);
}

int ClientProtocolLevel() { return S().client_level.load(); }
void SetClientProtocolLevel(int level) { S().client_level.store(level); }
int ServerProtocolLevel() { return S().server_level.load(); }
void SetServerProtocolLevel(int level) { S().server_level.store(level); }

void WaitingForServerStatus(const kit::Context& shutdown, std::chrono::milliseconds interval,
                            std::chrono::milliseconds max_wait, std::span<const int> statuses) {
  std::string list;
  for (int st : statuses) {
    if (!list.empty()) list += ',';
    list += '`';
    list += ServerStatusName(st);
    list += '`';
  }
  log::Infosf("Start waiting for Server's status to [%s]", list);
  const auto start = Clock::now();
  auto next = start;
  for (;;) {
    // Keeps a fixed grid without bursts: with a 1 s interval, checks fall at 1, 2, 3 s. If the
    // check at 2 s returns at 4.5 s, next becomes max(3, 4.5) = 4.5, giving one immediate check
    // instead of several to catch up.
    next = std::max(next + interval, Clock::now());
    // The shutdown is checked before the deadline and the status, so a done context ends the wait
    // even if the status already matches.
    if (shutdown.WaitUntil(next)) {
      log::Infosf("Server side FSM shutdown, stop waiting and exit!");
      return;
    }
    // The limit is tested only after each sleep, so the wait can run up to one interval past
    // max_wait. With max_wait 5 s and interval 2 s, the check at 6 s ends the wait without reading
    // the status.
    if (max_wait != kNoMaxWait && Clock::now() - start > max_wait) {
      log::Errorsf("Server status Waiting timeout %s, exit!", kit::FormatDuration(max_wait));
      return;
    }
    const int current = GetServerStatus();
    if (std::find(statuses.begin(), statuses.end(), current) != statuses.end()) {
      log::Infosf("Server's status is `%s`, pass!", ServerStatusName(current));
      return;
    }
    log::Infosf("Server's status is `%s`, waiting...", ServerStatusName(current));
  }
}

kit::Result<int> CurrentServerSideStatus(std::string_view base_url) {
  net::HttpClient::Request req;
  req.method = "GET";
  req.url = std::string(base_url) + "/v2/status";
  // Uses the status client and its poll time-out, not the shared client that carries frames.
  auto got = detail::StatusHttpClient().Do(req, detail::kStatusPollTimeout);
  if (!got) return kit::Fail(kit::Wrap(code::kSystemInternalError, got.error().ToError()));
  if (got->status != 200) {
    return kit::Fail(kit::Errorf(code::kSystemInternalError,
                                 "postMessage httpResponse.StatusCode != 200, %s",
                                 DumpResponse(*got)));
  }
  Response resp;
  if (auto r = json::Unmarshal(got->body, resp); !r) {
    return kit::Fail(kit::Wrap(code::kSystemInternalError, r.error()));
  }
  // The level is stored only after the body decodes, so a failed poll leaves the previous level
  // and thus the frame form of later sends unchanged.
  SetServerProtocolLevel(resp.ProtocolLevel);
  return resp.Status;
}

void ClientSideStatusFSM(const kit::Context& stop, std::int64_t interval_ms,
                         std::string_view base_url) {
  const std::string url = std::string(base_url);
  log::Infosf(
      "Start client side status FSM(check interval is %d Milliseconds), client callback "
      "API=[%s]...",
      interval_ms, url + "/v2/status");
  // Clamped to at least 1 ms so a zero or negative interval given directly cannot make the loop
  // spin; StartClientSideStatusFSM already refuses them.
  const auto interval = std::chrono::milliseconds(std::max<std::int64_t>(interval_ms, 1));
  // An exception that escaped a std::thread function would call std::terminate; catching here ends
  // only the polling, and the last stored server status stays as it was.
  try {
    auto next = Clock::now();
    for (;;) {
      next = std::max(next + interval, Clock::now());
      if (stop.WaitUntil(next)) return;
      auto status = CurrentServerSideStatus(url);
      if (!status) {
        // Any failed poll counts as STOP, so a start that is waiting keeps waiting until a later
        // poll succeeds.
        log::Warnsf("get server status failed:%v, set server status to `STOP` ", status.error());
        SetServerStatus(kServerStop);
        continue;
      }
      SetServerStatus(*status);
      log::Debugsf("get server status successfully, current server status is: %s",
                   ServerStatusName(GetServerStatus()));
    }
  } catch (const std::exception& e) {
    log::Errorsf("clientSideStatusFSM panic:%v, please check[%s]", e.what(),
                 kit::CurrentStackText());
  } catch (...) {
    log::Errorsf("clientSideStatusFSM panic:%v, please check[%s]", "unknown exception",
                 kit::CurrentStackText());
  }
}

kit::Result<void> StartClientSideStatusFSM(std::int64_t interval_ms, std::string_view base_url,
                                           std::chrono::milliseconds wait_check_interval) {
  if (interval_ms <= 0) {
    return kit::Fail(kit::Errorf(code::kSystemInternalError,
                                 "client side status check interval must be positive, got %d",
                                 interval_ms));
  }
  State& s = S();
  kit::Context stop;
  {
    std::lock_guard lock(s.fsm_mu);
    // Copied under fsm_mu so a concurrent reset either cancels this very context or has already
    // swapped in a fresh one that this start then uses.
    stop = s.stop;
    // The thread is kept in pollers, not detached; only ResetStatusForTest joins it, after
    // cancelling the stop that it holds.
    s.pollers.emplace_back([stop, interval_ms, url = std::string(base_url)] {
      ClientSideStatusFSM(stop, interval_ms, url);
    });
  }
  // The start waits for the sidecar without limit.
  WaitingForServerStatus(stop, wait_check_interval, kNoMaxWait,
                         {kServerStartingCanSend, kServerStarted});
  // WaitingForServerStatus returns nothing, so a done stop context is the only way to tell a
  // cancelled wait from a reached status.
  if (stop.Done()) {
    return kit::Fail(kit::Errorf(code::kSystemInternalError, "client side status FSM stopped"));
  }
  SetClientStatus(kClientStartingRunningHook);
  // A hook error returns at once, leaving the client status at STARTING-RUNNING-HOOK.
  KIT_TRY(RunHookHandleFunc());
  SetClientStatus(kClientStarted);
  return {};
}

void ResetStatusForTest() {
  State& s = S();
  std::vector<std::thread> pollers;
  {
    std::lock_guard lock(s.fsm_mu);
    // Cancel first so every poller and waiting start sees its stop done. The vector is moved out
    // and a fresh context created under the lock, so later starts run against the new context.
    s.cancel();
    pollers = std::move(s.pollers);
    s.pollers.clear();
    std::tie(s.stop, s.cancel) = kit::Context().WithCancel();
  }
  // Joined after fsm_mu is released, so a start that is still between its wait and its hooks is
  // not blocked from taking the lock.
  for (auto& t : pollers) t.join();
  {
    std::unique_lock lock(s.client_mu);
    s.client = kClientStop;
  }
  {
    std::unique_lock lock(s.server_mu);
    s.server = kServerStop;
  }
  SetClientVersion("");
  s.client_level.store(0);
  s.server_level.store(0);
}

}  // namespace kit::trusk::callback
