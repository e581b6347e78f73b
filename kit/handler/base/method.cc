/*
 * Holds the non-template parts of method tables: trimming type names, encoding results, forwarding
 * MethodInfo calls to its ops closures, and finding a method by name.
 */
#include "kit/handler/base/method.h"

namespace kit::handler {

namespace detail {

// Only "::" outside template arguments moves the start, so "kit::Foo<a::B>" gives "Foo<a::B>".
std::string UnqualifiedName(std::string_view name) {
  int depth = 0;
  std::size_t start = 0;
  for (std::size_t i = 0; i < name.size(); ++i) {
    char c = name[i];
    if (c == '<') {
      ++depth;
    } else if (c == '>') {
      --depth;
    } else if (depth == 0 && c == ':' && i + 1 < name.size() && name[i + 1] == ':') {
      start = i + 2;
      ++i;
    }
  }
  return std::string(name.substr(start));
}

}  // namespace detail

Result<std::string> EncodeValue(const codec::Encoder& encoder, const AnyValue& value) {
  return encoder.Encode(value.ToCodecValue());
}

AnyValue MethodInfo::NewParam() const {
  if (ops_ == nullptr) return AnyValue();
  return ops_->new_param();
}

Result<void> MethodInfo::Decode(const codec::Decoder& decoder, std::string_view body,
                                const AnyValue& param) const {
  // A method without ops decodes as a no-op success, while Invoke refuses it with an error.
  if (ops_ == nullptr) return {};
  return ops_->decode(decoder, body, param);
}

RequestValue MethodInfo::Request(const AnyValue& param) const {
  if (ops_ == nullptr) return RequestValue{};
  return ops_->request(param);
}

CallResult MethodInfo::Invoke(Handler& handler, const AnyValue& param) const {
  if (ops_ == nullptr) {
    return CallResult{AnyValue(),
                      Error("handler method " + name_ + " takes more than one parameter")};
  }
  return ops_->invoke(handler, param);
}

const MethodInfo* MethodTable::Find(std::string_view name) const {
  // Linear scan; the first match wins when a name is listed twice.
  for (const auto& m : methods_) {
    if (m.Name() == name) return &m;
  }
  return nullptr;
}

}  // namespace kit::handler
