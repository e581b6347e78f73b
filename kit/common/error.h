// Coded errors: the framework's one error type.
//
// An Error is either plain (a text, optionally wrapping another error) or
// coded (a ten-character code such as "SY99999999", the cause whose text is
// its message, the message arguments and the call stack where it was made).
// Operations return kit::Result<T> = std::expected<T, kit::Error>.
//
// Errors are immutable values and cheap to copy (one shared pointer). Making
// a coded error captures at most kMaxStackDepth program counters and resolves
// nothing; files, lines and functions are resolved only when a stack text is
// printed, through one process-wide symbolizer that reads the debug
// information once and keeps every address it resolved (with its source
// line), so the cost is paid once per process and per address. An Error may
// be handed between threads; printing it from several threads at once is
// safe. Frames of the error makers themselves (this header) are left out,
// whether or not the compiler inlined them.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kit/common/format.h"

namespace kit {

inline constexpr int kMaxStackDepth = 50;

// Where this module reports a fault of its own (an error reply asked of an
// error that has no code). The logger installs its error line here when it is
// linked into the program; without it such lines go to standard error.
using FaultLineSink = void (*)(std::string_view line);
void SetFaultLineSink(FaultLineSink sink);

// The framework's codes.
namespace code {
inline constexpr std::string_view kSystemInternalError = "SY99999999";
inline constexpr std::string_view kTimeout = "SY99999998";
inline constexpr std::string_view kConnectionClosed = "SY99999997";
inline constexpr std::string_view kConnectionAborted = "SY99999996";
inline constexpr std::string_view kConnectionRefused = "SY99999995";
inline constexpr std::string_view kConnectionReset = "SY99999994";
inline constexpr std::string_view kTimeout2 = "SY99999993";
inline constexpr std::string_view kTimeout3 = "SY99999992";
inline constexpr std::string_view kDecodeRequest = "SY99999987";
inline constexpr std::string_view kEncodeResponse = "SY99999986";
inline constexpr std::string_view kDecodeResponse = "SY99999985";
inline constexpr std::string_view kEncodeRequest = "SY99999984";
inline constexpr std::string_view kValidation = "SY99999983";
inline constexpr std::string_view kTransactionProxy = "SY99999982";
inline constexpr std::string_view kTxnBegin = "SY99999981";
inline constexpr std::string_view kTxnJoin = "SY99999980";
inline constexpr std::string_view kTxnConfirmNotAll = "SY99999979";
inline constexpr std::string_view kTxnCancelNotAll = "SY99999978";
inline constexpr std::string_view kTxnConfirmTimeout = "SY99999977";
inline constexpr std::string_view kTxnCancelTimeout = "SY99999976";
inline constexpr std::string_view kTxnEnd = "SY99999975";
inline constexpr std::string_view kNoUrlHandler = "SY99999974";
inline constexpr std::string_view kInvalidEventType = "SY99999973";
inline constexpr std::string_view kNoEventHandler = "SY99999972";
inline constexpr std::string_view kInvalidParameters = "YQKE661400";
inline constexpr std::string_view kRecordsNotFound = "YQKE661403";
}  // namespace code

struct StackFrame {
  std::string File;
  std::int64_t LineNumber = 0;
  std::string Name;
  std::string Package;
  std::uintptr_t ProgramCounter = 0;

  // The trimmed source line, "???" when out of range; an error when the file
  // cannot be read.
  std::string SourceLine(std::string* error = nullptr) const;
  // "file:line (0xpc)\n" and, when the source is readable, "\tname: line\n".
  std::string String() const;
};

// Resolves one program counter (file and line of pc - 1).
StackFrame NewStackFrame(std::uintptr_t pc);

// Captures the calling thread's program counters, skipping `skip` frames
// above the caller.
std::vector<std::uintptr_t> CaptureStack(int skip, int max_depth = kMaxStackDepth);
// The resolved text of the calling thread's stack, cut to `max_bytes`.
std::string CurrentStackText(int skip = 0, std::size_t max_bytes = 0);

class Error {
 public:
  // Plain error with a text (the runtime's ordinary error value).
  explicit Error(std::string text);

  bool coded() const;
  // The code of a coded error; empty for a plain one.
  const std::string& code() const;
  // The error's text: the cause's text (with the prefix), or "<nil>" when a
  // coded error has no cause.
  std::string Text() const;
  // The cause: for a coded error its Err, for a plain error the error it wraps.
  const Error* cause() const;
  const std::vector<FormatValue>& args() const;
  const std::string& prefix() const;
  const std::map<std::string, std::string>& ext_kv() const;
  const std::map<std::string, std::string>& ext_header() const;
  const std::string& duplicate_error_code_to() const;

  std::span<const std::uintptr_t> Callers() const;
  const std::vector<StackFrame>& StackFrames() const;
  std::string Stack() const;
  std::string TypeName() const;
  // TypeName, a blank, Text, a line feed and Stack.
  std::string ErrorStack() const;
  std::string ToStackString() const;
  bool IsTimeoutError() const;
  // The translated message for `lang`, or Text() when there is none.
  std::string GetI18nMessage(std::string_view lang) const;

  struct Body {
    std::string code;
    std::string message;
    std::string body;
  };
  // Renders the error body from `tmpl` (the final code, message and body).
  Body WrapError(std::string_view lang, std::string_view tmpl,
                 const std::optional<std::string>& data = std::nullopt) const;

  // Copies with one of the optional parts set.
  Error WithPrefix(std::string prefix) const;
  Error WithExtKV(std::map<std::string, std::string> kv) const;
  Error WithExtHeader(std::map<std::string, std::string> headers) const;
  Error WithDuplicateErrorCodeTo(std::string name) const;

  // True when this error or any cause carries `code`.
  bool HasCode(std::string_view code) const;

  struct Rep;

 private:
  friend Error MakeCoded(std::string_view, std::optional<Error>, std::vector<std::uintptr_t>,
                         std::vector<FormatValue>);
  friend Error PlainWrapping(std::string, std::string, std::optional<Error>);
  explicit Error(std::shared_ptr<const Rep> rep) : rep_(std::move(rep)) {}
  std::shared_ptr<const Rep> rep_;
};

// A coded error around `cause` (no cause: "<nil>"), capturing the stack
// `skip` frames above the caller.
Error NewCoded(std::string_view code, std::optional<Error> cause, int skip,
               std::vector<FormatValue> args = {});
// The same with a stack already captured.
Error MakeCoded(std::string_view code, std::optional<Error> cause,
                std::vector<std::uintptr_t> stack, std::vector<FormatValue> args = {});
// A plain error of a given type name that wraps `cause` (kept reachable).
Error PlainWrapping(std::string text, std::string type_name, std::optional<Error> cause);

// New: the cause becomes the message (an Error as it is, any other value
// printed with %v).
// The makers below are always inlined so that the captured stack starts at
// their caller.
template <class T>
[[gnu::always_inline]] inline Error New(std::string_view code, const T& cause) {
  if constexpr (std::is_same_v<T, Error>) {
    return MakeCoded(code, cause, CaptureStack(0));
  } else {
    return MakeCoded(code, Error(Sprintf("%v", cause)), CaptureStack(0));
  }
}

// Wrap: an error that already is coded is returned unchanged; otherwise as New
// with the message arguments kept.
Error Wrap(std::string_view code, const Error& cause, int skip = 0,
           std::vector<FormatValue> args = {});

template <class... Args>
std::vector<FormatValue> FormatValues(const Args&... args) {
  return {FormatValue::Of(args)...};
}

// A plain error with a formatted text; %w keeps an error reachable.
Error VPlainErrorf(std::string_view format, std::span<const FormatArg> args);
template <class... Args>
Error PlainErrorf(std::string_view format, const Args&... args) {
  const FormatArg a[] = {FormatArg(args)..., FormatArg(0)};
  return VPlainErrorf(format, std::span<const FormatArg>(a, sizeof...(Args)));
}

// Errorf: the formatted message wrapped under `code`, with the arguments kept.
Error VErrorf(std::string_view code, std::string_view format, std::span<const FormatArg> args,
              std::vector<FormatValue> values);
template <class... Args>
[[gnu::always_inline]] inline Error Errorf(std::string_view code, std::string_view format,
                                           const Args&... args) {
  const FormatArg a[] = {FormatArg(args)..., FormatArg(0)};
  return VErrorf(code, format, std::span<const FormatArg>(a, sizeof...(Args)),
                 FormatValues(args...));
}

// The code of a coded error, empty for any other.
std::string GetErrorCode(const Error& e);
// The reply code for `code` after the process-wide mapping.
std::string GetFinalErrorCode(std::string_view code);
void SetErrorCodeMapping(const std::map<std::string, std::string>& mapping);

// Empty for no error; the text of a plain error; ErrorStack of a coded error
// with a cause; a diagnostic with the current stack otherwise.
std::string ErrorToString(const Error* e);

// The translated-message store read by GetI18nMessage: templates by language,
// section and key ("errors.<code>"). Empty unless a program loads entries.
void SetI18nMessage(std::string_view lang, std::string_view key, std::string_view tmpl);

}  // namespace kit
