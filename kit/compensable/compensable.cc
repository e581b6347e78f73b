/*
 * Validates and registers services that have try, confirm and cancel methods, and invokes those
 * methods. Registration copies the Compensable description, checks its methods against the
 * handler's method table, computes its flags and stores a TxInvocation under the service name,
 * under a writer lock; lookups share the stored entry under a reader lock. The try runs on the
 * caller's handler. Confirm and cancel each build a fresh handler, load it from the context and
 * decode their single JSON parameter.
 */
#include "kit/compensable/compensable.h"

#include <stdexcept>
#include <utility>

#include "kit/codec/codec.h"
#include "kit/common/error.h"
#include "kit/contexts/handler_contexts.h"
#include "kit/handler/base/method.h"
#include "kit/handler/config/service_configs.h"

namespace kit::compensable {

namespace {

// The result type name every handler method ends with (method.h).
constexpr std::string_view kErrorContract = "kit::Error";

// Whitespace-only input gives an empty view, which IsNamed treats as no method.
std::string_view Trim(std::string_view s) {
  constexpr std::string_view kSpace = " \t\n\v\f\r";
  const auto b = s.find_first_not_of(kSpace);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(kSpace) - b + 1);
}

// Builds an internal-error refusal prefixed with "[Service:<name>]". The argument is passed only
// when there is one or the format holds %s, so other formats get just the service.
Error Refusal(std::string_view service, std::string_view format, std::string_view arg = {}) {
  std::string f = "[Service:%s]";
  f += format;
  if (arg.empty() && format.find("%s") == std::string_view::npos) {
    return Errorf(code::kSystemInternalError, f, service);
  }
  return Errorf(code::kSystemInternalError, f, service, arg);
}

// Rules 6 to 9 for one second-stage method ("confirm" or "cancel").
std::optional<Error> CheckSameShape(std::string_view service, std::string_view stage,
                                    const handler::MethodInfo& try_method,
                                    const handler::MethodInfo& other) {
  // Counts are compared before types, and types are compared position by position as text, so the
  // first mismatch found decides the message.
  const auto& ti = try_method.InParams();
  const auto& to = try_method.OutParams();
  const auto& oi = other.InParams();
  const auto& oo = other.OutParams();
  const std::string s(stage);
  if (ti.size() != oi.size()) {
    return Refusal(service, "The input number of parameters of the try and " + s +
                                " methods must be the same!");
  }
  if (to.size() != oo.size()) {
    return Refusal(service, "The output number of parameters of the try and " + s +
                                " methods must be the same!");
  }
  for (std::size_t i = 0; i < ti.size(); ++i) {
    if (ti[i] != oi[i]) {
      return Refusal(service, "The type of parameters of the try and " + s +
                                  " methods must be the same[NumIn]!");
    }
  }
  for (std::size_t i = 0; i < to.size(); ++i) {
    if (to[i] != oo[i]) {
      return Refusal(service, "The type of parameters of the try and " + s +
                                  " methods must be the same[NumOut]!");
    }
  }
  return std::nullopt;
}

// The checks of the three methods in their fixed order; the first failure.
std::optional<Error> CheckTccMethod(const handler::MethodTable& type, const Compensable& c) {
  // A missing method is reported before a bad return type, and confirm is checked before cancel. A
  // blank confirm or cancel name skips that method's checks.
  const std::string& service = c.ServiceName;
  const bool confirm_named = IsNamed(c.ConfirmMethod);
  const bool cancel_named = IsNamed(c.CancelMethod);
  const handler::MethodInfo* try_method = type.Find(c.TryMethod);
  if (try_method == nullptr) {
    return Refusal(service, "Cannot found try method:[%s]", c.TryMethod);
  }
  const handler::MethodInfo* confirm = confirm_named ? type.Find(c.ConfirmMethod) : nullptr;
  if (confirm_named && confirm == nullptr) {
    return Refusal(service, "Cannot found confirm method:[%s]", c.ConfirmMethod);
  }
  const handler::MethodInfo* cancel = cancel_named ? type.Find(c.CancelMethod) : nullptr;
  if (cancel_named && cancel == nullptr) {
    return Refusal(service, "Cannot found cancel method:[%s]", c.CancelMethod);
  }
  const auto& out = try_method->OutParams();
  if (out.empty()) return Refusal(service, "The number of return value must be greater than 1");
  if (out.back() != kErrorContract) {
    return Refusal(service, "The type of the last return value must be error");
  }
  if (confirm != nullptr) {
    if (auto e = CheckSameShape(service, "confirm", *try_method, *confirm)) return e;
  }
  if (cancel != nullptr) {
    if (auto e = CheckSameShape(service, "cancel", *try_method, *cancel)) return e;
  }
  return std::nullopt;
}

}  // namespace

// The lock-free load skips finished work, and the second load under the mutex stops a call that
// waited behind a successful one from running f again. done is set only on success, so after a
// failed f the next call retries. The acquire and release pair so that a caller who sees done also
// sees what f did.
Result<void> Compensable::DoUntilHasSucceeded(const std::function<Result<void>()>& f) {
  if (gate_->done.load(std::memory_order_acquire) != 0) return {};
  std::lock_guard lock(gate_->mu);
  if (gate_->done.load(std::memory_order_acquire) != 0) return {};
  Result<void> r = f();
  if (r) gate_->done.store(1, std::memory_order_release);
  return r;
}

bool IsNamed(std::string_view method_name) { return !Trim(method_name).empty(); }

// With confirm named and cancel blank, for example, the flag is kHasConfirm alone.
int GenCompensableFlag(const Compensable& c) {
  int flag = 0;
  if (IsNamed(c.ConfirmMethod)) flag |= kHasConfirm;
  if (IsNamed(c.CancelMethod)) flag |= kHasCancel;
  return flag;
}

Result<void> Registry::CompensableService(const handler::MethodTable& tx_instance,
                                          const Compensable& compensable) {
  // The caller's description is copied, so the defaulted name and the flags do not change it.
  auto copy = std::make_shared<Compensable>(compensable);
  std::unique_lock lock(locker_);
  if (copy->ServiceName.empty()) copy->ServiceName = tx_instance.ClassName();
  // The method checks come before the duplicate check, so a service that fails both reports its
  // method fault.
  if (auto e = CheckTccMethod(tx_instance, *copy)) return Fail(std::move(*e));
  copy->CompensableFlagSet = GenCompensableFlag(*copy);
  // Find cannot return null here, because CheckTccMethod has already confirmed that the try method
  // exists.
  std::vector<std::string> params = tx_instance.Find(copy->TryMethod)->InParams();
  if (cache_.contains(copy->ServiceName)) {
    return Fail(Errorf(code::kSystemInternalError,
                       "Service `%s` already exsits, please set a different `ServiceName` in "
                       "compensable.Compensable",
                       copy->ServiceName));
  }
  std::string name = copy->ServiceName;
  // The entry stores the address of tx_instance, so the method table must outlive every use of the
  // entry.
  cache_.emplace(std::move(name),
                 std::make_shared<const TxInvocation>(std::move(copy), &tx_instance,
                                                      std::move(params)));
  return {};
}

TxInvocationPtr Registry::GetCompensableService(std::string_view service_name) const {
  std::shared_lock lock(locker_);
  auto it = cache_.find(service_name);
  // The shared pointer keeps the entry alive after the lock is released.
  return it == cache_.end() ? nullptr : it->second;
}

Registry& DefaultRegistry() {
  // Allocated once and never deleted, so it is never destroyed at exit.
  static Registry* registry = new Registry();
  return *registry;
}

handler::CallResult TxInvocation::InvokeTryMethod(const Context& /*ctx*/,
                                                  handler::Handler& try_instance,
                                                  const handler::AnyValue& param) const {
  // Runs on the caller's handler. A missing or uncallable try method throws logic_error instead of
  // returning an error.
  const handler::MethodInfo* m = InstanceType->Find(Compensable->TryMethod);
  if (m == nullptr || !m->Callable()) {
    throw std::logic_error("compensable try method " + Compensable->TryMethod + " is not callable");
  }
  return m->Invoke(try_instance, param);
}

Result<handler::CallResult> TxInvocation::InvokeConfirmMethod(
    const Context& ctx, handler::CallIncPtr remote_call, const std::vector<std::string>& params,
    StringMapPtr headers, StringMapPtr topic_attributes) const {
  return InvokeSecondStage(Compensable->ConfirmMethod, ctx, std::move(remote_call), params,
                           std::move(headers), std::move(topic_attributes));
}

Result<handler::CallResult> TxInvocation::InvokeCancelMethod(
    const Context& ctx, handler::CallIncPtr remote_call, const std::vector<std::string>& params,
    StringMapPtr headers, StringMapPtr topic_attributes) const {
  return InvokeSecondStage(Compensable->CancelMethod, ctx, std::move(remote_call), params,
                           std::move(headers), std::move(topic_attributes));
}

Result<handler::CallResult> TxInvocation::InvokeSecondStage(
    const std::string& method_name, const Context& ctx, handler::CallIncPtr remote_call,
    const std::vector<std::string>& params, StringMapPtr headers,
    StringMapPtr topic_attributes) const {
  const handler::MethodInfo* m = InstanceType->Find(method_name);
  if (m == nullptr || !m->Callable()) {
    throw std::logic_error("compensable method " + method_name + " is not callable on " +
                           InstanceType->ClassName());
  }
  // Each confirm or cancel gets a fresh handler from the type, so no state from the try's handler
  // carries over.
  std::unique_ptr<handler::Handler> h = InstanceType->New();
  if (!h) throw std::logic_error(InstanceType->ClassName() + " has no default object");
  if (auto hc = contexts::HandlerContextsFromContext(ctx); hc && !hc->Lang.empty()) {
    h->SetLang(hc->Lang);
  }
  h->SetRemoteCall(std::move(remote_call));
  h->SetContext(ctx);
  h->SetRequestHeader(std::move(headers));
  h->SetTopicAttributes(std::move(topic_attributes));
  // Held for the call: the process-wide configuration may be replaced meanwhile.
  const auto configs = handler::config::GetServiceConfigs();
  if (configs) h->SetServiceConfig(&configs->Service);

  // Only the first parameter text is decoded, with one shared JSON decoder, and any extra texts
  // are ignored. A decode failure comes back as the error, while a missing text throws.
  handler::AnyValue param = m->NewParam();
  if (m->HasParam()) {
    if (params.empty()) {
      throw std::logic_error("compensable method " + method_name + " is missing its parameter");
    }
    static const codec::JSONDecoder kDecoder;
    if (auto r = m->Decode(kDecoder, params.front(), param); !r) return Fail(std::move(r).error());
  }
  return m->Invoke(*h, param);
}

}  // namespace kit::compensable
