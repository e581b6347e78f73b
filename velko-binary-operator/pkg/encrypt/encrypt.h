// The secret fields of app.toml: at start-up the cluster's data key is
// fetched from the key service, every secret field still in plain text is
// written back to the file as "ENC(" + its AES string form + ")", and the
// plain values are kept in memory only (overrides of the store).
//
// A value counts as encrypted when it starts with "ENC(" and ends with ")";
// any other value but the empty text counts as plain; empty values are left
// alone. While the file is rewritten a copy of it lives beside it
// (".<name>" in the same folder, mode 0600); the copy is made only when a
// field needs encrypting and is removed once the file is rewritten. A failed
// rewrite leaves the file as it was (the store replaces it whole) and keeps
// the copy, whose path is logged. Neither the data key nor a plain secret is
// ever logged.
//
// Thread-safety: runs on the start-up thread; readers of the store on other
// threads see each value whole (the store's guarantee).
#pragma once

#include <array>
#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "kit/common/result.h"
#include "orvix-common/qorv/qorv.h"
#include "velko-binary-operator/pkg/config/store.h"

namespace velko::encrypt {

// The secret fields, in the order they are visited.
inline constexpr std::array<std::string_view, 3> kFieldsThatNeedToBeEncrypted = {
    "mysql.password", "proxy.password", "remote.signature_key"};

// Attempts at the data key and the wait after each failed one.
inline constexpr int kKeyAttempts = 5;
inline constexpr std::chrono::seconds kKeyRetryWait{3};

using Sleeper = std::function<void(std::chrono::nanoseconds)>;

bool IsEncrypted(std::string_view value);
// The copy made while `config_path` is rewritten: ".<name>" beside it.
std::string BackupConfigFilePath(std::string_view config_path);

// With `encrypt`: the data key of the configured cluster_id (kKeyAttempts
// tries, kKeyRetryWait after each failure, through `sleep`; null: the thread
// sleeps), then encrypt and decrypt below. Without it the fields are used as
// the file gives them. With `hot_refresh` the store then follows its file.
// `conf` is the store loaded from `config_path`.
kit::Result<void> EncryptConfigFile(config::Store& conf, orvix::qorv::KeyService& keys,
                                    std::string_view config_path, bool encrypt, bool hot_refresh,
                                    const Sleeper& sleep = nullptr);

// Writes every plain secret field of `conf` back to its file in the
// encrypted form under `key`.
kit::Result<void> Encrypt(config::Store& conf, std::string_view key, std::string_view config_path);
// Overrides every encrypted secret field of `conf` with its plain value
// (memory only).
kit::Result<void> Decrypt(config::Store& conf, std::string_view key);

}  // namespace velko::encrypt
