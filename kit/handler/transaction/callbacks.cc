/*
 * Serves the coordinator's confirm and cancel callbacks for compensable transactions.
 * EnableTransactionSupports registers two routes that lead to TransactionCallbackHandler. Callback
 * decodes the record and merges its saved headers, then claims the branch phase in the
 * process-wide CallbackLedger so that a repeat does not run twice. For a cancel it first records
 * the branch with the BranchGuard. It then runs the service's confirm or cancel through
 * DefaultLocalTxnCallback and RunLocal. Outcomes are answered as CommonResponse JSON through Resp,
 * except the two time-out cases, which go through Fail.
 */
#include "kit/handler/transaction/callbacks.h"

#include <exception>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "kit/codec/codec.h"
#include "kit/common/base64.h"
#include "kit/common/error.h"
#include "kit/common/json.h"
#include "kit/common/util.h"
#include "kit/compensable/branch_guard.h"
#include "kit/compensable/compensable.h"
#include "kit/compensable/proxy.h"
#include "kit/contexts/context.h"
#include "kit/contexts/handler_contexts.h"
#include "kit/handler/transaction/callback_ledger.h"
#include "kit/log/log.h"

namespace kit::handler::transaction {

KIT_METHODS(TransactionCallbackHandler, CallbackConfirm, CallbackCancel);

namespace {

std::string CtxText(const Context& ctx) { return compensable::ContextText(ctx); }

// Validation is turned off and CombineErrors cleared, with the validation options created first if
// absent. An empty url_path leaves the route's URL and method unset; otherwise the route is served
// as a POST at that path.
router::Option CallbackRoute(const std::string& url_path) {
  return [url_path](router::Options& o) {
    auto& h = o.HandlerOptions;
    h.EnableValidation = false;
    if (!h.CustomValidationOptions) {
      h.CustomValidationOptions = std::make_shared<router::CustomValidationOptions>();
    }
    h.CustomValidationOptions->CombineErrors = false;
    if (!url_path.empty()) {
      h.URLPath = url_path;
      h.HTTPMethod = router::HTTPMethodPost;
    }
  };
}

// Success gives code 0 and no error. Each failure gives kConfirmFailed or kCancelFailed with a
// system internal error whose text starts with the stage, for example "Cancel|...".
std::pair<int, std::optional<Error>> RunLocal(bool confirm, const Context& ctx,
                                              CallIncPtr remote_call,
                                              const std::string& service_name,
                                              StringMapPtr headers, StringMapPtr topic_attributes,
                                              std::string_view params) {
  const std::string_view stage = confirm ? "Confirm" : "Cancel";
  const int failed = confirm ? kConfirmFailed : kCancelFailed;
  auto fail = [&](Error e) { return std::pair<int, std::optional<Error>>{failed, std::move(e)}; };
  log::Debugf(ctx, confirm ? "start confirm local transaction serviceName:[%s]"
                           : "start cancel local transaction serviceName:[%s]",
              service_name);
  // An unregistered service name fails before the parameters are read.
  auto tx = compensable::GetCompensableService(service_name);
  if (!tx) {
    return fail(Errorf(code::kSystemInternalError,
                       std::string(stage) +
                           "|Cannot found the transaction with serviceName:[%s], context:[%++v]",
                       service_name, CtxText(ctx)));
  }
  // A try without parameters saved no bytes: that reads back as no texts.
  std::vector<std::string> texts;
  // Empty params skip DeSerialParams and reach the method as an empty list.
  if (!params.empty()) {
    auto split = DeSerialParams(params);
    if (!split) {
      // Only the size of the parameter bytes goes into the message, never the bytes themselves.
      return fail(Errorf(
          code::kSystemInternalError,
          std::string(stage) + "|the transaction with serviceName:[%s] Deserialization fail, "
                               "err:[%++v], parameter data:[%++v], context:[%++v]",
          service_name, split.error(), compensable::WithheldData(params.size()), CtxText(ctx)));
    }
    texts = std::move(*split);
  }
  auto result = confirm ? tx->InvokeConfirmMethod(ctx, std::move(remote_call), texts,
                                                  std::move(headers), std::move(topic_attributes))
                        : tx->InvokeCancelMethod(ctx, std::move(remote_call), texts,
                                                 std::move(headers), std::move(topic_attributes));
  if (!result) {
    return fail(Errorf(code::kSystemInternalError,
                       std::string(stage) + "|the transaction with serviceName:[%s] Invoke " +
                           std::string(stage) + " Method fail, err:[%++v], context:[%++v]",
                       service_name, result.error(), CtxText(ctx)));
  }
  // A method that was invoked but reported an error fails like a failed invocation; only the
  // message tells them apart.
  if (result->error) {
    return fail(Errorf(code::kSystemInternalError,
                       std::string(stage) +
                           "|local transaction serviceName[%s] failed, target method execute "
                           "failed, err:[%++v], context:[%++v]",
                       service_name, *result->error, CtxText(ctx)));
  }
  log::Debugf(ctx, confirm ? "confirm local transaction serviceName[%s] successfully!"
                           : "cancel local transaction serviceName[%s] successfully!",
              service_name);
  return {0, std::nullopt};
}

}  // namespace

// Decodes the body only to log it. The headers field is cleared before marshalling, and the
// headers and parameters appear only as withheld sizes. A decode or marshal failure withholds the
// whole body by its size.
std::string CallbackBodyForLog(std::string_view body) {
  compensable::AtomicTxnCallbackRequest record;
  auto params = kit::Decode(body, record);
  if (!params) return compensable::WithheldData(body.size());
  const std::size_t saved = record.Request.Headers.size();
  record.Request.Headers.clear();
  auto json = json::Marshal(record);
  if (!json) return compensable::WithheldData(body.size());
  return *json + " headers:" + compensable::WithheldData(saved) +
         " parameters:" + compensable::WithheldData(params->size());
}

// Each route gets a new handler, a text codec and an explicitly empty interceptor list, so default
// interceptors do not wrap the callbacks. Transaction support is marked enabled only after both
// routes are registered.
Result<void> EnableTransactionSupports(HandlerRouter& router,
                                       const config::TransactionClient& client) {
  log::Infosf("start register confirm/cancel handler...");
  const router::InterceptorList none;
  router.Router(client.ConfirmEventID, new TransactionCallbackHandler(),
                router::Method("CallbackConfirm"), router::WithCodec(codec::BuildTextCodec()),
                router::WithInterceptors(none), CallbackRoute(client.ConfirmAddressURL));
  router.Router(client.CancelEventID, new TransactionCallbackHandler(),
                router::Method("CallbackCancel"), router::WithCodec(codec::BuildTextCodec()),
                router::WithInterceptors(none), CallbackRoute(client.CancelAddressURL));
  compensable::SetTransactionSupportEnabled(true);
  log::Infosf("start register confirm/cancel handler...");
  return {};
}

std::pair<int, std::optional<Error>> DefaultLocalTxnCallback::Confirm(
    const Context& ctx, CallIncPtr remote_call, const std::string& service_name,
    StringMapPtr headers, StringMapPtr topic_attributes, std::string_view params) {
  return RunLocal(true, ctx, std::move(remote_call), service_name, std::move(headers),
                  std::move(topic_attributes), params);
}

std::pair<int, std::optional<Error>> DefaultLocalTxnCallback::Cancel(
    const Context& ctx, CallIncPtr remote_call, const std::string& service_name,
    StringMapPtr headers, StringMapPtr topic_attributes, std::string_view params) {
  return RunLocal(false, ctx, std::move(remote_call), service_name, std::move(headers),
                  std::move(topic_attributes), params);
}

Result<std::string> TransactionCallbackHandler::CallbackConfirm(const std::string& body) {
  return Callback(body, true);
}
Result<std::string> TransactionCallbackHandler::CallbackCancel(const std::string& body) {
  return Callback(body, false);
}

// A non-zero ErrorCode is logged as an error. A marshal failure answers "{}", and the debug log
// shows the reply Base64-encoded.
std::string TransactionCallbackHandler::Resp(const compensable::CommonResponse& answer) {
  if (answer.ErrorCode != 0) {
    log::Errorf(Ctx, "transaction callback failed, errMsg:%s", answer.ErrorMsg);
  }
  std::string json = json::Marshal(answer).value_or("{}");
  log::Debugf(Ctx, "transaction callback, response=%++v", Base64Encode(json));
  return json;
}

// Refusals and method failures are returned as a normal reply whose body carries a non-zero
// ErrorCode. Only a busy repeat and a cancel that outwaits its try return through Fail.
Result<std::string> TransactionCallbackHandler::Callback(const std::string& body, bool confirm) {
  compensable::CommonResponse answer;
  auto refuse = [&](std::int64_t code, std::string msg) {
    answer.ErrorCode = code;
    answer.ErrorMsg = std::move(msg);
    return Resp(answer);
  };
  try {
    compensable::AtomicTxnCallbackRequest record;
    auto undecodable = [&](const std::string& why) {
      return refuse(-1, Sprintf(confirm ? "Local transaction confirm: request decode failed, err=%s"
                                        : "Local transaction cancel: request decode failed, err=%s",
                                why));
    };
    // Decode hands back the parameter bytes apart from the record; they stay unparsed until
    // RunLocal splits them.
    auto params = kit::Decode(body, record);
    if (!params) return undecodable(params.error().Text());
    // IDs that no try of this process took part with are refused before
    // anything is kept of them.
    if (!compensable::XidsFit(record.Request.RootXid, record.Request.BranchXid)) {
      return undecodable(compensable::XidTooLong());
    }
    StringMapPtr headers = GetRequestHeader();
    // Saved headers arrive as Base64 JSON. try_emplace keeps the current request's value when both
    // have the same key, and a map is created when the request had no headers.
    if (!record.Request.Headers.empty()) {
      std::map<std::string, std::string> saved;
      auto raw = Base64Decode(record.Request.Headers);
      if (!raw) return refuse(-1, Sprintf("Parse header fail, err=%s", raw.error().Text()));
      if (auto r = json::Unmarshal(*raw, saved); !r) {
        return refuse(-1, Sprintf("Parse header fail, err=%s", r.error().Text()));
      }
      if (!headers) headers = std::make_shared<StringMap>();
      for (auto& [k, v] : saved) headers->try_emplace(k, v);
    }
    // A repeated callback of a branch whose phase already succeeded here
    // answers success again without running the method a second time.
    const std::string branch =
        record.Request.BranchXid.empty()
            ? std::string()
            : compensable::BranchGuard::Key(record.Request.ServiceName, record.Request.RootXid,
                                            record.Request.BranchXid);
    // The phase is part of the key, so a branch's confirm and cancel are tracked apart. Without a
    // BranchXid the key is empty, the ledger is bypassed and every such callback runs.
    const std::string key =
        branch.empty() ? std::string() : (confirm ? "confirm\n" : "cancel\n") + branch;
    CallbackLedger& ledger = CallbackLedger::Process();
    // A repeat that comes while the first run still goes waits for its
    // outcome within this request's time budget only.
    const CallbackLedger::Claim claim =
        key.empty() ? CallbackLedger::kRun : ledger.Begin(key, contexts::RequestDeadline(Ctx));
    // A busy repeat holds no run, so it must not call Finish; the first run keeps its claim and
    // finishes it itself.
    if (claim == CallbackLedger::kBusy) {
      log::Warnf(Ctx, "transaction callback repeated, branch %s still being %s, time budget spent",
                 record.Request.BranchXid, confirm ? "confirmed" : "cancelled");
      return Fail(Errorf(code::kTimeout, "call timeout: %v", ContextDeadlineExceededError()));
    }
    // A remembered success gets the same body as a fresh run, stamped with the current time.
    if (claim == CallbackLedger::kDone) {
      log::Infof(Ctx, "transaction callback repeated, branch %s already %s", record.Request.BranchXid,
                 confirm ? "confirmed" : "cancelled");
      answer.Data = json::ToValue(compensable::AtomicTxnConfirmResponseBody{
          record.Request.RootXid, record.Request.BranchXid, CurrentTime()});
      return Resp(answer);
    }
    // A cancel is remembered before it runs, so that no try of its branch
    // starts after it, and waits for a try that still runs, so that it undoes
    // what that try did. Only a registered service has tries to guard: a
    // cancel for another one is refused below and leaves nothing behind.
    if (!confirm && !branch.empty() &&
        compensable::GetCompensableService(record.Request.ServiceName) &&
        !compensable::BranchGuard::Process().Cancel(branch, contexts::RequestDeadline(Ctx))) {
      // This claim got kRun, so it is released as failed; otherwise later repeats of the key would
      // wait until their deadlines and then be told busy.
      ledger.Finish(key, false);
      log::Warnf(Ctx, "transaction cancel of branch %s waits for its try, time budget spent",
                 record.Request.BranchXid);
      return Fail(Errorf(code::kTimeout, "call timeout: %v", ContextDeadlineExceededError()));
    }
    DefaultLocalTxnCallback local;
    std::pair<int, std::optional<Error>> outcome;
    // An exception from the method releases the claim as failed and is rethrown. A std::exception
    // then becomes a -1 refusal in the outer catch.
    try {
      outcome = confirm ? local.Confirm(Ctx, RemoteCallInc, record.Request.ServiceName, headers,
                                        GetTopicAttributes(), *params)
                        : local.Cancel(Ctx, RemoteCallInc, record.Request.ServiceName, headers,
                                       GetTopicAttributes(), *params);
    } catch (...) {
      if (!key.empty()) ledger.Finish(key, false);
      throw;
    }
    // The run counts as succeeded only when no error came back, whatever the code.
    if (!key.empty()) ledger.Finish(key, !outcome.second);
    auto& [code, err] = outcome;
    if (err) {
      // A zero code that comes with an error is answered as -1, so the reply never reads as
      // success.
      return refuse(code != 0 ? code : -1,
                    Sprintf(confirm ? "Atomic transaction confirm fail, err=%s"
                                    : "Atomic transaction cancel fail, err=%s",
                            err->Text()));
    }
    answer.Data = json::ToValue(compensable::AtomicTxnConfirmResponseBody{
        record.Request.RootXid, record.Request.BranchXid, CurrentTime()});
    return Resp(answer);
  } catch (const std::exception& e) {
    return refuse(-1, Sprintf(confirm ? "Client confirm failed, error=%++v, Stack: %s"
                                      : "Client cancel failed, error=%++v, Stack: %s",
                              e.what(), CurrentStackText()));
  }
}

}  // namespace kit::handler::transaction
