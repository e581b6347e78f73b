#include "kit/compensable/proxy.h"

#include <atomic>
#include <cctype>
#include <cstdint>
#include <limits>
#include <mutex>
#include <thread>
#include <utility>

#include "kit/client/mesh/mesh_client.h"
#include "kit/codec/codec.h"
#include "kit/common/error.h"
#include "kit/common/format.h"
#include "kit/common/util.h"
#include "kit/compensable/branch_guard.h"
#include "kit/contexts/handler_contexts.h"
#include "kit/handler/base/method.h"
#include "kit/log/log.h"
#include "kit/masker/masker.h"

namespace kit::compensable {

namespace mesh = client::mesh;

namespace {

std::atomic<bool> g_transaction_support{false};

// End codes of the coordinator that choose the reply's code.
constexpr int kBranchesNotAllCallbackSuccess = 230114;

bool IsDirect(std::string_view comm_type) {
  constexpr std::string_view kDirect = "direct";
  if (comm_type.size() != kDirect.size()) return false;
  for (std::size_t i = 0; i < kDirect.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(comm_type[i])) != kDirect[i]) return false;
  }
  return true;
}

// The handler contexts in error texts.
std::string HcText(const contexts::HandlerContexts& hc) {
  std::string out = "{ServiceID:" + hc.ServiceID + " SpanContexts:";
  out += hc.SpanContexts ? Sprintf("%+v", *hc.SpanContexts) : "<nil>";
  out += " TransactionContexts:";
  out += hc.TransactionContexts ? Sprintf("%+v", *hc.TransactionContexts) : "<nil>";
  return out + "}";
}

std::string CtxText(const Context& ctx) {
  auto hc = contexts::HandlerContextsFromContext(ctx);
  return hc ? HcText(*hc) : "context.Background";
}

// The first missing piece of the request's transaction state.
std::optional<Error> CheckContext(const Context& ctx, const contexts::HandlerContexts* hc) {
  if (hc == nullptr) return PlainErrorf("handlerContexts is nil, Context:[%++v]", CtxText(ctx));
  const std::string t = HcText(*hc);
  if (!hc->SpanContexts) {
    return PlainErrorf("handlerContexts.SpanContexts is nil, handlerContexts:[%++v]", t);
  }
  const auto& sc = *hc->SpanContexts;
  if (sc.TraceID.empty()) return PlainErrorf("SpanContexts.TraceID is nil, handlerContexts:[%++v]", t);
  if (sc.SpanID.empty()) return PlainErrorf("SpanContexts.SpanID is nil, handlerContexts:[%++v]", t);
  if (sc.ParentSpanID.empty()) {
    return PlainErrorf("SpanContexts.ParentSpanID is nil, handlerContexts:[%++v]", t);
  }
  if (!hc->TransactionContexts) {
    return PlainErrorf("handlerContexts.TransactionContexts is nil, handlerContexts:[%++v]", t);
  }
  const auto& tc = *hc->TransactionContexts;
  if (tc.RootXID.empty()) return PlainErrorf("TransactionContexts.RootXID is nil, handlerContexts:[%++v]", t);
  if (tc.BranchXID.empty()) {
    return PlainErrorf("TransactionContexts.BranchXID is nil, handlerContexts:[%++v]", t);
  }
  if (tc.ParentXID.empty()) {
    return PlainErrorf("TransactionContexts.ParentXID is nil, handlerContexts:[%++v]", t);
  }
  return std::nullopt;
}

const mesh::ClientPtr& CallClient() {
  static const mesh::ClientPtr client = mesh::NewMeshClient({mesh::DefaultWrapperCall(
      {mesh::ApmWrapper(), mesh::LoggingWrapper(), mesh::TraceWrapper()})});
  return client;
}

handler::CallResult Failed(Error e) { return handler::CallResult{handler::AnyValue(), std::move(e)}; }

// The failure of a transaction that its handler marked failed (the response
// header MarkAsErrorResponse, or ForceCancelGlobalTransaction) while its try
// returned no error: sent to the coordinator and answered to the caller.
Error MarkedFailed() { return Errorf(code::kSystemInternalError, "Transaction marked as failed"); }

// Ends a branch's try that BranchGuard::EnterTry let begin, once, however
// the try ends (one that throws included).
class GuardedTry {
 public:
  explicit GuardedTry(std::string key) : key_(std::move(key)) {}
  ~GuardedTry() {
    if (!key_.empty()) BranchGuard::Process().LeaveTry(key_);
  }
  GuardedTry(const GuardedTry&) = delete;
  GuardedTry& operator=(const GuardedTry&) = delete;

  // Ends the try; false when its branch was cancelled while it ran.
  bool Leave() { return BranchGuard::Process().LeaveTry(std::exchange(key_, std::string())); }

 private:
  std::string key_;  // empty once left (a key is never empty)
};

// A branch called by another branch (its parent is not the root). Its
// failed end makes the coordinator cancel the parent branch, whose cancel
// waits for the parent's try, which waits for this branch's reply: such an
// end goes out on a task of its own, which the reply does not wait for.
bool NestedBranch(const contexts::TransactionContexts& t) { return t.ParentXID != t.RootXID; }

// The error a root answers when its end failed.
Error EndFailure(int code, bool ok, const std::optional<Error>& try_error, const Error& end_error) {
  std::string_view used = "SY99999975";
  if (code == kBranchesNotAllCallbackSuccess) used = ok ? "SY99999979" : "SY99999978";
  if (code == kTxnEndTimeout) used = ok ? "SY99999977" : "SY99999976";
  if (!ok && try_error && try_error->coded()) {
    const Error* cause = try_error->cause();
    return Wrap(try_error->code(),
                PlainErrorf("business fail:[%s] and tcc do end fail:[%s]",
                            cause ? cause->Text() : std::string("<nil>"), end_error.Text()));
  }
  return Wrap(used, end_error);
}

// The time limit of the failed end that closes what the coordinator
// recorded for a begin or join that this side then refused (an over-long
// ID): a limit of its own, not what is left of the request's budget.
constexpr std::int64_t kRefusedStartEndMilliseconds = 30000;

// The span budget that gives an end the call time-out `limit`: the end's
// time-out is the budget less the service's share (CallTimeoutMilliseconds).
std::int64_t BudgetForEndTimeout(std::int64_t limit, std::int64_t service_share) {
  if (service_share <= 0 || service_share > std::numeric_limits<std::int64_t>::max() - limit) {
    return limit;
  }
  return limit + service_share;
}

}  // namespace

void SetTransactionSupportEnabled(bool on) { g_transaction_support.store(on); }
bool HasEnabledTransactionSupport() { return g_transaction_support.load(); }

Result<std::unique_ptr<TransactionProxy>> NewTransactionProxy(
    const Context& ctx, handler::Handler& try_instance, const handler::MethodTable& table,
    const Compensable& compensable) {
  log::Debugf(ctx, "transaction begin Transaction service[%v]", compensable);
  const std::string name =
      compensable.ServiceName.empty() ? table.ClassName() : compensable.ServiceName;
  TxInvocationPtr tx = GetCompensableService(name);
  if (!tx) {
    return Fail(Errorf(code::kSystemInternalError,
                       "repository no txInvocation, please check this service:%s has registered, "
                       "context:[%++v]",
                       name, CtxText(ctx)));
  }
  auto checked = tx->Compensable->DoUntilHasSucceeded([&]() -> Result<void> {
    if (HasEnabledTransactionSupport()) return {};
    return Fail(Errorf(code::kSystemInternalError,
                       "Please execute imports.EnableTransactionSupports at startup first, "
                       "context:[%++v]",
                       CtxText(ctx)));
  });
  if (!checked) {
    log::Errorf(ctx, "Transaction method check failed, error=%++v", checked.error());
    return Fail(std::move(checked).error());
  }
  handler::config::Transaction cfg;
  if (const auto* c = ctx.Value<handler::config::Transaction>(kContextTransactionKey)) cfg = *c;
  auto manager = std::make_shared<DefaultTxnManager>(CallClient(), ctx, cfg);
  return std::make_unique<TransactionProxy>(ctx, std::move(manager), std::move(tx), try_instance,
                                            std::move(cfg));
}

handler::CallResult TransactionProxy::Do(const handler::AnyValue& param) {
  auto hc = contexts::HandlerContextsFromContext(ctx_);
  log::Debugf(ctx_, "Start do Transaction proxy, Transaction context:[%++v], SpanCtx:[%++v]",
              CtxText(ctx_), hc && hc->SpanContexts ? hc->SpanContexts->SpanID : "");
  if (!hc || !hc->SpanContexts) return Failed(*CheckContext(ctx_, hc.get()));
  const Compensable& desc = *tx_invocation_->Compensable;
  const std::string& service = desc.ServiceName;

  // The parameter data: each parameter's length and JSON text.
  std::string param_data;
  if (param.has_value()) {
    static const codec::JSONEncoder kJson;
    auto text = kJson.Encode(param.ToCodecValue());
    if (!text) {
      return Failed(Errorf(code::kSystemInternalError,
                           "Serialization InputParam fail, err:%s, context:[%++v]",
                           text.error().Text(), CtxText(ctx_)));
    }
    AppendParam(param_data, *text);
  }

  StringMapPtr headers = try_instance_.GetRequestHeader();
  if (!headers) headers = std::make_shared<StringMap>();
  (*headers)["_currentSu"] = try_instance_.GetCurrentSU();

  const auto& tcx = hc->TransactionContexts;
  const bool root = !tcx || (tcx->RootXID.empty() && tcx->BranchXID.empty() &&
                             tcx->TransactionAgentAddress.empty());
  std::string server_address;
  std::optional<GuardedTry> guarded;  // a branch's try
  if (root) {
    const auto& ts = transaction_config_.TransactionServer;
    std::string old_address;
    if (IsDirect(transaction_config_.CommType)) {
      server_address = ts.AddressURL + "|" + ts.TxnBeginURLPath + "|" + ts.TxnJoinURLPath + "|" +
                       ts.TxnEndURLPath;
    } else {
      server_address = ts.Org + "|" + ts.Wks + "|" + ts.Env + "|" + ts.Su + "|" + ts.NodeID + "|" +
                       ts.InstanceID + "|" + ts.TxnBeginEventID + "|" + ts.TxnJoinEventID + "|" +
                       ts.TxnEndEventID;
      old_address = ts.Org + "|" + ts.Su + "|" + ts.NodeID + "|" + ts.InstanceID + "|" +
                    ts.TxnBeginEventID + "|" + ts.TxnJoinEventID + "|" + ts.TxnEndEventID;
    }
    auto root_id = txn_manager_->TxnBegin(*hc, server_address, desc.CompensableFlagSet,
                                          param_data, service, headers.get());
    if (root_id && !XidsFit(*root_id, *root_id)) {
      // Its cancel would be refused: no try runs that nothing could undo.
      // The coordinator has begun the transaction, though: end it as failed
      // so that it is not left open.
      contexts::TransactionContexts begun;
      begun.RootXID = *root_id;
      begun.ParentXID = hc->SpanContexts->TraceID;
      begun.BranchXID = *root_id;
      EndRefusedStart(*hc, server_address, begun);
      root_id = Fail(Errorf(code::kSystemInternalError, "Transaction begin failed, Msg:[%s]!",
                            XidTooLong()));
    }
    if (!root_id) {
      log::Errorf(ctx_, "root begin failed, error: [%s]", root_id.error().Text());
      return Failed(New("SY99999981", root_id.error()));
    }
    auto& t = hc->TransactionContexts ? *hc->TransactionContexts
                                      : hc->TransactionContexts.emplace();
    t.RootXID = *root_id;
    t.ParentXID = hc->SpanContexts->TraceID;
    t.BranchXID = *root_id;
    t.TransactionAgentAddress = server_address;
    t.TransactionAgentAddressOld = old_address;
  } else {
    const auto& pmap = transaction_config_.PropagatorServicesMap;
    bool listed = false;
    if (pmap) {
      auto it = pmap->find(service);
      listed = it != pmap->end() && it->second;
    }
    if (transaction_config_.IsPropagator || desc.IsPropagator || listed) {
      log::Debugf(ctx_,
                  "Transaction propagator, only invoke try method and propagate Transaction "
                  "context.");
      hc->TransactionContexts->BranchXID = hc->SpanContexts->ParentSpanID;
      return tx_invocation_->InvokeTryMethod(ctx_, try_instance_, param);
    }
    auto& t = *hc->TransactionContexts;
    server_address = t.TransactionAgentAddress;
    auto too_long = [&]() -> Result<std::string> {
      return Fail(Errorf(code::kSystemInternalError,
                         "Transaction join failed:[%s], context:[%++v]", XidTooLong(),
                         CtxText(ctx_)));
    };
    // A branch whose IDs its cancel would refuse neither joins nor tries.
    auto branch = XidsFit(t.RootXID, "")
                      ? txn_manager_->TxnJoin(*hc, server_address, t.RootXID, t.ParentXID,
                                              desc.CompensableFlagSet, param_data, service,
                                              headers.get())
                      : too_long();
    if (branch && !XidsFit(t.RootXID, *branch)) {
      // The coordinator has recorded the branch: end it as failed.
      contexts::TransactionContexts joined = t;
      joined.BranchXID = *branch;
      EndRefusedStart(*hc, server_address, joined);
      branch = too_long();
    }
    if (!branch) {
      log::Errorf(ctx_, "branch join failed, error: [%s]", branch.error().Text());
      return Failed(New("SY99999980", branch.error()));
    }
    t.BranchXID = *branch;
    std::string key = BranchGuard::Key(service, t.RootXID, t.BranchXID);
    if (!BranchGuard::Process().EnterTry(key)) {
      Error e = Errorf(code::kSystemInternalError,
                       "branch [%s] of transaction [%s] was cancelled before its try ran",
                       t.BranchXID, t.RootXID);
      log::Errorf(ctx_, "branch join failed, error: [%s]", e.Text());
      return Failed(New("SY99999980", e));
    }
    guarded.emplace(std::move(key));
  }

  // A try that throws failed: a root ends its transaction as failed (so the
  // coordinator cancels what the branches did instead of waiting for its
  // own time-out), a branch ends it only under TryFailedIgnoreCallbackCancel;
  // then the fault goes on to the executor's guard.
  const contexts::TransactionContexts ids = *hc->TransactionContexts;
  handler::CallResult result;
  try {
    result = tx_invocation_->InvokeTryMethod(ctx_, try_instance_, param);
  } catch (...) {
    // The try has ended: a cancel that its end calls back must not wait
    // for it.
    if (guarded) guarded->Leave();
    if (root || transaction_config_.TryFailedIgnoreCallbackCancel) {
      try {
        EndFailedTry(*hc, server_address, ids, root);
      } catch (...) {
        // The try's own fault is the one to report.
      }
    }
    throw;
  }
  if (guarded && !guarded->Leave()) {
    // The coordinator cancelled the branch while its try ran: the cancel
    // undoes what the try did (it waited for the try), so the try's outcome
    // must not reach the caller as this branch's.
    Error e = Errorf(code::kSystemInternalError,
                     "branch [%s] of transaction [%s] was cancelled before its try ended",
                     ids.BranchXID, ids.RootXID);
    log::Errorf(ctx_, "branch cancelled during its try, error: [%s]", e.Text());
    return Failed(std::move(e));
  }
  bool ok = !(hc->TransactionContexts && hc->TransactionContexts->ForceCancelGlobalTransaction) &&
            !result.error;
  std::optional<Error> try_error = result.error;
  StringMapPtr response_headers = try_instance_.GetResponseHeader();
  log::Debugf(ctx_, "Response header:%++v",
              response_headers ? masker::MaskSecretProperties(*response_headers) : StringMap{});
  if (response_headers && response_headers->contains(std::string(kMarkAsErrorResponse))) {
    log::Debugf(ctx_, "find mark error response key:%s, need invoke cancel", kMarkAsErrorResponse);
    ok = false;
    if (!try_error) try_error = MarkedFailed();
  }
  // A failure the handler marked while its try returned no error is answered
  // as one, at a branch and at a root alike.
  if (!ok && !result.error) result = Failed(MarkedFailed());

  if (auto e = CheckContext(ctx_, hc.get())) {
    log::Errorf(ctx_, "check transaction context(business modify error) failed, err: [%s]",
                e->Text());
    // The try may have left effects: a root ends its transaction as failed
    // so the coordinator cancels them instead of waiting for its own
    // time-out. A branch leaves the end to its root. The IDs are the ones
    // the transaction began with: the try may have cleared or replaced the
    // current ones, which is what this check is for.
    if (root) {
      txn_manager_->TxnEnd(*hc, server_address, ids.RootXID, ids.ParentXID, ids.BranchXID, false,
                           try_error, {});
    }
    return Failed(std::move(*e));
  }
  log::Debugf(ctx_, "Call try method result:[%v]", ok);

  const auto& t = *hc->TransactionContexts;
  if (!root) {
    if (!ok && transaction_config_.TryFailedIgnoreCallbackCancel) {
      if (NestedBranch(t)) {
        EndAsync(*hc, server_address, t, false, std::nullopt, {});
        return result;
      }
      auto [code, err] = txn_manager_->TxnEnd(*hc, server_address, t.RootXID, t.ParentXID,
                                              t.BranchXID, false, std::nullopt, {});
      if (err) {
        log::Errorf(ctx_, "doEnd failed, err: [%s], errCode: [%d]", err->Text(), code);
        return Failed(std::move(*err));
      }
    }
    return result;
  }

  // The coordinator gets only coded try errors.
  if (try_error && !try_error->coded()) try_error.reset();
  StringMap second_stage;
  if (response_headers) {
    for (auto it = response_headers->begin(); it != response_headers->end();) {
      if (it->first.starts_with(kSecondStageHeaderPrefix)) {
        second_stage.insert(*it);
        it = response_headers->erase(it);
      } else {
        ++it;
      }
    }
  }
  if (transaction_config_.AsyncDoEnd) {
    EndAsync(*hc, server_address, t, ok, try_error, std::move(second_stage));
    return result;
  }
  auto [code, err] = txn_manager_->TxnEnd(*hc, server_address, t.RootXID, t.ParentXID,
                                          t.BranchXID, ok, try_error, second_stage);
  if (!err) return result;
  log::Errorf(ctx_, "doEnd failed, err: [%s], errCode: [%d]", err->Text(), code);
  return Failed(EndFailure(code, ok, try_error, *err));
}

void TransactionProxy::EndAsync(const contexts::HandlerContexts& hc,
                                const std::string& server_address,
                                const contexts::TransactionContexts& t, bool ok,
                                const std::optional<Error>& try_error, StringMap second_stage) {
  // The task owns copies of what it reads; the request goes on without it.
  std::shared_ptr<contexts::HandlerContexts> hc_copy = hc.Copy();
  std::thread([manager = txn_manager_, hc_copy, server_address, t, ok, try_error,
               second_stage = std::move(second_stage), ctx = ctx_]() mutable {
    auto [code, err] = manager->TxnEnd(*hc_copy, server_address, t.RootXID, t.ParentXID,
                                       t.BranchXID, ok, try_error, second_stage);
    if (err) log::Errorf(ctx, "async doEnd failed, err: [%s], errCode: [%d]", err->Text(), code);
  }).detach();
}

void TransactionProxy::EndRefusedStart(const contexts::HandlerContexts& hc,
                                       const std::string& server_address,
                                       const contexts::TransactionContexts& t) {
  // Only the 256-byte bound of what this process keeps refused the IDs; the
  // call may carry them. A task of its own: a branch's failed end can bring
  // a cancel of its parent branch, whose try waits for this reply.
  std::shared_ptr<contexts::HandlerContexts> own = hc.Copy();
  if (!own->SpanContexts) own->SpanContexts.emplace();
  own->SpanContexts->TimeoutMilliseconds = BudgetForEndTimeout(
      kRefusedStartEndMilliseconds, transaction_config_.MaxServiceConsumeMilliseconds);
  EndAsync(*own, server_address, t, false, std::nullopt, {});
}

void TransactionProxy::EndFailedTry(contexts::HandlerContexts& hc,
                                    const std::string& server_address,
                                    const contexts::TransactionContexts& t, bool root) {
  if ((root && transaction_config_.AsyncDoEnd) || (!root && NestedBranch(t))) {
    EndAsync(hc, server_address, t, false, std::nullopt, {});
    return;
  }
  auto [code, err] = txn_manager_->TxnEnd(hc, server_address, t.RootXID, t.ParentXID, t.BranchXID,
                                          false, std::nullopt, {});
  if (err) log::Errorf(ctx_, "doEnd failed, err: [%s], errCode: [%d]", err->Text(), code);
}

}  // namespace kit::compensable
