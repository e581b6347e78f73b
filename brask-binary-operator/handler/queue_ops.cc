// Queue and subscription operations: create queues (also on another broker,
// for the bridge operation), add topic subscriptions, list both page by page.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "brask-binary-operator/handler/operator_handler.h"
#include "brask-binary-operator/handler/services.h"
#include "brask-binary-operator/solace/semp_client.h"
#include "kit/common/error.h"
#include "kit/log/log.h"
#include "kit/common/text.h"

namespace brask::handler {
namespace {

// SEMP error code of an object that already exists.
constexpr std::int32_t kAlreadyExists = 10;

// The cursor goes as one query component; the SEMP client form-encodes it
// once more, so the broker gets back exactly the text it handed out.

// The paging arguments shared by both list reads.
struct Paging {
  std::optional<std::int64_t> count;
  std::optional<std::string> cursor;
};

Paging PagingOf(std::int64_t count, const std::string& cursor) {
  Paging p;
  if (count > 0) p.count = count;
  if (!cursor.empty()) p.cursor = kit::QueryEscape(cursor);
  return p;
}

std::string NextCursor(const solace::SempMeta& meta) {
  return meta.Paging ? meta.Paging->CursorQuery : std::string();
}

}  // namespace

kit::Result<void> OperatorHandler::CreateQueues(const CreateQueuesReq& req) {
  return createQueuesOn(req, nullptr);
}

kit::Result<void> OperatorHandler::createQueuesOn(const CreateQueuesReq& req,
                                                  std::shared_ptr<solace::SEMPClient> client) {
  if (!client) {
    auto local = services_->Semp(Ctx);
    if (!local) {
      kit::log::Errorf(Ctx, "create queues occurred error: %v", local.error());
      return kit::Fail(local.error());
    }
    client = *std::move(local);
  }
  for (const std::string& name : req.QueueNames) {
    solace::Queue body;
    body.MsgVpnName = req.VpnName;
    body.QueueName = name;
    body.AccessType = req.AccessType;
    body.EgressEnabled = req.EgressEnabled;
    body.IngressEnabled = req.IngressEnabled;
    body.MaxMsgSpoolUsage = req.MaxMsgSpoolUsage;
    body.Permission = req.Permission;
    body.MaxDeliveredUnackedMsgsPerFlow = req.MaxDeliveredUnackedMsgsPerFlow;
    body.MaxTTL = req.MaxTtl;
    body.RespectTTLEnabled = req.MaxTtl > 0;
    auto r = client->CreateQueue(body);
    if (r) continue;
    const solace::SempFailure& f = r.error();
    if (f.IsRefusal()) {
      if (f.Code() == kAlreadyExists) continue;
      return kit::Fail(kit::PlainErrorf("request to broker create queue failed[code=%d],err=%s",
                                        f.Code(), f.Description()));
    }
    kit::log::Errorf(Ctx, "create queues occurred error: %v", f.error());
    return kit::Fail(f.error());
  }
  return {};
}

kit::Result<void> OperatorHandler::CreateTopics(const CreateTopicsReq& req) {
  auto client = services_->Semp(Ctx);
  if (!client) {
    kit::log::Errorf(Ctx, "create topics occurred error: %v", client.error());
    return kit::Fail(client.error());
  }
  for (const std::string& topic : req.Topics) {
    solace::QueueSubscription body;
    body.MsgVpnName = req.VpnName;
    body.QueueName = req.QueueName;
    body.SubscriptionTopic = topic;
    auto r = (*client)->CreateTopic(body);
    if (r) continue;
    const solace::SempFailure& f = r.error();
    if (f.IsRefusal()) {
      if (f.Code() == kAlreadyExists) continue;
      return kit::Fail(kit::PlainErrorf("request to broker create topic failed[code=%d],err=%s",
                                        f.Code(), f.Description()));
    }
    kit::log::Errorf(Ctx, "create topics occurred error: %v", f.error());
    return kit::Fail(f.error());
  }
  return {};
}

kit::Result<GetQueuesRes> OperatorHandler::GetQueues(const GetQueuesReq& req) {
  auto client = services_->Semp(Ctx);
  if (!client) {
    kit::log::Errorf(Ctx, "get queues occurred error: %v", client.error());
    return kit::Fail(client.error());
  }
  Paging paging = PagingOf(req.Count, req.Cursor);
  auto r = (*client)->GetQueues(req.VpnName, req.Select, req.Where, paging.count,
                                std::move(paging.cursor));
  if (!r) {
    const solace::SempFailure& f = r.error();
    if (f.IsRefusal()) {
      return kit::Fail(kit::PlainErrorf("request to broker get queues failed[code=%d],err=%s",
                                        f.Code(), f.Description()));
    }
    kit::log::Errorf(Ctx, "get queues occurred error: %v", f.error());
    return kit::Fail(f.error());
  }
  GetQueuesRes res;
  res.Queues.reserve(r->Data.size());
  for (const solace::Queue& q : r->Data) {
    res.Queues.push_back(Queue{q.QueueName, q.AccessType, q.IngressEnabled, q.EgressEnabled});
  }
  res.Cursor = NextCursor(r->Meta);
  return res;
}

kit::Result<GetTopicsRes> OperatorHandler::GetTopics(const GetTopicsReq& req) {
  auto client = services_->Semp(Ctx);
  if (!client) {
    kit::log::Errorf(Ctx, "get topics occurred error: %v", client.error());
    return kit::Fail(client.error());
  }
  Paging paging = PagingOf(req.Count, req.Cursor);
  auto r = (*client)->GetTopics(req.VpnName, req.QueueName, req.Select, req.Where, paging.count,
                                std::move(paging.cursor));
  if (!r) {
    const solace::SempFailure& f = r.error();
    if (f.IsRefusal()) {
      return kit::Fail(kit::PlainErrorf("request to broker get topics failed[code=%d],err=%s",
                                        f.Code(), f.Description()));
    }
    kit::log::Errorf(Ctx, "get topics occurred error: %v", f.error());
    return kit::Fail(f.error());
  }
  GetTopicsRes res;
  res.Topics.reserve(r->Data.size());
  for (const solace::QueueSubscription& s : r->Data) {
    res.Topics.push_back(Topic{s.SubscriptionTopic});
  }
  res.Cursor = NextCursor(r->Meta);
  return res;
}

}  // namespace brask::handler
