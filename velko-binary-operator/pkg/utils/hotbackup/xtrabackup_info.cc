/*
 * Reads the binlog file name, GTID and end time that a hot backup recorded in its xtrabackup_info
 * file. ParseXtrabackupInfo finds that file among the backup folder's entries and makes a private
 * scratch folder. It hands both to ParseIn, which copies the file there, runs the tool to decrypt
 * or decompress it when its name asks for that, and parses the result with ReadInfoFile and
 * QuotedTexts. The scratch folder is removed whatever the outcome. RunHotBackupTool judges a tool
 * run from its stderr lines.
 */
#include "velko-binary-operator/pkg/utils/hotbackup/xtrabackup_info.h"

#include <filesystem>
#include <map>
#include <optional>
#include <vector>

#include "kit/common/error.h"
#include "kit/log/log.h"
#include "velko-binary-operator/pkg/utils/files.h"
#include "velko-binary-operator/pkg/utils/hotbackup/tool_secrets.h"
#include "velko-binary-operator/pkg/utils/shell.h"

namespace velko::utils {
namespace {

// A longer line, or an unfinished tail longer than this, ends the reading with the values gathered
// so far and no error.
constexpr std::size_t kMaxLine = 64 * 1024;

std::string_view TrimBlanks(std::string_view s) {
  const auto blank = [](char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
  };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

// key = value lines; a line without "=" (or starting with one) continues the
// value of the key before it.
kit::Result<std::map<std::string, std::string>> ReadInfoFile(const std::string& path) {
  auto file = File::Open(path, File::kRead);
  if (!file) return kit::Fail(std::move(file).error());
  std::map<std::string, std::string> values;
  std::string last_key;
  std::string pending;
  bool too_long = false;
  // last_key starts empty, so text before the first key lands under the empty key; dropping a
  // trailing '\r' lets CRLF files parse.
  auto take_line = [&](std::string_view line) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    const auto eq = line.find('=');
    // A continuation is appended with nothing in between, so lines "'0-1-5," and "1-2-7'" give
    // "'0-1-5,1-2-7'". A key seen again has its value replaced.
    if (eq == std::string_view::npos || eq == 0) {
      values[last_key] += line;
      return;
    }
    last_key = std::string(TrimBlanks(line.substr(0, eq)));
    values[last_key] = std::string(line.substr(eq + 1));
  };
  char buf[8192];
  while (!too_long) {
    auto got = file->Read(buf, sizeof buf);
    if (!got) return kit::Fail(std::move(got).error());
    if (*got == 0) break;
    pending.append(buf, *got);
    std::size_t start = 0;
    // start marks the first byte not yet consumed; only whole lines are taken here, and the rest
    // waits in pending for the next read.
    for (auto nl = pending.find('\n'); nl != std::string::npos; nl = pending.find('\n', start)) {
      if (nl - start > kMaxLine) {
        too_long = true;
        break;
      }
      take_line(std::string_view(pending).substr(start, nl - start));
      start = nl + 1;
    }
    pending.erase(0, start);
    if (pending.size() > kMaxLine) too_long = true;
  }
  if (!too_long && !pending.empty()) take_line(pending);
  (void)file->Close();
  return values;
}

// The texts between single quotes, in order.
std::vector<std::string> QuotedTexts(std::string_view s) {
  std::vector<std::string> out;
  // Set while inside quotes; the text of an unclosed quote is dropped, so "'a' 'b" gives only "a".
  std::optional<std::string> open;
  for (char c : s) {
    if (c == '\'') {
      if (open) {
        out.push_back(std::move(*open));
        open.reset();
      } else {
        open.emplace();
      }
    } else if (open) {
      *open += c;
    }
  }
  return out;
}

kit::Result<XtrabackupInfo> ParseIn(const std::string& dir, const std::string& name,
                                    const std::string& tmp_dir, std::string_view encrypt_key,
                                    bool decrypt, bool decompress, const HotBackupTool& tool) {
  const std::string source = dir + "/" + name;
  kit::log::Infosf("copy %s to %s", source, tmp_dir);
  // Working on a copy keeps the backup unchanged, since --remove-original deletes the file the
  // tool unpacks.
  KIT_TRY(CopyFile(source, tmp_dir + "/" + name));

  if (decrypt || decompress) {
    std::optional<ToolSecrets> secrets;
    std::string command = ShellQuote(tool.path);
    if (decompress) command += " --decompress";
    // The key reaches the tool only as a private file's path; secrets lives until this block ends,
    // so that file is removed once the tool has run.
    if (decrypt) {
      auto made = ToolSecrets::Make();
      if (!made) return kit::Fail(std::move(made).error());
      secrets.emplace(std::move(*made));
      auto key_file = secrets->KeyFile(encrypt_key);
      if (!key_file) return kit::Fail(std::move(key_file).error());
      command += " --decrypt=AES256 --encrypt-key-file=" + ShellQuote(*key_file);
    }
    command += " --remove-original --target-dir=" + ShellQuote(tmp_dir);
    kit::log::Infosf("execute decompress xtrabackup_info, cmd: %s", command);
    auto outcome = RunHotBackupTool(command);
    if (!outcome) return kit::Fail(std::move(outcome).error());
    if (!outcome->completed) return kit::Fail(kit::Error(outcome->errors));
  }

  auto values = ReadInfoFile(tmp_dir + "/xtrabackup_info");
  if (!values) return kit::Fail(std::move(values).error());
  const std::string binlog_pos = (*values)["binlog_pos"];
  kit::log::Infosf("xtrabackup_info binlog_pos = %s", binlog_pos);
  auto texts = QuotedTexts(binlog_pos);
  // binlog_pos must hold exactly three quoted texts: file name, position, GTID. A missing key
  // reads as empty and fails here.
  if (texts.size() != 3) return kit::Fail(kit::Error("invalid xtrabackup_info"));
  return XtrabackupInfo{std::move(texts[0]), std::move(texts[2]), std::move(texts[1]),
                        std::string(TrimBlanks((*values)["end_time"]))};
}

}  // namespace

kit::Result<HotBackupOutcome> RunHotBackupTool(std::string_view command) {
  HotBackupOutcome outcome;
  // The line holding "completed OK" marks success and is neither logged nor searched for errors.
  // Any other line is logged, and its text from "error:" on is added, ';'-separated: "[01]
  // xtrabackup: error: cannot open key" adds "error: cannot open key".
  auto ran = ScanBashStderr(command, [&](std::string_view line) {
    if (line.find("completed OK") != std::string_view::npos) {
      outcome.completed = true;
      return false;
    }
    kit::log::Debugsf("%s", line);
    if (const auto at = line.find("error:"); at != std::string_view::npos) {
      if (!outcome.errors.empty()) outcome.errors += ';';
      outcome.errors += line.substr(at);
    }
    return true;
  });
  if (!ran) return kit::Fail(std::move(ran).error());
  return outcome;
}

kit::Result<XtrabackupInfo> ParseXtrabackupInfo(std::string_view file_path,
                                                std::string_view encrypt_key,
                                                const HotBackupTool& tool) {
  // Trailing slashes go first. Then "/b/x" gives "/b" and "x", "x" gives "." and "x", and "/x"
  // gives "/" and "x".
  std::string path(file_path);
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  const auto slash = path.rfind('/');
  std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  std::string name = slash == std::string::npos ? path : path.substr(slash + 1);

  auto names = ReadDirNames(dir);
  if (!names) {
    kit::log::Errorsf("list files in %s failed, err=%++v", dir, names.error());
    return kit::Fail(std::move(names).error());
  }
  // Any file of the backup leads here: the first entry named xtrabackup_info* replaces the given
  // name, which stays only when none matches.
  for (const auto& n : *names) {
    if (n.starts_with("xtrabackup_info")) {
      name = n;
      break;
    }
  }
  kit::log::Infosf("the file name of xtrabackup_info is: %s", name);

  // Suffixes are looked for anywhere in the name, so "xtrabackup_info.qp.xbcrypt" needs both
  // steps.
  const bool decrypt = name.find(".xbcrypt") != std::string::npos;
  const bool decompress =
      name.find(".qp") != std::string::npos || name.find(".zst") != std::string::npos;
  if (decrypt && encrypt_key.empty()) {
    return kit::Fail(kit::Error("encrypt key can not be null"));
  }

  // A fresh private folder in the system's temporary folder: never one of
  // the backup's (a schema may have any name), never shared by two calls.
  auto made = MakeTempDir("", "velko-xtrabackup-info-");
  if (!made) return kit::Fail(std::move(made).error());
  const std::string tmp_dir = *made;
  auto result = ParseIn(dir, name, tmp_dir, encrypt_key, decrypt, decompress, tool);
  std::error_code ec;
  std::filesystem::remove_all(tmp_dir, ec);
  // A failure to remove the scratch folder counts only when parsing succeeded; otherwise the parse
  // error is returned.
  if (result && ec) return kit::Fail(PathError("remove", tmp_dir, ec.value()));
  return result;
}

}  // namespace velko::utils
