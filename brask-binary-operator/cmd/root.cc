// The root command: its flags and sub-commands, parsed with CLI11. Only the
// parsing lives here (CLI11 is a large header-only library); the help texts
// and error output are in help.cc, the start hook in hook.cc.

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "brask-binary-operator/cmd/cmd.h"
#include "brask-binary-operator/cmd/help.h"
#include "kit/common/format.h"
#include "kit/common/text.h"

namespace brask::cmd {

using cli::CommandDoc;
using cli::CommandLineError;
using cli::HelpText;
using cli::kConfigHelp;
using cli::kRootLong;
using cli::Out;
using cli::Path;
using cli::UnknownFlagError;

// The CommandDoc records feed only the help and error texts, while CLI11 options are registered
// separately below, so a flag added to one must be added to the other. Returns the process exit
// status.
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
  // Not runnable, so its usage shows only "[command]"; sub-commands are listed in the order given
  // here.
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
  // Unknown arguments are kept rather than rejected, so the checks after parsing can produce this
  // program's own error texts.
  app.allow_extras();
  // Zero or one sub-command.
  app.require_subcommand(0, 1);
  app.add_option("--config", config_file);
  // Every occurrence adds its value text; all of them are checked as booleans further down.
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

  // Picks the sub-command CLI11 marked as parsed, else the root; also used inside the catch
  // blocks, where parsing stopped part way.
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
    // A lone shorthand such as "run -c" gives "flag needs an argument: 'c' in -c"; otherwise the
    // text before the first colon of CLI11's message names the flag.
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
    // Any root leftover that does not look like a flag is reported as an unknown command.
    if (!UnknownFlagError(a)) {
      return CommandLineError(kCommandName,
                              kit::Sprintf("unknown command %q for %q", a, kCommandName));
    }
  }
  // Every flag on the line belongs to the command that runs; sub-commands
  // accept surplus words.
  std::vector<std::string> extras = app.remaining(false);
  // A sub-command's leftover words are allowed; only flag-shaped ones fail in the loop below.
  if (!is_root) {
    auto sub_extras = cmd->remaining(false);
    extras.insert(extras.end(), sub_extras.begin(), sub_extras.end());
  }
  for (const auto& a : extras) {
    if (auto err = UnknownFlagError(a)) return CommandLineError(path, *err);
  }
  // --toggle is a flag of the root command alone.
  if (!is_root && !toggle.empty()) {
    // The raw arguments are scanned so the message names the form used; any argument starting with
    // "-t" counts as the shorthand.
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
    // Each value must be boolean text; the error names the root command, not the one selected.
    if (!kit::ParseBoolText(t)) {
      return CommandLineError(
          kCommandName,
          kit::Sprintf("invalid argument %q for \"-t, --toggle\" flag: strconv.ParseBool: parsing "
                       "%q: invalid syntax",
                       t, t));
    }
  }
  // The root alone only prints its help, with status 0, and the start hook is not run.
  if (is_root) {
    Out(HelpText(root_doc, true));
    return 0;
  }

  // The hook runs before any sub-command's action; if it fails, the exit status is 1.
  if (!InitConfigHook(config_file)) return 1;
  if (cmd == run) return RunCommand(conf_folder);
  if (cmd == debug) return DebugCommand();
  // Only version is left once run and debug are ruled out.
  return VersionCommand();
}

}  // namespace brask::cmd
