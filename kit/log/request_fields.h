// Pieces of the request log lines that the call wrappers and the server
// interceptors write the same way: the key/value pairs of the request
// identifiers found in the call context, and the report of a slow step.
//
// Both are used on one thread, inside one function call: they point into
// the context they were given and must not outlive it.
#pragma once

#include <chrono>
#include <deque>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kit/common/format.h"
#include "kit/contexts/context.h"

namespace kit::log {

// The request identifiers that the executor puts into a request's context,
// in the order the request lines list them.
inline constexpr std::string_view kRequestKeys[] = {"traceId", "parentId", "spanId", "serviceID",
                                                    "topicID"};
// The first three of them.
inline constexpr std::span<const std::string_view> kTraceKeys(kRequestKeys, 3);

// Key/value pairs for a line written without the context (detail::Sw).
class RequestFields {
 public:
  // The context's value under each key in turn; a missing value or an empty
  // text is left out, a value of another type goes in as its text.
  RequestFields(const Context& ctx, std::span<const std::string_view> keys);
  RequestFields(const RequestFields&) = delete;
  RequestFields& operator=(const RequestFields&) = delete;

  // Appends one more pair.
  void Add(std::string_view key, std::string value);

  std::span<const FormatArg> Pairs() const { return kvs_; }

 private:
  std::deque<std::string> texts_;  // a deque: growing it moves no element
  std::vector<FormatArg> kvs_;     // points into texts_
};

// Logs at info level with the context, when the watch is destroyed more than
// 10 whole milliseconds after it was made, `format` applied to the time taken
// (a format such as "######time cost in `X`(Step) greater than 10 ms:%++v").
class SlowStepWatch {
 public:
  SlowStepWatch(const Context& ctx, std::string_view format)
      : ctx_(ctx), format_(format), start_(std::chrono::steady_clock::now()) {}
  ~SlowStepWatch();
  SlowStepWatch(const SlowStepWatch&) = delete;
  SlowStepWatch& operator=(const SlowStepWatch&) = delete;

 private:
  const Context& ctx_;
  std::string_view format_;
  std::chrono::steady_clock::time_point start_;
};

}  // namespace kit::log
