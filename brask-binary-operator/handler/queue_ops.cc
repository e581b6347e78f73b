// Queue and subscription operations: create queues (also on another broker,
// for the bridge operation), add topic subscriptions, list both page by page.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "brask-binary-operator/handler/broker_calls.h"
#include "brask-binary-operator/handler/operator_handler.h"
#include "brask-binary-operator/handler/services.h"
#include "brask-binary-operator/solace/semp_client.h"
#include "kit/common/error.h"
#include "kit/log/log.h"

namespace brask::handler {
namespace {

// SEMP error code of an object that already exists.
constexpr std::int32_t kAlreadyExists = 10;

// The paging arguments shared by both list reads.
struct Paging {
  // Left empty when the request's count is 0 or less, so no count parameter is sent; the list test
  // with no count sees an empty query.
  std::optional<std::int64_t> count;
  std::optional<std::string> cursor;
};

// For example, Count 3 gives count=3 and Count 0 gives no count. The tests show that an empty
// cursor adds no cursor parameter, while a non-empty one is escaped again on the wire, so "%25"
// shows up in the query.
Paging PagingOf(std::int64_t count, const std::string& cursor) {
  Paging p;
  if (count > 0) p.count = count;
  p.cursor = CursorParam(cursor);
  return p;
}

}  // namespace

kit::Result<void> OperatorHandler::CreateQueues(const CreateQueuesReq& req) {
  // A null client makes createQueuesOn use the local broker.
  return createQueuesOn(req, nullptr);
}

kit::Result<void> OperatorHandler::createQueuesOn(const CreateQueuesReq& req,
                                                  std::shared_ptr<solace::SEMPClient> client) {
  // The local client is looked up only when the caller gave none; if that lookup fails, its error
  // is returned before any queue is tried.
  if (!client) {
    auto local = LocalSemp(Ctx, *services_, "create queues");
    if (!local) return kit::Fail(local.error());
    client = *std::move(local);
  }
  // Queues are created one at a time in request order. The first error that is not tolerated ends
  // the loop, and queues already created stay on the broker. An empty QueueNames list succeeds
  // without any broker call.
  for (const std::string& name : req.QueueNames) {
    dto::Queue body;
    body.MsgVpnName = req.VpnName;
    body.QueueName = name;
    body.AccessType = req.AccessType;
    body.EgressEnabled = req.EgressEnabled;
    body.IngressEnabled = req.IngressEnabled;
    body.MaxMsgSpoolUsage = req.MaxMsgSpoolUsage;
    body.Permission = req.Permission;
    body.MaxDeliveredUnackedMsgsPerFlow = req.MaxDeliveredUnackedMsgsPerFlow;
    body.MaxTTL = req.MaxTtl;
    // Derived from MaxTtl: 60 gives true, and the body carries both maxTtl and respectTtlEnabled.
    // With 0 it is false, and the tests see neither key, just as false flags are left out.
    body.RespectTTLEnabled = req.MaxTtl > 0;
    auto r = client->CreateQueue(body);
    // Only a refusal with code 10 counts as success, and the existing queue keeps its attributes.
    // Any other refusal code, such as 11, or a transport failure stops the operation.
    if (r || (r.error().IsRefusal() && r.error().Code() == kAlreadyExists)) continue;
    // The tests show a refusal turned into "request to broker create queue failed[code=11],err=…",
    // and a transport failure logged with "create queues occurred error: ".
    return kit::Fail(
        BrokerCallError(Ctx, r.error(), "request to broker create queue", "create queues"));
  }
  return {};
}

kit::Result<void> OperatorHandler::CreateTopics(const CreateTopicsReq& req) {
  auto client = LocalSemp(Ctx, *services_, "create topics");
  if (!client) return kit::Fail(client.error());
  for (const std::string& topic : req.Topics) {
    dto::QueueSubscription body;
    body.MsgVpnName = req.VpnName;
    body.QueueName = req.QueueName;
    body.SubscriptionTopic = topic;
    auto r = (*client)->CreateTopic(body);
    // Same tolerance as for queues. A missing queue comes back as a refusal with code 6, so the
    // first topic ends the operation.
    if (r || (r.error().IsRefusal() && r.error().Code() == kAlreadyExists)) continue;
    return kit::Fail(
        BrokerCallError(Ctx, r.error(), "request to broker create topic", "create topics"));
  }
  return {};
}

kit::Result<GetQueuesRes> OperatorHandler::GetQueues(const GetQueuesReq& req) {
  auto client = LocalSemp(Ctx, *services_, "get queues");
  if (!client) return kit::Fail(client.error());
  Paging paging = PagingOf(req.Count, req.Cursor);
  // Reads one page only; the caller walks further pages by sending back the returned Cursor.
  auto r = (*client)->GetQueues(req.VpnName, req.Select, req.Where, paging.count,
                                std::move(paging.cursor));
  if (!r) {
    return kit::Fail(BrokerCallError(Ctx, r.error(), "request to broker get queues", "get queues"));
  }
  GetQueuesRes res;
  res.Queues.reserve(r->Data.size());
  for (const dto::Queue& q : r->Data) {
    // Only four fields are kept, and IngressEnabled and EgressEnabled go into the third and fourth
    // fields in that order.
    res.Queues.push_back(Queue{q.QueueName, q.AccessType, q.IngressEnabled, q.EgressEnabled});
  }
  // Empty on the last page: with five queues and count 2 the pages hold 2, 2 and 1, and the third
  // one returns no cursor.
  res.Cursor = NextCursor(r->Meta);
  return res;
}

kit::Result<GetTopicsRes> OperatorHandler::GetTopics(const GetTopicsReq& req) {
  auto client = LocalSemp(Ctx, *services_, "get topics");
  if (!client) return kit::Fail(client.error());
  Paging paging = PagingOf(req.Count, req.Cursor);
  auto r = (*client)->GetTopics(req.VpnName, req.QueueName, req.Select, req.Where, paging.count,
                                std::move(paging.cursor));
  if (!r) {
    return kit::Fail(BrokerCallError(Ctx, r.error(), "request to broker get topics", "get topics"));
  }
  GetTopicsRes res;
  res.Topics.reserve(r->Data.size());
  for (const dto::QueueSubscription& s : r->Data) {
    // Only the subscription topic of each record is returned.
    res.Topics.push_back(Topic{s.SubscriptionTopic});
  }
  res.Cursor = NextCursor(r->Meta);
  return res;
}

}  // namespace brask::handler
