// The root command's help texts and command-line error output.

#include "brask-binary-operator/cmd/help.h"

#include <algorithm>
#include <cstdio>
#include <utility>

#include "brask-binary-operator/cmd/cmd.h"
#include "kit/common/format.h"

namespace brask::cmd::cli {

// Text is written byte for byte with no format processing, so a '%' in it prints as is.
void Out(const std::string& s) { std::fwrite(s.data(), 1, s.size(), stdout); }
void Err(const std::string& s) { std::fwrite(s.data(), 1, s.size(), stderr); }

namespace {

// Takes a copy and sorts it by long name; each left column is padded to the widest one plus three
// spaces, e.g. "  -c, --conf string" (19) beside "      --config string" (21) gets five spaces,
// the other three.
std::string FlagUsages(std::vector<FlagDoc> flags) {
  std::sort(flags.begin(), flags.end(),
            [](const FlagDoc& a, const FlagDoc& b) { return a.name < b.name; });
  std::vector<std::pair<std::string, std::string>> lines;
  std::size_t width = 0;
  for (const auto& f : flags) {
    // Six spaces stand in for "-x, " so long names line up whether or not a shorthand exists.
    std::string left =
        f.shorthand.empty() ? "      --" + f.name : "  -" + f.shorthand + ", --" + f.name;
    if (!f.type.empty()) left += " " + f.type;
    std::string usage = f.usage;
    if (!f.default_text.empty()) usage += " (default " + f.default_text + ")";
    width = std::max(width, left.size());
    lines.emplace_back(std::move(left), std::move(usage));
  }
  std::string out;
  for (const auto& [left, usage] : lines) {
    out += left + std::string(width - left.size() + 3, ' ') + usage + "\n";
  }
  return out;
}

}  // namespace

// Sub-commands are shown under the program name, e.g. "<name> run"; the root shows its name alone.
std::string Path(const CommandDoc& c, bool root) {
  return root ? c.name : std::string(kCommandName) + " " + c.name;
}

std::string HelpText(const CommandDoc& c, bool root) {
  // The long help wins when both are set.
  std::string out = (c.long_help.empty() ? c.short_help : c.long_help) + "\n\n";
  const std::string path = Path(c, root);
  out += "Usage:";
  if (c.runnable) out += "\n  " + path + " [flags]";
  if (!c.subcommands.empty()) out += "\n  " + path + " [command]";
  if (!c.subcommands.empty()) {
    out += "\n\nAvailable Commands:";
    for (const auto* s : c.subcommands) {
      std::string name = s->name;
      // Names are padded to 11 columns but never cut, so a longer name just pushes its text right.
      if (name.size() < 11) name.resize(11, ' ');
      out += "\n  " + name + " " + s->short_help;
    }
  }
  std::vector<FlagDoc> local = c.local;
  // Added to a copy so the help flag sorts among the command's own flags.
  local.push_back({"h", "help", "", "help for " + c.name, ""});
  out += "\n\nFlags:\n" + FlagUsages(local);
  if (!c.inherited.empty()) out += "\nGlobal Flags:\n" + FlagUsages(c.inherited);
  if (!c.subcommands.empty()) {
    out += "\nUse \"" + path + " [command] --help\" for more information about a command.\n";
  }
  return out;
}

// The error line is printed both before and after the usage hint.
int CommandLineError(const std::string& path, const std::string& error) {
  Err("Error: " + error + "\n");
  Err("Run '" + path + " --help' for usage.\n");
  Err("Error: " + error + "\n");
  return 1;
}

std::optional<std::string> UnknownFlagError(const std::string& a) {
  // Reports only the part before '=', e.g. "--foo=1" gives "unknown flag: --foo"; a bare "--" is
  // not a flag.
  if (a.rfind("--", 0) == 0 && a.size() > 2) return "unknown flag: " + a.substr(0, a.find('='));
  // Only the first letter is named, e.g. "-xy" gives "unknown shorthand flag: 'x' in -xy"; a lone
  // "-" or a plain word yields nullopt.
  if (a.size() > 1 && a[0] == '-' && a[1] != '-') {
    return kit::Sprintf("unknown shorthand flag: '%c' in %s", a[1], a);
  }
  return std::nullopt;
}

}  // namespace brask::cmd::cli
