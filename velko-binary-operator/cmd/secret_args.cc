/*
 * Keeps the values of the password and encrypt_key flags out of the process list, and fills them
 * from a file or the environment when they are not given on the command line. HideSecretArgs
 * overwrites their values in argv in place. ResolveSecretFlags then runs Resolve for each secret.
 * Resolve first removes its variable from the environment. It then keeps a command-line value, or
 * else reads the file through ReadSecretFile, or else uses the variable.
 */
#include "velko-binary-operator/cmd/secret_args.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string_view>

#include "kit/common/error.h"

namespace velko::cmd {

namespace {

constexpr std::string_view kSecretFlags[] = {"password", "encrypt_key"};

bool IsSecret(std::string_view name) {
  for (auto f : kSecretFlags) {
    if (name == f) return true;
  }
  return false;
}

// Keeps the length: "pw1" becomes "xxx".
void Blank(char* s) { std::memset(s, 'x', std::strlen(s)); }

kit::Result<void> Resolve(FlagSet& flags, const std::string& name, const char* env) {
  // Taken out of the environment whichever form is used, so that no tool
  // started later inherits it.
  std::optional<std::string> from_env;
  // The value is copied before unsetenv removes the entry the pointer came from.
  if (const char* v = std::getenv(env); v != nullptr) {
    from_env = v;
    ::unsetenv(env);
  }
  const std::string file_flag = name + "_file";
  const std::string& file = flags.GetText(file_flag);
  // A command-line value wins, and the variable taken above is dropped.
  if (!flags.GetText(name).empty()) {
    if (!file.empty()) {
      return kit::Fail(kit::PlainErrorf("give only one of -%s and -%s", name, file_flag));
    }
    return {};
  }
  if (!file.empty()) {
    auto value = ReadSecretFile(file);
    if (!value) return kit::Fail(kit::PlainErrorf("-%s: %s", file_flag, value.error().Text()));
    flags.Set(name, std::move(*value));
    return {};
  }
  if (from_env) flags.Set(name, std::move(*from_env));
  return {};
}

}  // namespace

void HideSecretArgs(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg == "--") break;
    if (!arg.starts_with('-')) continue;
    // "--password=pw" leaves "password=pw": eq is 8, so the name tested is "password".
    arg.remove_prefix(arg.starts_with("--") ? 2 : 1);
    const auto eq = arg.find('=');
    if (!IsSecret(arg.substr(0, eq))) continue;
    if (eq != std::string_view::npos) {
      // arg.data() - argv[i] is the one or two dashes skipped, and eq + 1 steps past '='. With
      // "-encrypt_key=" the value is empty, so nothing is blanked.
      Blank(argv[i] + (arg.data() - argv[i]) + eq + 1);
    } else if (i + 1 < argc) {
      // ++i steps over the blanked value so it is not read as a flag. A trailing "-password" with
      // no next argument is left as it is.
      Blank(argv[++i]);
    }
  }
}

kit::Result<std::string> ReadSecretFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) {
    return kit::Fail(kit::PlainErrorf("cannot open %s: %s", path, std::strerror(errno)));
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    const int err = errno;
    ::close(fd);
    return kit::Fail(kit::PlainErrorf("cannot stat %s: %s", path, std::strerror(err)));
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return kit::Fail(kit::PlainErrorf("%s is not a regular file", path));
  }
  // Any group or other bit fails: 0640 is refused, while 0600 and 0400 pass.
  if ((st.st_mode & 0077) != 0) {
    ::close(fd);
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
    return kit::Fail(kit::PlainErrorf(
        "%s is open to group or others (mode %s); it must be readable by its owner only "
        "(chmod 600 %s)",
        path, mode, path));
  }
  std::string value;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n == 0) break;
    if (n < 0) {
      // A read cut short by a signal is retried.
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd);
      return kit::Fail(kit::PlainErrorf("cannot read %s: %s", path, std::strerror(err)));
    }
    value.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  // One line feed, then one carriage return, is dropped: "key\r\n" gives "key", but "key\n\n"
  // keeps one "\n".
  if (value.ends_with('\n')) value.pop_back();
  if (value.ends_with('\r')) value.pop_back();
  return value;
}

kit::Result<void> ResolveSecretFlags(FlagSet& flags) {
  KIT_TRY(Resolve(flags, "password", kPasswordEnv));
  KIT_TRY(Resolve(flags, "encrypt_key", kEncryptKeyEnv));
  return {};
}

}  // namespace velko::cmd
