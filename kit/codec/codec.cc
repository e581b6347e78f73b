/*
 * Provides the JSON, plain-text and automatic encoders and decoders. The automatic pair writes
 * scalars as text and hands other kinds to a JSON encoder or decoder. FactoryCodec wraps each pair
 * and calls its factory on every Encoder() or Decoder() request. The builders differ only in
 * whether a fresh object is made on each call or the same pair is shared. The default request and
 * response codecs are two separate shared automatic codecs.
 */
#include "kit/codec/codec.h"

#include <charconv>
#include <cmath>
#include <utility>

#include "kit/common/error.h"
#include "kit/common/text.h"

namespace kit::codec {

namespace {

// Every error built in this file carries this code.
constexpr std::string_view kCode = code::kSystemInternalError;

// Fixed-point with six fraction digits, no exponent; NaN, +Inf, -Inf.
std::string FixedSix(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  // The largest double has 309 integer digits; add a sign, a point and six digits, and 400 bytes
  // is enough.
  char buf[400];  // 309 integer digits at most, a sign, a point and six digits
  // For example, 1.5 gives "1.500000" and -0.25 gives "-0.250000".
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, 6);
  return std::string(buf, r.ptr);
}

// The number parsers' refusals quote the text they read; a request body must
// not come back in an error text, so only the parser and the reason stay.
Error WithoutInput(std::string_view parser, const Error& e) {
  // The kind of refusal is told only from the end of the parser's text; anything else is reported
  // as invalid syntax.
  const bool range = e.Text().ends_with("value out of range");
  return PlainErrorf("%s: %s", parser, range ? "value out of range" : "invalid syntax");
}

bool IsSignedInt(Kind k) {
  return k == Kind::kInt8 || k == Kind::kInt16 || k == Kind::kInt32 || k == Kind::kInt64;
}

// Each Encoder() or Decoder() call runs the stored factory, so sharing depends on what the factory
// returns.
class FactoryCodec final : public Codec {
 public:
  FactoryCodec(std::function<EncoderPtr()> encoder, std::function<DecoderPtr()> decoder)
      : encoder_(std::move(encoder)), decoder_(std::move(decoder)) {}
  DecoderPtr Decoder() const override { return decoder_(); }
  EncoderPtr Encoder() const override { return encoder_(); }

 private:
  std::function<EncoderPtr()> encoder_;
  std::function<DecoderPtr()> decoder_;
};

}  // namespace

void KitFormat(FormatState& st, const CodecValue& v) {
  // A value with no type operations, or an absent value, prints as nil.
  if (v.ops_ == nullptr || v.absent()) {
    fmt_detail::PrintNil(st);
    return;
  }
  // A reference prints as an address when its type asks for that; otherwise it is printed with a
  // leading '&'.
  if (v.reference_) {
    if (v.ops_->print_as_address) {
      fmt_detail::PrintPointer(st, v.data());
      return;
    }
    st.out += '&';
  }
  v.ops_->print(st, v.data());
}

// ---- JSON ----

Result<std::string> JSONEncoder::Encode(const CodecValue& v) const {
  // An absent value encodes to an empty string, not to "null".
  if (v.absent()) return std::string();
  auto r = v.MarshalJson();
  if (!r) return Fail(Wrap(kCode, r.error()));
  return r;
}

Result<void> JSONDecoder::Decode(std::string_view bytes, const CodecTarget& target) const {
  // Empty input, or an absent target, succeeds and leaves the target unchanged.
  if (bytes.empty() || target.absent()) return {};
  if (!target.writable()) {
    return Fail(Wrap(kCode, Error("json: Unmarshal(non-pointer " + target.TypeName() + ")")));
  }
  auto r = target.UnmarshalJson(bytes);
  if (!r) return Fail(Wrap(kCode, r.error()));
  return {};
}

// ---- Text ----

Result<std::string> TextEncoder::Encode(const CodecValue& v) const {
  if (v.absent()) return std::string();
  // Only text and byte kinds are taken; their bytes are copied as they are.
  if (v.kind() == Kind::kText || v.kind() == Kind::kBytes) return std::string(v.text());
  return Fail(Errorf(kCode, "failed to encode[%++v], unsupport type", v));
}

Result<void> TextDecoder::Decode(std::string_view bytes, const CodecTarget& target) const {
  if (bytes.empty() || target.absent()) return {};
  if (target.kind() == Kind::kText || target.kind() == Kind::kBytes) {
    // A target passed by value is taken without effect.
    if (target.writable()) target.SetText(bytes);
    return {};
  }
  return Fail(Errorf(kCode, "failed to decode[%++v],unsupport type", target));
}

// ---- Automatic ----

Result<std::string> AutoEncoder::Encode(const CodecValue& v) const {
  if (v.absent()) return std::string();
  switch (v.kind()) {
    case Kind::kText:
      // Text is quoted, so the decoder's Unquote can read it back.
      return kit::Quote(v.text());
    case Kind::kInt8:
    case Kind::kInt16:
    case Kind::kInt32:
    case Kind::kInt64:
      return std::to_string(v.int_value());
    case Kind::kUint8:
    case Kind::kUint16:
    case Kind::kUint32:
      return std::to_string(v.uint_value());
    case Kind::kUint64:
      // The same 64 bits as a signed number; the decoder reads them back.
      return std::to_string(static_cast<std::int64_t>(v.uint_value()));
    case Kind::kFloat32:
    case Kind::kFloat64:
      return FixedSix(v.float_value());
    case Kind::kBool:
      return std::string(v.bool_value() ? "true" : "false");
    case Kind::kBytes:
    case Kind::kOther:
      break;
  }
  // Byte sequences and other kinds go to the complex encoder if one is set; otherwise encoding
  // fails.
  if (ComplexObjectEncoder) return ComplexObjectEncoder->Encode(v);
  return Fail(Errorf(kCode, "failed to encode[%++v], unsupport type", v));
}

Result<void> AutoDecoder::Decode(std::string_view bytes, const CodecTarget& target) const {
  if (bytes.empty() || target.absent()) return {};
  if (!target.writable()) {
    return Fail(Errorf(kCode, "The parameter of receiver(`v`) must be a pointer!"));
  }
  Kind k = target.kind();
  if (IsSignedInt(k) || k == Kind::kUint8 || k == Kind::kUint32 || k == Kind::kUint64) {
    // Parsed as a signed 64-bit number; the target keeps its low bits.
    auto n = ParseInt(bytes);
    // The error drops the input text and keeps only the reason.
    if (!n) return Fail(WithoutInput("ParseInt", n.error()));
    target.SetInt(*n);
    return {};
  }
  if (k == Kind::kFloat32 || k == Kind::kFloat64) {
    auto f = ParseFloat(bytes, k == Kind::kFloat32 ? 32 : 64);
    if (!f) return Fail(WithoutInput("ParseFloat", f.error()));
    target.SetFloat(*f);
    return {};
  }
  if (k == Kind::kText) {
    auto s = Unquote(bytes);
    // An Unquote failure is returned as it is, without the code used elsewhere.
    if (!s) return Fail(std::move(s).error());
    target.SetText(*s);
    return {};
  }
  if (k == Kind::kBool) {
    auto b = ParseBoolText(bytes);
    // The error names only the reason, not the input.
    if (!b) return Fail(Errorf(kCode, "failed to parseBool: invalid syntax"));
    target.SetBool(*b);
    return {};
  }
  // Unsigned 16-bit numbers, byte sequences and everything else.
  if (ComplexObjectDecoder) return ComplexObjectDecoder->Decode(bytes, target);
  return Fail(Errorf(kCode, "failed to decode[%++v], invalid type", target));
}

// ---- Builders ----

CodecPtr BuildJSONCodec() {
  return std::make_shared<FactoryCodec>([] { return std::make_shared<JSONEncoder>(); },
                                        [] { return std::make_shared<JSONDecoder>(); });
}

CodecPtr BuildTextCodec() {
  return std::make_shared<FactoryCodec>([] { return std::make_shared<TextEncoder>(); },
                                        [] { return std::make_shared<TextDecoder>(); });
}

CodecPtr BuildCustomCodec(EncoderPtr encoder, DecoderPtr decoder) {
  // Each lambda holds its shared pointer, so every call returns the same encoder or decoder.
  return std::make_shared<FactoryCodec>([encoder] { return encoder; },
                                        [decoder] { return decoder; });
}

namespace {

std::shared_ptr<AutoEncoder> NewAutoEncoderWithJSON() {
  auto e = std::make_shared<AutoEncoder>();
  e->ComplexObjectEncoder = std::make_shared<JSONEncoder>();
  return e;
}

std::shared_ptr<AutoDecoder> NewAutoDecoderWithJSON() {
  auto d = std::make_shared<AutoDecoder>();
  d->ComplexObjectDecoder = std::make_shared<JSONDecoder>();
  return d;
}

}  // namespace

CodecPtr BuildAutoCodecWithJSONCodec() {
  // A new encoder or decoder is made on each call.
  return std::make_shared<FactoryCodec>([] { return NewAutoEncoderWithJSON(); },
                                        [] { return NewAutoDecoderWithJSON(); });
}

CodecPtr BuildSharedAutoCodecWithJSONCodec() {
  // One encoder and one decoder are made now and shared by every caller.
  return BuildCustomCodec(NewAutoEncoderWithJSON(), NewAutoDecoderWithJSON());
}

const CodecPtr& DefaultRequestCodec() {
  // Built once, on first use; the request and response codecs are separate objects.
  static const CodecPtr codec = BuildSharedAutoCodecWithJSONCodec();
  return codec;
}

const CodecPtr& DefaultResponseCodec() {
  static const CodecPtr codec = BuildSharedAutoCodecWithJSONCodec();
  return codec;
}

}  // namespace kit::codec
