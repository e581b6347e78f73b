// Compensable services: handler methods that run as the try step of a
// try/confirm/cancel transaction, with an optional confirm and an optional
// cancel method on the same handler class.
//
// A route becomes compensable when its record carries a Compensable
// descriptor; the router then files the handler class and the descriptor
// here with CompensableService, which checks the three methods against the
// class's method table (kit/handler/base/method.h) and refuses a bad set
// with code "SY99999999". The transaction proxy finds the entry again with
// GetCompensableService and runs the try method on the request's own handler
// object; the coordinator callbacks run the confirm or cancel method on a
// fresh handler object with the try's parameters decoded from their saved
// JSON texts.
//
// Ownership and threads: the plain data of a descriptor is copied with it;
// its once-gate (lock and `done`) is shared by all copies. A Registry is
// safe from any thread: registrations take its write lock, lookups its read
// lock. Entries are never replaced or removed, so a returned entry may be
// used without a lock for the life of the registry. The invocations keep no
// state of their own.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "kit/common/record.h"
#include "kit/common/result.h"
#include "kit/contexts/context.h"
#include "kit/handler/base/handler.h"

namespace kit::handler {
class MethodTable;
class MethodInfo;
}  // namespace kit::handler

namespace kit::compensable {

// Bits of CompensableFlagSet.
inline constexpr int kHasConfirm = 1;
inline constexpr int kHasCancel = 2;

// The descriptor of one compensable service.
class Compensable {
 public:
  std::string TryMethod;
  // Empty or only white space: there is no confirm method.
  std::string ConfirmMethod;
  // Same rule as ConfirmMethod.
  std::string CancelMethod;
  // The registry key; empty means the handler class's name.
  std::string ServiceName;
  // Computed by the registry; whatever the caller sets is replaced.
  int CompensableFlagSet = 0;
  // The service passes a transaction on without joining it.
  bool IsPropagator = false;

  void Lock() { gate_->mu.lock(); }
  bool TryLock() { return gate_->mu.try_lock(); }
  void Unlock() { gate_->mu.unlock(); }
  // 0 until a function run by DoUntilHasSucceeded succeeded once, then 1.
  std::uint32_t done() const { return gate_->done.load(std::memory_order_acquire); }

  // Runs `f` under the descriptor's lock until it has succeeded once;
  // afterwards returns at once with no error. A failure lets the next caller
  // run `f` again.
  Result<void> DoUntilHasSucceeded(const std::function<Result<void>()>& f);

 private:
  struct Gate {
    std::mutex mu;
    std::atomic<std::uint32_t> done{0};
  };
  std::shared_ptr<Gate> gate_ = std::make_shared<Gate>();
};

KIT_RECORD(Compensable, KIT_F(TryMethod), KIT_F(ConfirmMethod), KIT_F(CancelMethod),
           KIT_F(ServiceName), KIT_F(CompensableFlagSet), KIT_F(IsPropagator));

// Whether a confirm or cancel method name names a method (trimmed, not
// empty).
bool IsNamed(std::string_view method_name);
// The flag bits for the confirm and cancel names.
int GenCompensableFlag(const Compensable& c);

// One registry entry.
class TxInvocation {
 public:
  TxInvocation(std::shared_ptr<compensable::Compensable> c, const handler::MethodTable* type,
               std::vector<std::string> params)
      : Compensable(std::move(c)), InstanceType(type), MethodParams(std::move(params)) {}

  // The registry's own copy of the descriptor, shared by every request.
  std::shared_ptr<compensable::Compensable> Compensable;
  // The handler class.
  const handler::MethodTable* InstanceType;
  // The try method's parameter type names, in order.
  std::vector<std::string> MethodParams;

  // Calls the try method on `try_instance` (the request's handler object,
  // of the registered class) with `param` (absent for a method without
  // parameter).
  handler::CallResult InvokeTryMethod(const Context& ctx, handler::Handler& try_instance,
                                      const handler::AnyValue& param) const;

  // Calls the confirm (cancel) method on a fresh handler object set up with
  // the given values and the process-wide service configuration; `params`
  // are the saved try parameters, one JSON text each. The error is set only
  // when a text does not decode, and the method is then not called. Fewer
  // texts than parameters, or no such method, throws std::logic_error.
  Result<handler::CallResult> InvokeConfirmMethod(const Context& ctx,
                                                  handler::CallIncPtr remote_call,
                                                  const std::vector<std::string>& params,
                                                  StringMapPtr headers,
                                                  StringMapPtr topic_attributes) const;
  Result<handler::CallResult> InvokeCancelMethod(const Context& ctx,
                                                 handler::CallIncPtr remote_call,
                                                 const std::vector<std::string>& params,
                                                 StringMapPtr headers,
                                                 StringMapPtr topic_attributes) const;

 private:
  Result<handler::CallResult> InvokeSecondStage(const std::string& method_name,
                                                const Context& ctx,
                                                handler::CallIncPtr remote_call,
                                                const std::vector<std::string>& params,
                                                StringMapPtr headers,
                                                StringMapPtr topic_attributes) const;
};

using TxInvocationPtr = std::shared_ptr<const TxInvocation>;

// Service name to entry.
class Registry {
 public:
  // Checks the methods of `tx_instance` (the handler class of the route)
  // named by a copy of `compensable` and files the entry; a coded error
  // "SY99999999" on the first failed check or a taken name, and then nothing
  // is filed.
  Result<void> CompensableService(const handler::MethodTable& tx_instance,
                                  const Compensable& compensable);
  // The entry filed under `service_name`, or null.
  TxInvocationPtr GetCompensableService(std::string_view service_name) const;

 private:
  struct TextHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>()(s); }
  };
  mutable std::shared_mutex locker_;
  std::unordered_map<std::string, TxInvocationPtr, TextHash, std::equal_to<>> cache_;
};

// The process-wide registry, filled while routes are registered.
Registry& DefaultRegistry();

// The process-wide registry's operations.
inline Result<void> CompensableService(const handler::MethodTable& tx_instance,
                                       const Compensable& compensable) {
  return DefaultRegistry().CompensableService(tx_instance, compensable);
}
inline TxInvocationPtr GetCompensableService(std::string_view service_name) {
  return DefaultRegistry().GetCompensableService(service_name);
}

}  // namespace kit::compensable
