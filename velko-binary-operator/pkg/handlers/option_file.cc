#include "velko-binary-operator/pkg/handlers/option_file.h"

#include <cstdint>
#include <optional>
#include <thread>

#include "kit/common/error.h"
#include "kit/log/log.h"
#include "velko-binary-operator/pkg/common/member.h"
#include "velko-binary-operator/pkg/common/runtime_params.h"
#include "velko-binary-operator/pkg/handlers/recovery.h"
#include "velko-binary-operator/pkg/handlers/ssl_handlers.h"
#include "velko-binary-operator/pkg/mysql/mgr_operator.h"
#include "velko-binary-operator/pkg/remote/client/cluster_client.h"
#include "velko-binary-operator/pkg/utils/files.h"

namespace velko::handlers {

namespace {

constexpr std::string_view kMarkKey = "option_file=";
constexpr std::string_view kStartTrace = "Database";

std::string Beside(std::string_view lock_path, std::string_view name) {
  return utils::JoinPath(utils::FolderOf(lock_path), name);
}

// The option file that the mark at `mark` names; empty when there is no mark.
kit::Result<std::string> ReadMark(const std::string& mark) {
  if (!utils::ExistsPath(mark)) return std::string();
  auto text = utils::ReadWholeFile(mark);
  if (!text) return kit::Fail(std::move(text).error());
  std::string_view t = *text;
  if (!t.starts_with(kMarkKey) || !t.ends_with('\n') || t.size() == kMarkKey.size() + 1) {
    return kit::Fail(kit::PlainErrorf("the bootstrap mark %s makes no sense: %q", mark, *text));
  }
  return std::string(t.substr(kMarkKey.size(), t.size() - kMarkKey.size() - 1));
}

}  // namespace

std::string OptionFileLockOf(std::string_view lock_path) {
  return Beside(lock_path, "option-file.lock");
}

std::string BootstrapMarkOf(std::string_view lock_path) {
  return Beside(lock_path, "bootstrap.mark");
}

std::string FlagStillOnAlert(std::string_view option_file, const kit::Error& cause) {
  return kit::Sprintf(
      "switch back the bootstrap flag of group replication in %s failed, the flag is still ON, "
      "err=%v",
      option_file, cause);
}

std::string SettingStillOnAlert(const kit::Error& cause) {
  return kit::Sprintf(
      "switch off group_replication_bootstrap_group in the running mysql failed, the setting may "
      "still be ON, err=%v",
      cause);
}

kit::Result<void> SendAlert(const Services& services, std::string_view name,
                            const std::string& message) {
  const common::RuntimeParams params;
  const remote::client::ClusterClient client(*services.conf, *services.members, params);
  return client.SendAlertMessage(services.conf->GetString("cluster_id"), name, message);
}

kit::Result<void> SendSwitchBackAlert(const Services& services, const std::string& message) {
  return SendAlert(services, kSwitchBackAlert, message);
}

mysql::CfgOperator OptionFileOf(const Services& services) {
  return mysql::CfgOperator(services.conf->GetString("mysql.mysql_config_path"),
                            OptionFileLockOf(services.recovery_lock));
}

std::mutex& BootstrapLock() {
  static auto* lock = new std::mutex();
  return *lock;
}

namespace {

// How many marks were written (under BootstrapLock): a mark settled while the
// lock was let go is removed only when no bootstrap start wrote one since.
std::uint64_t g_marks_written = 0;

}  // namespace

kit::Result<void> WriteBootstrapMark(const std::string& mark, const std::string& option_file) {
  ++g_marks_written;
  if (option_file.empty() || option_file.find('\n') != std::string::npos) {
    return kit::Fail(kit::PlainErrorf("the option file's path %q cannot be marked", option_file));
  }
  KIT_TRY(utils::MkdirAll(utils::FolderOf(mark), false, 0700));
  return utils::ReplaceFile(mark, std::string(kMarkKey) + option_file + "\n",
                            utils::ReplaceMode{.create = 0600});
}

kit::Result<void> SwitchBootstrapOffInServer(const Services& services, const std::string& trace,
                                             const BootstrapWait& wait, bool wait_for_server) {
  if (services.conf->GetString("cluster_type") == common::kClusterTypeSingle) {
    kit::log::Infosf("[%s] a lone server has no group replication: no bootstrap setting to switch off",
                     trace);
    return {};
  }
  const auto deadline = std::chrono::steady_clock::now() + wait.limit;
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(wait.limit).count();
  const mysql::MgrOperator mgr(trace, services.pool);
  for (;;) {
    auto up = mgr.Ping();
    if (up) break;
    if (!wait_for_server) {
      kit::log::Infosf("[%s] mysql does not answer: no bootstrap setting to switch off", trace);
      return {};
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      return kit::Fail(kit::PlainErrorf("mysql did not answer within %ds, err=%v", seconds, up.error()));
    }
    wait.Pause();
  }
  // Switched off while the group still starts, the setting would keep the
  // bootstrap from happening: the start is let end first.
  std::string state = "unknown";
  while (wait.for_group_start) {
    auto member = mgr.QueryMember();
    if (member) {
      if (!member->has_value()) break;
      state = (*member)->MemberState;
      if (state == common::kMemberStateOnline || state == "ERROR") break;
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      kit::log::Errorsf(
          "[%s] group replication has not ended its start within %ds (member state %s): the "
          "bootstrap setting is switched off now",
          trace, seconds, state);
      break;
    }
    wait.Pause();
  }
  return mgr.SwitchBootstrapOff();
}

namespace {

// Switches the flag back OFF in the option file that the mark names (the
// configured one when the mark cannot be read); nothing without a mark.
// `alert` (when set) gets the message of a failure.
kit::Result<void> SwitchFileBackUnderMark(const Services& services, const AlertFn& alert) {
  const std::string mark = BootstrapMarkOf(services.recovery_lock);
  auto marked = ReadMark(mark);
  std::string path = marked ? *marked : services.conf->GetString("mysql.mysql_config_path");
  if (marked && path.empty()) return {};
  if (!marked) {
    kit::log::Errorsf("read the bootstrap mark failed, err=%++v; the configured option file %s is "
                      "taken", marked.error(), path);
  }
  kit::log::Infosf(
      "found the bootstrap mark %s: a bootstrap start did not end, switch the bootstrap flag of "
      "%s back OFF",
      mark, path);
  const mysql::CfgOperator cfg(path, OptionFileLockOf(services.recovery_lock));
  auto back = cfg.SwitchLine(kBootstrapOn, kBootstrapOff);
  if (!back) {
    kit::log::Errorsf("switch back the bootstrap flag in %s failed, err=%++v", path, back.error());
    if (alert) alert(FlagStillOnAlert(path, back.error()));
    return kit::Fail(kit::PlainErrorf("switch back the bootstrap flag in %s failed: %v", path,
                                      back.error()));
  }
  kit::log::Infosf("switch back the bootstrap flag in %s success, %d line(s) switched", path, *back);
  return {};
}

kit::Result<void> RemoveMark(const std::string& mark) {
  if (auto r = utils::RemoveFileSynced(mark); !r) {
    kit::log::Errorsf("remove the bootstrap mark %s failed, err=%++v", mark, r.error());
    return r;
  }
  kit::log::Infosf("the bootstrap mark %s is removed", mark);
  return {};
}

}  // namespace

bool SwitchBootstrapFlagBackAtStart(const Services& services, const AlertFn& alert) {
  const std::lock_guard<std::mutex> alone(BootstrapLock());
  return static_cast<bool>(SwitchFileBackUnderMark(services, alert));
}

void FinishBootstrapMarkAtStart(const Services& services, const AlertFn& alert,
                                const BootstrapWait& wait) {
  const std::lock_guard<std::mutex> alone(BootstrapLock());
  const std::string mark = BootstrapMarkOf(services.recovery_lock);
  if (!utils::ExistsPath(mark)) return;
  // Requests are taken between the two steps: a bootstrap start that ran
  // meanwhile and could not switch its flag back left its own mark, with the
  // flag ON in the file. The file is switched back again before the mark
  // goes (nothing is switched when the first step did it already).
  bool off = static_cast<bool>(SwitchFileBackUnderMark(services, alert));
  // A proxy runs no MySQL of its own.
  if (services.pool->get() != nullptr) {
    if (auto r = SwitchBootstrapOffInServer(services, std::string(kStartTrace), wait); !r) {
      kit::log::Errorsf("switch off the bootstrap setting in mysql failed, err=%++v", r.error());
      alert(SettingStillOnAlert(r.error()));
      off = false;
    }
  }
  // The mark goes only once the flag is OFF everywhere; else the member
  // status tick and the next start try again.
  if (!off) {
    kit::log::Errorsf("the bootstrap mark %s stays until the bootstrap flag is OFF", mark);
    return;
  }
  (void)RemoveMark(mark);
}

kit::Result<void> SettleBootstrapMark(const Services& services, bool ask_server) {
  const std::string mark = BootstrapMarkOf(services.recovery_lock);
  if (!utils::ExistsPath(mark)) return {};
  const auto busy = [&] {
    return kit::Fail(kit::PlainErrorf(
        "a bootstrap start or the settling of its mark is running (the mark %s stands): mysql "
        "is not restarted now",
        mark));
  };
  std::uint64_t written = 0;
  {
    // Held for the file only: a bootstrap start is not kept waiting while
    // the server is asked.
    std::unique_lock<std::mutex> alone(BootstrapLock(), std::try_to_lock);
    if (!alone) return busy();
    if (!utils::ExistsPath(mark)) return {};
    if (auto r = SwitchFileBackUnderMark(services, nullptr); !r) {
      return kit::Fail(kit::PlainErrorf(
          "the bootstrap flag cannot be switched back OFF, so mysql is not restarted: %v",
          r.error()));
    }
    written = g_marks_written;
  }
  if (!ask_server) return {};
  if (services.conf->GetString("cluster_type") != common::kClusterTypeSingle) {
    const std::string trace(kStartTrace);
    if (services.pool == nullptr || services.pool->get() == nullptr) {
      // A proxy runs no MySQL of its own. Any other member has not
      // connected yet (the start-up): its running server cannot be asked,
      // and the mark stays until the setting is OFF there too. The file
      // says OFF: a restart now starts the server with it OFF.
      if (services.members == nullptr ||
          services.members->CurrentMember().Role != common::kRoleProxy) {
        kit::log::Debugsf("mysql is not connected yet: the bootstrap mark %s stays until its "
                          "setting is OFF in the running server",
                          mark);
        return {};
      }
    } else if (!mysql::MgrOperator(trace, services.pool).Ping()) {
      // As above: the mark stays until a running server has the setting OFF.
      kit::log::Debugsf("mysql does not answer: the bootstrap mark %s stays until its setting is "
                        "OFF in the running server",
                        mark);
      return {};
    } else {
      BootstrapWait no_wait;
      no_wait.for_group_start = false;
      if (auto r = SwitchBootstrapOffInServer(services, trace, no_wait, false); !r) {
        kit::log::Errorsf("switch off the bootstrap setting in mysql failed, err=%++v", r.error());
        return kit::Fail(kit::PlainErrorf(
            "the bootstrap setting cannot be switched OFF in mysql, so group replication is not "
            "restarted: %v",
            r.error()));
      }
    }
  }
  std::unique_lock<std::mutex> alone(BootstrapLock(), std::try_to_lock);
  if (!alone) return busy();
  if (written != g_marks_written) {
    // A bootstrap start ran meanwhile: a mark that stands now is its own,
    // with the flag it left; the next try settles it.
    return kit::Fail(kit::PlainErrorf(
        "a bootstrap start ran while the mark %s was settled: it is settled again at the next "
        "try, mysql is not restarted now",
        mark));
  }
  if (!utils::ExistsPath(mark)) return {};
  return RemoveMark(mark);
}

kit::Result<StartGuard> ReadyToStartMysql(const Services& services, bool bootstrap) {
  const std::string& lock = services.recovery_lock;
  const auto cut_set = [&] {
    return utils::ExistsPath(TlsSetRecordOf(lock)) && !utils::ExistsPath(RestoreMarkOf(lock));
  };
  const auto refused = [](const kit::Error& why) {
    return kit::Fail(kit::PlainErrorf(
        "the ssl files of an add ssl cut short are not a whole set, so mysql is not started or "
        "restarted: %v",
        why));
  };
  // A -recovery repairs the set too: recoveries are held off while this
  // one does. Taken before SslLock; only tried, never waited for.
  std::optional<RecoveriesHeldOff> hold;
  const auto hold_off = [&]() -> kit::Result<void> {
    auto held = HoldOffRecoveries(lock);
    if (!held) return kit::Fail(std::move(held).error());
    hold.emplace(std::move(*held));
    return {};
  };
  if (cut_set()) {
    if (auto r = hold_off(); !r) return refused(r.error());
  }
  // Held by the caller until its start or restart has returned: no ADD_SSL
  // of this process puts files in place while the server reads them.
  StartGuard alone(SslLock());
  if (cut_set()) {
    // A record that an ADD_SSL of this process left meanwhile.
    if (!hold) {
      if (auto r = hold_off(); !r) return refused(r.error());
    }
    if (auto r = RepairTlsSet(services); !r) return refused(r.error());
  }
  if (!bootstrap) KIT_TRY(SettleBootstrapMark(services));
  return alone;
}

}  // namespace velko::handlers
