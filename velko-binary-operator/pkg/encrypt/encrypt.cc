/*
 * Encrypts the secret fields of a loaded config store, writes them back to its file, and keeps the
 * plain values in memory. EncryptConfigFile sets the start-up order. First it fetches the data key
 * through the key service with retries. Then Encrypt encrypts every pending field before touching
 * anything, sets the results on the store, copies the file to a private backup, writes the store
 * back and removes the copy. Last, Decrypt overrides each ENC(...) field with its plain text. The
 * backup copy is the only state shared on disk between these steps.
 */
#include "velko-binary-operator/pkg/encrypt/encrypt.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "kit/common/error.h"
#include "kit/log/log.h"
#include "velko-binary-operator/pkg/security/aes.h"
#include "velko-binary-operator/pkg/utils/files.h"

namespace velko::encrypt {

namespace {

// A stored value is kPrefix, then the AES string form, then kSuffix.
constexpr std::string_view kPrefix = "ENC(";
constexpr std::string_view kSuffix = ")";

// Copies `src` to `dst`, which is created afresh with mode 0600 (a file left
// there before is replaced, never reused with its old mode).
kit::Result<void> CopyPrivate(const std::string& src, const std::string& dst) {
  // The whole source is read before `dst` is touched, so a failed read leaves any earlier copy in
  // place.
  auto content = utils::ReadWholeFile(src);
  if (!content) return kit::Fail(content.error());
  // The mode passed at creation applies only when the file is new, so an old copy must go first.
  // ENOENT only means there was none.
  if (::unlink(dst.c_str()) != 0 && errno != ENOENT)
    return kit::Fail(utils::PathError("remove", dst, errno));
  auto f = utils::File::Open(
      dst, utils::File::kWrite | utils::File::kCreate | utils::File::kTruncate, 0600);
  if (!f) return kit::Fail(f.error());
  if (auto w = f->WriteAll(*content); !w) {
    ::unlink(dst.c_str());
    return kit::Fail(w.error());
  }
  // Close's result is returned, so an error on close also fails the copy.
  return f->Close();
}

kit::Result<void> RemoveBackup(const std::string& backup) {
  kit::log::Infosf("delete backup config file %s", backup);
  if (::unlink(backup.c_str()) != 0) {
    // Appended rather than concatenated: GCC 12 misreads "." + text as an
    // overlapping copy (-Wrestrict).
    std::string text = ".";
    text += utils::PathError("remove", backup, errno).Text();
    return kit::Fail(kit::Error(std::move(text)));
  }
  kit::log::Infosf("delete backup config file %s success", backup);
  return {};
}

}  // namespace

bool IsEncrypted(std::string_view value) {
  // For example, "ENC()" counts as encrypted with an empty inner text, while "ENC(abc" lacks the
  // closing ")" and counts as plain.
  return value.size() >= kPrefix.size() + kSuffix.size() && value.starts_with(kPrefix) &&
         value.ends_with(kSuffix);
}

std::string BackupConfigFilePath(std::string_view config_path) {
  // The folder (when there is one), then "." and the file name, appended
  // piece by piece (GCC 12 misreads "." + text as an overlapping copy).
  const std::size_t slash = config_path.rfind('/');
  // For "/etc/velko/app.toml", rfind gives 10 and `name` is 11, so the result is "/etc/velko/" +
  // "." + "app.toml". For "app.toml" there is no slash, `name` is 0, and the result is
  // ".app.toml".
  const std::size_t name = slash == std::string_view::npos ? 0 : slash + 1;
  std::string out(config_path.substr(0, name));
  out += '.';
  out.append(config_path.substr(name));
  return out;
}

kit::Result<void> Encrypt(config::Store& conf, std::string_view key, std::string_view config_path) {
  // Every value is encrypted before anything changes, so a refused key
  // leaves both the store and the file as they were.
  std::vector<std::pair<std::string_view, std::string>> changes;
  for (std::string_view field : kFieldsThatNeedToBeEncrypted) {
    const std::string value = conf.GetString(field);
    // Skipping encrypted values means a second start finds nothing to change.
    if (value.empty() || IsEncrypted(value)) continue;
    kit::log::Infosf("encrypt config '%s'", field);
    auto text = security::Encrypt(value, key);
    if (!text) {
      return kit::Fail(kit::PlainErrorf("encrypt key '%s' failed, err=%++v", field, text.error()));
    }
    changes.emplace_back(field, std::string(kPrefix) + *text + std::string(kSuffix));
    kit::log::Infosf("encrypt config '%s' success", field);
  }
  // With no changes, no copy is made and the file stays byte for byte.
  if (changes.empty()) return {};
  for (const auto& [field, value] : changes) conf.Set(field, value);

  const std::string path(config_path);
  const std::string backup = BackupConfigFilePath(path);
  kit::log::Infosf("backup config file %s to %s", path, backup);
  // The copy is made before Write, so a failed rewrite still leaves a whole file beside it.
  KIT_TRY(CopyPrivate(path, backup));
  kit::log::Infosf("backup config file %s to %s success", path, backup);

  kit::log::Infosf("encrypt config file %s", path);
  if (auto w = conf.Write(); !w) {
    // The copy may be the only whole one left, with the secrets still in
    // plain text: it stays for whoever mends the file.
    kit::log::Errorsf("encrypt config file %s failed, the backup config file %s is kept, err=%++v",
                      path, backup, w.error());
    return kit::Fail(w.error());
  }
  kit::log::Infosf("encrypt config file %s success", path);
  // The file is already rewritten here, yet a failed removal still fails the call.
  return RemoveBackup(backup);
}

kit::Result<void> Decrypt(config::Store& conf, std::string_view key) {
  for (std::string_view field : kFieldsThatNeedToBeEncrypted) {
    const std::string value = conf.GetString(field);
    if (!IsEncrypted(value)) continue;
    kit::log::Infosf("decrypt config '%s'", field);
    const std::string_view inner = std::string_view(value).substr(
        kPrefix.size(), value.size() - kPrefix.size() - kSuffix.size());
    auto plain = security::Decrypt(inner, key);
    if (!plain) {
      return kit::Fail(kit::PlainErrorf("decrypt key '%s' failed, err=%++v", field, plain.error()));
    }
    kit::log::Infosf("decrypt config '%s' success", field);
    conf.Set(field, *plain);
  }
  return {};
}

kit::Result<void> EncryptConfigFile(config::Store& conf, orvix::qorv::KeyService& keys,
                                    std::string_view config_path, bool encrypt, bool hot_refresh,
                                    const Sleeper& sleep) {
  if (encrypt) {
    const std::string cluster_id = conf.GetString("cluster_id");
    std::optional<kit::Error> last;
    // A wait follows every failed attempt, the last included: five failures mean five waits of
    // kKeyRetryWait.
    for (int attempt = 0; attempt < kKeyAttempts; ++attempt) {
      auto r = keys.InitSecurity(cluster_id);
      if (r) {
        // Clearing `last` matters when success follows earlier failures; otherwise the stale error
        // would fail the start.
        last.reset();
        break;
      }
      last = r.error();
      // An injected sleeper lets callers record the waits instead of blocking.
      if (sleep) {
        sleep(kKeyRetryWait);
      } else {
        std::this_thread::sleep_for(kKeyRetryWait);
      }
    }
    if (last) {
      return kit::Fail(kit::PlainErrorf(
          "load encrypt key from QORV for cluster '%s' failed, err=%++v", cluster_id, *last));
    }
    if (auto r = Encrypt(conf, keys.Key(), config_path); !r) {
      return kit::Fail(
          kit::PlainErrorf("encrypt config file '%s' failed, err=%++v", config_path, r.error()));
    }
    // Decrypt runs after Encrypt, so fields just written as ENC(...) and those already encrypted
    // are both read back plain. Without `encrypt` neither step runs and readers see the file's
    // text.
    if (auto r = Decrypt(conf, keys.Key()); !r) {
      return kit::Fail(kit::PlainErrorf(
          "decrypt config after modify encrypted content to config file '%s' failed, err=%++v",
          config_path, r.error()));
    }
  }
  if (hot_refresh) {
    // A failed watch is only logged; start-up still succeeds.
    if (auto w = conf.Watch(); !w) {
      kit::log::Errorsf("watch config file %s failed, err=%v", config_path, w.error());
    }
  }
  return {};
}

}  // namespace velko::encrypt
