/*
 * Carries errors as a shared, immutable Rep, either a plain text with a type name or a coded error
 * wrapping a cause, with format arguments, a prefix, extra keys and captured program counters.
 * Each With method copies the Rep and changes one field, so an Error value never changes once
 * made. Captured stacks are kept as raw addresses and resolved to frames only when printed,
 * through one process-wide cache of symbolised addresses. Two global tables shape output: a code
 * mapping read by GetFinalErrorCode, and translated message templates read by GetI18nMessage;
 * WrapError joins both into a response body.
 */
#include "kit/common/error.h"

#include <backtrace.h>
#include <cxxabi.h>
#include <execinfo.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <shared_mutex>
#include <sstream>
#include <unordered_map>

#include "kit/common/template.h"
#include "kit/common/text.h"

namespace kit {

namespace {
// Null until SetFaultLineSink installs a function; until then fault lines go to stderr.
std::atomic<FaultLineSink> g_fault_sink{nullptr};

void ReportFault(std::string_view line) {
  if (FaultLineSink sink = g_fault_sink.load(std::memory_order_acquire)) {
    sink(line);
  } else {
    std::fprintf(stderr, "%.*s\n", static_cast<int>(line.size()), line.data());
  }
}
}  // namespace

void SetFaultLineSink(FaultLineSink sink) { g_fault_sink.store(sink, std::memory_order_release); }

struct Error::Rep {
  bool coded = false;
  std::string code;
  std::string text;       // plain errors: their text
  std::string type_name;  // plain errors: their type's name
  std::optional<Error> cause;
  std::vector<FormatValue> args;
  std::vector<std::uintptr_t> stack;
  std::string prefix;
  std::map<std::string, std::string> ext_kv;
  std::map<std::string, std::string> ext_header;
  std::string duplicate_error_code_to;
  mutable std::once_flag frames_once;
  mutable std::vector<StackFrame> frames;

  Rep() = default;
  // Copies every field except frames_once and frames: std::once_flag cannot be copied, so each
  // copy made by a With method resolves its own frames on first use.
  Rep(const Rep& o)
      : coded(o.coded),
        code(o.code),
        text(o.text),
        type_name(o.type_name),
        cause(o.cause),
        args(o.args),
        stack(o.stack),
        prefix(o.prefix),
        ext_kv(o.ext_kv),
        ext_header(o.ext_header),
        duplicate_error_code_to(o.duplicate_error_code_to) {}
};

namespace {

// code() returns a reference, so plain errors need a string that outlives every call.
const std::string kEmpty;
const std::map<std::string, std::string> kEmptyMap;
const std::vector<FormatValue> kNoArgs;
const std::vector<StackFrame> kNoFrames;

constexpr std::string_view kPlainType = "kit.PlainError";
constexpr std::string_view kWrapType = "kit.WrapError";
constexpr std::string_view kCodedType = "kit.Error";

// ---- stack resolution -------------------------------------------------------

std::string Demangle(const char* name) {
  // __cxa_demangle allocates with malloc and reports success as status 0; on any other status the
  // mangled name is kept, and free of a null pointer does nothing.
  if (name == nullptr) return {};
  int status = 0;
  char* d = abi::__cxa_demangle(name, nullptr, nullptr, &status);
  std::string out = (status == 0 && d != nullptr) ? d : name;
  std::free(d);
  return out;
}

// Splits a qualified function name into its namespace part and the rest:
// "kit::log::Init(int)" -> ("kit::log", "Init(int)").
void SplitName(const std::string& full, std::string& package, std::string& name) {
  // Find the last "::" outside parentheses and template brackets.
  int depth = 0;
  // Tracks bracket depth so that "::" inside a template or parameter list is skipped:
  // "std::vector<a::b>::push_back(int)" splits into "std::vector<a::b>" and "push_back(int)".
  std::size_t cut = std::string::npos;
  for (std::size_t i = 0; i + 1 < full.size(); ++i) {
    char c = full[i];
    if (c == '(' || c == '<') ++depth;
    if (c == ')' || c == '>') --depth;
    if (depth == 0 && c == ':' && full[i + 1] == ':') cut = i;
  }
  if (cut == std::string::npos) {
    package.clear();
    name = full;
    return;
  }
  package = full.substr(0, cut);
  name = full.substr(cut + 2);
}

void ErrorCallback(void*, const char*, int) {}

struct PcInfo {
  std::string file;
  int line = 0;
  std::string function;
};

// Called once per logical frame at a pc, the innermost inlined one first.
int PcInfoCallback(void* data, std::uintptr_t, const char* file, int line, const char* function) {
  auto* infos = static_cast<std::vector<PcInfo>*>(data);
  // An entry with neither file nor function adds nothing, so the syminfo fallback can run when
  // every entry was empty.
  if (file == nullptr && function == nullptr) return 0;
  infos->push_back(PcInfo{file ? file : "", line, function ? Demangle(function) : ""});
  return 0;
}

void SymCallback(void* data, std::uintptr_t, const char* symname, std::uintptr_t, std::uintptr_t) {
  auto* infos = static_cast<std::vector<PcInfo>*>(data);
  if (symname != nullptr) infos->push_back(PcInfo{"", 0, Demangle(symname)});
}

StackFrame ToFrame(std::uintptr_t pc, const PcInfo& info) {
  StackFrame f;
  f.ProgramCounter = pc;
  f.File = info.file;
  f.LineNumber = info.line;
  SplitName(info.function, f.Package, f.Name);
  return f;
}

// Every logical frame at pc, innermost first; frames of the inlined error
// makers in error.h are left out so that a stack starts where the error was made.
std::vector<StackFrame> ResolvePcUncached(backtrace_state* state, std::uintptr_t pc) {
  std::vector<PcInfo> infos;
  if (pc > 0 && state != nullptr) {
    // A captured pc is a return address, just past the call; one byte back points into the call
    // itself, so the reported line is the calling line.
    backtrace_pcinfo(state, pc - 1, PcInfoCallback, ErrorCallback, &infos);
    if (infos.empty()) backtrace_syminfo(state, pc - 1, SymCallback, ErrorCallback, &infos);
  }
  std::vector<StackFrame> frames;
  for (const auto& info : infos) {
    std::string_view file = info.file;
    // Error.h frames are dropped only when the pc resolved to several logical frames, so a pc
    // never ends with no frame from this filter.
    if (infos.size() > 1 && file.ends_with("kit/common/error.h")) continue;
    frames.push_back(ToFrame(pc, info));
  }
  // Keeps one frame per pc even when nothing resolved, built from the pc alone.
  if (frames.empty()) frames.push_back(StackFrame{"", 0, "", "", pc});
  return frames;
}

// What one program counter resolves to, with the printed text of each frame
// (its source line read once).
struct ResolvedPc {
  std::vector<StackFrame> frames;
  std::string text;
  // Only the error module's own code: an error maker of error.h that the
  // compiler kept out of line, or error.cc's capture (a sanitizer's runtime
  // may add a frame of its own below the one counted on).
  bool maker_only = false;
};

// The process's one symbolizer. The debug-information tables are built once,
// on the first resolution, and every resolved address is kept: the program's
// code is finite, so the cache is bounded by it. One lock serialises the
// table reader, which is not safe for concurrent first use; later
// resolutions of known addresses only take the lock to look them up.
class Symbolizer {
 public:
  static Symbolizer& Get() {
    static auto* s = new Symbolizer();  // never torn down: errors print at exit too
    return *s;
  }

  std::shared_ptr<const ResolvedPc> Resolve(std::uintptr_t pc) {
    // Allocated before taking the lock, to keep the locked part short.
    auto r = std::make_shared<ResolvedPc>();
    {
      std::lock_guard lock(mu_);
      auto it = cache_.find(pc);
      if (it != cache_.end()) return it->second;
      if (state_ == nullptr) {
        // Built on first resolution and kept for the process's life; threaded is 0 because mu_
        // already serialises every call into the reader.
        state_ = backtrace_create_state(nullptr, /*threaded=*/0, nullptr, nullptr);
      }
      r->frames = ResolvePcUncached(state_, pc);
    }
    // The source lines are read outside the lock; a thread that resolved the
    // same address meanwhile keeps its entry.
    r->maker_only = true;
    for (const auto& f : r->frames) {
      r->text += f.String();
      std::string_view file = f.File;
      if (!file.ends_with("kit/common/error.h") && !file.ends_with("kit/common/error.cc")) {
        r->maker_only = false;
      }
    }
    std::lock_guard lock(mu_);
    // emplace leaves an entry another thread stored meanwhile in place, and every caller gets that
    // stored entry back.
    return cache_.emplace(pc, std::move(r)).first->second;
  }

 private:
  std::mutex mu_;
  backtrace_state* state_ = nullptr;
  std::unordered_map<std::uintptr_t, std::shared_ptr<const ResolvedPc>> cache_;
};

std::shared_ptr<const ResolvedPc> ResolvePc(std::uintptr_t pc) {
  return Symbolizer::Get().Resolve(pc);
}

// The program counters of a captured stack that belong to it: leading
// frames of the error module itself are left out, like inlined makers.
template <class Fn>
void ForEachResolved(std::span<const std::uintptr_t> pcs, Fn&& fn) {
  // Only a leading run is skipped: once a frame outside the module is seen, later frames of the
  // module are printed too.
  bool leading = true;
  for (std::uintptr_t pc : pcs) {
    auto r = ResolvePc(pc);
    if (leading && r->maker_only) continue;
    leading = false;
    fn(*r);
  }
}

// ---- code mapping and translated messages ------------------------------------

std::shared_mutex g_mapping_mu;
// Looked up with the code lower-cased; entries are only added or overwritten, never removed.
std::map<std::string, std::string> g_mapping;
// Set once the mapping holds an entry; read first, without the lock.
std::atomic<bool> g_mapping_used{false};

std::mutex g_i18n_mu;
std::map<std::string, std::map<std::string, std::string>> g_i18n;  // lang -> key -> template

}  // namespace

// front() is the innermost logical frame at pc; ResolvePcUncached never returns an empty list.
StackFrame NewStackFrame(std::uintptr_t pc) { return ResolvePc(pc)->frames.front(); }

std::string StackFrame::SourceLine(std::string* error) const {
  std::ifstream in(File, std::ios::binary);
  if (File.empty() || !in) {
    if (error != nullptr) *error = "open " + File + ": no such file";
    return {};
  }
  std::stringstream ss;
  ss << in.rdbuf();
  std::string content = ss.str();
  // Pieces split at each line feed; a final piece follows the last one.
  std::int64_t pieces = 1;
  for (char c : content) pieces += c == '\n';
  if (LineNumber < 1 || LineNumber >= pieces) return "???";
  std::size_t pos = 0;
  // Each step moves pos just past the next line feed; the count check above ensures every find
  // here succeeds.
  for (std::int64_t k = 1; k < LineNumber; ++k) pos = content.find('\n', pos) + 1;
  std::size_t end = content.find('\n', pos);
  std::string_view line(content.data() + pos,
                        (end == std::string::npos ? content.size() : end) - pos);
  while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
  while (!line.empty() && (line.back() == ' ' || line.back() == '\t')) line.remove_suffix(1);
  return std::string(line);
}

std::string StackFrame::String() const {
  std::string out = Sprintf("%s:%d (0x%x)\n", File, LineNumber, ProgramCounter);
  std::string err;
  std::string src = SourceLine(&err);
  if (err.empty()) out += Sprintf("\t%s: %s\n", Name, src);
  return out;
}

// One more frame than asked is skipped, for CaptureStack itself, and the buffer caps the request
// at 128: skip 1 with max_depth 32 asks for 34 addresses and drops the first 2.
std::vector<std::uintptr_t> CaptureStack(int skip, int max_depth) {
  // One frame for CaptureStack itself.
  constexpr int kMaxBuf = 128;
  void* buf[kMaxBuf];
  int want = std::min(kMaxBuf, max_depth + skip + 1);
  int n = ::backtrace(buf, want);
  std::vector<std::uintptr_t> pcs;
  int first = skip + 1;
  if (n > first) {
    pcs.reserve(std::min(n - first, max_depth));
    for (int i = first; i < n && static_cast<int>(pcs.size()) < max_depth; ++i) {
      pcs.push_back(reinterpret_cast<std::uintptr_t>(buf[i]));
    }
  }
  return pcs;
}

std::string CurrentStackText(int skip, std::size_t max_bytes) {
  std::string out;
  for (std::uintptr_t pc : CaptureStack(skip + 1)) {
    out += ResolvePc(pc)->text;
    // A max_bytes of 0 means no limit; otherwise the text is cut at exactly max_bytes, even within
    // a frame.
    if (max_bytes > 0 && out.size() >= max_bytes) {
      out.resize(max_bytes);
      break;
    }
  }
  return out;
}

// ---- Error -------------------------------------------------------------------

Error::Error(std::string text) {
  auto rep = std::make_shared<Rep>();
  rep->text = std::move(text);
  rep->type_name = kPlainType;
  rep_ = std::move(rep);
}

bool Error::coded() const { return rep_->coded; }
const std::string& Error::code() const { return rep_->coded ? rep_->code : kEmpty; }

// A coded error's text is its cause's: "<nil>" with no cause, else "prefix: cause text" when a
// prefix is set.
std::string Error::Text() const {
  if (!rep_->coded) return rep_->text;
  if (!rep_->cause) return "<nil>";
  if (!rep_->prefix.empty()) return rep_->prefix + ": " + rep_->cause->Text();
  return rep_->cause->Text();
}

const Error* Error::cause() const { return rep_->cause ? &*rep_->cause : nullptr; }
const std::vector<FormatValue>& Error::args() const { return rep_->args; }
const std::string& Error::prefix() const { return rep_->prefix; }
const std::map<std::string, std::string>& Error::ext_kv() const { return rep_->ext_kv; }
const std::map<std::string, std::string>& Error::ext_header() const { return rep_->ext_header; }
const std::string& Error::duplicate_error_code_to() const { return rep_->duplicate_error_code_to; }

std::span<const std::uintptr_t> Error::Callers() const { return rep_->stack; }

const std::vector<StackFrame>& Error::StackFrames() const {
  // Resolved once per Rep and safe to call from several threads; the frames then stay fixed for
  // that Rep.
  std::call_once(rep_->frames_once, [&] {
    rep_->frames.reserve(rep_->stack.size());
    ForEachResolved(rep_->stack, [&](const ResolvedPc& r) {
      rep_->frames.insert(rep_->frames.end(), r.frames.begin(), r.frames.end());
    });
  });
  return rep_->frames;
}

std::string Error::Stack() const {
  std::string out;
  ForEachResolved(rep_->stack, [&](const ResolvedPc& r) { out += r.text; });
  return out;
}

// A coded error reports its cause's type name when the cause is plain, so its type follows the
// underlying error.
std::string Error::TypeName() const {
  if (!rep_->coded) return rep_->type_name;
  if (!rep_->cause) return std::string(kCodedType);
  return rep_->cause->coded() ? std::string(kCodedType) : rep_->cause->rep_->type_name;
}

std::string Error::ErrorStack() const { return TypeName() + " " + Text() + "\n" + Stack(); }

std::string Error::ToStackString() const { return ErrorToString(this); }

bool Error::IsTimeoutError() const {
  const std::string& c = code();
  return c == code::kTimeout || c == code::kTimeout2 || c == code::kTimeout3;
}

// Looks up the template at "errors." plus the code in the given language; a plain error looks up
// "errors." alone. The lock covers only the table read, not the formatting.
std::string Error::GetI18nMessage(std::string_view lang) const {
  std::string tmpl;
  {
    std::lock_guard lock(g_i18n_mu);
    auto l = g_i18n.find(std::string(lang));
    if (l != g_i18n.end()) {
      auto k = l->second.find("errors." + code());
      if (k != l->second.end()) tmpl = k->second;
    }
  }
  if (tmpl.empty()) return Text();
  std::vector<FormatArg> fargs;
  fargs.reserve(rep_->args.size());
  for (const auto& a : rep_->args) fargs.emplace_back(a);
  std::string msg = VFormat(tmpl, fargs);
  // Falls back to Text() when formatting gives nothing, gives the bare code, or leaves "!(EXTRA"
  // in the message.
  if (msg.empty() || msg == code() || msg.find("!(EXTRA") != std::string::npos) return Text();
  return msg;
}

Error::Body Error::WrapError(std::string_view lang, std::string_view tmpl,
                             const std::optional<std::string>& data) const {
  // An error with no code, such as a plain one, is reported as a fault and answered with the
  // internal-error code.
  std::string c = code();
  if (c.empty()) {
    ReportFault("Error code is empty, setting `constant.SystemInternalError` to return!");
    c = code::kSystemInternalError;
  }
  std::string message = GetI18nMessage(lang);
  auto parsed = Template::Parse("error", tmpl);
  // A bad template still yields a body: the internal-error code, with the parse error as both
  // message and body text.
  if (!parsed) {
    std::string text = parsed.error().Text();
    return Body{GetFinalErrorCode(code::kSystemInternalError), text, text};
  }
  std::string stack = ErrorToString(this);
  // A non-empty INSTANCE_ID puts "[id]:" in front of the stack text.
  if (const char* inst = std::getenv("INSTANCE_ID"); inst != nullptr && *inst != '\0') {
    stack = Sprintf("[%s]:%s", inst, stack);
  }
  std::map<std::string, std::string, std::less<>> values;
  std::string final_code = GetFinalErrorCode(c);
  values["errorCode"] = final_code;
  values["errorMsg"] = JsonEscape(message, true);
  values["errorStack"] = JsonEscape(stack, true);
  values["data"] = data ? *data : "null";
  // Applied after the fixed keys, so an extra key named "errorCode" or "data" replaces the value
  // set above.
  for (const auto& [k, v] : rep_->ext_kv) values[k] = v;
  return Body{final_code, message, parsed->Execute(values)};
}

Error Error::WithPrefix(std::string prefix) const {
  // Copy-on-write: the new Error owns a fresh Rep, and the original, which may be shared with
  // other threads, stays as it was.
  auto rep = std::make_shared<Rep>(*rep_);
  rep->prefix = std::move(prefix);
  return Error(std::shared_ptr<const Rep>(std::move(rep)));
}

Error Error::WithExtKV(std::map<std::string, std::string> kv) const {
  auto rep = std::make_shared<Rep>(*rep_);
  rep->ext_kv = std::move(kv);
  return Error(std::shared_ptr<const Rep>(std::move(rep)));
}

Error Error::WithExtHeader(std::map<std::string, std::string> headers) const {
  auto rep = std::make_shared<Rep>(*rep_);
  rep->ext_header = std::move(headers);
  return Error(std::shared_ptr<const Rep>(std::move(rep)));
}

Error Error::WithDuplicateErrorCodeTo(std::string name) const {
  auto rep = std::make_shared<Rep>(*rep_);
  rep->duplicate_error_code_to = std::move(name);
  return Error(std::shared_ptr<const Rep>(std::move(rep)));
}

bool Error::HasCode(std::string_view c) const {
  // Walks the whole cause chain, so a code matches at any depth, not only on the outermost error.
  for (const Error* e = this; e != nullptr; e = e->cause()) {
    if (e->coded() && e->code() == c) return true;
  }
  return false;
}

Error MakeCoded(std::string_view c, std::optional<Error> cause, std::vector<std::uintptr_t> stack,
                std::vector<FormatValue> args) {
  auto rep = std::make_shared<Error::Rep>();
  rep->coded = true;
  rep->code = std::string(c);
  rep->cause = std::move(cause);
  rep->args = std::move(args);
  rep->stack = std::move(stack);
  return Error(std::shared_ptr<const Error::Rep>(std::move(rep)));
}

Error NewCoded(std::string_view c, std::optional<Error> cause, int skip,
               std::vector<FormatValue> args) {
  // The extra frame skipped here is NewCoded's own, so the stack starts at its caller.
  auto stack = CaptureStack(skip + 1);
  return MakeCoded(c, std::move(cause), std::move(stack), std::move(args));
}

Error PlainWrapping(std::string text, std::string type_name, std::optional<Error> cause) {
  auto rep = std::make_shared<Error::Rep>();
  rep->text = std::move(text);
  rep->type_name = std::move(type_name);
  rep->cause = std::move(cause);
  return Error(std::shared_ptr<const Error::Rep>(std::move(rep)));
}

Error Wrap(std::string_view c, const Error& cause, int skip, std::vector<FormatValue> args) {
  // A coded cause is returned unchanged, keeping its code and stack; c, args and the new capture
  // are discarded.
  if (cause.coded()) return cause;
  auto stack = CaptureStack(skip + 1);
  return MakeCoded(c, cause, std::move(stack), std::move(args));
}

Error VPlainErrorf(std::string_view format, std::span<const FormatArg> args) {
  std::vector<const Error*> wrapped;
  std::string text = VFormat(format, args, &wrapped);
  // Only the first wrapped error becomes the cause; any others live on only in the formatted text.
  if (wrapped.empty()) return Error(std::move(text));
  return PlainWrapping(std::move(text), std::string(kWrapType), *wrapped.front());
}

Error VErrorf(std::string_view c, std::string_view format, std::span<const FormatArg> args,
              std::vector<FormatValue> values) {
  // Captured before formatting, skipping VErrorf's frame; the cause made next is plain and has no
  // stack of its own.
  auto stack = CaptureStack(1);
  Error cause = VPlainErrorf(format, args);
  return MakeCoded(c, std::move(cause), std::move(stack), std::move(values));
}

std::string GetErrorCode(const Error& e) { return e.code(); }

std::string GetFinalErrorCode(std::string_view c) {
  // Reads the flag without the lock, so lookups cost nothing until a mapping has been set.
  if (!g_mapping_used.load(std::memory_order_acquire)) return std::string(c);
  std::shared_lock lock(g_mapping_mu);
  if (g_mapping.empty()) return std::string(c);
  auto it = g_mapping.find(ToLower(c));
  return it == g_mapping.end() ? std::string(c) : it->second;
}

void SetErrorCodeMapping(const std::map<std::string, std::string>& mapping) {
  std::unique_lock lock(g_mapping_mu);
  for (const auto& [k, v] : mapping) g_mapping[k] = v;
  // Merged into the existing table; the flag, once set, is never cleared.
  if (!g_mapping.empty()) g_mapping_used.store(true, std::memory_order_release);
}

std::string ErrorToString(const Error* e) {
  if (e == nullptr) return {};
  if (!e->coded()) return e->Text();
  if (e->cause() != nullptr) return e->ErrorStack();
  // A coded error with no cause is shown with the current stack, cut to 2048 bytes, instead of its
  // own.
  return Sprintf("Input Error instance invalid, stack frame=%s, please check,err=%++v",
                 CurrentStackText(1, 2048), *e);
}

void SetI18nMessage(std::string_view lang, std::string_view key, std::string_view tmpl) {
  std::lock_guard lock(g_i18n_mu);
  g_i18n[std::string(lang)][std::string(key)] = std::string(tmpl);
}

}  // namespace kit
