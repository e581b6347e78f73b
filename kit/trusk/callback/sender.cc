// The calls to the sidecar: one POST of a frame each, on the shared client
// (http_clients.cc).

#include <chrono>
#include <string>

#include "kit/common/frame.h"
#include "kit/log/log.h"
#include "kit/masker/masker.h"
#include "kit/net/http_client.h"
#include "kit/trusk/callback/link.h"

namespace kit::trusk::callback {
namespace {

// Deadline of ReplySemiSyncCall and Publish; SyncCall passes on its caller's timeout instead.
constexpr auto kSendTimeout = std::chrono::seconds(30);

// One POST of `pm` to the sidecar's `path`. With `reply_is_message` the reply
// frame is returned; otherwise the reply only tells success or the error it
// carries, and an empty record is returned.
Result<ProtoMessage> Post(std::string_view path, bool reply_is_message,
                          std::chrono::nanoseconds timeout, const ProtoMessage& pm) {
  net::HttpClient::Request req;
  req.method = "POST";
  req.url = TruskServerAddr() + std::string(path);
  // The form follows the sidecar's level as last stored in status.cc; until a poll stores 2 or
  // more, the base64 text form is sent with "v" = "1".
  const bool binary = ServerProtocolLevel() >= 2;
  req.headers.Add("v", binary ? "2" : "1");
  req.body = binary ? ProtoMsg2BytesCompatible(pm, nullptr, true) : ProtoMsg2String(pm, nullptr);

  // A failure to get any response becomes a coded error through TransportFailureToError; a
  // response with a status other than 200 is handled below.
  auto got = SharedHttpClient().Do(req, timeout);
  if (!got) {
    log::Errorsf("post to server failed err=%v", got.error().ToError());
    return Fail(TransportFailureToError(got.error(), req.url));
  }
  if (got->status != 200) {
    return Fail(Errorf(code::kSystemInternalError,
                       "postRequest StatusCode != 200,fullURL=%s,statusCode=%v", req.url,
                       got->status));
  }
  // The reply is decoded by its own "v" header, not by the form of the request, so the two may
  // differ.
  const bool reply_binary = got->headers.GetFold("v") == "2";
  if (reply_is_message)
    return reply_binary ? Bytes2protoMsg(got->body) : String2protoMsg(got->body);
  // Without a reply message, the body carries at most an error; when it decodes to none, an empty
  // ProtoMessage stands for success.
  auto carried = reply_binary ? Bytes2Error(got->body) : String2Error(got->body);
  if (carried) return Fail(std::move(*carried));
  return ProtoMessage();
}

}  // namespace

Error TransportFailureToError(const net::TransportFailure& f, const std::string& url) {
  switch (f.kind) {
    case net::TransportErrorKind::kTimeout:
      // Timeout, aborted, refused and reset keep the transport error wrapped under their own code;
      // a close before the reply gets a new error naming the URL instead.
      return Wrap(code::kTimeout, f.ToError());
    case net::TransportErrorKind::kClosedBeforeReply:
      return Errorf(code::kConnectionClosed, "Connection closed, url=[%s]", url);
    case net::TransportErrorKind::kAborted:
      return Wrap(code::kConnectionAborted, f.ToError());
    case net::TransportErrorKind::kRefused:
      return Wrap(code::kConnectionRefused, f.ToError());
    case net::TransportErrorKind::kReset:
      return Wrap(code::kConnectionReset, f.ToError());
    default:
      return Wrap(code::kSystemInternalError, f.ToError());
  }
}

const Error& ErrNullPointer() {
  // A function-local static is built once, thread-safely, on first use and never freed, so the
  // returned reference stays valid for the whole process.
  static const Error* e = new Error(New(code::kSystemInternalError, Error("Null pointer error")));
  return *e;
}

Result<MessagePtr> SyncCall(const MessagePtr& msg, std::chrono::nanoseconds timeout) {
  if (!msg) return Fail(ErrNullPointer());
  // The timeout travels as whole milliseconds: 2.5 s gives "2500", and duration_cast truncates, so
  // 999 µs gives "0".
  msg->SetAppProperty(
      "_TO1",
      std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(timeout).count()));
  auto frame = Post(kSyncCallPath, true, timeout, MsgToProtocolMsg(*msg));
  if (!frame) return Fail(Wrap(code::kSystemInternalError, frame.error()));
  auto reply = ProtocolMsgToMsg(*frame);
  if (!reply) return Fail(Wrap(code::kSystemInternalError, reply.error()));
  // The "_TO" properties are stripped so the caller's reply does not carry them.
  for (std::string_view key : {"_TO1", "_TO2", "_TO3"}) (*reply)->DeleteProperty(key);
  return reply;
}

Result<void> ReplySemiSyncCall(const MessagePtr& msg) {
  if (!msg) {
    log::Errorsf("ReplySemiSyncCall msg=nil");
    return Fail(ErrNullPointer());
  }
  // Masking copies the message, so it is done only when the debug line will actually be written.
  if (log::IsEnable(log::kDebugLevel)) {
    log::Debugsf("ReplySemiSyncCall, msg=[%++v]", masker::MaskSecretsInMessage(*msg)->String());
  }
  auto r = Post(kReplySemiSyncCallPath, false, kSendTimeout, MsgToProtocolMsg(*msg));
  // Post's error is returned as is, whereas SyncCall wraps its errors under kSystemInternalError.
  if (!r) return Fail(std::move(r).error());
  return {};
}

Result<void> Publish(const MessagePtr& msg) {
  if (!msg) {
    log::Errorsf("Publish msg=nil");
    return Fail(ErrNullPointer());
  }
  if (log::IsEnable(log::kDebugLevel)) {
    const MessagePtr shown = masker::MaskSecretsInMessage(*msg);
    log::Debugsf("publish message, msg.TopicAttribute=[%++v],msg.AppProps=[%s],msg.Body=[%s]",
                 shown->TopicAttribute ? *shown->TopicAttribute : StringMap(),
                 shown->AppPropsToString(), shown->Body);
  }
  auto r = Post(kPublishPath, false, kSendTimeout, MsgToProtocolMsg(*msg));
  if (!r) return Fail(std::move(r).error());
  return {};
}

}  // namespace kit::trusk::callback
