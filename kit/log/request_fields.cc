/*
 * Turns the request identifiers in a call context into key/value format arguments, and reports
 * slow steps. RequestFields keeps each value's text in its own deque and builds the FormatArg
 * pairs from those stored texts. SlowStepWatch records a steady-clock start and decides in its
 * destructor whether to log.
 */
#include "kit/log/request_fields.h"

#include <any>
#include <cstdint>

#include "kit/log/log.h"

namespace kit::log {
namespace {

// The text of a context value of another type than text.
std::string AnyText(const std::any& v) {
  // Tried in turn as int64, int, bool and double. Any other type becomes its type name in angle
  // brackets, whose text depends on the compiler.
  if (const auto* p = std::any_cast<std::int64_t>(&v)) return Sprintf("%v", *p);
  if (const auto* p = std::any_cast<int>(&v)) return Sprintf("%v", *p);
  if (const auto* p = std::any_cast<bool>(&v)) return Sprintf("%v", *p);
  if (const auto* p = std::any_cast<double>(&v)) return Sprintf("%v", *p);
  return Sprintf("<%s>", v.type().name());
}

}  // namespace

RequestFields::RequestFields(const Context& ctx, std::span<const std::string_view> keys) {
  // Room for each key's pair plus two pairs appended later through Add.
  kvs_.reserve(2 * (keys.size() + 2));
  for (std::string_view key : keys) {
    const std::any* v = ctx.Find(key);
    if (v == nullptr || !v->has_value()) continue;
    std::string text;
    if (const auto* s = std::any_cast<std::string>(v)) {
      if (s->empty()) continue;
      text = *s;
    } else {
      text = AnyText(*v);
    }
    Add(key, std::move(text));
  }
}

void RequestFields::Add(std::string_view key, std::string value) {
  // emplace_back on a deque returns the new element, which stays in place as the deque grows, so
  // the FormatArg made from it stays valid.
  kvs_.emplace_back(texts_.emplace_back(key));
  kvs_.emplace_back(texts_.emplace_back(std::move(value)));
}

SlowStepWatch::~SlowStepWatch() {
  const auto took = std::chrono::steady_clock::now() - start_;
  // Whole milliseconds: 10.9 ms counts as 10 and logs nothing, while 11 ms logs.
  if (std::chrono::duration_cast<std::chrono::milliseconds>(took).count() > 10) {
    Infof(ctx_, format_, std::chrono::duration_cast<std::chrono::nanoseconds>(took));
  }
}

}  // namespace kit::log
