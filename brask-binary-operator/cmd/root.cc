// The root command, its flags, help texts and error output.

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "brask-binary-operator/cmd/cmd.h"
#include "brask-binary-operator/config/store.h"
#include "kit/common/format.h"
#include "kit/common/text.h"

namespace brask::cmd {

namespace {

constexpr const char* kRootLong =
    "brask-binary-operator manages one event broker for the platform.\n"
    "\n"
    "It serves the platform's broker management requests (queues, topics,\n"
    "message VPNs, client usernames, DMR clusters, VPN bridges) through the\n"
    "local sidecar and carries them out on the broker it sits beside.";
constexpr const char* kConfigHelp = "config file (default is $HOME/.brask-binary-operator.yaml)";

struct FlagDoc {
  std::string shorthand;  // one letter or empty
  std::string name;
  std::string type;  // "string", or empty for a switch
  std::string usage;
  std::string default_text;  // shown when not empty
};

struct CommandDoc {
  std::string name;
  std::string short_help;
  std::string long_help;
  bool runnable = true;
  std::vector<FlagDoc> local;      // the help flag is added when printing
  std::vector<FlagDoc> inherited;  // from the root
  std::vector<const CommandDoc*> subcommands;
};

void Out(const std::string& s) { std::fwrite(s.data(), 1, s.size(), stdout); }
void Err(const std::string& s) { std::fwrite(s.data(), 1, s.size(), stderr); }

std::string FlagUsages(std::vector<FlagDoc> flags) {
  std::sort(flags.begin(), flags.end(),
            [](const FlagDoc& a, const FlagDoc& b) { return a.name < b.name; });
  std::vector<std::pair<std::string, std::string>> lines;
  std::size_t width = 0;
  for (const auto& f : flags) {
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

std::string Path(const CommandDoc& c, bool root) {
  return root ? c.name : std::string(kCommandName) + " " + c.name;
}

std::string HelpText(const CommandDoc& c, bool root) {
  std::string out = (c.long_help.empty() ? c.short_help : c.long_help) + "\n\n";
  const std::string path = Path(c, root);
  out += "Usage:";
  if (c.runnable) out += "\n  " + path + " [flags]";
  if (!c.subcommands.empty()) out += "\n  " + path + " [command]";
  if (!c.subcommands.empty()) {
    out += "\n\nAvailable Commands:";
    for (const auto* s : c.subcommands) {
      std::string name = s->name;
      if (name.size() < 11) name.resize(11, ' ');
      out += "\n  " + name + " " + s->short_help;
    }
  }
  std::vector<FlagDoc> local = c.local;
  local.push_back({"h", "help", "", "help for " + c.name, ""});
  out += "\n\nFlags:\n" + FlagUsages(local);
  if (!c.inherited.empty()) out += "\nGlobal Flags:\n" + FlagUsages(c.inherited);
  if (!c.subcommands.empty()) {
    out += "\nUse \"" + path + " [command] --help\" for more information about a command.\n";
  }
  return out;
}

// "Error: <err>", the usage hint with the failing command's path, and the
// error once more; the caller ends with status 1.
int CommandLineError(const std::string& path, const std::string& error) {
  Err("Error: " + error + "\n");
  Err("Run '" + path + " --help' for usage.\n");
  Err("Error: " + error + "\n");
  return 1;
}

// An argument the parser did not take that looks like a flag, as a
// command-line error.
std::optional<std::string> UnknownFlagError(const std::string& a) {
  if (a.rfind("--", 0) == 0 && a.size() > 2) return "unknown flag: " + a.substr(0, a.find('='));
  if (a.size() > 1 && a[0] == '-' && a[1] != '-') {
    return kit::Sprintf("unknown shorthand flag: '%c' in %s", a[1], a);
  }
  return std::nullopt;
}

}  // namespace

bool InitConfigHook(const std::string& config_file) {
  config::Store& store = config::Store::Default();
  if (!config_file.empty()) {
    store.SetConfigFile(config_file);
  } else {
    auto home = config::UserHomeDir();
    if (!home) {
      Err("Error: " + home.error().Text() + "\n");
      return false;
    }
    store.AddConfigPath(*home);
    store.SetConfigName(".brask-binary-operator");
  }
  store.AutomaticEnv();
  if (store.ReadInConfig()) Err("Using config file: " + store.ConfigFileUsed() + "\n");
  return true;
}

int Execute(int argc, char** argv) {
  std::string config_file;
  std::vector<std::string> toggle;
  std::string conf_folder = "./conf";

  CommandDoc run_doc{"run",
                     "Run Operator Application",
                     "",
                     true,
                     {{"c", "conf", "string", "configuration of operator", "\"./conf\""}},
                     {{"", "config", "string", kConfigHelp, ""}},
                     {}};
  CommandDoc debug_doc{
      "debug", "Debug Operator", "", true, {}, {{"", "config", "string", kConfigHelp, ""}}, {}};
  CommandDoc version_doc{
      "version", "Show Operator Version", "", true, {}, {{"", "config", "string", kConfigHelp, ""}},
      {}};
  CommandDoc root_doc{kCommandName,
                      "A brief description of your application",
                      kRootLong,
                      false,
                      {{"", "config", "string", kConfigHelp, ""},
                       {"t", "toggle", "", "Help message for toggle", ""}},
                      {},
                      {&debug_doc, &run_doc, &version_doc}};

  CLI::App app;
  app.name(kCommandName);
  app.set_help_flag("-h,--help");
  app.allow_extras();
  app.require_subcommand(0, 1);
  app.add_option("--config", config_file);
  app.add_flag("-t,--toggle", toggle);

  auto sub = [&](const CommandDoc& doc) {
    CLI::App* s = app.add_subcommand(doc.name);
    s->set_help_flag("-h,--help");
    s->allow_extras();
    // --config is a flag of every command (persistent).
    s->add_option("--config", config_file);
    return s;
  };
  CLI::App* run = sub(run_doc);
  run->add_option("-c,--conf", conf_folder);
  CLI::App* debug = sub(debug_doc);
  CLI::App* version = sub(version_doc);

  auto selected = [&]() -> std::pair<const CommandDoc*, CLI::App*> {
    if (run->parsed()) return {&run_doc, run};
    if (debug->parsed()) return {&debug_doc, debug};
    if (version->parsed()) return {&version_doc, version};
    return {&root_doc, &app};
  };

  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp&) {
    auto [doc, _] = selected();
    Out(HelpText(*doc, doc == &root_doc));
    return 0;
  } catch (const CLI::ArgumentMismatch& e) {
    // A flag that takes a value came last, without one.
    auto [doc, _] = selected();
    const std::string last = argc > 1 ? argv[argc - 1] : "";
    std::string error;
    if (last.size() == 2 && last[0] == '-' && last[1] != '-') {
      error = kit::Sprintf("flag needs an argument: '%c' in %s", last[1], last);
    } else {
      const std::string what = e.what();
      error = "flag needs an argument: " + what.substr(0, what.find(':'));
    }
    return CommandLineError(Path(*doc, doc == &root_doc), error);
  } catch (const CLI::ParseError& e) {
    auto [doc, _] = selected();
    return CommandLineError(Path(*doc, doc == &root_doc), e.what());
  }

  auto [doc, cmd] = selected();
  const bool is_root = doc == &root_doc;
  const std::string path = Path(*doc, is_root);
  // Commands are looked up first: a word before any sub-command names none.
  for (const auto& a : app.remaining(false)) {
    if (!UnknownFlagError(a)) {
      return CommandLineError(kCommandName,
                              kit::Sprintf("unknown command %q for %q", a, kCommandName));
    }
  }
  // Every flag on the line belongs to the command that runs; sub-commands
  // accept surplus words.
  std::vector<std::string> extras = app.remaining(false);
  if (!is_root) {
    auto sub_extras = cmd->remaining(false);
    extras.insert(extras.end(), sub_extras.begin(), sub_extras.end());
  }
  for (const auto& a : extras) {
    if (auto err = UnknownFlagError(a)) return CommandLineError(path, *err);
  }
  // --toggle is a flag of the root command alone.
  if (!is_root && !toggle.empty()) {
    for (int i = 1; i < argc; ++i) {
      const std::string a = argv[i];
      if (a == "--toggle" || a.rfind("--toggle=", 0) == 0) {
        return CommandLineError(path, "unknown flag: --toggle");
      }
      if (a.rfind("-t", 0) == 0) {
        return CommandLineError(path, kit::Sprintf("unknown shorthand flag: 't' in %s", a));
      }
    }
  }
  for (const auto& t : toggle) {
    if (!kit::ParseBoolText(t)) {
      return CommandLineError(
          kCommandName,
          kit::Sprintf("invalid argument %q for \"-t, --toggle\" flag: strconv.ParseBool: parsing "
                       "%q: invalid syntax",
                       t, t));
    }
  }
  if (is_root) {
    Out(HelpText(root_doc, true));
    return 0;
  }

  if (!InitConfigHook(config_file)) return 1;
  if (cmd == run) return RunCommand(conf_folder);
  if (cmd == debug) return DebugCommand();
  return VersionCommand();
}

void Exit(int status) {
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(status);
}

}  // namespace brask::cmd
