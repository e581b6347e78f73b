/*
 * Writes APM trace records as escaped lines to a log file that rotates by line count. NewLogger
 * creates the missing folders, opens the file for appending and counts the lines already in it.
 * Writer appends bytes and, once the count reaches the limit, Refile moves the file aside under
 * one of ten numbered names and opens a fresh one. One process-wide logger is held in an atomic
 * shared pointer, set by SetApmLogger and read by DoAPMLogging, which skips logging when none is
 * set. NewRecord and FormatRecord build and render the record fields.
 */
#include "kit/apm/apm.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <exception>

#include "kit/common/base64.h"
#include "kit/common/error.h"
#include "kit/contexts/handler_contexts.h"
#include "kit/log/log.h"

namespace kit::apm {
namespace {

constexpr mode_t kFolderMode = 0750;
constexpr mode_t kFileMode = 0640;
// Rotated names run from .0 to .9 in turn, so rename replaces the older file that had the same
// number.
constexpr int kFileNumbers = 10;

Error SysError(std::string_view what, const std::string& path, int err) {
  return PlainErrorf("%s %s: %s", what, path, std::strerror(err));
}

// Opens the file for appending, creating it when missing.
Result<int> OpenAppend(const std::string& name) {
  int fd = ::open(name.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, kFileMode);
  if (fd < 0) return Fail(Wrap(code::kSystemInternalError, SysError("open", name, errno)));
  return fd;
}

// Line feeds in the file, plus one when there is at least one; a read error
// ends the count like the end of the file.
std::uint64_t LineCounter(int fd) {
  char buf[4096];
  std::uint64_t count = 0;
  off_t off = 0;
  for (;;) {
    ssize_t n = ::pread(fd, buf, 1024, off);
    if (n <= 0) break;
    off += n;
    for (ssize_t i = 0; i < n; ++i) {
      if (buf[i] == '\n') ++count;
    }
  }
  // Example: "a\nb\n" holds 2 line feeds and gives 3; an empty file gives 0.
  return count > 0 ? count + 1 : 0;
}

// Creates the folder with its missing parents (0750 before the process's
// file-creation mask); 0 or the errno of the failure.
int MakeFolders(const std::string& dir) {
  std::size_t pos = 0;
  while (pos != std::string::npos) {
    // Searching from pos + 1 skips a leading slash: "/a/b" yields "/a" and then, once find returns
    // npos, "/a/b"; "a/b" yields "a" and then "a/b".
    pos = dir.find('/', pos + 1);
    std::string part = dir.substr(0, pos);
    if (part.empty()) continue;
    // EEXIST is accepted, so a file of that name also passes here; the stat below rejects it for
    // the last part only.
    if (::mkdir(part.c_str(), kFolderMode) != 0 && errno != EEXIST) return errno;
  }
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) return errno;
  return S_ISDIR(st.st_mode) ? 0 : ENOTDIR;
}

void WriteAll(int fd, std::string_view bytes) {
  while (fd >= 0 && !bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    // An interrupted write is retried, and a partial write continues with the remaining bytes.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // write errors are ignored
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

void PrintFault(std::string_view format, const Error& e) {
  std::string text = Sprintf(format, e);
  std::fwrite(text.data(), 1, text.size(), stderr);
}

std::atomic<std::shared_ptr<Log>>& Global() {
  // Allocated once and never deleted, so the holder outlives static destruction and late callers
  // can still read it.
  static auto* g = new std::atomic<std::shared_ptr<Log>>();
  return *g;
}

// The bytes of a value that a line-reading tool may take as the end of a
// line or a record: every C0 control, DEL, and the first byte of NEL
// (C2 85) and of the line and paragraph separators (E2 80 A8, E2 80 A9).
bool NeedsEscape(std::string_view v, std::size_t i) {
  const auto c = static_cast<unsigned char>(v[i]);
  // Besides the line breaks, '%' (the escape's own marker) and '|' are escaped too.
  if (c < 0x20 || c == 0x7F || c == '%' || c == '|') return true;
  // The bounds check leaves a 0xC2 at the end of the value as it is.
  if (c == 0xC2) return i + 1 < v.size() && static_cast<unsigned char>(v[i + 1]) == 0x85;
  if (c == 0xE2) {
    return i + 2 < v.size() && static_cast<unsigned char>(v[i + 1]) == 0x80 &&
           (static_cast<unsigned char>(v[i + 2]) == 0xA8 ||
            static_cast<unsigned char>(v[i + 2]) == 0xA9);
  }
  return false;
}

void PutEscaped(std::string& out, unsigned char c) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  out += '%';
  out += kHex[c >> 4];
  out += kHex[c & 0xF];
}

}  // namespace

std::string EscapeField(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  for (std::size_t i = 0; i < value.size();) {
    if (!NeedsEscape(value, i)) {
      out += value[i++];
      continue;
    }
    // A multi-byte line break is written byte by byte.
    const auto c = static_cast<unsigned char>(value[i]);
    // Examples: "a|b" becomes "a%7Cb", a newline becomes "%0A", and NEL (C2 85) becomes "%C2%85".
    const std::size_t n = c == 0xC2 ? 2 : c == 0xE2 ? 3 : 1;
    // value[i + k] stays in range because NeedsEscape has already checked the following bytes.
    for (std::size_t k = 0; k < n; ++k) PutEscaped(out, static_cast<unsigned char>(value[i + k]));
    i += n;
  }
  return out;
}

std::string FormatRecord(const ApmRecord& r) {
  // The two numeric fields are passed as they are; every string field goes through EscapeField, so
  // no value can end the line early.
  return Sprintf(kLineFormat, EscapeField(r.LogType), r.StartTimestamp, r.DurationMicroseconds,
                 EscapeField(r.TraceID), EscapeField(r.SpanID), EscapeField(r.ParentSpanID),
                 EscapeField(r.Org), EscapeField(r.Az), EscapeField(r.Su), EscapeField(r.Wks),
                 EscapeField(r.Env), EscapeField(r.NodeID), EscapeField(r.ServiceID),
                 EscapeField(r.InstanceID), EscapeField(r.TopicID), EscapeField(r.SrcServiceID),
                 EscapeField(r.ErrorCode), EscapeField(r.ErrorMsg), EscapeField(r.Attach));
}

// line holds the lines already in the file, so the limit counts lines written by earlier runs.
Log::Log(std::string name, std::uint64_t limit, std::uint64_t line, int fd)
    : name_(std::move(name)), fd_(fd), limit_(limit), line_(line) {}

Log::~Log() {
  // The Log owns fd_ and closes it.
  if (fd_ >= 0) ::close(fd_);
}

std::uint64_t Log::Line() const {
  std::lock_guard lock(line_mu_);
  return line_;
}

// The pre-increment returns the count including the record just written.
std::uint64_t Log::Count() {
  std::lock_guard lock(line_mu_);
  return ++line_;
}

void Log::Writer(std::string_view bytes) {
  try {
    // write_mu_ serialises writing and rotation; Count and Refile take line_mu_ inside it, so the
    // lock order is always write_mu_ then line_mu_.
    std::lock_guard lock(write_mu_);
    WriteAll(fd_, bytes);
    // Each call counts as one line. Example: with a limit of 3 on an empty file, the third call
    // makes Count return 3, which is not below 3, so Refile runs after that write.
    if (Count() < limit_) return;
    Refile();
  } catch (const std::exception& e) {
    // No exception leaves Writer; faults are printed to stderr.
    PrintFault("failed to do APM log, error:%++v\n", Error(e.what()));
  } catch (...) {
    PrintFault("failed to do APM log, error:%++v\n", Error("unknown fault"));
  }
}

void Log::Refile() {
  std::lock_guard lock(line_mu_);
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  std::string aside = Sprintf("%s.%d", name_, fnum_);
  // A failed rename or chmod is only reported; rotation goes on, and the same name is reopened
  // below.
  if (::rename(name_.c_str(), aside.c_str()) != 0) {
    PrintFault("failed to rename file, error:%++v\n", SysError("rename", name_, errno));
  }
  if (::chmod(aside.c_str(), kFileMode) != 0) {
    PrintFault("failed to chmod file, error:%++v\n", SysError("chmod", aside, errno));
  }
  // fnum_ advances even when the rename failed.
  fnum_ = (fnum_ + 1) % kFileNumbers;
  auto fd = OpenAppend(name_);
  if (!fd) {
    // line_ keeps its value: the next record tries the rotation again.
    PrintFault("failed to open file, error:%++v\n", fd.error());
    return;
  }
  fd_ = *fd;
  line_ = 0;
}

Result<LogPtr> NewLogger(std::string name, std::uint64_t limit) {
  if (name.empty()) {
    return Fail(Errorf(code::kSystemInternalError, "Invalid apm logger name:[%s]", name));
  }
  auto slash = name.rfind('/');
  if (slash != std::string::npos) {
    std::string dir = name.substr(0, slash);
    // dir is empty for "/apm.log" and "." for "./apm.log"; neither needs creating.
    if (!dir.empty() && dir != ".") {
      if (int err = MakeFolders(dir); err != 0) {
        return Fail(Wrap(code::kSystemInternalError, SysError("mkdir", dir, err)));
      }
    }
  }
  auto fd_or = OpenAppend(name);
  if (!fd_or) return Fail(fd_or.error());
  int fd = *fd_or;
  // Counting the existing lines makes the limit hold across restarts.
  std::uint64_t lines = LineCounter(fd);
  return LogPtr(new Log(std::move(name), limit, lines, fd));
}

std::string FilePath(std::string_view root_path, std::string_view instance_id) {
  std::string path(root_path);
  // Example: "/var/log" and "i1" give "/var/log/i1/apm.log"; a root that already ends in '/' gets
  // no second slash.
  if (path.empty() || path.back() != '/') path += '/';
  path += instance_id;
  path += "/apm.log";
  return path;
}

// The acquire load pairs with the release store below, so a loaded logger is seen fully built; the
// result is null until a logger is set.
LogPtr ApmLogger() { return Global().load(std::memory_order_acquire); }
void SetApmLogger(LogPtr logger) { Global().store(std::move(logger), std::memory_order_release); }

void DoAPMLogging(const Context&, const ApmRecord& record) {
  LogPtr logger = ApmLogger();
  if (!logger) {
    log::Infosf("The APM logger is not initialized, cannot do APM logging.");
    return;
  }
  // The record text is an argument to "%s" rather than the format itself.
  logger->APMlogf("%s", FormatRecord(record));
}

namespace {
std::atomic<bool> g_enabled{false};
}  // namespace

// Relaxed order: only the flag's own value is shared, and no other data is ordered by it.
bool Enabled() { return g_enabled.load(std::memory_order_relaxed); }

void SetEnabled(bool enabled) { g_enabled.store(enabled, std::memory_order_relaxed); }

std::int64_t UnixMicros(std::chrono::system_clock::time_point t) {
  // duration_cast truncates toward zero, so 1.9 µs after the epoch gives 1.
  return std::chrono::duration_cast<std::chrono::microseconds>(t.time_since_epoch()).count();
}

std::string PacketSizeAttach(std::int64_t size) {
  // Example: 42 gives the base64 of "packetSize:42".
  return Base64Encode(Sprintf("packetSize:%d", size));
}

ApmRecord NewRecord(std::string_view log_type, const contexts::HandlerContexts& hc,
                    const contexts::SpanContexts& span) {
  ApmRecord r;
  r.LogType = std::string(log_type);
  r.TraceID = span.TraceID;
  r.SpanID = span.SpanID;
  r.ParentSpanID = span.ParentSpanID;
  r.Org = hc.Org;
  r.Az = hc.Az;
  r.Wks = hc.Wks;
  r.Env = hc.Env;
  r.NodeID = hc.NodeID;
  r.ServiceID = hc.ServiceID;
  r.InstanceID = hc.InstanceID;
  // SrcServiceID takes the handler's own ServiceID; Su, TopicID, the timestamp, the duration, the
  // error fields and Attach are left at their defaults.
  r.SrcServiceID = hc.ServiceID;
  return r;
}

}  // namespace kit::apm
