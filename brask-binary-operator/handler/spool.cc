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

// `line` without the terminal's escape sequences (colours and the like:
// ESC "[" ... final byte, or ESC and one byte).
std::string WithoutEscapes(std::string_view line) {
  std::string out;
  out.reserve(line.size());
  for (std::size_t i = 0; i < line.size(); ++i) {
    if (line[i] != '\x1b') {
      out += line[i];
      continue;
    }
    if (i + 1 < line.size() && line[i + 1] == '[') {
      i += 2;
      while (i < line.size() && !(line[i] >= '@' && line[i] <= '~')) ++i;
    } else {
      ++i;
    }
  }
  return out;
}

// A typed command as the command line may echo it: its words but the
// closing "\r", joined by blanks.
std::string EchoOf(const Command& command) {
  std::string out;
  for (const std::string& word : command) {
    if (word == "\r") continue;
    if (!out.empty()) out += ' ';
    out += word;
  }
  return out;
}

}  // namespace

kit::Result<std::string> SpoolScriptResult(const std::vector<std::string>& output,
                                           const Script& script) {
  const std::size_t typed = script.empty() ? 0 : script.size() - 1;
  std::vector<std::string> echoes;
  for (std::size_t i = 1; i < script.size(); ++i) echoes.push_back(EchoOf(script[i]));
  const auto is_echo = [&](std::string_view text) {
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r')) {
      text.remove_suffix(1);
    }
    for (const std::string& e : echoes) {
      if (!e.empty() && text == e) return true;
    }
    return false;
  };
  // A prompt ends a command's answer. It usually ends its line, but the
  // command line does not end a prompt with a line end of its own, so the
  // prompts of answers without text can share one line: a line starts with
  // any number of prompts (each with the blanks after it, and with the echo
  // of a typed command when the command line shows what it read), and
  // anything after them is a command's answer, which only an error has.
  std::vector<std::string> prompts;
  for (const std::string& raw : output) {
    const std::string line = WithoutEscapes(raw);
    const std::string_view text(line);
    std::size_t pos = text.find_first_not_of(kBlanks);
    while (pos != std::string_view::npos) {
      std::size_t end = text.find_first_of(kBlanks, pos);
      const std::string_view word =
          text.substr(pos, end == std::string_view::npos ? end : end - pos);
      if (!IsPromptWord(word)) {
        // The echo of a typed command after a prompt is part of that prompt.
        if (!prompts.empty() && is_echo(text.substr(pos))) pos = std::string_view::npos;
        break;
      }
      const std::size_t next =
          end == std::string_view::npos ? end : text.find_first_not_of(kBlanks, end);
      prompts.emplace_back(text.substr(pos, next == std::string_view::npos ? next : next - pos));
      pos = next;
    }
    if (pos == std::string_view::npos) continue;
    if (prompts.empty()) continue;  // the banner
    return kit::Fail(kit::PlainErrorf("the broker's command line answered: %s", text.substr(pos)));
  }
  // The command line shows a prompt before the first command and one after
  // each: typed + 1 in all. The spool command is typed into the
  // message-spool configuration and answered there: the last two prompts,
  // the answers to "hardware message-spool" and to the spool command, both
  // stand in it.
  const auto in_spool_context = [&](std::size_t from_end) {
    return prompts.size() >= from_end &&
           prompts[prompts.size() - from_end].find(kSpoolContext) != std::string::npos;
  };
  if (prompts.size() < typed + 1 || !in_spool_context(1) ||
      (typed >= 2 && !in_spool_context(2))) {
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
  return SpoolScriptResult(*output, script);
}

std::string ScriptText(const Script& script) { return kit::Sprintf("%v", script); }

}  // namespace brask::handler
