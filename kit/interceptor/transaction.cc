// "TRANSACTION": the transaction a request takes part in, read from its
// propagation headers.

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kit/contexts/handler_contexts.h"
#include "kit/interceptor/interceptor.h"

namespace kit::interceptor {
namespace {

// Propagation headers: the current name, then the older one read when the
// current one is absent.
constexpr std::string_view kRootXID = "TxnRootXId";
constexpr std::string_view kOldRootXID = "ROOT_XID";
constexpr std::string_view kParentXID = "TxnParentXId";
constexpr std::string_view kOldParentXID = "PARENT_XID";
constexpr std::string_view kBranchXID = "TxnBranchXId";
constexpr std::string_view kOldBranchXID = "BRANCH_XID";
constexpr std::string_view kAddress = "TxnAddress";
constexpr std::string_view kOldAddress = "DTS_AGENT_ADDRESS";

// Fields of the older mesh form of the coordinator address: no workspace and
// environment.
constexpr std::size_t kOldAddressFields = 7;

class Transaction final : public Interceptor {
 public:
  Result<void> PostHandle(const Context&, const Message&, MessagePtr) const override { return {}; }

  Result<void> PreHandle(const Context& ctx, const Message& request) const override {
    const contexts::HandlerContextsPtr hc = contexts::HandlerContextsFromContext(ctx);
    if (!hc) return {};
    contexts::TransactionContexts t;
    t.RootXID = request.GetAppPropertyEitherSilence(kRootXID, kOldRootXID);
    t.ParentXID = request.GetAppPropertyEitherSilence(kParentXID, kOldParentXID);
    t.BranchXID = request.GetAppPropertyEitherSilence(kBranchXID, kOldBranchXID);
    if (auto [address, found] = request.GetAppProperty(kAddress); found) {
      t.TransactionAgentAddress = std::move(address);
    } else if (auto [old, old_found] = request.GetAppProperty(kOldAddress); old_found) {
      t.TransactionAgentAddress = WidenAgentAddress(old, hc->Wks, hc->Env);
    }
    // Every request leaves with a record of its own, also one without any
    // transaction header: an empty record means "not in a transaction".
    hc->TransactionContexts = std::move(t);
    return {};
  }

  std::string String() const override { return "TRANSACTION"; }
};

}  // namespace

std::string WidenAgentAddress(std::string_view address, std::string_view wks,
                              std::string_view env) {
  std::vector<std::string_view> fields;
  for (std::size_t from = 0;;) {
    const std::size_t bar = address.find('|', from);
    fields.push_back(address.substr(from, bar - from));
    if (bar == std::string_view::npos) break;
    from = bar + 1;
  }
  if (fields.size() != kOldAddressFields) return std::string(address);
  std::string out(fields[0]);
  for (std::string_view f : {wks, env}) {
    out += '|';
    out += f;
  }
  for (std::size_t i = 1; i < fields.size(); ++i) {
    out += '|';
    out += fields[i];
  }
  return out;
}

InterceptorPtr TransactionInterceptor() {
  static const InterceptorPtr instance = std::make_shared<const Transaction>();
  return instance;
}

}  // namespace kit::interceptor
