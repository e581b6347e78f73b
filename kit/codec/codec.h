// Codecs: the value a caller sends or receives turned into the bytes of a
// message body and back.
//
// Three codecs exist: JSON, raw text, and the automatic codec, which writes
// scalars as plain text and everything else as JSON. The automatic codec is the
// default for requests and replies (DefaultRequestCodec, DefaultResponseCodec).
//
// Values and targets travel as CodecValue, a small type-erased view made with
//   ValueOf(x)   a value (read only)
//   Ref(x)       a reference to storage that a decoder may write; Ref(p) with a
//                null pointer is an absent reference
//   ByValue(x)   a target passed by value (decoders never write it)
//   Absent()     no value at all
// Numbers and booleans given by value are copied; anything else is referred
// to like a std::string_view: the object must outlive the CodecValue. It knows whether it is absent
// or a reference, the scalar kind of the value, and how to read and write the value as JSON.
//
// Thread-safe: encoders, decoders and codecs hold no mutable state; the two
// default codecs are made once and then only read.
#pragma once

#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "kit/common/format.h"
#include "kit/common/json.h"
#include "kit/common/result.h"

namespace kit::codec {

enum class Kind : std::uint8_t {
  kOther,
  kText,
  kBytes,
  kInt8,
  kInt16,
  kInt32,
  kInt64,
  kUint8,
  kUint16,
  kUint32,
  kUint64,
  kFloat32,
  kFloat64,
  kBool,
};

namespace detail {

// What a CodecValue can do with the object it refers to; one table per type.
struct Ops {
  void (*print)(FormatState& st, const void* p);
  bool print_as_address;  // a reference to it prints as an address
  std::string (*type_name)();
  Result<std::string> (*marshal)(const void* p);
  Result<void> (*unmarshal)(std::string_view text, void* p);  // null when read only
  // Scalars, as the kind says.
  std::string_view (*get_text)(const void* p);
  std::int64_t (*get_int)(const void* p);
  std::uint64_t (*get_uint)(const void* p);
  double (*get_float)(const void* p);
  void (*set_text)(void* p, std::string_view text);
  void (*set_int)(void* p, std::int64_t v);  // keeps the low bits
  void (*set_float)(void* p, double v);
};

template <class T>
constexpr Kind KindOf() {
  using U = std::remove_cvref_t<T>;
  if constexpr (std::is_same_v<U, bool>) {
    return Kind::kBool;
  } else if constexpr (std::is_integral_v<U>) {
    constexpr Kind kSigned[] = {Kind::kInt8, Kind::kInt16, Kind::kInt32, Kind::kInt64};
    constexpr Kind kUnsigned[] = {Kind::kUint8, Kind::kUint16, Kind::kUint32, Kind::kUint64};
    constexpr int idx = sizeof(U) == 1 ? 0 : sizeof(U) == 2 ? 1 : sizeof(U) == 4 ? 2 : 3;
    return std::is_signed_v<U> ? kSigned[idx] : kUnsigned[idx];
  } else if constexpr (std::is_same_v<U, float>) {
    return Kind::kFloat32;
  } else if constexpr (std::is_same_v<U, double>) {
    return Kind::kFloat64;
  } else if constexpr (fmt_detail::StringLike<U>) {
    return Kind::kText;
  } else if constexpr (std::is_same_v<U, std::vector<std::uint8_t>>) {
    return Kind::kBytes;
  } else {
    return Kind::kOther;
  }
}

template <class T>
concept Addressed = (Record<T> || fmt_detail::MapLike<T> ||
                     fmt_detail::RangeLike<T>)&&!std::is_same_v<T, std::vector<std::uint8_t>>;

template <class T>
std::string_view TextOf(const T& v) {
  if constexpr (std::is_same_v<T, std::vector<std::uint8_t>>) {
    return std::string_view(reinterpret_cast<const char*>(v.data()), v.size());
  } else if constexpr (fmt_detail::StringLike<T>) {
    return std::string_view(v);
  } else {
    return {};
  }
}

template <class T, bool kWritable>
struct OpsFor {
  static void Print(FormatState& st, const void* p) {
    const T& v = *static_cast<const T*>(p);
    if constexpr (json::detail::HasToHook<T> && !fmt_detail::HasHook<T> && !Record<T>) {
      // A type with only a JSON form prints as its JSON text.
      fmt_detail::PrintString(st, json::detail::HookText(json::detail::DescOf<T>(), &v));
    } else {
      fmt_detail::Print(st, v);
    }
  }
  static std::string Name() { return json::detail::TypeName<T>(); }
  static Result<std::string> Marshal(const void* p) {
    return json::Marshal(*static_cast<const T*>(p));
  }
  static Result<void> Unmarshal(std::string_view text, void* p) {
    return json::Unmarshal(text, *static_cast<T*>(p));
  }
  static std::string_view GetText(const void* p) { return TextOf(*static_cast<const T*>(p)); }
  static std::int64_t GetInt(const void* p) {
    if constexpr (std::is_arithmetic_v<T>)
      return static_cast<std::int64_t>(*static_cast<const T*>(p));
    return 0;
  }
  static std::uint64_t GetUint(const void* p) {
    if constexpr (std::is_arithmetic_v<T>)
      return static_cast<std::uint64_t>(*static_cast<const T*>(p));
    return 0;
  }
  static double GetFloat(const void* p) {
    if constexpr (std::is_arithmetic_v<T>) return static_cast<double>(*static_cast<const T*>(p));
    return 0;
  }
  static void SetText(void* p, std::string_view text) {
    if constexpr (std::is_same_v<T, std::string>) {
      static_cast<T*>(p)->assign(text);
    } else if constexpr (std::is_same_v<T, std::vector<std::uint8_t>>) {
      static_cast<T*>(p)->assign(text.begin(), text.end());
    }
  }
  static void SetInt(void* p, std::int64_t v) {
    if constexpr (std::is_arithmetic_v<T>) *static_cast<T*>(p) = static_cast<T>(v);
  }
  static void SetFloat(void* p, double v) {
    if constexpr (std::is_arithmetic_v<T>) *static_cast<T*>(p) = static_cast<T>(v);
  }

  static constexpr auto UnmarshalFn() {
    if constexpr (kWritable) {
      return &Unmarshal;
    } else {
      return static_cast<Result<void> (*)(std::string_view, void*)>(nullptr);
    }
  }

  static constexpr Ops kOps = {
      &Print,  !Addressed<T>, &Name,     &Marshal, UnmarshalFn(), &GetText,
      &GetInt, &GetUint,      &GetFloat, &SetText, &SetInt,       &SetFloat,
  };
};

}  // namespace detail

class CodecValue {
 public:
  // Absent.
  CodecValue() = default;
  CodecValue(const void* cptr, void* mptr, const detail::Ops* ops, Kind kind, bool reference)
      : cptr_(cptr), mptr_(mptr), ops_(ops), kind_(kind), reference_(reference) {}
  // A number or boolean value held by copy.
  template <class T>
  requires std::is_arithmetic_v<T>
  static CodecValue Copy(T v, const detail::Ops* ops) {
    static_assert(sizeof(T) <= sizeof(Inline));
    CodecValue c(nullptr, nullptr, ops, detail::KindOf<T>(), false);
    std::memcpy(c.inline_.bytes, &v, sizeof(T));
    c.has_inline_ = true;
    return c;
  }

  // No value at all, or a null reference.
  bool absent() const { return data() == nullptr; }
  // A reference to storage (possibly a null one); otherwise a value.
  bool is_reference() const { return reference_; }
  Kind kind() const { return kind_; }
  // The type's name in error texts; empty when nothing is known of it.
  std::string TypeName() const { return ops_ ? ops_->type_name() : std::string(); }

  // The value read as its kind says (only for a present value of that kind).
  std::string_view text() const { return ops_->get_text(data()); }
  std::int64_t int_value() const { return ops_->get_int(data()); }
  std::uint64_t uint_value() const { return ops_->get_uint(data()); }
  double float_value() const { return ops_->get_float(data()); }
  bool bool_value() const { return ops_->get_int(data()) != 0; }

  // Writes through a present reference of that kind; integers keep the low
  // bits of v.
  void SetText(std::string_view v) const { ops_->set_text(mptr_, v); }
  void SetInt(std::int64_t v) const { ops_->set_int(mptr_, v); }
  void SetFloat(double v) const { ops_->set_float(mptr_, v); }
  void SetBool(bool v) const { ops_->set_int(mptr_, v ? 1 : 0); }

  // The value as JSON (present values only).
  Result<std::string> MarshalJson() const { return ops_->marshal(data()); }
  // Reads JSON into a present writable reference.
  Result<void> UnmarshalJson(std::string_view text) const { return ops_->unmarshal(text, mptr_); }
  // A present reference that decoders may write (not one made by ValueOf).
  bool writable() const { return reference_ && mptr_ != nullptr; }

  // Prints like the value it holds; a reference to a record, map or list as
  // &value, to anything else as its address; absent as <nil>.
  friend void KitFormat(FormatState& st, const CodecValue& v);

 private:
  union Inline {
    std::uint64_t align;
    unsigned char bytes[8];
  };
  const void* data() const { return has_inline_ ? static_cast<const void*>(inline_.bytes) : cptr_; }

  const void* cptr_ = nullptr;
  void* mptr_ = nullptr;
  const detail::Ops* ops_ = nullptr;
  Kind kind_ = Kind::kOther;
  bool reference_ = false;
  bool has_inline_ = false;
  Inline inline_{};
};

// A target of Decode: the same view.
using CodecTarget = CodecValue;

inline CodecValue Absent() { return CodecValue(); }

// A value. Numbers and booleans are copied; anything else is viewed. A
// pointer (raw or smart) is taken as a reference to what it points at, absent
// when null.
template <class T>
CodecValue ValueOf(const T& x) {
  using U = std::remove_cvref_t<T>;
  if constexpr (std::is_arithmetic_v<U>) {
    return CodecValue::Copy(x, &detail::OpsFor<U, false>::kOps);
  } else if constexpr (std::is_same_v<U, const char*> || std::is_same_v<U, char*>) {
    if (x == nullptr) return CodecValue();
    return CodecValue(&x, nullptr, &detail::OpsFor<U, false>::kOps, Kind::kText, false);
  } else if constexpr (std::is_pointer_v<U> || fmt_detail::IsSmartPtr<U>::value) {
    using P = std::remove_cvref_t<decltype(*x)>;
    if (!x)
      return CodecValue(nullptr, nullptr, &detail::OpsFor<P, false>::kOps, detail::KindOf<P>(),
                        true);
    return CodecValue(&*x, nullptr, &detail::OpsFor<P, false>::kOps, detail::KindOf<P>(), true);
  } else if constexpr (std::is_array_v<U>) {
    // A string literal.
    using P = const std::remove_extent_t<U>*;
    static_assert(std::is_same_v<P, const char*>, "only character arrays are values");
    return CodecValue(&x, nullptr, &detail::OpsFor<U, false>::kOps, Kind::kText, false);
  } else {
    return CodecValue(&x, nullptr, &detail::OpsFor<U, false>::kOps, detail::KindOf<U>(), false);
  }
}

// A target passed by value: decoders never write it.
template <class T>
CodecValue ByValue(const T& x) {
  if constexpr (std::is_arithmetic_v<T>) {
    return CodecValue::Copy(x, &detail::OpsFor<T, false>::kOps);
  } else {
    return CodecValue(&x, nullptr, &detail::OpsFor<T, false>::kOps, detail::KindOf<T>(), false);
  }
}

// A reference to storage.
template <class T>
CodecValue Ref(T& x) {
  static_assert(!std::is_const_v<T>, "a reference target must be writable");
  static_assert(detail::KindOf<T>() != Kind::kText || std::is_same_v<T, std::string>,
                "a text target must be a std::string");
  return CodecValue(&x, &x, &detail::OpsFor<T, true>::kOps, detail::KindOf<T>(), true);
}

// A reference through a pointer: absent when null.
template <class T>
CodecValue Ref(T* p) {
  static_assert(!std::is_const_v<T>, "a reference target must be writable");
  static_assert(detail::KindOf<T>() != Kind::kText || std::is_same_v<T, std::string>,
                "a text target must be a std::string");
  return CodecValue(p, p, &detail::OpsFor<T, true>::kOps, detail::KindOf<T>(), true);
}

class Encoder {
 public:
  virtual ~Encoder() = default;
  virtual Result<std::string> Encode(const CodecValue& v) const = 0;
};

class Decoder {
 public:
  virtual ~Decoder() = default;
  virtual Result<void> Decode(std::string_view bytes, const CodecTarget& target) const = 0;
};

using EncoderPtr = std::shared_ptr<const Encoder>;
using DecoderPtr = std::shared_ptr<const Decoder>;

class Codec {
 public:
  virtual ~Codec() = default;
  virtual DecoderPtr Decoder() const = 0;
  virtual EncoderPtr Encoder() const = 0;
};

using CodecPtr = std::shared_ptr<const Codec>;

// JSON: an absent value is empty bytes; everything else the JSON text.
class JSONEncoder final : public Encoder {
 public:
  Result<std::string> Encode(const CodecValue& v) const override;
};
class JSONDecoder final : public Decoder {
 public:
  Result<void> Decode(std::string_view bytes, const CodecTarget& target) const override;
};

// Raw text: texts and byte sequences only, as they are.
class TextEncoder final : public Encoder {
 public:
  Result<std::string> Encode(const CodecValue& v) const override;
};
class TextDecoder final : public Decoder {
 public:
  Result<void> Decode(std::string_view bytes, const CodecTarget& target) const override;
};

// Automatic: scalars as plain text, anything else through the complex-object
// coder (JSON in the built codec).
class AutoEncoder final : public Encoder {
 public:
  Result<std::string> Encode(const CodecValue& v) const override;
  EncoderPtr ComplexObjectEncoder;
};
class AutoDecoder final : public Decoder {
 public:
  Result<void> Decode(std::string_view bytes, const CodecTarget& target) const override;
  DecoderPtr ComplexObjectDecoder;
};

CodecPtr BuildJSONCodec();
CodecPtr BuildTextCodec();
// Always hands out the given encoder and decoder.
CodecPtr BuildCustomCodec(EncoderPtr encoder, DecoderPtr decoder);
CodecPtr BuildAutoCodecWithJSONCodec();
// The same encoder and decoder as BuildAutoCodecWithJSONCodec, made once and
// handed out on every call (they hold no state), for codecs used per message.
CodecPtr BuildSharedAutoCodecWithJSONCodec();

// The codecs of every new request and every new reply; made once, never
// replaced.
const CodecPtr& DefaultRequestCodec();
const CodecPtr& DefaultResponseCodec();

}  // namespace kit::codec
