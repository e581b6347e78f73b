/*
 * Sends the three coordinator calls of a try/confirm/cancel transaction (begin, join, end) and
 * turns each reply into an ID or an end code. Each call first splits the server address into a
 * Route, then Call::Target turns that route into mesh target options. Begin and join share
 * StartCall. It reads the injected clock before and after the synchronous call and lowers the span
 * budget in `hc` by the elapsed whole milliseconds, without wrapping. TxnEnd builds its own
 * request with a JSON codec and never touches the clock or the budget. After every call,
 * TakeRefusal copies the coordinator's error properties into the decoded record, so callers only
 * need to check ErrorCode.
 */
#include "kit/compensable/txn_manager.h"

#include <chrono>
#include <limits>
#include <map>
#include <vector>

#include "kit/client/mesh/mesh_client.h"
#include "kit/codec/codec.h"
#include "kit/common/base64.h"
#include "kit/common/error.h"
#include "kit/common/error_reply.h"
#include "kit/common/json.h"
#include "kit/common/text.h"
#include "kit/common/util.h"
#include "kit/handler/config/service_configs.h"
#include "kit/log/log.h"

namespace kit::compensable {

namespace mesh = client::mesh;

namespace {

// The one header that SavedHeaders always saves, even when `save_all` is off; it gets an empty
// value when the request lacks it.
constexpr std::string_view kCurrentSu = "_currentSu";

// Keeps empty fields, so the count is always separators plus one: "a||b" gives three fields, and
// an empty string gives one empty field.
std::vector<std::string> Split(std::string_view s, char sep) {
  std::vector<std::string> out;
  std::size_t b = 0;
  while (true) {
    std::size_t e = s.find(sep, b);
    out.emplace_back(s.substr(b, e == std::string_view::npos ? std::string_view::npos : e - b));
    if (e == std::string_view::npos) return out;
    b = e + 1;
  }
}

// The values index the address fields. A direct address uses fields[1 + i] and a DXC address uses
// fields[6 + i], so kEnd (2) picks fields[3] or fields[8]. Reordering the values would send each
// call to the wrong path or event.
enum class Step { kBegin = 0, kJoin = 1, kEnd = 2 };

// One parsed server address and how the call travels.
struct Route {
  std::vector<std::string> fields;
  // Read from the config's CommType (letter case ignored), not from the address itself. Macro is
  // set only for a non-direct address when the service is configured as a macro service.
  bool direct = false;
  bool macro = false;
};

}  // namespace

// Worked cases: budget 5000 and share 3000 give 2000; budget 1000 and share 3000 give -2000, so
// the whole 1000 is returned. With budget INT64_MIN and share 5000 the subtraction overflows below
// the range, and the budget itself comes back.
std::int64_t CallTimeoutMilliseconds(std::int64_t budget, std::int64_t max_service_consume) {
  std::int64_t t = 0;
  if (__builtin_sub_overflow(budget, max_service_consume, &t)) {
    // Past the 64-bit range: below it the result is negative.
    return max_service_consume > 0 ? budget : std::numeric_limits<std::int64_t>::max();
  }
  return t < 0 ? budget : t;
}

// Returns "context.Background" when the context has no handler contexts or they have no span
// record.
std::string ContextText(const Context& ctx) {
  auto hc = contexts::HandlerContextsFromContext(ctx);
  if (!hc || !hc->SpanContexts) return "context.Background";
  return Sprintf("%+v", *hc->SpanContexts);
}

std::string WithheldData(std::size_t size) { return Sprintf("<%d bytes not shown>", size); }

// A std::map keeps keys sorted, so the JSON is the same for the same headers. A failed marshal
// still yields the base64 of an empty string.
std::string SavedHeaders(const StringMap* headers, bool save_all) {
  std::map<std::string, std::string> saved;
  if (headers != nullptr) {
    if (save_all) saved.insert(headers->begin(), headers->end());
    auto it = headers->find(std::string(kCurrentSu));
    saved[std::string(kCurrentSu)] = it == headers->end() ? std::string() : it->second;
  }
  auto text = json::Marshal(saved);
  return Base64Encode(text ? *text : std::string());
}

namespace {

std::string CtxText(const Context& ctx) { return ContextText(ctx); }

struct Call {
  const handler::config::Transaction& cfg;
  const Context& ctx;

  // A direct address needs exactly 4 fields and any other needs 9; any other count fails before
  // anything is sent.
  Result<Route> Parse(std::string_view server_address) const {
    Route r;
    r.fields = Split(server_address, '|');
    r.direct = AsciiEqualFold(cfg.CommType, "direct");
    const std::size_t want = r.direct ? 4 : 9;
    if (r.fields.size() != want) {
      return Fail(Errorf(code::kSystemInternalError,
                         "cannot parse participant address:[%s] in transaction begin, "
                         "context:[%++v]",
                         server_address, CtxText(ctx)));
    }
    if (cfg.IsMacroService && !r.direct) {
      // Field 5 is the instance ID. Hyphens and underscores are dropped before comparing it with
      // this service's own InstanceID, so "ab-c_d" matches "abcd".
      std::string instance = r.fields[5];
      std::erase_if(instance, [](char c) { return c == '-' || c == '_'; });
      auto configs = handler::config::GetServiceConfigs();
      r.macro = configs && instance == configs->Service.InstanceID;
    }
    return r;
  }

  // Bit 0 of `flag_set` adds the confirm target and bit 1 adds the cancel target; a missing target
  // leaves an empty field. For example, flag_set 2 on a DXC route gives "CommType||CancelEventID".
  // Direct and macro routes give four fields, and a macro route always claims "direct".
  std::string ParticipantAddress(const Route& r, int flag_set) const {
    const auto& tc = cfg.TransactionClient;
    const bool confirm = (flag_set & 1) != 0;
    const bool cancel = (flag_set & 2) != 0;
    if (!r.direct && !r.macro) {
      return cfg.CommType + "|" + (confirm ? tc.ConfirmEventID : "") + "|" +
             (cancel ? tc.CancelEventID : "");
    }
    return (r.macro ? std::string("direct") : cfg.CommType) + "|" + tc.ParticipantAddress + "|" +
           (confirm ? tc.ConfirmAddressURL : "") + "|" + (cancel ? tc.CancelAddressURL : "");
  }

  // Without span contexts the budget counts as 0. With a positive service share,
  // CallTimeoutMilliseconds then returns 0.
  static std::int64_t TimeoutMs(const contexts::HandlerContexts& hc, std::int64_t max_consume) {
    return CallTimeoutMilliseconds(hc.SpanContexts ? hc.SpanContexts->TimeoutMilliseconds : 0,
                                   max_consume);
  }

  // The target options of `step` for the parsed route.
  void Target(const Route& r, Step step, std::vector<mesh::RequestOption>& opts) const {
    const auto i = static_cast<std::size_t>(step);
    // A macro call ignores the address fields and posts to the configured macro service URL plus
    // the path for this step.
    if (r.macro) {
      const auto& ts = cfg.TransactionServer;
      const std::string& path =
          step == Step::kBegin ? ts.TxnBeginURLPath
                               : (step == Step::kJoin ? ts.TxnJoinURLPath : ts.TxnEndURLPath);
      opts.push_back(mesh::WithHTTPRequestInfo(ts.MacroServiceAddressURL + path, "POST",
                                               "application/json"));
    } else if (r.direct) {
      // Base URL plus the step's path, e.g. fields[0] + fields[2] for a join.
      opts.push_back(
          mesh::WithHTTPRequestInfo(r.fields[0] + r.fields[1 + i], "POST", "application/json"));
    } else {
      // The nine-field DXC layout: organisation through instance ID, then one event ID per step.
      opts.push_back(mesh::WithTopicTypeDxc());
      opts.push_back(mesh::WithORG(r.fields[0]));
      opts.push_back(mesh::WithWorkspace(r.fields[1]));
      opts.push_back(mesh::WithEnvironment(r.fields[2]));
      opts.push_back(mesh::WithSU(r.fields[3]));
      opts.push_back(mesh::WithNodeID(r.fields[4]));
      opts.push_back(mesh::WithInstanceID(r.fields[5]));
      opts.push_back(mesh::WithEventID(r.fields[6 + i]));
    }
  }
};

// The value of the reply property `key`, its letter case ignored.
std::string Property(const StringMap& props, std::string_view key) {
  // Returns the first match in the map's order. An absent key and an empty value both give an
  // empty string.
  for (const auto& [k, v] : props) {
    if (AsciiEqualFold(k, key)) return v;
  }
  return {};
}

// A coordinator that answers with an error reply says so in the reply's
// properties ("RetStatus" "F", a non-zero error code) and may send no body at
// all, or a body that is no JSON object; none of these may pass for the
// zeroed record that such a body decodes into.
// Puts such a refusal into the decoded record's code and message: the
// property's code when it reads as a number, else -1.
void TakeRefusal(const client::mesh::ResponseMeta* meta, std::int64_t& code, std::string& msg) {
  const StringMap none;
  // A missing meta is read as a reply with no properties and no body.
  const StringMap& props = meta ? meta->Header() : none;
  const std::string status = Property(props, prop::kRetStatus);
  std::string prop_code = Property(props, ErrorCodeKey());
  // RetMsgCode is read only when the reply says "F" and carries no error code of its own.
  if (prop_code.empty() && status == "F") prop_code = Property(props, prop::kRetMsgCode);
  // Status "F" with code "0" still counts as a refusal; code "0" without "F" does not.
  const bool refused = status == "F" || (!prop_code.empty() && prop_code != "0");
  // Only a JSON object is a reply record: null (which decodes into the
  // zeroed record as well), a number or a list is none.
  const std::size_t first =
      meta && meta->Body() ? meta->Body()->find_first_not_of(" \t\r\n") : std::string::npos;
  const bool empty = first == std::string::npos;
  const bool record = !empty && (*meta->Body())[first] == '{';
  // Only this case leaves the decoded record's own code and message in place.
  if (!refused && record) return;
  if (refused) {
    auto n = ParseInt(prop_code);
    // A code that parses as a non-zero number is kept ("230100" stays 230100). A code that is "0"
    // or not a number becomes kTxnEndFailed (-1).
    code = n && *n != 0 ? *n : kTxnEndFailed;
    msg = Property(props, ErrorMsgKey());
    if (msg.empty()) msg = Property(props, prop::kRetMessage);
    // Message fallbacks: the error-message key, then RetMessage, then the code text itself.
    if (msg.empty()) msg = prop_code;
    return;
  }
  // Not refused, but the body is empty or is not an object: the call still fails with -1.
  code = kTxnEndFailed;
  msg = empty ? "the coordinator's reply has no body"
              : "the coordinator's reply is not a JSON object";
}

// Built once. The request is already-encoded bytes sent as text, and the reply is decoded from
// JSON.
const codec::CodecPtr& BytesInJsonOut() {
  static const codec::CodecPtr codec =
      codec::BuildCustomCodec(std::make_shared<codec::TextEncoder>(),
                              std::make_shared<codec::JSONDecoder>());
  return codec;
}

bool SaveHeadersOn() {
  auto configs = handler::config::GetServiceConfigs();
  // Read from the service configs on every call rather than fixed at construction.
  return configs && configs->Transaction.SaveHeaders;
}

}  // namespace

namespace {

// Begin and join: the shared road up to the reply.
template <class Reply>
Result<Reply> StartCall(mesh::Client& client, const Context& ctx, const handler::config::Transaction& cfg,
                        contexts::HandlerContexts& hc, std::string_view server_address,
                        Step step, TxnStartRequestBody body, int flag_set,
                        std::string_view param_data, const StringMap* headers,
                        const SteadyNowFunc& now) {
  // The first clock read comes before parsing and encoding, so their time is charged too. A parse
  // or encoding failure returns before the second read and leaves the budget unchanged.
  const auto started = now();
  Call call{cfg, ctx};
  auto route = call.Parse(server_address);
  if (!route) return Fail(std::move(route).error());
  body.ParticipantAddress = call.ParticipantAddress(*route, flag_set);
  body.RequestTime = CurrentTime();
  body.Headers = SavedHeaders(headers, SaveHeadersOn());
  TxnStartRequest record{
      {step == Step::kBegin ? "rootTxnBeginRequest" : "branchTxnJoinRequest", "", ""},
      std::move(body)};
  auto bytes = Encode(record, param_data);
  if (!bytes) {
    return Fail(Errorf(code::kSystemInternalError, "encodeReq fail, err:[%++v], context:[%++v]",
                       bytes.error(), CtxText(ctx)));
  }
  // Taken from the budget as it stands before this call is charged.
  const std::int64_t timeout = Call::TimeoutMs(hc, cfg.MaxServiceConsumeMilliseconds);
  // The body carries the try's parameters and the saved headers (tokens and
  // signatures among them): the log gets its size only.
  log::Debugsf(step == Step::kBegin
                   ? "TxnBegin root transaction, request body base64:[%s], timeout:[%d]"
                   : "TxnJoin branch transaction, request body base64:[%s], timeout:[%d]",
               WithheldData(bytes->size()), timeout);
  // Clamped where it becomes a duration: a huge budget would wrap.
  std::vector<mesh::RequestOption> opts{
      mesh::WithTimeout(contexts::ClampedBudget(timeout)), mesh::WithMaxRetryTimes(0),
      mesh::WithHeader(StringMap{{"ClientSDKVersion", "v2"}}), mesh::WithCodec(BytesInJsonOut()),
      mesh::WithBodyOutOfLogs()};
  call.Target(*route, step, opts);
  auto req = mesh::NewMeshRequest(codec::ValueOf(*bytes), opts);
  Reply reply;
  mesh::SyncResult res = client.SyncCall(ctx, req, codec::Ref(reply));
  // Whole milliseconds, truncated.
  const auto elapsed =
      std::chrono::duration_cast<std::chrono::milliseconds>(now() - started).count();
  // Charged before the error check below, so a failed or refused call still uses up budget.
  if (hc.SpanContexts) {
    std::int64_t& budget = hc.SpanContexts->TimeoutMilliseconds;
    // The subtraction saturates instead of wrapping. INT64_MIN minus 3 ms stays INT64_MIN, and a
    // negative elapsed time that overflows gives INT64_MAX.
    if (__builtin_sub_overflow(budget, elapsed, &budget)) {
      budget = elapsed > 0 ? std::numeric_limits<std::int64_t>::min()
                           : std::numeric_limits<std::int64_t>::max();
    }
  }
  // Transport errors go back as they are; TxnJoin decides whether to wrap them.
  if (res.error) return Fail(std::move(*res.error));
  TakeRefusal(res.meta.get(), reply.ErrorCode, reply.ErrorMsg);
  return reply;
}

}  // namespace

Result<std::string> DefaultTxnManager::TxnBegin(contexts::HandlerContexts& hc,
                                                std::string_view server_address, int flag_set,
                                                std::string_view param_data,
                                                std::string_view service_name,
                                                const StringMap* headers) {
  // A root begins with the span ID as both root and branch ID and the trace ID as parent.
  TxnStartRequestBody body;
  if (hc.SpanContexts) {
    body.ParentXid = hc.SpanContexts->TraceID;
    body.RootXid = hc.SpanContexts->SpanID;
    body.BranchXid = hc.SpanContexts->SpanID;
  }
  body.ServiceName = std::string(service_name);
  auto reply = StartCall<RootTxnBeginResponse>(*client_, Ctx, config_, hc, server_address,
                                               Step::kBegin, std::move(body), flag_set,
                                               param_data, headers, now_);
  if (!reply) return Fail(std::move(reply).error());
  log::Debugsf("TxnBegin root transaction, response:[%++v]", *reply);
  if (reply->ErrorCode != 0) {
    return Fail(Errorf(code::kSystemInternalError, "Transaction begin failed, Msg:[%s]!",
                       reply->ErrorMsg));
  }
  // Without a root ID nothing could be confirmed or cancelled.
  if (reply->Data.RootXid.empty()) {
    return Fail(Errorf(code::kSystemInternalError, "Transaction begin failed, Msg:[%s]!",
                       "the coordinator's reply has no rootXid"));
  }
  return reply->Data.RootXid;
}

Result<std::string> DefaultTxnManager::TxnJoin(contexts::HandlerContexts& hc,
                                               std::string_view server_address,
                                               std::string_view root_xid,
                                               std::string_view parent_xid, int flag_set,
                                               std::string_view param_data,
                                               std::string_view service_name,
                                               const StringMap* headers) {
  TxnStartRequestBody body;
  body.ParentXid = std::string(parent_xid);
  body.RootXid = std::string(root_xid);
  if (hc.SpanContexts) body.BranchXid = hc.SpanContexts->SpanID;
  body.ServiceName = std::string(service_name);
  auto reply = StartCall<BranchTxnJoinResponse>(*client_, Ctx, config_, hc, server_address,
                                                Step::kJoin, std::move(body), flag_set,
                                                param_data, headers, now_);
  if (!reply) {
    // Errors already carrying kSystemInternalError pass through unchanged. Any other error is
    // wrapped under that code.
    if (reply.error().coded() && reply.error().code() == code::kSystemInternalError) {
      // A parse or encoding failure of our own is already in its final form.
      return Fail(std::move(reply).error());
    }
    return Fail(New(code::kSystemInternalError, reply.error()));
  }
  log::Debugsf("TxnJoin branch transaction, response:[%++v]", *reply);
  if (reply->ErrorCode != 0) {
    return Fail(Errorf(code::kSystemInternalError, "Transaction join failed:[%s], context:[%++v]",
                       reply->ErrorMsg, CtxText(Ctx)));
  }
  // Without a branch ID the coordinator has not recorded the branch: a try
  // would have effects that nothing confirms or cancels.
  if (reply->Data.BranchXid.empty()) {
    return Fail(Errorf(code::kSystemInternalError, "Transaction join failed:[%s], context:[%++v]",
                       "the coordinator's reply has no branchXid", CtxText(Ctx)));
  }
  return reply->Data.BranchXid;
}

std::pair<int, std::optional<Error>> DefaultTxnManager::TxnEnd(
    contexts::HandlerContexts& hc, std::string_view server_address, std::string_view root_xid,
    std::string_view parent_xid, std::string_view branch_xid, bool ok,
    const std::optional<Error>& try_error, const StringMap& second_stage_headers) {
  // End neither reads the clock nor lowers the budget, unlike begin and join.
  Call call{config_, Ctx};
  auto route = call.Parse(server_address);
  // A bad address ends with kTxnEndFailed and the parse error.
  if (!route) return {kTxnEndFailed, std::move(route).error()};
  TxnEndRequest record{{"txnEndRequest", "", ""},
                       {std::string(root_xid), std::string(branch_xid), std::string(parent_xid),
                        ok, CurrentTime(), config_.TryFailedIgnoreCallbackCancel}};
  const std::int64_t timeout = Call::TimeoutMs(hc, config_.MaxServiceConsumeMilliseconds);
  log::Debugsf("TxnEnd transactionRequest:[%++v], timeout:[%d]", record, timeout);
  // With no try error, both root error headers are sent empty.
  StringMap headers{{"ClientSDKVersion", "v2"},
                    {"rootErrorCode", try_error ? try_error->code() : ""},
                    {"rootErrorMsg", try_error ? try_error->Text() : ""}};
  // Second-stage headers replace defaults that have the same key, ClientSDKVersion included.
  for (const auto& [k, v] : second_stage_headers) headers[k] = v;
  std::vector<mesh::RequestOption> opts{
      mesh::WithTimeout(contexts::ClampedBudget(timeout)), mesh::WithMaxRetryTimes(0),
      mesh::WithHeader(std::move(headers)), mesh::WithCodec(codec::BuildJSONCodec())};
  call.Target(*route, Step::kEnd, opts);
  auto req = mesh::NewMeshRequest(codec::ValueOf(record), opts);
  TxnEndResponse reply;
  mesh::SyncResult res = client_->SyncCall(Ctx, req, codec::Ref(reply));
  if (res.error) {
    // Only an error coded "SY99999998" maps to kTxnEndTimeout; every other transport error maps to
    // kTxnEndFailed.
    const bool timed_out = res.error->coded() && res.error->code() == "SY99999998";
    return {timed_out ? kTxnEndTimeout : kTxnEndFailed, std::move(res.error)};
  }
  // After this, a refused reply or a reply without a JSON-object body has a non-zero ErrorCode.
  TakeRefusal(res.meta.get(), reply.ErrorCode, reply.ErrorMsg);
  log::Debugsf("TxnEnd response:[%++v]", reply);
  if (reply.ErrorCode != 0) {
    // The coordinator's own code (or -1 from TakeRefusal) becomes the first element of the
    // returned pair.
    return {static_cast<int>(reply.ErrorCode),
            Errorf(code::kSystemInternalError, "txn do end failed:[%s],context:[%++v]",
                   reply.ErrorMsg, CtxText(Ctx))};
  }
  return {0, std::nullopt};
}

}  // namespace kit::compensable
