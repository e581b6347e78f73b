// Call contexts: the context that every request-serving operation takes.
//
// A Context is an immutable chain of layers. Each layer adds one key/value,
// a deadline or a cancellation signal to its parent; deriving never changes
// the parent. Value lookups see the nearest layer holding the key, so a child
// may shadow a parent's value. A context is done when it or any ancestor was
// cancelled or when its deadline (the earliest deadline along the chain) has
// passed; cancelling a context cancels every context derived from it.
//
// A Context is a small handle (one shared pointer): copy it freely. All
// operations are thread-safe; a cancel function may be called from any
// thread, any number of times. A default-constructed Context is the
// background context: no values, no deadline, never done.
#pragma once

#include <any>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "kit/common/error.h"

namespace kit {

class Context {
 public:
  using Clock = std::chrono::steady_clock;
  using TimePoint = Clock::time_point;
  using CancelFunc = std::function<void()>;

  Context() = default;
  static Context Background() { return Context(); }

  // A child that holds `value` under `key` (a std::any is stored as it is).
  // Texts given as literals, C strings or views are stored as std::string,
  // so Value<std::string> finds them.
  template <class T>
  Context WithValue(std::string key, T&& value) const {
    using U = std::decay_t<T>;
    if constexpr (std::is_array_v<std::remove_reference_t<T>>) {
      return WithAny(std::move(key), std::string(value));
    } else if constexpr (std::is_same_v<U, const char*> || std::is_same_v<U, char*>) {
      return WithAny(std::move(key), std::string(value == nullptr ? "" : value));
    } else if constexpr (std::is_same_v<U, std::string_view>) {
      return WithAny(std::move(key), std::string(value));
    } else {
      return WithAny(std::move(key), std::any(std::forward<T>(value)));
    }
  }

  // A child holding all of `values` in one layer; within it a later entry
  // shadows an earlier one with the same key. Texts must be given as
  // std::string for Value<std::string> to find them.
  using ValueList = std::vector<std::pair<std::string, std::any>>;
  Context WithValues(ValueList values) const;

  // A child whose deadline is the earlier of `deadline` and the parent's.
  Context WithDeadline(TimePoint deadline) const;
  Context WithTimeout(Clock::duration timeout) const;

  // A child with its own cancellation signal, and the function that raises
  // it. The child is also cancelled when any ancestor is.
  std::pair<Context, CancelFunc> WithCancel() const;

  // The value of the nearest layer holding `key`; null when no layer does.
  const std::any* Find(std::string_view key) const;
  // The nearest layer's value when it holds a T; null otherwise (also when a
  // nearer layer shadows the key with a value of another type).
  template <class T>
  const T* Value(std::string_view key) const {
    const std::any* v = Find(key);
    return v == nullptr ? nullptr : std::any_cast<T>(v);
  }

  // The innermost layer, for callers that keep what they worked out from the
  // values: layers never change, so while the layer lives (WeakLayer not
  // expired) a context with the same layer holds the same values. Null for
  // the background context.
  const void* Layer() const { return node_.get(); }
  std::weak_ptr<const void> WeakLayer() const { return node_; }

  std::optional<TimePoint> Deadline() const;
  bool Done() const;
  // Absent while not done; else the plain error "context canceled" or
  // "context deadline exceeded", whichever happened first.
  std::optional<Error> Err() const;

  // Block until the context is done or the wait ends; true when done.
  // Cancellation of this context or any ancestor wakes the waiter at once.
  bool WaitUntil(TimePoint until) const;
  bool WaitFor(Clock::duration timeout) const;
  bool Wait() const;  // no limit besides the context's own deadline

  struct Node;
  struct CancelState;

 private:
  explicit Context(std::shared_ptr<const Node> node) : node_(std::move(node)) {}
  Context WithAny(std::string key, std::any value) const;
  std::shared_ptr<const Node> node_;  // null for the background context
};

// The errors Err returns.
const Error& ContextCanceledError();
const Error& ContextDeadlineExceededError();

}  // namespace kit
