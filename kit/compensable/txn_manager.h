// The transaction coordinator client: begin, join and end of a
// try/confirm/cancel transaction, and the records that cross the wire in
// either direction (the coordinator's callback request and its answer too).
//
// Requests travel through the remote-call client, either as mesh messages
// of topic type "DXC" (server address of nine "|"-joined fields:
// organisation, workspace, environment, SU, node ID, instance ID, then the
// begin, join and end event IDs) or as HTTP POSTs straight to the
// coordinator (four fields: base URL, then the begin, join and end paths).
//
// A DefaultTxnManager serves one request and is used from one thread at a
// time; the remote-call client under it is shared.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "kit/common/json_value.h"
#include "kit/common/message.h"
#include "kit/common/record.h"
#include "kit/common/result.h"
#include "kit/contexts/context.h"
#include "kit/contexts/handler_contexts.h"
#include "kit/handler/config/sections.h"

namespace kit::client::mesh {
class Client;
}  // namespace kit::client::mesh

namespace kit::compensable {

// ---- Wire records --------------------------------------------------------------

struct TxnEventHeader {
  std::string Service;
  std::string Code;
  std::string Message;
};
KIT_RECORD(TxnEventHeader, KIT_F(Service, "service"), KIT_F(Code, "code"),
           KIT_F(Message, "message"));

// The body of a begin and of a join request.
struct TxnStartRequestBody {
  std::string ParticipantAddress;
  std::string RequestTime;
  std::string ParentXid;
  std::string RootXid;
  std::string BranchXid;
  std::string ServiceName;
  std::string Headers;
};
KIT_RECORD(TxnStartRequestBody, KIT_F(ParticipantAddress, "participantAddress"),
           KIT_F(RequestTime, "requestTime"), KIT_F(ParentXid, "parentXid"),
           KIT_F(RootXid, "rootXid"), KIT_F(BranchXid, "branchXid"),
           KIT_F(ServiceName, "serviceName"), KIT_F(Headers, "headers"));
using RootTxnBeginRequestBody = TxnStartRequestBody;
using BranchTxnJoinRequestBody = TxnStartRequestBody;

struct TxnStartRequest {
  TxnEventHeader Head;
  TxnStartRequestBody Request;
};
KIT_RECORD(TxnStartRequest, KIT_F(Head, "head"), KIT_F(Request, "request"));
using RootTxnBeginRequest = TxnStartRequest;
using BranchTxnJoinRequest = TxnStartRequest;

struct TxnEndRequestBody {
  std::string RootXid;
  std::string BranchXid;
  std::string ParentXid;
  bool Ok = false;
  std::string RequestTime;
  bool TryFailedIgnoreCallbackCancel = false;
};
KIT_RECORD(TxnEndRequestBody, KIT_F(RootXid, "rootXid"), KIT_F(BranchXid, "branchXid"),
           KIT_F(ParentXid, "parentXid"), KIT_F(Ok, "ok"), KIT_F(RequestTime, "requestTime"),
           KIT_F(TryFailedIgnoreCallbackCancel, "tryFailedIgnoreCallbackCancel"));

struct TxnEndRequest {
  TxnEventHeader Head;
  TxnEndRequestBody Request;
};
KIT_RECORD(TxnEndRequest, KIT_F(Head, "head"), KIT_F(Request, "request"));

struct RootTxnBeginResponseBody {
  std::string RootXid;
  std::string ResponseTime;
};
KIT_RECORD(RootTxnBeginResponseBody, KIT_F(RootXid, "rootXid"),
           KIT_F(ResponseTime, "responseTime"));
struct BranchTxnJoinResponseBody {
  std::string BranchXid;
  std::string ResponseTime;
};
KIT_RECORD(BranchTxnJoinResponseBody, KIT_F(BranchXid, "branchXid"),
           KIT_F(ResponseTime, "responseTime"));
struct TxnEndResponseBody {
  std::string ResponseTime;
};
KIT_RECORD(TxnEndResponseBody, KIT_F(ResponseTime, "responseTime"));

template <class D>
struct TxnResponse {
  std::int64_t ErrorCode = 0;
  std::string ErrorMsg;
  D Data;
};
template <class D>
constexpr std::string_view KitRecordName(const TxnResponse<D>*) {
  return "TxnResponse";
}
template <class D>
constexpr auto KitFields(const TxnResponse<D>*) {
  using KitSelf_ = TxnResponse<D>;
  return std::make_tuple(KIT_F(ErrorCode, "errorCode"), KIT_F(ErrorMsg, "errorMsg"),
                         KIT_F(Data, "data"));
}
using RootTxnBeginResponse = TxnResponse<RootTxnBeginResponseBody>;
using BranchTxnJoinResponse = TxnResponse<BranchTxnJoinResponseBody>;
using TxnEndResponse = TxnResponse<TxnEndResponseBody>;

struct AtomicTxnCallbackRequestBody {
  std::string RootXid;
  std::string ParentXid;
  std::string BranchXid;
  std::string RequestTime;
  std::string ServiceName;
  std::string Headers;
};
KIT_RECORD(AtomicTxnCallbackRequestBody, KIT_F(RootXid, "rootXid"),
           KIT_F(ParentXid, "parentXid"), KIT_F(BranchXid, "branchXid"),
           KIT_F(RequestTime, "requestTime"), KIT_F(ServiceName, "serviceName"),
           KIT_F(Headers, "headers"));
struct AtomicTxnCallbackRequest {
  TxnEventHeader Head;
  AtomicTxnCallbackRequestBody Request;
};
KIT_RECORD(AtomicTxnCallbackRequest, KIT_F(Head, "head"), KIT_F(Request, "request"));

struct AtomicTxnConfirmResponseBody {
  std::string RootXid;
  std::string BranchXid;
  std::string ResponseTime;
};
KIT_RECORD(AtomicTxnConfirmResponseBody, KIT_F(RootXid, "rootXid"),
           KIT_F(BranchXid, "branchXid"), KIT_F(ResponseTime, "responseTime"));

// The callbacks' and the coordinator's answer; absent data is written null.
struct CommonResponse {
  std::int64_t ErrorCode = 0;
  std::string ErrorMsg;
  json::Value Data;
};
KIT_RECORD(CommonResponse, KIT_F(ErrorCode, "errorCode"), KIT_F(ErrorMsg, "errorMsg"),
           KIT_F(Data, "data"));

// End codes besides the coordinator's own.
inline constexpr int kTxnEndTimeout = 230115;
inline constexpr int kTxnEndFailed = -1;

// ---- Client --------------------------------------------------------------------

class TxnManager {
 public:
  virtual ~TxnManager() = default;
  // The root ID.
  virtual Result<std::string> TxnBegin(contexts::HandlerContexts& hc,
                                       std::string_view server_address, int flag_set,
                                       std::string_view param_data, std::string_view service_name,
                                       const StringMap* headers) = 0;
  // 0 on success; otherwise the coordinator's code, kTxnEndTimeout or
  // kTxnEndFailed, with the error.
  virtual std::pair<int, std::optional<Error>> TxnEnd(
      contexts::HandlerContexts& hc, std::string_view server_address, std::string_view root_xid,
      std::string_view parent_xid, std::string_view branch_xid, bool ok,
      const std::optional<Error>& try_error, const StringMap& second_stage_headers) = 0;
  // The branch ID.
  virtual Result<std::string> TxnJoin(contexts::HandlerContexts& hc,
                                      std::string_view server_address, std::string_view root_xid,
                                      std::string_view parent_xid, int flag_set,
                                      std::string_view param_data, std::string_view service_name,
                                      const StringMap* headers) = 0;
};

// The clock that begin and join measure their call with (steady).
using SteadyNowFunc = std::function<std::chrono::steady_clock::time_point()>;

class DefaultTxnManager final : public TxnManager {
 public:
  // `now`: the clock; empty for the machine's steady clock.
  DefaultTxnManager(std::shared_ptr<client::mesh::Client> client, Context ctx,
                    handler::config::Transaction transaction_config, SteadyNowFunc now = {})
      : client_(std::move(client)),
        Ctx(std::move(ctx)),
        config_(std::move(transaction_config)),
        now_(now ? std::move(now) : SteadyNowFunc(&std::chrono::steady_clock::now)) {}

  Result<std::string> TxnBegin(contexts::HandlerContexts& hc, std::string_view server_address,
                               int flag_set, std::string_view param_data,
                               std::string_view service_name, const StringMap* headers) override;
  std::pair<int, std::optional<Error>> TxnEnd(contexts::HandlerContexts& hc,
                                              std::string_view server_address,
                                              std::string_view root_xid,
                                              std::string_view parent_xid,
                                              std::string_view branch_xid, bool ok,
                                              const std::optional<Error>& try_error,
                                              const StringMap& second_stage_headers) override;
  Result<std::string> TxnJoin(contexts::HandlerContexts& hc, std::string_view server_address,
                              std::string_view root_xid, std::string_view parent_xid,
                              int flag_set, std::string_view param_data,
                              std::string_view service_name, const StringMap* headers) override;

 private:
  std::shared_ptr<client::mesh::Client> client_;

 public:
  Context Ctx;

 private:
  handler::config::Transaction config_;
  SteadyNowFunc now_;
};

// The coordinator call's time-out: the remaining budget less the service's
// own share, or the whole budget when that is negative.
std::int64_t CallTimeoutMilliseconds(std::int64_t budget, std::int64_t max_service_consume);

// The request context as error texts show it: its span record, when it has
// one.
std::string ContextText(const Context& ctx);

// How logs and error texts show transaction data that must not appear in
// them (a request body, parameters, saved headers): "<n bytes not shown>".
std::string WithheldData(std::size_t size);

// The saved-headers text: base64 of a JSON object holding "_currentSu" and,
// with `save_all`, every given header; without headers, of an empty object.
std::string SavedHeaders(const StringMap* headers, bool save_all);

}  // namespace kit::compensable
