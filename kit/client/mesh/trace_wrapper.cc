// The TRACE call wrapper: a span of its own for every outgoing call made
// while a request is handled.

#include <memory>
#include <string>

#include "kit/client/mesh/mesh_client.h"
#include "kit/common/util.h"
#include "kit/contexts/handler_contexts.h"

namespace kit::client::mesh {
namespace {

constexpr std::string_view kSpanSerialType = "1";

class TraceCallWrapper final : public Wrapper {
 public:
  Result<Context> After(const Context& ctx, Request&, const ResponseMeta*,
                        RequestOptions*) const override {
    return ctx;
  }

  Result<Context> Before(const Context& ctx, Request&, RequestOptions*) const override {
    auto hc = contexts::HandlerContextsFromContext(ctx);
    if (!hc) return ctx;
    // The request's own record keeps its span: the call works on a copy.
    auto copy = hc->Copy();
    std::string parent = copy->SpanContexts ? copy->SpanContexts->SpanID : std::string();
    std::string span = GenerateSerialNo(copy->Org, copy->Wks, copy->Env, copy->Su, copy->InstanceID,
                                        kSpanSerialType);
    copy->With(contexts::WithSpanID(span),
               contexts::WithParentSpanID(parent.empty() ? span : parent));
    return contexts::BuildContextFromParentWithHandlerContexts(ctx, std::move(copy));
  }

  std::string String() const override { return "TRACE"; }
};

}  // namespace

WrapperPtr TraceWrapper() {
  static const WrapperPtr* w = new WrapperPtr(std::make_shared<TraceCallWrapper>());
  return *w;
}

}  // namespace kit::client::mesh
