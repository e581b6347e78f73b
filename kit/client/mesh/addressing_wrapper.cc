// The ADDRESSING call wrapper and the "addressing" start-up hook.

#include <chrono>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>

#include "kit/cache/addressing.h"
#include "kit/cache/cache.h"
#include "kit/client/mesh/mesh_client.h"
#include "kit/common/error.h"
#include "kit/contexts/handler_contexts.h"
#include "kit/log/log.h"

namespace kit::client::mesh {
namespace {

// The property under `name`, else, only when `name` is missing, under
// `fallback`.
std::string Property(const StringMap& header, std::string_view name, std::string_view fallback) {
  if (auto it = header.find(name); it != header.end()) return it->second;
  if (auto it = header.find(fallback); it != header.end()) return it->second;
  return {};
}

// Before fills opts->Su ahead of a local call that has no SU yet: with no element-type header it
// takes the handler's common SU, otherwise it asks the addressing cache. After returns the context
// unchanged.
class AddressingCallWrapper final : public Wrapper {
 public:
  Result<Context> After(const Context& ctx, Request&, const ResponseMeta*,
                        RequestOptions*) const override {
    return ctx;
  }

  Result<Context> Before(const Context& ctx, Request&, RequestOptions* opts) const override {
    // Resolve is timed as a whole, so a slow cache lookup is logged even when it fails. For
    // example, 12 ms spent gives an info line.
    const auto start = std::chrono::steady_clock::now();
    auto r = Resolve(ctx, opts);
    const auto spent = std::chrono::steady_clock::now() - start;
    if (std::chrono::duration_cast<std::chrono::milliseconds>(spent).count() > 10) {
      log::Infof(ctx, "######time cost in `Addressing` wrapper(Before) greater than 10 ms:%++v",
                 spent);
    }
    // The error goes back to the Before chain, and then the call is not made.
    if (!r) return Fail(std::move(r).error());
    return ctx;
  }

  std::string String() const override { return "ADDRESSING"; }

 private:
  // An Su already set on the options is kept as it is and is never looked up again.
  static Result<void> Resolve(const Context& ctx, RequestOptions* opts) {
    if (opts == nullptr) {
      log::Infof(ctx, "Addressing:request options is empty, skip addressing!");
      return {};
    }
    if (!opts->IsLocalCall) {
      log::Debugf(ctx, "The request is not local call, skip addressing!");
      return {};
    }
    if (!opts->Su.empty()) return {};

    // The shared lock stays held until Resolve returns, so it covers all three header reads.
    std::shared_lock lock(opts->HeaderLock);
    const std::string type = Property(opts->Header, prop::kElementType, prop::kOldElementType);
    auto hc = contexts::HandlerContextsFromContext(ctx);
    if (!hc)
      return Fail(Errorf(code::kSystemInternalError, "Cannot found handler contexts in context"));
    // A missing element type is not an error here; it simply means no cache lookup.
    if (type.empty()) {
      opts->Su = hc->CommonSu;
      return {};
    }
    cache::Dimension dim;
    dim.Tenant = hc->Org;
    dim.Workspace = hc->Wks;
    dim.Environment = hc->Env;
    // The topic pairs the business topic type with the request's event ID.
    dim.Topic = {std::string(kTopicTypeBusiness), opts->EventID};
    cache::Element element;
    element.ElementType = type;
    element.ElementClass = Property(opts->Header, prop::kElementClass, prop::kOldElementClass);
    // The class defaults to the type; with type "X" and no class header, the class is "X".
    if (element.ElementClass.empty()) element.ElementClass = type;
    element.ElementID = Property(opts->Header, prop::kElementID, prop::kOldElementID);

    // The cache operator must already exist, set up through InitCacheOperatorIfNecessary, or the
    // call fails with an internal error.
    if (!cache::AddressingCacheOperator()) {
      return Fail(Errorf(code::kSystemInternalError, "Cannot get cache operator"));
    }
    auto su = cache::Lookup(ctx, &dim, element);
    if (!su) return Fail(std::move(su).error());
    log::Debugsf("Got SU ID = %s", su->SuID);
    opts->Su = su->SuID;
    return {};
  }
};

// The cache settings from the configuration service named by the
// addressing settings.
Result<cache::RedisResponse> FetchCacheSettings(const handler::config::Service& service,
                                                const handler::config::Addressing& addressing) {
  auto client = NewMeshClient();
  // The settings come from a synchronous business-topic call addressed by the service's org,
  // workspace, environment and SU, capped at 30 s.
  auto req = NewMeshRequest(codec::Absent(), WithTopicTypeBusiness(), WithORG(service.Org),
                            WithWorkspace(service.Wks), WithEnvironment(service.Env),
                            WithSU(service.Su), WithVersion(addressing.TopicVersionOfServer),
                            WithEventID(addressing.TopicIDOfServer),
                            WithTimeout(std::chrono::seconds(30)));
  cache::RedisResponse out;
  auto [meta, err] = client->SyncCall(Context(), req, codec::Ref(out));
  if (err) return Fail(std::move(*err));
  return out;
}

}  // namespace

WrapperPtr AddressingWrapper() {
  // The pointer is allocated once and never freed, so every call returns a copy of the same shared
  // wrapper.
  static const WrapperPtr* w = new WrapperPtr(std::make_shared<AddressingCallWrapper>());
  return *w;
}

Result<void> InitCacheOperatorIfNecessary() {
  // FetchCacheSettings is passed to the cache module as its way of getting the settings.
  return cache::InitCacheOperatorIfNecessary(&FetchCacheSettings);
}

}  // namespace kit::client::mesh
