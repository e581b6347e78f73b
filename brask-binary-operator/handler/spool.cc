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

// A prompt of the command line: a word ending in "#" or ">" ("name>",
// "name#", "name(configure)#").
bool IsPromptWord(std::string_view word) {
  return !word.empty() && (word.back() == '#' || word.back() == '>');
}

constexpr std::string_view kSpoolContext = "(configure/hardware/message-spool)";
constexpr std::string_view kBlanks = " \t";

}  // namespace

kit::Result<std::string> SpoolScriptResult(const std::vector<std::string>& output,
                                           std::size_t typed) {
  // A prompt ends a command's answer. It usually ends its line, but the
  // command line does not end a prompt with a line end of its own, so the
  // prompts of answers without text can share one line: a line starts with
  // any number of prompts (each with the blanks after it), and anything
  // after them is a command's answer, which only an error has.
  std::vector<std::string> prompts;
  for (const std::string& line : output) {
    const std::string_view text(line);
    std::size_t pos = text.find_first_not_of(kBlanks);
    while (pos != std::string_view::npos) {
      std::size_t end = text.find_first_of(kBlanks, pos);
      const std::string_view word =
          text.substr(pos, end == std::string_view::npos ? end : end - pos);
      if (!IsPromptWord(word)) break;
      const std::size_t next =
          end == std::string_view::npos ? end : text.find_first_not_of(kBlanks, end);
      prompts.emplace_back(text.substr(pos, next == std::string_view::npos ? next : next - pos));
      pos = next;
    }
    if (pos == std::string_view::npos) continue;
    if (prompts.empty()) continue;  // the banner
    return kit::Fail(kit::PlainErrorf("the broker's command line answered: %s", text.substr(pos)));
  }
  // The spool command is typed into the message-spool configuration and
  // answered there: the last two prompts, the answers to "hardware
  // message-spool" and to the spool command, both stand in it (a command
  // line that prints a prompt before its first command, and ended before
  // the spool command, shows the context only in its last one).
  const auto in_spool_context = [&](std::size_t from_end) {
    return prompts.size() >= from_end &&
           prompts[prompts.size() - from_end].find(kSpoolContext) != std::string::npos;
  };
  if (prompts.size() < typed || !in_spool_context(1) || (typed >= 2 && !in_spool_context(2))) {
    return kit::Fail(kit::PlainErrorf(
        "the broker's command line ended before the spool size was set, last prompt: %q",
        prompts.empty() ? std::string() : prompts.back()));
  }
  return prompts.back();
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
