// The APM record file: one plain text line per measured exchange, a client
// line ("c") for each outgoing call and a server line ("s") for each handled
// request.
//
// One process-wide Log (ApmLogger) owns the file. It counts the lines of the
// current file and, once the count reaches the configured limit, moves the
// file aside as <name>.0 ... <name>.9 (numbers reused in turn, starting at 0
// with every process start) and opens a new one. The folder is created 0750
// and the file 0640.
//
// Threads: every call of Log may come from any thread; a record write, its
// counting and any rotation are one step under the write lock (lock order:
// write lock, then line lock). ApmLogger is set once at start, before any
// request is served; SetApmLogger may also be called by tests at any time.
// Nothing reaches the caller at run time: write errors are ignored and
// rotation faults are printed to standard error.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "kit/common/format.h"
#include "kit/common/result.h"
#include "kit/contexts/context.h"

namespace kit::contexts {
class HandlerContexts;
struct SpanContexts;
}  // namespace kit::contexts

namespace kit::apm {

// The content of one line, fields in line order.
struct ApmRecord {
  std::string LogType;              // "c" or "s"
  std::int64_t StartTimestamp = 0;  // microseconds since the Unix epoch
  std::int64_t DurationMicroseconds = 0;
  std::string TraceID;
  std::string SpanID;
  std::string ParentSpanID;
  std::string Org;
  std::string Az;
  std::string Su;
  std::string Wks;
  std::string Env;
  std::string NodeID;
  std::string ServiceID;
  std::string InstanceID;
  std::string TopicID;
  std::string SrcServiceID;
  std::string ErrorCode;
  std::string ErrorMsg;  // standard base64, empty when there is none
  std::string Attach;    // standard base64 of "packetSize:%d"
};

// The line format: the 19 fields joined by "|".
inline constexpr std::string_view kLineFormat =
    "%s|%d|%d|%s|%s|%s|%s|%s|%s|%s|%s|%s|%s|%s|%s|%s|%s|%s|%s";

// A text field as the line holds it: the value as it is, but for "%", "|",
// every control byte (0x00-0x1F, 0x7F) and the bytes of NEL (C2 85) and of
// the line and paragraph separators (E2 80 A8, E2 80 A9), each written as %
// and its two upper-case hex digits (%25, %7C, %0A, %C2%85, ...). Values
// come from requests (a trace ID, an error message), and a record is always
// one line of 19 fields: none can end a record or forge another, for any
// reader's idea of a line end.
std::string EscapeField(std::string_view value);

// The record's line without the closing line feed, its text fields escaped
// by EscapeField.
std::string FormatRecord(const ApmRecord& r);

class Log {
 public:
  Log(const Log&) = delete;
  Log& operator=(const Log&) = delete;
  ~Log();

  // Writes the format applied to the arguments plus a line feed as one line.
  template <class... Args>
  void APMlogf(std::string_view format, const Args&... args) {
    std::string line = Sprintf(format, args...);
    line += '\n';
    Writer(line);
  }

  const std::string& Name() const { return name_; }
  std::uint64_t Limit() const { return limit_; }
  // Lines counted for the current file.
  std::uint64_t Line() const;

  // Writes one line's bytes, counts the line and rotates at the limit.
  void Writer(std::string_view bytes);

 private:
  friend Result<std::shared_ptr<Log>> NewLogger(std::string name, std::uint64_t limit);
  Log(std::string name, std::uint64_t limit, std::uint64_t line, int fd);

  std::uint64_t Count();
  void Refile();  // caller holds write_mu_

  int fnum_ = 0;  // number given to the next file moved aside, 0 to 9
  std::string name_;
  int fd_ = -1;  // the current file; -1 after a failed reopen
  std::mutex write_mu_;
  mutable std::mutex line_mu_;  // guards line_
  std::uint64_t limit_;
  std::uint64_t line_;
};

using LogPtr = std::shared_ptr<Log>;

// Opens (creating when missing) the file `name` with its folder and counts
// its existing lines. Errors are coded "SY99999999".
Result<LogPtr> NewLogger(std::string name, std::uint64_t limit);

// The "fileRows" setting as the line limit: a negative value wraps to a huge
// limit, so the file is then never moved aside.
inline std::uint64_t LimitFromFileRows(std::int64_t file_rows) {
  return static_cast<std::uint64_t>(file_rows);
}

// The file of a root path and an instance ID: root + "/" (unless it already
// ends with "/"; an empty root becomes "/") + instance + "/apm.log".
std::string FilePath(std::string_view root_path, std::string_view instance_id);

// The process APM record file; null unless APM is enabled.
LogPtr ApmLogger();
void SetApmLogger(LogPtr logger);

// Writes the record's line through ApmLogger; without one, logs that APM
// logging is not initialised.
void DoAPMLogging(const Context& ctx, const ApmRecord& record);

// ---- Pieces shared by the two writers -----------------------------------------
// (the call wrapper's "c" lines and the server interceptor's "s" lines)

// Whether APM records are written: the APM section's switch of the service
// configuration, handed in by whoever applies a configuration (off until
// then). Both safe from any thread.
bool Enabled();
void SetEnabled(bool enabled);

// Microseconds since the Unix epoch.
std::int64_t UnixMicros(std::chrono::system_clock::time_point t);

// The standard base64 form of "packetSize:<size>".
std::string PacketSizeAttach(std::int64_t size);

// A record of `log_type` with the trace fields taken from `span` and this
// service's identity (Org, Az, Wks, Env, NodeID, ServiceID, InstanceID, and
// ServiceID again as SrcServiceID) from `hc`. The caller fills the times, Su,
// TopicID, the error fields and Attach.
ApmRecord NewRecord(std::string_view log_type, const contexts::HandlerContexts& hc,
                    const contexts::SpanContexts& span);

}  // namespace kit::apm
