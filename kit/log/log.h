// The process-wide logger.
//
// Writes one JSON object per line ({"level","time","msg", then key/values})
// to a size-rotated file <FilePath>/<$INSTANCE_ID>/<Filename>, and, when
// Console is set, the same lines to standard output. Until Init is first
// called, lines go to standard error in a human-readable form at debug level,
// followed by the caller's stack at warn and above.
//
// Two families of calls:
//   - context-aware (Debug, Info, Debugf, Infof, Warnf, Errorf): add the
//     request identifiers "traceId", "spanId", "parentId", "serviceID" and
//     "topicID" found in the call context (only "traceId", "parentId",
//     "spanId" in legacy mode);
//   - without context (Debugsf, Infosf, Warnsf, Errorsf, Infos, Errors,
//     Infosw, Debugsw).
// Formats use the verbs of kit::Sprintf; the level gate is tested before
// anything is formatted or looked up, so a call below the level costs one
// relaxed atomic load.
//
// Thread-safe: every call may come from any thread; lines are written whole.
// Init may be called again at any time, also while other threads log; a line
// is written entirely by either the old or the new logger. Failures are never
// reported to callers: a line that cannot be written is lost and the failure
// is reported on standard error.
#pragma once

#include <atomic>
#include <span>
#include <string>
#include <string_view>

#include "kit/common/format.h"
#include "kit/contexts/context.h"

namespace kit::log {

struct RotateConfig {
  std::string FilePath = "/data/logs";
  std::string Filename = "default.log";
  int MaxSize = 200;   // megabytes before rotation; 0 means 100
  int MaxBackups = 7;  // rotated files kept at most; 0 keeps all
  int MaxAge = 7;      // days a rotated file is kept; 0 keeps them regardless of age

  bool operator==(const RotateConfig&) const = default;
};

struct Config {
  RotateConfig Rotate;
  std::string Level = "debug";
  bool Console = true;

  // Deep equality; false when `other` is null.
  bool Equals(const Config* other) const;
  bool operator==(const Config&) const = default;
};

inline constexpr int kDebugLevel = -1;
inline constexpr int kInfoLevel = 0;
inline constexpr int kWarnLevel = 1;
inline constexpr int kErrorLevel = 2;
inline constexpr int kPanicLevel = 4;
inline constexpr int kFatalLevel = 5;

// The level number of a name; any other name, the empty one included, is info.
int LevelFromName(std::string_view name);

// Builds the logger from the current configuration (the defaults until a
// Config is given), or first replaces the configuration as a whole.
void Init();
void Init(const Config& config);
// A copy of the current configuration.
Config CurrentConfig();

namespace detail {
// The current level number: -1 until Init.
inline constinit std::atomic<int> g_level{kDebugLevel};

void Ctx(int level, const Context& ctx, std::string_view msg);
void Ctxf(int level, const Context& ctx, std::string_view format, std::span<const FormatArg> args);
void Sf(int level, std::string_view format, std::span<const FormatArg> args);
void Msg(int level, std::string_view msg);
// A line whose message `write(out, escaped, tail, arg)` appends to `out`:
// escaped as the inside of a JSON string when `escaped` (the log file's
// form, without HTML escapes), as it is otherwise; then the key/value pairs
// as Sw writes them. `tail` is the number of bytes the line appends after
// the message (its fields and its end): a writer that makes room for a long
// message makes room for them too, so the line is never copied to grow.
using MsgWriter = void (*)(std::string& out, bool escaped, std::size_t tail, const void* arg);
void MsgBy(int level, MsgWriter write, const void* arg, std::span<const FormatArg> kvs = {});
// The same with the context's fields, as Ctx writes them.
void CtxBy(int level, const Context& ctx, MsgWriter write, const void* arg);
void S(int level, std::span<const FormatArg> values);
void Sw(int level, std::string_view msg, std::span<const FormatArg> kvs);

// Puts back the start-up logger (standard error, debug level); for tests of
// the start-up form.
void ResetForTest();
}  // namespace detail

inline bool IsEnable(int level) { return detail::g_level.load(std::memory_order_relaxed) <= level; }

namespace detail {
// The argument array is built only after the gate; a trailing spare entry
// keeps it non-empty.
template <int kLevel, class... Args>
void Ctxf(const Context& ctx, std::string_view format, const Args&... args) {
  if (!IsEnable(kLevel)) return;
  const FormatArg a[] = {FormatArg(args)..., FormatArg(0)};
  Ctxf(kLevel, ctx, format, std::span<const FormatArg>(a, sizeof...(Args)));
}

template <int kLevel, class... Args>
void Sf(std::string_view format, const Args&... args) {
  if (!IsEnable(kLevel)) return;
  if constexpr (sizeof...(Args) == 0) {
    Msg(kLevel, format);
  } else {
    const FormatArg a[] = {FormatArg(args)...};
    Sf(kLevel, format, std::span<const FormatArg>(a, sizeof...(Args)));
  }
}

template <int kLevel, class... Args>
void S(const Args&... values) {
  if (!IsEnable(kLevel)) return;
  const FormatArg a[] = {FormatArg(values)..., FormatArg(0)};
  S(kLevel, std::span<const FormatArg>(a, sizeof...(Args)));
}

template <int kLevel, class... Args>
void Sw(std::string_view msg, const Args&... kvs) {
  if (!IsEnable(kLevel)) return;
  const FormatArg a[] = {FormatArg(kvs)..., FormatArg(0)};
  Sw(kLevel, msg, std::span<const FormatArg>(a, sizeof...(Args)));
}

// Ctx with the message that `write(std::string& out, bool escaped,
// std::size_t tail)` appends (see MsgBy).
template <class F>
void CtxBy(int level, const Context& ctx, const F& write) {
  if (!IsEnable(level)) return;
  CtxBy(
      level, ctx,
      [](std::string& out, bool escaped, std::size_t tail, const void* f) {
        (*static_cast<const F*>(f))(out, escaped, tail);
      },
      &write);
}

// Sw with the message that `write(std::string& out, bool escaped,
// std::size_t tail)` appends (see MsgBy).
template <class F>
void SwBy(int level, const F& write, std::span<const FormatArg> kvs) {
  if (!IsEnable(level)) return;
  MsgBy(
      level,
      [](std::string& out, bool escaped, std::size_t tail, const void* f) {
        (*static_cast<const F*>(f))(out, escaped, tail);
      },
      &write, kvs);
}
}  // namespace detail

// ---- Context-aware calls: the message, then the request identifiers ----------

inline void Debug(const Context& ctx, std::string_view msg) {
  if (IsEnable(kDebugLevel)) detail::Ctx(kDebugLevel, ctx, msg);
}
inline void Info(const Context& ctx, std::string_view msg) {
  if (IsEnable(kInfoLevel)) detail::Ctx(kInfoLevel, ctx, msg);
}

// The message is the format applied to the arguments.
template <class... Args>
void Debugf(const Context& ctx, std::string_view format, const Args&... args) {
  detail::Ctxf<kDebugLevel>(ctx, format, args...);
}
template <class... Args>
void Infof(const Context& ctx, std::string_view format, const Args&... args) {
  detail::Ctxf<kInfoLevel>(ctx, format, args...);
}
template <class... Args>
void Warnf(const Context& ctx, std::string_view format, const Args&... args) {
  detail::Ctxf<kWarnLevel>(ctx, format, args...);
}
template <class... Args>
void Errorf(const Context& ctx, std::string_view format, const Args&... args) {
  detail::Ctxf<kErrorLevel>(ctx, format, args...);
}

// ---- Calls without context ---------------------------------------------------

// The format applied to the arguments; with no arguments the format is the
// message as it is.
template <class... Args>
void Debugsf(std::string_view format, const Args&... args) {
  detail::Sf<kDebugLevel>(format, args...);
}
template <class... Args>
void Infosf(std::string_view format, const Args&... args) {
  detail::Sf<kInfoLevel>(format, args...);
}
// An info line whose message `write(std::string& out, bool escaped,
// std::size_t tail)` appends (see detail::MsgBy): a long message goes into
// the line without a copy of its own.
template <class F>
void InfosBy(const F& write) {
  detail::SwBy(kInfoLevel, write, {});
}
template <class... Args>
void Warnsf(std::string_view format, const Args&... args) {
  detail::Sf<kWarnLevel>(format, args...);
}
template <class... Args>
void Errorsf(std::string_view format, const Args&... args) {
  detail::Sf<kErrorLevel>(format, args...);
}

// The values printed as kit::Sprint does: a blank only between two
// neighbours of which neither is a text.
template <class... Args>
void Infos(const Args&... values) {
  detail::S<kInfoLevel>(values...);
}
template <class... Args>
void Errors(const Args&... values) {
  detail::S<kErrorLevel>(values...);
}

// The message followed by key/value pairs (text key, then value) as JSON
// fields: texts as JSON strings, numbers and booleans as themselves, any
// other value as the JSON string of its %v form. A key that is not a text is
// written as its %v form; a last key without a value gets null.
template <class... Args>
void Infosw(std::string_view msg, const Args&... kvs) {
  detail::Sw<kInfoLevel>(msg, kvs...);
}
template <class... Args>
void Debugsw(std::string_view msg, const Args&... kvs) {
  detail::Sw<kDebugLevel>(msg, kvs...);
}

}  // namespace kit::log
