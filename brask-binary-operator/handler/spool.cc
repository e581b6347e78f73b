#include "brask-binary-operator/handler/spool.h"

#include <string_view>

#include "kit/common/error.h"
#include "kit/common/format.h"

namespace brask::handler {

Script SpoolSizeScript(std::int64_t size) {
  return {
      {"/usr/sw/loads/currentload/bin/cli -A", "\r"},
      {"enable", "\r"},
      {"configure", "\r"},
      {"hardware", "message-spool", "\r"},
      {"max-spool-usage", std::to_string(size), "\r"},
  };
}

namespace {

// A prompt of the command line: "name> ", "name# ", "name(configure)# ".
bool IsPrompt(std::string_view line) {
  while (!line.empty() && (line.back() == ' ' || line.back() == '\t')) line.remove_suffix(1);
  return !line.empty() && (line.back() == '#' || line.back() == '>');
}

constexpr std::string_view kSpoolContext = "(configure/hardware/message-spool)";

}  // namespace

kit::Result<std::string> SpoolScriptResult(const std::vector<std::string>& output,
                                           std::size_t typed) {
  // The last two prompts: the answers to "hardware message-spool" and to the
  // spool command.
  const std::string* last_prompt = nullptr;
  const std::string* before_last = nullptr;
  std::size_t prompts = 0;
  for (const std::string& line : output) {
    if (IsPrompt(line)) {
      before_last = last_prompt;
      last_prompt = &line;
      ++prompts;
      continue;
    }
    if (last_prompt == nullptr) continue;  // the banner
    if (line.find_first_not_of(" \t") == std::string::npos) continue;
    return kit::Fail(kit::PlainErrorf("the broker's command line answered: %s", line));
  }
  const auto in_spool_context = [](const std::string* prompt) {
    return prompt != nullptr && prompt->find(kSpoolContext) != std::string::npos;
  };
  if (prompts < typed || !in_spool_context(last_prompt) ||
      (typed >= 2 && !in_spool_context(before_last))) {
    return kit::Fail(kit::PlainErrorf(
        "the broker's command line ended before the spool size was set, last prompt: %q",
        last_prompt ? *last_prompt : std::string()));
  }
  return *last_prompt;
}

kit::Result<std::string> RunSpoolScript(const docker::Client& engine, std::string_view container,
                                        const Script& script,
                                        std::chrono::steady_clock::time_point deadline) {
  if (container.empty()) {
    return kit::Fail(kit::Error(
        "solace.container_name is not set: the broker's container cannot be told from the "
        "others"));
  }
  auto stream = docker::ExecContainerCmd(engine, container, script);
  if (!stream) return kit::Fail(std::move(stream).error());
  auto output = (*stream)->Output(deadline);
  if (!output) return kit::Fail(std::move(output).error());
  return SpoolScriptResult(*output, script.empty() ? 0 : script.size() - 1);
}

std::string ScriptText(const Script& script) { return kit::Sprintf("%v", script); }

}  // namespace brask::handler
