#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <future>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "kit/common/error.h"
#include "kit/common/format.h"
#include "kit/handler/config/service_configs.h"
#include "kit/log/log.h"
#include "kit/log/queued.h"
#include "orvix-common/qorv/qorv.h"
#include "velko-binary-operator/cmd/cluster.h"
#include "velko-binary-operator/cmd/cmd.h"
#include "velko-binary-operator/cmd/flags.h"
#include "velko-binary-operator/cmd/recovery_mode.h"
#include "velko-binary-operator/cmd/secret_args.h"
#include "velko-binary-operator/pkg/backend/backup.h"
#include "velko-binary-operator/pkg/backend/client.h"
#include "velko-binary-operator/pkg/backend/server.h"
#include "velko-binary-operator/pkg/backend/settings.h"
#include "velko-binary-operator/pkg/common/member_cache.h"
#include "velko-binary-operator/pkg/common/runtime_params.h"
#include "velko-binary-operator/pkg/config/config.h"
#include "velko-binary-operator/pkg/encrypt/encrypt.h"
#include "velko-binary-operator/pkg/handlers/handlers.h"
#include "velko-binary-operator/pkg/handlers/option_file.h"
#include "velko-binary-operator/pkg/handlers/recovery.h"
#include "velko-binary-operator/pkg/handlers/ssl_handlers.h"
#include "velko-binary-operator/pkg/mysql/base_operator.h"
#include "velko-binary-operator/pkg/mysql/mgr_operator.h"
#include "velko-binary-operator/pkg/remote/client/cluster_client.h"
#include "velko-binary-operator/pkg/remote/server/server.h"
#include "velko-binary-operator/pkg/role/role.h"
#include "velko-binary-operator/pkg/schedules/ops/makers.h"
#include "velko-binary-operator/pkg/schedules/schedules.h"
#include "velko-binary-operator/pkg/utils/files.h"
#include "velko-binary-operator/pkg/utils/hotbackup/tool_secrets.h"
#include "velko-binary-operator/pkg/utils/shell.h"

namespace velko::cmd {

namespace {

constexpr int kExitOk = 0;
constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;
// How long the service's end waits for its last log line to be written.
constexpr std::chrono::seconds kLastLogLimit{5};

// A failed start-up step: reported once by Execute.
struct Panic {
  kit::Error error;
};

void Check(kit::Result<void> r) {
  if (!r) throw Panic{r.error()};
}

void WriteStdout(const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

// Prints a client mode's output; its exit status.
int Finish(const backend::ModeOutput& out) {
  WriteStdout(out.text);
  return out.ok ? kExitOk : kExitFailed;
}

void RegisterFlags(FlagSet& f) {
  f.Bool("v", false, "version of velko-binary-operator");
  f.Text("c", "/usr/local/mardo/conf/app.toml", "config path of velko-binary-operator");
  f.Bool("hot_refresh", true, "hot refresh config");
  f.Bool("encrypt_config", true, "is encrypt config file");
  f.Bool("i", false, "information of mgr cluster, display the cluster information");
  f.Bool("s", false, "reset runtime parameter");
  f.Text(
      "param", "",
      "runtime parameters(format:'${paramName}:$${paramValue},${paramName}:$${paramValue}...'):\n"
      "  - show_sql: print executing SQL\n"
      "  - print_server_log: print server log\n"
      "  - print_metric_log: print metric log");
  f.Bool("config_haproxy", false, "reset backend of haproxy");
  f.Text("backend_host", "", "set backend of haproxy and reload");
  f.Bool("backup", false, "backup mgr cluster");
  f.Text("target_dir", "", "target directory of backup mgr cluster");
  f.Bool("compress", false, "is compress when backup mgr cluster");
  f.Bool("encrypt", false, "is encrypt when backup mgr cluster");
  f.Text("encrypt_key", "", "encrypt key of backup mgr cluster");
  f.Text("compress_thread", "1", "compress thread number of backup mgr cluster");
  f.Text("encrypt_thread", "1", "encrypt thread number of backup mgr cluster");
  f.Text("username", "", "user name of mgr cluster for backup");
  f.Text("password", "", "password of mgr cluster for backup");
  f.Bool("recovery", false, "recovery mysql");
  f.Text("full-backup-path", "", "full backup path of backup to recovery");
  f.Text("increment-backup-path", "", "increment backup path of backup to recovery");
  f.Text("start-point", "", "recovery start point");
  f.Text("end-datetime", "", "recovery end datetime");
  f.Bool("refresh", false, "refresh config");
  // The safe forms of -password and -encrypt_key (see secret_args.h).
  f.Text("password_file", "",
         "file holding the password of -password (readable by its owner only)");
  f.Text("encrypt_key_file", "",
         "file holding the key of -encrypt_key (readable by its owner only)");
}

// ---- Waiting for a stop signal ----

int g_signal_pipe[2] = {-1, -1};

void OnStopSignal(int signo) {
  const int saved = errno;
  const unsigned char b = static_cast<unsigned char>(signo);
  [[maybe_unused]] auto n = ::write(g_signal_pipe[1], &b, 1);
  errno = saved;
}

// Takes SIGINT and SIGTERM over; from here on they are queued for
// WaitStopSignal.
void TakeStopSignals() {
  if (::pipe2(g_signal_pipe, O_CLOEXEC) != 0) {
    throw std::runtime_error("cannot make the signal pipe");
  }
  struct sigaction sa {};
  sa.sa_handler = OnStopSignal;
  // The other threads' calls go on when a signal arrives on them.
  sa.sa_flags = SA_RESTART;
  sigemptyset(&sa.sa_mask);
  ::sigaction(SIGINT, &sa, nullptr);
  ::sigaction(SIGTERM, &sa, nullptr);
}

// The first stop signal that arrived.
int WaitStopSignal() {
  unsigned char b = 0;
  while (::read(g_signal_pipe[0], &b, 1) != 1) {
  }
  return b;
}

const char* SignalName(int signo) { return signo == SIGINT ? "interrupt" : "terminated"; }

// Ends the process at once, as the stop signal `signo` would have. Neither
// stdio nor the log is touched: another thread may hold their locks while
// stuck in a write to an output that nobody reads. `line` goes to standard
// error only when it takes it without waiting.
[[noreturn]] void EndBySignal(int signo, std::string_view line) {
  struct pollfd err {STDERR_FILENO, POLLOUT, 0};
  if (::poll(&err, 1, 0) == 1 && (err.revents & POLLOUT) != 0) {
    [[maybe_unused]] auto n = ::write(STDERR_FILENO, line.data(), line.size());
  }
  ::signal(signo, SIG_DFL);
  ::raise(signo);
  ::_exit(128 + signo);
}

// For the modes that hand secrets to tools (-backup, -recovery): a stop
// signal removes the private folders that hold them, then ends the process
// as the signal would have; a folder is not made any more from then on.
void StopSignalsRemoveSecrets() {
  TakeStopSignals();
  std::thread([] {
    const int signo = WaitStopSignal();
    utils::RemoveAllToolSecrets();
    EndBySignal(signo, signo == SIGINT
                           ? "Received signal interrupt, the secrets handed to tools are removed\n"
                           : "Received signal terminated, the secrets handed to tools are removed\n");
  }).detach();
}

// ---- The operator run ----

void InitLogFromConfig(const config::Store& conf) {
  config::InitLog(conf.GetString("log.log_file_rootpath"), conf.GetString("log.log_file"),
                  conf.GetString("log.log_level"), conf.GetInt("log.max_size"),
                  conf.GetInt("log.max_age"), conf.GetInt("log.max_backups"),
                  conf.GetBool("log.console"));
  // Every request logs several lines: they reach the file in batches
  // (error lines and the end of the process write at once).
  kit::log::SetQueuedWrites(true);
}

kit::Result<void> perfectCache(const config::Store& conf, common::MemberCache& members) {
  if (conf.GetString("cluster_type") == common::kClusterTypeSingle ||
      members.CurrentMember().Role == common::kRoleProxy) {
    return {};
  }
  auto counts = mysql::MgrOperator("Database").QueryMemberCount();
  if (!counts) return kit::Fail(counts.error());
  members.SetMemberCount(counts->member_count);
  members.SetNormalMemberCount(counts->normal_member_count);
  return {};
}

void printLogo(const common::MemberCache& members) {
  const common::Member own = members.CurrentMember();
  kit::log::Infosf("#################Operator Information##################");
  kit::log::Infosf("#> MemberId: [%s]", own.MemberId);
  kit::log::Infosf("#> MemberIp: [%s]", own.Ip);
  kit::log::Infosf("#> Role: [%s]", own.Role);
  kit::log::Infosf("#> MemberState: [%s]", own.MemberState);
  kit::log::Infosf("#> OperatorState: [%s]", own.OperatorState);
  kit::log::Infosf("#> MasterMemberIp: [%s]", own.MasterMemberIp);
  kit::log::Infosf("#> CountMembers: [%d]", own.MemberCount);
  kit::log::Infosf("#> CountNormalMembers: [%d]", own.NormalMemberCount);
  kit::log::Infosf("Operator start success!!!");
}

void StartOperator(const std::string& config_path, bool encrypt_config, bool hot_refresh) {
  config::Store& conf = config::Conf();
  common::MemberCache& members = common::NewMemberCache();
  common::RuntimeParams& params = common::GetRuntimeParams();
  const auto sleep_second = [] { std::this_thread::sleep_for(std::chrono::seconds(1)); };

  kit::log::Infosf(">>>init member cache...");
  const std::string ip = conf.GetString("local_ip");
  members.InitCurrentMember(conf.GetString("cluster_id") + "-" + ip, ip, "", "", "");
  kit::log::Infosf("   ...done");

  kit::log::Infosf(">>>init event server...");
  kit::handler::config::ServiceConfigs service;
  service.ServerAddress = conf.GetString("remote.server_addr");
  service.CallbackPort = conf.GetInt64("remote.port");
  service.CommType = "mesh";
  params.Set(common::kPrintServerLog, "false");
  server::GateServices gate_services;
  gate_services.members = &members;
  gate_services.conf = &conf;
  gate_services.params = &params;
  gate_services.cluster_actions = PeerActionsOf(members, conf, params);
  auto gate =
      std::make_shared<server::callbackHandleWrapper>(std::move(service), std::move(gate_services));
  auto handler_services =
      std::make_shared<handlers::Services>(handlers::Services{&members, &conf, &mysql::DB()});
  SetWorkFolders(*handler_services);
  // A bootstrap start that the end of the last run cut short: its flag goes
  // back OFF in the option file before anything may restart MySQL, the
  // roll-back of a cut restore below included.
  // Start-up's alerts: a failed send is only logged.
  const auto alert_of = [handler_services](std::string_view name) -> handlers::AlertFn {
    return [handler_services, name](const std::string& msg) {
      if (auto r = handlers::SendAlert(*handler_services, name, msg); !r) {
        kit::log::Errorsf("send alert message to status mgmt failed, err=%++v", r.error());
      }
    };
  };
  const handlers::AlertFn alert_switch_back = alert_of(handlers::kSwitchBackAlert);
  const bool flag_off =
      handlers::SwitchBootstrapFlagBackAtStart(*handler_services, alert_switch_back);
  // A restore that the end of the last run cut short is finished before
  // anything waits for MySQL or takes requests; not while the flag that a
  // bootstrap mark names stays ON, since its roll-back restarts MySQL.
  if (!flag_off) {
    if (utils::ExistsPath(handlers::RestoreMarkOf(handler_services->recovery_lock))) {
      throw Panic{kit::PlainErrorf(
          "the bootstrap flag that the mark %s names cannot be switched back OFF, so a restore "
          "that may have to be rolled back (restarting mysql) is not finished; the start ends",
          handlers::BootstrapMarkOf(handler_services->recovery_lock))};
    }
  }
  // An ADD_SSL cut short in its commit: its files are made whole first
  // (under the recovery lock), or an alert tells why they cannot be.
  Check(handlers::FinishCutRestoreAtStart(handler_services, alert_of(handlers::kTlsSetAlert)));
  Check(gate->Listen(handler_services));
  kit::log::Infosf("   ...done");

  if (conf.GetString("cluster_type") == common::kClusterTypeCluster) {
    if (auto r = utils::RunBash(config::TruskRestartCmd(conf)); !r) {
      throw Panic{kit::PlainErrorf("restart trusk failed, err=%++v", r.error())};
    }
  }

  static orvix::qorv::KeyService* keys = new orvix::qorv::KeyService();
  Check(encrypt::EncryptConfigFile(conf, *keys, config_path, encrypt_config, hot_refresh));

  kit::log::Infosf(">>>init mysql connection...");
  static mysql::Connector* connector = new mysql::Connector();
  Check(connector->InitConnect(conf, config::RoleConf()));
  kit::log::Infosf("   ...done");
  handlers::FinishBootstrapMarkAtStart(*handler_services, alert_switch_back);

  kit::log::Infosf(">>>init role");
  role::Deps role_deps = role::Defaults();
  // A restore whose tools outlived its process keeps the lock until they
  // end: the start could not finish it, so each heal tries again first.
  role_deps.no_unfinished_restore = [handler_services] {
    if (auto r = handlers::FinishCutRestoreWhileRunning(handler_services); !r) {
      kit::log::Errorsf("finish the restore cut short failed, err=%++v", r.error());
    }
    return handlers::NoUnfinishedRestore(handler_services->recovery_lock);
  };
  // A -recovery's import runs with its mark gone and its lock held.
  role_deps.hold_off_recoveries = [handler_services] {
    return HoldOffRecoveriesFor(handler_services->recovery_lock);
  };
  role_deps.settle_bootstrap_mark = [handler_services] {
    return ReadyToStartMysqlFor(*handler_services);
  };
  Check(role::InitRole(role_deps));
  kit::log::Infosf("   ...done");

  kit::log::Infosf(">>>perfect member information...");
  while (!perfectCache(conf, members)) sleep_second();
  kit::log::Infosf("   ...done");

  if (members.CurrentMember().Role == common::kRoleMaster) {
    members.SetOperatorState(common::kOperatorStateOnline);
  } else {
    kit::log::Infosf(">>>init operator cluster...");
    members.SetOperatorState(common::kOperatorStateRecovering);
    remote::client::ClusterClient client(conf, members, params);
    while (members.GetOperatorStatus() != common::kOperatorStateOnline) {
      if (auto r = client.SendJoinClusterRequest(); !r) {
        kit::log::Errorsf("send join cluster request to master failed, err=%++v", r.error());
      }
      sleep_second();
    }
    kit::log::Infosf("   ...done");
  }

  kit::log::Infosf(">>>init timer schedule...");
  // The schedules join this table as they are built.
  static schedules::Makers makers = ScheduleMakersOf(members, conf, params, handler_services);
  schedules::ops::AddMakers(makers, members, params);
  Check(schedules::InitSchedule(conf, members, makers, schedules::NewScheduleFactory()));
  kit::log::Infosf("   ...done");
}

// The service's end on a stop signal, from the start-up on: requests taken
// while it still waits for MySQL or the cluster may hand secrets to tools
// already. Nothing is torn down, but the secrets that a backup or a recovery
// of this process handed to its tools do not outlive it: they go first. The
// last line and the log's flush get a bounded time: another thread may be
// stuck in a write to an output that nobody reads, holding the lock they
// need. The process then ends without them, and without touching stdio.
void StopSignalsEndTheService() {
  TakeStopSignals();
  std::thread([] {
    const int signo = WaitStopSignal();
    utils::RemoveAllToolSecrets();
    auto logged = std::make_shared<std::promise<void>>();
    std::future<void> done = logged->get_future();
    std::thread([signo, logged] {
      kit::log::Infosf("Received signal %s and exist", SignalName(signo));
      kit::log::Flush();
      logged->set_value();
    }).detach();
    (void)done.wait_for(kLastLogLimit);
    ::_exit(kExitOk);
  }).detach();
}

int Run(const FlagSet& flags) {
  const std::string config_path = flags.GetText("c");
  Check(config::InitConfig(config_path));
  InitLogFromConfig(config::Conf());
  // Before the callback server listens, and before the block is written,
  // so that a signal sent once the block is seen always ends the run the
  // same way.
  StopSignalsEndTheService();
  backend::InitBackendServer(backend::ReadControlSettings(config::Conf()), config::Conf());
  StartOperator(config_path, flags.GetBool("encrypt_config"), flags.GetBool("hot_refresh"));
  printLogo(common::NewMemberCache());
  // The stop signal's thread ends the process.
  for (;;) ::pause();
}

// The client modes read the control settings from the configuration file
// when it can be read, else they use the built-in ones.
backend::ControlClient NewControlClient(const FlagSet& flags) {
  config::Store conf;
  (void)conf.Load(flags.GetText("c"));
  return backend::ControlClient(backend::ReadControlSettings(conf));
}

int Dispatch(FlagSet& flags) {
  if (flags.GetBool("v")) {
    WriteStdout(BuildDetails());
    return kExitOk;
  }
  if (flags.GetBool("i")) {
    auto client = NewControlClient(flags);
    return Finish(backend::GetClusterInfo(client));
  }
  if (flags.GetBool("s")) {
    auto client = NewControlClient(flags);
    return Finish(backend::SetRuntimeParam(client, flags.GetText("param")));
  }
  // The two modes that take secrets: from the command line, a private file
  // or the environment.
  if (flags.GetBool("backup") || flags.GetBool("recovery")) {
    if (auto r = ResolveSecretFlags(flags); !r) {
      std::fputs((r.error().Text() + "\n").c_str(), stderr);
      return kExitFailed;
    }
    StopSignalsRemoveSecrets();
  }
  if (flags.GetBool("backup")) {
    const bool done = backend::FullBackup(flags.GetText("username"), flags.GetText("password"),
                                          flags.GetText("encrypt_key"), flags.GetText("target_dir"),
                                          flags.GetBool("compress"), flags.GetBool("encrypt"));
    return done ? kExitOk : kExitFailed;
  }
  if (flags.GetBool("recovery")) {
    // Its lines tell what failed; the status tells that it did.
    return backend::Recovery(RecoveryArgsFrom(flags)) ? kExitOk : kExitFailed;
  }
  if (flags.GetBool("config_haproxy")) {
    auto client = NewControlClient(flags);
    return Finish(backend::ConfigHaproxy(client, flags.GetText("backend_host")));
  }
  if (flags.GetBool("refresh")) {
    const std::vector<std::string> folders = {"./conf", "/usr/local/mardo/conf", "/etc/mardo"};
    Check(config::RefreshConfig("app.toml", folders));
    return kExitOk;
  }
  return Run(flags);
}

}  // namespace

int Execute(int argc, char** argv) {
  FlagSet flags(kProgram);
  RegisterFlags(flags);
  std::string message;
  const std::vector<std::string> args(argv + 1, argv + argc);
  HideSecretArgs(argc, argv);
  switch (flags.Parse(args, message)) {
    case FlagSet::Outcome::kHelp:
      std::fputs(message.c_str(), stderr);
      return kExitOk;
    case FlagSet::Outcome::kError:
      std::fputs(message.c_str(), stderr);
      return kExitUsage;
    case FlagSet::Outcome::kOk:
      break;
  }
  try {
    return Dispatch(flags);
  } catch (const Panic& p) {
    WriteStdout(kit::Sprintf("[panic] there is a panic err, err=%++v, stack=%s\n", p.error,
                             kit::CurrentStackText()));
  } catch (const std::exception& e) {
    WriteStdout(kit::Sprintf("[panic] there is a panic err, err=%++v, stack=%s\n", e.what(),
                             kit::CurrentStackText()));
  }
  // A start-up (or -refresh) that failed.
  return kExitFailed;
}

void Exit(int status) {
  kit::log::Flush();
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(status);
}

}  // namespace velko::cmd
