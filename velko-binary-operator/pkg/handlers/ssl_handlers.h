// The member's TLS set-up and the proxy's allow list.
//
// AddSSL stores the CA certificate, server certificate and server key of the
// request in MySQL's data directory (mysql.data_dir, "/data/mysql" when
// empty), hands them to mysql:mysql and adds the ssl-ca, ssl-cert and
// ssl-key lines to the server's group ([mysqld]) of the option file
// (mysql.mysql_config_path) and succeeds only when that group holds all
// three; RemoveSSL takes those lines out of that group again. Neither
// restarts MySQL. The key file is kept 0600. A request whose "ca", "cert" or
// "key" is missing or empty, or whose three texts are not a set the server
// can start with (PEM that does not load, a key that is not the
// certificate's), is refused before anything is written. The three files
// are replaced as one set (utils::FileSet): written and handed over beside
// their names, then put in place together, so that a failure leaves the old
// set whole; a name that is a symbolic link or not a regular file is
// refused, never written through. One AddSSL or RemoveSSL runs at a time in
// the process (SslLock), and neither runs while a recovery does: both hold
// recoveries off (HoldOffRecoveries) and are refused while one holds its
// lock or a restore's mark stands.
//
// The set's record (TlsSetRecordOf, beside the recovery lock) names each
// file with its staged and kept names before they are made; it goes last.
// An ADD_SSL that the end of its process cut short in between is made
// whole by FinishCutTlsSet: at the service's next start, first in the
// command-line recovery and in every RECOVERY, before the next ADD_SSL,
// which is refused while it cannot be, and before anything starts or
// restarts MySQL (ReadyToStartMysql, and the finishing of a cut restore),
// which is refused too.
//
// SetAllowList writes the admitted client addresses to
// proxy.allowlist_file_path and applies them to the proxy's frontend in one
// Data Plane API transaction, putting the old file back when that fails. No
// route reaches it.
//
// Log lines carry no trace-ID prefix. A fresh handler per request; every edit
// of the option file holds the option-file lock (option_file.h).
#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "kit/common/record.h"
#include "kit/common/result.h"
#include "kit/validation/validation.h"
#include "velko-binary-operator/pkg/handlers/handlers.h"

namespace velko::handlers {

struct CertDTO {
  std::string Ca;
  std::string Cert;
  std::string Key;
};
KIT_RECORD(CertDTO, KIT_F(Ca, "ca"), KIT_F(Cert, "cert"), KIT_F(Key, "key"));

struct AllowListDTO {
  std::vector<std::string> Ips;
};
KIT_RECORD(AllowListDTO, KIT_F(Ips, "ips"));
KIT_VALIDATE(AllowListDTO, KIT_V(Ips, "ips", "required"));

class SslHandler : public ServicesHandler {
 public:
  using ServicesHandler::ServicesHandler;
  kit::Result<void> AddSSL(const CertDTO& req);
  kit::Result<void> RemoveSSL();
  kit::Result<void> SetAllowList(const AllowListDTO& req);
};
KIT_METHODS_DECL(SslHandler);

// Held by whatever writes or edits the server's TLS files in this process:
// AddSSL and RemoveSSL, and a restore while it brings the old files over
// (KeepTlsFiles). Taken after the recovery lock or its hold-off, never
// before.
std::mutex& SslLock();

// The record of an ADD_SSL's files while they are put in place: a file
// beside the recovery lock at `lock_path`.
std::string TlsSetRecordOf(std::string_view lock_path);
// The name of the alert raised when the files of an ADD_SSL cut short
// cannot be made whole.
inline constexpr std::string_view kTlsSetAlert = "repair ssl files failed";
// Makes whole the TLS set of an ADD_SSL cut short in its commit, as its
// record tells (utils::RepairFileSet): the new set when every file had been
// put in place, else the old one; nothing without a record. Logs what it
// did. The caller holds the recovery lock or holds recoveries off, so that
// no ADD_SSL of this or another process commits meanwhile. A record that
// cannot be acted on (a file it names missing or not a regular file, a
// file other than ca.pem, server.crt and server.pem of mysql.data_dir, a
// name beside one not of the form a set makes) fails it: nothing is
// changed and the record stays. The record is the one beside
// `services.recovery_lock`.
kit::Result<void> FinishCutTlsSet(const Services& services);
// The same for a caller that holds SslLock already.
kit::Result<void> RepairTlsSet(const Services& services);

}  // namespace velko::handlers
