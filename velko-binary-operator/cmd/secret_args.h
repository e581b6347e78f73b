// The secrets of the -backup and -recovery modes (the MySQL password and the
// backup's encryption key) and how they reach the program without standing
// in the process list.
//
// Each secret comes from the first of these that is given:
//   -password / -encrypt_key            the value on the command line (kept
//                                       working, but visible to every local
//                                       user until it is blanked, and kept in
//                                       the caller's shell history);
//   -password_file / -encrypt_key_file  a file readable by its owner only
//                                       (no permission bits for group or
//                                       others); one trailing line feed is
//                                       dropped;
//   VELKO_PASSWORD / VELKO_ENCRYPT_KEY  an environment variable (readable only
//                                       by the process's owner).
// Both variables are removed from the environment when the secrets are
// resolved, whichever form was used, so the tools started later do not
// inherit them.
// Giving both the value and the file of one secret is refused.
//
// Not thread-safe: used on the main thread before any other thread starts.
#pragma once

#include <string>

#include "kit/common/result.h"
#include "velko-binary-operator/cmd/flags.h"

namespace velko::cmd {

inline constexpr const char* kPasswordEnv = "VELKO_PASSWORD";
inline constexpr const char* kEncryptKeyEnv = "VELKO_ENCRYPT_KEY";

// Overwrites with 'x' every byte of the values of the secret flags in
// `argv` (forms -f=v, --f=v, -f v, --f v).
void HideSecretArgs(int argc, char** argv);

// Reads a secret file: refused when it is not a regular file or when group
// or others have any permission on it.
kit::Result<std::string> ReadSecretFile(const std::string& path);

// Fills the "password" and "encrypt_key" flags from their file or their
// environment variable when they were not given on the command line. The
// error names the flag and the file.
kit::Result<void> ResolveSecretFlags(FlagSet& flags);

}  // namespace velko::cmd
