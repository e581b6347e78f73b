/*
 * Decides, for each request the event server receives, whether it reaches a routed handler, is
 * answered at once, or is refused. PreHandle runs Gate under a catch-all; Gate gives the request a
 * traceId and a topic map, then branches on operateType. Api requests must carry a valid
 * signature, after which ExecutorChoice keeps only those aimed at this member's IP or role, logs
 * them masked and lets them through to the router. Cluster requests from peers are checked with
 * the peer signature, taken at most once through the replay guard and queued on the worker pool,
 * and are always answered by the gate itself.
 */
#include "velko-binary-operator/pkg/remote/server/server.h"

#include <openssl/crypto.h>

#include <exception>
#include <chrono>
#include <utility>
#include <vector>

#include "kit/handler/start.h"
#include "kit/interceptor/interceptor.h"
#include "kit/common/base64.h"
#include "kit/common/json_value.h"
#include "kit/common/text.h"
#include "kit/log/log.h"
#include "kit/masker/masker.h"
#include "orvix-common/crypto/signature.h"
#include "orvix-common/uuid/uuid.h"
#include "velko-binary-operator/pkg/remote/routers/routers.h"
#include "velko-binary-operator/pkg/security/peer_signature.h"
#include "velko-binary-operator/pkg/utils/sql_text.h"

namespace velko::server {

namespace {

constexpr std::string_view kInvalidRequest = "invalid request";

// Every answer the gate builds carries the request's topic attributes.
kit::MessagePtr ReplyFor(const kit::MessagePtr& request) {
  auto reply = kit::NewMessage();
  reply->TopicAttribute = request->TopicAttribute;
  return reply;
}

// Marks the request skipped, with `reply` as its answer; callers add an error where the skip is a
// refusal.
kit::handler::GateDecision Skip(const kit::Context& ctx, kit::MessagePtr reply) {
  kit::handler::GateDecision d;
  d.skip = true;
  d.ctx = ctx;
  d.reply = std::move(reply);
  return d;
}

// A skip with the error text kInvalidRequest; each caller logs its own reason first.
kit::handler::GateDecision Refuse(const kit::Context& ctx, kit::MessagePtr reply) {
  kit::handler::GateDecision d = Skip(ctx, std::move(reply));
  d.error = kit::Error(std::string(kInvalidRequest));
  return d;
}

// Used for requests aimed at another member: answered with the discard property set to 1 and no
// error.
kit::handler::GateDecision Discard(const kit::Context& ctx, const kit::MessagePtr& request) {
  auto reply = ReplyFor(request);
  reply->SetAppProperty(kDiscardResponse, "1");
  return Skip(ctx, std::move(reply));
}

// Equal texts, compared in time that depends only on their lengths.
bool SameText(std::string_view a, std::string_view b) {
  // The length test is the only early exit, so only the length shows in the timing; CRYPTO_memcmp
  // reads every byte.
  if (a.size() != b.size()) return false;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// A property of a request the gate holds, read in place; null when absent.
const std::string* Prop(const kit::Message& msg, std::string_view key) {
  const kit::StringMapPtr& props = msg.GetAppProps();
  // A message without a property map has no properties at all.
  if (!props) return nullptr;
  auto it = props->find(key);
  return it == props->end() ? nullptr : &it->second;
}

// Requests whose body member needs a mask of its own in the request line.
// The statement requests carry their SQL in base64 under "sql"; a password in
// it (CREATE USER ... IDENTIFIED BY '...') is masked as the SQL log masks it,
// and the line keeps the base64 form. VARIABLES_SET carries the value of a
// server variable under "value", which may be a credential whatever the
// variable's name: shown as a password is. The body's decoder matches
// member names without regard to case, so every member it could read under
// that name is masked; a body that does not parse is left out.
enum class BodyMember { kNone, kSql, kVariableValue };

// Any other action, an empty one included, gets kNone and the generic masking.
BodyMember MaskedMember(std::string_view action) {
  if (action == "DDL_EXECUTE" || action == "DML_EXECUTE") return BodyMember::kSql;
  if (action == "VARIABLES_SET") return BodyMember::kVariableValue;
  return BodyMember::kNone;
}

std::string MaskedRequest(const kit::Message& msg, BodyMember member) {
  // Starts from the generic masking of the message; only the body is reworked below.
  kit::MessagePtr masked = kit::masker::MaskSecretsInMessage(msg);
  auto body = kit::json::Parse(masked->Body);
  // A body that is not a JSON object cannot be searched by member, so all of it becomes *** unless
  // it is empty.
  if (!body || !body->is_object()) {
    if (!masked->Body.empty()) masked->Body = "***";
    return masked->String();
  }
  const std::string_view name = member == BodyMember::kSql ? "sql" : "value";
  // Every key matched without regard to case is masked, so a body holding both sql and SQL has
  // both reworked.
  for (auto& [key, value] : body->items()) {
    if (!kit::EqualFold(key, name)) continue;
    if (member == BodyMember::kVariableValue) {
      // As a password member: null and "" stay, anything else is the mask.
      const bool empty =
          value.is_null() || (value.is_string() && value.get_ref<const std::string&>().empty());
      // Example: a value "abc" becomes kSecretMask, while "" and null are shown as sent.
      if (!empty) value = std::string(kit::masker::kSecretMask);
      continue;
    }
    // Text that is not base64 is refused by the handler; it is not logged either.
    auto sql = value.is_string() ? kit::Base64Decode(value.get_ref<const std::string&>())
                                 : kit::Result<std::string>(kit::Fail(kit::Error("not a text")));
    // Literals are masked in the decoded text and the result re-encoded, so the line still shows
    // base64; a value that is not text or not base64 becomes ***.
    value = sql ? kit::Base64Encode(utils::MaskSqlLiterals(*sql)) : std::string("***");
  }
  // Serialised again, so spacing and member order follow the JSON library, not the request.
  masked->Body = kit::json::Dump(*body);
  return masked->String();
}

}  // namespace

// replays_ and workers_ are built from services_ after it is moved in, which relies on services_
// being declared before them. The replay window equals the peer signature's clock window, so an
// entry can leave only once its message could no longer pass that check.
callbackHandleWrapper::callbackHandleWrapper(kit::handler::config::ServiceConfigs configs,
                                             GateServices services)
    : configs_(std::move(configs)),
      services_(std::move(services)),
      replays_(services_.peer_seen_entries, services_.peer_seen_bytes,
               std::chrono::duration_cast<std::chrono::milliseconds>(security::kPeerClockWindow)),
      workers_(std::make_unique<PeerWorkers>(services_.peer_workers, services_.peer_queue)) {}

// shared_from_this needs the wrapper to be owned by a shared pointer already, or it throws. The
// route callback captures handler_services, so every handler the router makes is built with them.
kit::Result<void> callbackHandleWrapper::Listen(handlers::ServicesPtr handler_services) {
  auto routes = [handler_services](kit::handler::HandlerRouter& router) {
    return routers::InitRouter(router, handler_services);
  };
  auto started = kit::handler::StartWithCustomOptions(
      routes, {kit::handler::WithCallbackHandleWrapper(shared_from_this()),
               kit::handler::WithDefaultInterceptors({kit::interceptor::ServerResponseInterceptor()}),
               kit::handler::WithCallbackOptions(configs_.GenCallbackOptions())});
  // A failed start is returned as it is, and nothing is logged here.
  if (!started) return started;
  kit::log::Infosf("start event server, listen: %d", configs_.CallbackPort);
  return {};
}

// Read on each call, so a changed runtime parameter applies to the next message.
bool callbackHandleWrapper::isPrintLog() const { return services_.params->PrintServerLog(); }

kit::Result<kit::MessagePtr> callbackHandleWrapper::PostHandle(const kit::Context&,
                                                               kit::MessagePtr reply) {
  return reply;
}

kit::handler::GateDecision callbackHandleWrapper::PreHandle(const kit::Context& ctx,
                                                            kit::MessagePtr request) {
  try {
    return Gate(ctx, request);
  } catch (const std::exception& e) {
    kit::log::Errorsf("[API] got a panic, err=%++v", e.what());
  } catch (...) {
    kit::log::Errorsf("[API] got a panic, err=%++v", "unknown exception");
  }
  // Any exception becomes a refusal whose error text unknown error replaces invalid request,
  // answered with a fresh message that has none of the request's topic attributes.
  kit::handler::GateDecision d = Refuse(ctx, kit::NewMessage());
  d.error = kit::Error("unknown error");
  return d;
}

std::optional<std::string> callbackHandleWrapper::CheckSignature(
    const kit::Message& request) const {
  // Checked in this order, so a request missing both properties is reported for requestTime.
  const std::string* time = Prop(request, "requestTime");
  if (time == nullptr) return "the property 'requestTime' is not exists in AppProps of Header";
  const std::string* signature = Prop(request, "signature");
  if (signature == nullptr) return "the property 'signature' is not exists in AppProps of Header";
  std::string expected;
  // If the key is never handed to the callback, expected stays empty and the check below refuses
  // the request.
  services_.conf->WithString("remote.signature_key", [&](std::string_view key) {
    expected = orvix::crypto::SignatureByBytes(key, request.Body, *time);
  });
  // An empty expected value is refused outright, so an empty signature can never match it.
  if (expected.empty() || !SameText(expected, *signature)) return "signature is not matched";
  return std::nullopt;
}

std::int64_t callbackHandleWrapper::NowMs() const {
  // An injected clock, when set, replaces the wall clock; the peer window check and replay expiry
  // both read this value.
  if (services_.now_ms) return services_.now_ms();
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::int64_t callbackHandleWrapper::SteadyMs() const {
  // Likewise for the steady clock that the replay guard ages entries by.
  if (services_.steady_ms) return services_.steady_ms();
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

std::optional<std::string> callbackHandleWrapper::CheckPeerSignature(
    const kit::Message& request, std::string_view action, std::string_view sender,
    std::int64_t now) const {
  const std::string* time = Prop(request, "requestTime");
  if (time == nullptr) return "the property 'requestTime' is not exists in AppProps of Header";
  const std::string* signature = Prop(request, "signature");
  if (signature == nullptr) return "the property 'signature' is not exists in AppProps of Header";
  // kNoKey stands until the key reaches the callback; a missing key and a wrong signature get the
  // same text.
  security::PeerCheck check = security::PeerCheck::kNoKey;
  services_.conf->WithString("remote.signature_key", [&](std::string_view key) {
    check = security::CheckPeerSignature(key, {action, sender, *time, request.Body}, *signature,
                                         now);
  });
  switch (check) {
    case security::PeerCheck::kOk:
      return std::nullopt;
    // Only a time outside the window gets its own text.
    case security::PeerCheck::kOutOfWindow:
      return "requestTime is not within the accepted window";
    case security::PeerCheck::kNoKey:
    case security::PeerCheck::kMismatch:
      break;
  }
  return "signature is not matched";
}

kit::handler::GateDecision callbackHandleWrapper::Gate(const kit::Context& ctx,
                                                       const kit::MessagePtr& request) {
  if (Prop(*request, "traceId") == nullptr) {
    // Set before any check, so every request past this point has one, refused or not.
    request->SetAppProperty("traceId", orvix::uuid::Getuuid());
  }
  // Created when absent, so ReplyFor and SetTopicValue below always have a map to use.
  if (!request->TopicAttribute) request->TopicAttribute = std::make_shared<kit::StringMap>();
  const std::string* type = Prop(*request, "operateType");
  if (type == nullptr) {
    kit::log::Errorsf(
        "[API] invalid request, the property 'operateType' is not exists in AppProps of Header");
    return Refuse(ctx, ReplyFor(request));
  }
  // Exact, case-sensitive match: only Api and Cluster are accepted; any other type is refused.
  if (*type == "Api") {
    if (auto refused = CheckSignature(*request)) {
      kit::log::Errorsf("[API] invalid request, %s", *refused);
      return Refuse(ctx, ReplyFor(request));
    }
    // Only a correctly signed Api request reaches the executor choice.
    return ExecutorChoice(ctx, request);
  }
  if (*type == "Cluster") return ClusterMessage(ctx, request);
  kit::log::Errorsf("[API] invalid request, the property 'operateType' is not supported: %s", *type);
  return Refuse(ctx, ReplyFor(request));
}

kit::handler::GateDecision callbackHandleWrapper::ExecutorChoice(const kit::Context& ctx,
                                                                 const kit::MessagePtr& request) {
  const std::string* action_prop = Prop(*request, "action");
  // A missing action is used as empty text rather than refused here.
  const std::string_view action = action_prop != nullptr ? *action_prop : std::string_view();
  // The action becomes the request's topic id.
  request->SetTopicValue(kit::topic::kId, action);
  const std::string* choice = Prop(*request, "executorChoiceType");
  if (choice == nullptr) {
    kit::log::Errorsf(
        "[API] invalid request, the property 'executorChoiceType' is not exists in AppProps of "
        "Header");
    return Refuse(ctx, ReplyFor(request));
  }
  if (*choice == "ip") {
    const std::string* ip = Prop(*request, "executorIp");
    if (ip == nullptr) {
      kit::log::Errorsf(
          "[API] invalid request, the property 'executorIp' is not exists in AppProps of Header");
      return Refuse(ctx, ReplyFor(request));
    }
    // Not this member: answered with the discard marker and not handled.
    if (!services_.members->IsCurrentIp(*ip)) return Discard(ctx, request);
  } else if (*choice == "role") {
    const std::string* role = Prop(*request, "executorRole");
    if (role == nullptr) {
      kit::log::Errorsf(
          "[API] invalid request, the property 'executorRole' is not exists in AppProps of "
          "Header");
      return Refuse(ctx, ReplyFor(request));
    }
    // Same test by role; here the marker is also set on the request's topic before the discard
    // reply is built.
    if (!services_.members->IsCurrentRole(*role)) {
      request->SetTopicValue(kDiscardResponse, "1");
      return Discard(ctx, request);
    }
  }
  // "[API] - [%s] - request: %s", with the masked request written straight
  // into the log line, escaped there as the line's message.
  kit::log::InfosBy([&](std::string& out, bool escaped, std::size_t tail) {
    // Appends a piece as it is, or JSON-escaped when the logger builds an escaped line.
    auto put = [&](std::string_view text) {
      if (escaped) {
        kit::AppendJsonEscaped(out, text, false);
      } else {
        out += text;
      }
    };
    out += "[API] - [";
    put(action);
    out += "] - request: ";
    // The three actions with a masked body member are reworked by MaskedRequest; all others go
    // straight to the masker, which is given tail.
    if (const BodyMember member = MaskedMember(action); member != BodyMember::kNone) {
      put(MaskedRequest(*request, member));
    } else if (escaped) {
      kit::masker::AppendMaskedMessageTextEscaped(out, *request, tail);
    } else {
      kit::masker::AppendMaskedMessageText(out, *request, tail);
    }
  });
  // Not skipped and without error: the request goes on to its route.
  kit::handler::GateDecision d;
  d.ctx = ctx;
  return d;
}

kit::handler::GateDecision callbackHandleWrapper::ClusterMessage(const kit::Context& ctx,
                                                                 const kit::MessagePtr& request) {
  // Without an action a peer message cannot be dispatched, so it is refused.
  auto [action, has_action] = request->GetAppProperty("action");
  if (!has_action) {
    kit::log::Errorsf(
        "[cluster] invalid pub request, the property 'action' is not exists in AppProps of Header");
    return Refuse(ctx, ReplyFor(request));
  }
  auto [sender, has_sender] = request->GetAppProperty("senderIp");
  // A message with no sender, or sent by this member itself, is answered and ignored before any
  // signature work.
  if (!has_sender || sender == services_.members->CurrentMember().Ip) {
    return Skip(ctx, ReplyFor(request));
  }
  // One reading of the wall clock serves both the signature window and replay expiry.
  const std::int64_t now = NowMs();
  // Checked before the replay guard, so only correctly signed messages take room in it.
  if (auto refused = CheckPeerSignature(*request, action, sender, now)) {
    kit::log::Errorsf("[cluster] invalid pub request, %s", *refused);
    return Refuse(ctx, ReplyFor(request));
  }
  // Both are there: the signature check read them.
  const PeerReplayGuard::Key key{action, sender, *Prop(*request, "requestTime"),
                                 *Prop(*request, "signature")};
  // The properties as a log shows them.
  const std::string shown_action = kit::masker::ShownPropertyValue("action", action);
  const std::string shown_sender = kit::masker::ShownPropertyValue("senderIp", sender);
  const std::string shown_time = kit::masker::ShownPropertyValue("requestTime", key.request_time);
  // kFirst goes on; a repeat is answered without error, while a full guard answers with one.
  switch (replays_.TakeOnce(key, now, SteadyMs())) {
    case PeerReplayGuard::Take::kFirst:
      break;
    case PeerReplayGuard::Take::kAgain:
      // Taken before within the window: a replay, or the same message
      // delivered twice. Either way it was handled once.
      kit::log::Warnsf("[cluster] %s from %s at %s was taken before, dropped", shown_action,
                       shown_sender, shown_time);
      return Skip(ctx, ReplyFor(request));
    case PeerReplayGuard::Take::kFull: {
      kit::log::Errorsf("[cluster] too many pub requests seen within the window, %s from %s dropped",
                        shown_action, shown_sender);
      kit::handler::GateDecision d = Skip(ctx, ReplyFor(request));
      // An error, unlike kAgain: the message was not held, so it can be taken when it comes again.
      d.error = kit::Error("too many cluster messages seen");
      return d;
    }
  }
  // Logged only after the replay check, so a repeated message is not logged again.
  if (isPrintLog()) {
    // "[cluster] [%s] %s", with the masked request written straight into the
    // log line.
    kit::log::InfosBy([&](std::string& out, bool escaped, std::size_t tail) {
      out += "[cluster] [";
      if (escaped) {
        kit::AppendJsonEscaped(out, shown_action, false);
        out += "] ";
        kit::masker::AppendMaskedMessageTextEscaped(out, *request, tail);
      } else {
        out += shown_action;
        out += "] ";
        kit::masker::AppendMaskedMessageText(out, *request, tail);
      }
    });
  }
  // An unknown action, or one mapped to an empty function, is logged and still answered without
  // error.
  auto it = services_.cluster_actions.find(action);
  if (it == services_.cluster_actions.end() || !it->second) {
    kit::log::Errorsf("[cluster] unsupport pub request %s", shown_action);
  } else if (!workers_->TrySubmit(
                 [fn = it->second, copy = request->Clone(), action = shown_action]() mutable {
                   try {
                     fn(std::move(copy));
                   } catch (const std::exception& e) {
                     kit::log::Errorsf("[cluster] %s failed, err=%++v", action, e.what());
                   }
                 })) {
    // Heartbeats and member lists come again each period; what is dropped
    // here is made good by the next one. Not taken, so not remembered.
    replays_.Forget(key);
    kit::log::Errorsf("[cluster] too many pub requests waiting, %s from %s dropped", shown_action,
                      shown_sender);
    // Refused for load: answered with an error.
    kit::handler::GateDecision d = Skip(ctx, ReplyFor(request));
    d.error = kit::Error("too many cluster messages waiting");
    return d;
  }
  // Cluster messages are always answered by the gate; the outcome of the queued handler reaches
  // only the log.
  return Skip(ctx, ReplyFor(request));
}

}  // namespace velko::server
