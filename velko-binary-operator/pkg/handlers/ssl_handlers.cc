#include "velko-binary-operator/pkg/handlers/ssl_handlers.h"

#include <algorithm>
#include <iterator>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "kit/common/error.h"
#include "kit/handler/base/method.h"
#include "kit/log/log.h"
#include "orvix-common/errcode/error_code.h"
#include "orvix-common/haproxy/dataplane.h"
#include "velko-binary-operator/pkg/handlers/option_file.h"
#include "velko-binary-operator/pkg/handlers/recovery.h"
#include "velko-binary-operator/pkg/mysql/base_operator.h"
#include "velko-binary-operator/pkg/utils/files.h"
#include "velko-binary-operator/pkg/utils/shell.h"

namespace velko::handlers {

namespace ec = orvix::errcode;
using kit::log::Errorf;
using kit::log::Infof;

KIT_METHODS(SslHandler, AddSSL, RemoveSSL, SetAllowList);

namespace {

constexpr std::string_view kDefaultDataDir = "/data/mysql";

struct CertFile {
  const char* name;
  const char* member;  // the request's JSON member that fills it
  const std::string CertDTO::*content;
  utils::ReplaceMode mode;
};
// The key is a secret: created 0600, and an existing key file wider than
// that is narrowed to its owner's read and write bits. Each file is staged
// as this process's own, never as the old file's owner (who may be anyone
// that can write the data directory), and handed to mysql afterwards.
constexpr CertFile kCertFiles[] = {
    {"ca.pem", "ca", &CertDTO::Ca, {.create = 0755, .own = true}},
    {"server.crt", "cert", &CertDTO::Cert, {.create = 0755, .own = true}},
    {"server.pem", "key", &CertDTO::Key, {.create = 0600, .secret = true, .own = true}},
};

}  // namespace

std::mutex& SslLock() {
  static auto* lock = new std::mutex();
  return *lock;
}

std::string TlsSetRecordOf(std::string_view lock_path) {
  return utils::JoinPath(utils::FolderOf(lock_path), "ssl-files.mark");
}

namespace {

std::string DataDirOf(const Services& services) {
  std::string dir = services.conf->GetString("mysql.data_dir");
  return dir.empty() ? std::string(kDefaultDataDir) : dir;
}

}  // namespace

kit::Result<void> RepairTlsSet(const Services& services) {
  const std::string record = TlsSetRecordOf(services.recovery_lock);
  const std::string dir = DataDirOf(services);
  std::vector<std::string> paths;
  for (const CertFile& f : kCertFiles) paths.push_back(dir + "/" + f.name);
  auto repaired = utils::RepairFileSet(record, paths);
  if (!repaired) {
    auto err = kit::PlainErrorf(
        "the ssl files of an add ssl cut short cannot be made whole, err=%v; remove the record %s "
        "once the files are a set again",
        repaired.error(), record);
    kit::log::Errorsf("%v", err);
    return kit::Fail(std::move(err));
  }
  switch (*repaired) {
    case utils::SetRepair::kNone:
      break;
    case utils::SetRepair::kOldSet:
      kit::log::Errorsf("an add ssl was cut short while its files were put in place (record %s): "
                        "the old files are back",
                        record);
      break;
    case utils::SetRepair::kNewSet:
      kit::log::Errorsf("an add ssl was cut short after its files were put in place (record %s): "
                        "the new files stay",
                        record);
      break;
    case utils::SetRepair::kWhole:
      kit::log::Infosf("an add ssl was cut short once its files were whole (record %s): what it "
                       "left beside them is removed",
                       record);
      break;
  }
  return {};
}

kit::Result<void> FinishCutTlsSet(const Services& services) {
  std::lock_guard<std::mutex> alone(SslLock());
  return RepairTlsSet(services);
}

kit::Result<void> SslHandler::AddSSL(const CertDTO& req) {
  // All three or nothing: an empty member would replace a working
  // certificate or key with an empty file, and MySQL would not start with it.
  std::string missing;
  for (const CertFile& f : kCertFiles) {
    if (!(req.*f.content).empty()) continue;
    if (!missing.empty()) missing += ", ";
    missing += f.member;
  }
  if (!missing.empty()) {
    Errorf(Ctx, "add ssl refused, missing or empty: %s", missing);
    return kit::Fail(kit::Errorf(ec::ERROR_CODE_ADD_SSL_FAILED,
                                 "add ssl failed, missing or empty: %s", missing));
  }
  // A set the server cannot start with (a key of another certificate, a
  // text that is no certificate or key) is refused before anything is
  // written: the option file names these files, and the next start would
  // fail.
  if (auto r = mysql::CheckTlsSet(req.Ca, req.Cert, req.Key); !r) {
    Errorf(Ctx, "add ssl refused, err=%++v", r.error());
    return kit::Fail(
        kit::Errorf(ec::ERROR_CODE_ADD_SSL_FAILED, "add ssl failed, %v", r.error()));
  }
  // Not while a recovery runs: between its set-aside and its copy-back the
  // data directory is not the server's, and what was written here would go.
  // Held off until the option file is edited.
  auto hold = HoldOffRecoveries(services_->recovery_lock);
  if (!hold) {
    Errorf(Ctx, "add ssl refused, err=%++v", hold.error());
    return kit::Fail(
        kit::Errorf(ec::ERROR_CODE_ADD_SSL_FAILED, "add ssl failed, %v", hold.error()));
  }
  const std::string dir = DataDirOf(*services_);
  std::lock_guard<std::mutex> alone(SslLock());
  // The set of an ADD_SSL cut short comes first: its record is this one's.
  if (auto r = RepairTlsSet(*services_); !r) {
    return kit::Fail(
        kit::Errorf(ec::ERROR_CODE_ADD_SSL_FAILED, "add ssl failed, %v", r.error()));
  }
  Infof(Ctx, "save certs to %s", dir);
  // The three files are one set: each is written and handed over beside its
  // name first, and only then are all put in place; a failure on the way
  // leaves the old set whole (and what was staged goes with `set`). No name
  // is written through a link. The record lets the next start finish a
  // commit that the end of the process cuts short.
  utils::FileSet set(TlsSetRecordOf(services_->recovery_lock));
  for (const CertFile& f : kCertFiles) {
    if (auto r = set.Stage(dir + "/" + f.name, req.*f.content, f.mode); !r) {
      Errorf(Ctx, "save %s failed, err=%++v", f.name, r.error());
      return kit::Fail(kit::Errorf(ec::ERROR_CODE_ADD_SSL_FAILED, "save %s failed", f.name));
    }
  }
  Infof(Ctx, "save certs to %s success, then chown to mysql.mysql", dir);
  for (std::size_t i = 0; i < std::size(kCertFiles); ++i) {
    const CertFile& f = kCertFiles[i];
    if (auto r = utils::RunBash("chown -R mysql.mysql " + utils::ShellQuote(set.staged(i))); !r) {
      Errorf(Ctx, "chown %s failed, err=%++v", f.name, r.error());
      return kit::Fail(kit::Errorf(ec::ERROR_CODE_ADD_SSL_FAILED, "save ca.pem failed"));
    }
  }
  std::size_t failed = 0;
  std::string unsettled;
  if (auto r = set.Commit(&failed, &unsettled); !r) {
    const char* name = kCertFiles[std::min(failed, std::size(kCertFiles) - 1)].name;
    Errorf(Ctx, "save %s failed, err=%++v", name, r.error());
    return kit::Fail(kit::Errorf(ec::ERROR_CODE_ADD_SSL_FAILED, "save %s failed", name));
  }
  // The new set is in place; a record left behind is tidied by the repair.
  if (!unsettled.empty()) Errorf(Ctx, "save certs: %s", unsettled);
  Infof(Ctx, "chown to mysql.mysql success: %s", dir);
  Infof(Ctx, "add variables into config file");
  const std::map<std::string, std::string> options = {
      {"ssl-ca", dir + "/ca.pem"},
      {"ssl-cert", dir + "/server.crt"},
      {"ssl-key", dir + "/server.pem"},
  };
  const mysql::CfgOperator cfg = OptionFileOf(*services_);
  if (auto r = cfg.AddSSLVariables(options); !r) {
    Errorf(Ctx, "add variables into config file failed, err=%++v", r.error());
    return kit::Fail(
        kit::Errorf(ec::ERROR_CODE_SET_VARIABLE_FAILED, "set variables failed: %v", r.error()));
  }
  Infof(Ctx, "add variables into config file success");
  return {};
}

kit::Result<void> SslHandler::RemoveSSL() {
  auto hold = HoldOffRecoveries(services_->recovery_lock);
  if (!hold) {
    Errorf(Ctx, "remove SSL config from my.cnf failed, err=%++v", hold.error());
    return kit::Fail(
        kit::Errorf(ec::ERROR_CODE_REMOVE_SSL_FAILED, "remove SSL failed: %v", hold.error()));
  }
  std::lock_guard<std::mutex> alone(SslLock());
  const mysql::CfgOperator cfg = OptionFileOf(*services_);
  if (auto r = cfg.RemoveVariables({"ssl-ca", "ssl-cert", "ssl-key"}); !r) {
    Errorf(Ctx, "remove SSL config from my.cnf failed, err=%++v", r.error());
    return kit::Fail(
        kit::Errorf(ec::ERROR_CODE_REMOVE_SSL_FAILED, "remove SSL failed: %v", r.error()));
  }
  Infof(Ctx, "remove SSL config from my.cnf success");
  return {};
}

kit::Result<void> SslHandler::SetAllowList(const AllowListDTO& req) {
  const config::Store& conf = *services_->conf;
  const std::string path = conf.GetString("proxy.allowlist_file_path");
  auto failed = [](const kit::Error& cause) {
    return kit::Fail(kit::Errorf(ec::ERROR_CODE_SET_ALLOW_LIST_FAILED,
                                 "set allow list failed, cause: %++v", cause));
  };
  std::string old;
  if (utils::ExistsPath(path)) {
    auto r = utils::ReadWholeFile(path);
    if (!r) {
      Errorf(Ctx, "read allow list file %s failed when set allow list, err=%++v", path, r.error());
      return failed(r.error());
    }
    old = std::move(*r);
  }
  std::string list;
  for (std::size_t i = 0; i < req.Ips.size(); ++i) {
    if (i) list += '\n';
    list += req.Ips[i];
  }
  if (auto r = utils::ReplaceFile(path, list); !r) {
    Errorf(Ctx, "write allow list file %s failed when set allow list, err=%++v", path, r.error());
    return failed(r.error());
  }
  // Puts the old list back; the request then fails with `cause`, or with
  // the restore's own error when that fails too.
  auto restore = [&](const kit::Error& cause) {
    Infof(Ctx, ">>>try to recover allow list to %s", old);
    if (auto r = utils::ReplaceFile(path, old); !r) {
      Errorf(Ctx, "recover allow list file %s failed when set allow list, err=%++v", path,
             r.error());
      return failed(r.error());
    }
    Infof(Ctx, "...recover allow list success");
    return failed(cause);
  };
  orvix::haproxy::DataPlaneAPIClient client(conf.GetString("proxy.dataplane_apihost"),
                                            conf.GetString("proxy.username"),
                                            conf.GetString("proxy.password"));
  auto session = client.StartTransaction();
  if (!session) {
    Errorf(Ctx, "start dataplaneapi transaction to set allow list failed, err=%++v",
           session.error());
    return restore(session.error());
  }
  if (auto r = client.SetFrontendWhiteList(*session, conf.GetString("proxy.frontend_name"), path);
      !r) {
    Errorf(Ctx, "call transaction to set allow list failed, err=%++v", r.error());
    return restore(r.error());
  }
  if (auto r = client.CommitTransaction(session->TransactionId); !r) {
    Errorf(Ctx, "commit dataplaneapi transaction to set allow list failed, err=%++v", r.error());
    return restore(r.error());
  }
  return {};
}

}  // namespace velko::handlers
