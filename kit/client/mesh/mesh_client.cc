// The remote-call client: wrappers around the call, the outgoing message,
// attempts on threads of their own under the call's time budget, and the
// three ways of dispatch (sidecar, plain HTTP, in-process executor).

#include "kit/interceptor/interceptor.h"
#include "kit/trusk/callback/executor.h"
#include "kit/client/mesh/mesh_client.h"

#include <chrono>
#include <exception>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "kit/client/mesh/internal.h"
#include "kit/common/mode.h"
#include "kit/contexts/handler_contexts.h"
#include "kit/log/log.h"
#include "kit/masker/masker.h"
#include "kit/trusk/callback/link.h"

namespace kit::client::mesh {
namespace {

using handler::config::Service;

bool SkipWrapper(const Service* s, const Wrapper& w) {
  return s != nullptr && s->IsMarkedAsSkippedRemoteCallWrapper(w.String());
}

bool SkipInterceptor(const Service* s, const interceptor::Interceptor& i) {
  return s != nullptr && s->IsMarkedAsSkippedRemoteCallInterceptor(i.String());
}

// Runs the Before chain; each wrapper's context replaces `ctx`.
Result<void> RunBefore(Context& ctx, Request& req, RequestOptions& ro,
                       const std::vector<WrapperPtr>& wrappers, std::string_view skip_line) {
  for (const auto& w : wrappers) {
    if (!w) continue;
    if (SkipWrapper(ro.ServiceConfig.get(), *w)) {
      log::Debugf(ctx, skip_line, w->String());
      continue;
    }
    auto next = w->Before(ctx, req, &ro);
    if (!next) return Fail(std::move(next).error());
    ctx = std::move(*next);
  }
  return {};
}

// Runs the After chain in list order; errors are logged and change nothing.
void RunAfter(Context ctx, Request& req, const ResponseMeta* meta, RequestOptions& ro,
              const std::vector<WrapperPtr>& wrappers, std::string_view skip_line,
              std::string_view fail_line) {
  for (const auto& w : wrappers) {
    if (!w) continue;
    if (SkipWrapper(ro.ServiceConfig.get(), *w)) {
      log::Debugf(ctx, skip_line, w->String());
      continue;
    }
    auto next = w->After(ctx, req, meta, &ro);
    if (!next) {
      log::Errorf(ctx, fail_line, w->String(), next.error());
      continue;
    }
    ctx = std::move(*next);
  }
}

CallOptions ApplyCallOptions(const CallOptions& base, const std::vector<CallOption>& call_options) {
  CallOptions co = base;
  for (const auto& o : call_options) {
    if (o) o(co);
  }
  return co;
}

codec::CodecPtr CodecOr(const codec::CodecPtr& c, const codec::CodecPtr& fallback) {
  return c ? c : fallback;
}

}  // namespace

ResponseMetaPtr ErrorMeta(const Error& e) {
  StringMap header;
  if (e.coded()) {
    header["errorCode"] = e.code();
    header["errorMsg"] = e.Text();
  } else {
    header["errorCode"] = std::string(code::kSystemInternalError);
    header["errorMsg"] = Sprintf("%++v", e);
  }
  return std::make_shared<ResponseMeta>(std::nullopt, std::move(header));
}

namespace {

// The topic-attribute map in its plain print form, "map[k:v]".
std::string TopicMapText(const Message& m) {
  static const StringMap kEmpty;
  return Sprintf("%v", m.TopicAttribute ? masker::MaskSecretProperties(*m.TopicAttribute) : kEmpty);
}

// The topic attributes in their bracket form, each value as a log shows it.
std::string TopicAttributesText(const Message& m) {
  if (!m.TopicAttribute) return m.TopicAttributesToString();
  const StringMap shown = masker::MaskSecretProperties(*m.TopicAttribute);
  return MapToString(&shown);
}

// Encodes the request body and builds the outgoing message: topic attributes
// (unless HTTP), request headers and the request contexts.
Result<MessagePtr> BuildMessage(const Context& ctx, Request& req, const RequestOptions& ro) {
  auto codec = CodecOr(ro.Codec, codec::DefaultRequestCodec());
  auto bytes = codec->Encoder()->Encode(req.Body());
  if (!bytes) return Fail(New(code::kEncodeRequest, bytes.error()));
  auto msg = NewMessage();
  msg->Body = std::move(*bytes);
  if (!ro.HTTPCall) {
    auto attrs = detail::TopicAttributes(ro);
    if (!attrs) return Fail(std::move(attrs).error());
    msg->TopicAttribute = std::move(*attrs);
  }
  detail::WriteRequestHeaders(*msg, ro);
  if (auto hc = contexts::HandlerContextsFromContext(ctx)) {
    hc->Inject(ro.DeleteTransactionPropagationInformation, *msg);
  }
  return msg;
}

// ---- Attempts ------------------------------------------------------------------

// Everything an attempt reads, copied on the caller's thread so that an
// attempt that outlives its call touches nothing the caller owns (the
// request itself is only handed to its back-off function).
struct AttemptInput {
  Context ctx;
  MessagePtr msg;
  CallOptions opts;
  RequestPtr req;
  BackoffFunc backoff;
  std::shared_ptr<const Service> service;
  bool local = false;
  bool http = false;
  bool full_logging = false;
  Duration timeout{0};
  detail::HttpTarget http_target;
  std::string options_text;  // the options with %++v; only when debug lines are on
};

// Where one attempt leaves its result; the waiting call reads it once the
// attempt has woken it.
struct AttemptSlot {
  std::mutex mu;
  std::optional<Result<MessagePtr>> result;
};

// `timeout` is this attempt's share of the budget: the time-out of the
// exchange, and what "_TO3" (and the sidecar's "_TO1") tell the peer.
Result<MessagePtr> Dispatch(const AttemptInput& in, Duration timeout) {
  const Message& msg = *in.msg;
  auto log_send = [&](std::string_view how) {
    if (!log::IsEnable(log::kDebugLevel)) return;
    if (in.full_logging) {
      log::Debugf(in.ctx, std::string(how) + ", request:[%s], request Options:[%s]",
                  masker::MaskSecretsInMessage(msg)->String(), in.options_text);
    } else {
      log::Debugf(in.ctx, std::string(how) + ", request topic attribute:[%s], request Options:[%s]",
                  TopicMapText(msg), in.options_text);
    }
  };
  if (in.local) {
    in.msg->SetAppProperty(prop::kIsLocalCall, "1");
    log_send("call local service in SyncCall");
    if (!in.opts.CallbackExecutor) {
      return Fail(Errorf(code::kSystemInternalError,
                         "no callback executor to call local service, topic attribute:%s",
                         TopicAttributesText(msg)));
    }
    auto reply = in.opts.CallbackExecutor->Handle(Context(), in.msg);
    if (!reply) return reply;
    // An executor that has nothing to say answers like the sidecar does for
    // such a request: with an empty message.
    if (!*reply) return NewMessage();
    return reply;
  }
  if (in.http) {
    log_send("client using http to send message in SyncCall");
    detail::HttpTarget target = in.http_target;
    target.timeout = timeout;
    return detail::HttpCallSync(trusk::callback::SharedHttpClient(), in.ctx, msg, target);
  }
  log_send("client using mesh to send message in SyncCall");
  return trusk::callback::SyncCall(in.msg, timeout);
}

Error AttemptTooLate(const Context& ctx) {
  return Errorf(code::kTimeout, "call timeout: %v",
                ctx.Err().value_or(ContextDeadlineExceededError()));
}

// The time-out of an attempt about to be sent, worked out when nothing but
// the send is left to do: the call's time-out, lowered to what is left
// until the call's deadline (0, no limit, becomes that time left), counted
// in the whole milliseconds that "_TO3" and "_TO1" carry, rounded up (a
// 30 s wait sent at once still promises 30000). None when the call has
// ended or less than a millisecond is left: nothing is sent then, since a
// "_TO3" of 0 would tell the peer to take its own default.
std::optional<Duration> AttemptTimeout(const AttemptInput& in) {
  if (in.ctx.Done()) return std::nullopt;
  Duration t = in.timeout;
  if (auto deadline = in.ctx.Deadline()) {
    const Duration left = *deadline - Context::Clock::now();
    if (left < std::chrono::milliseconds(1)) return std::nullopt;
    if (t == Duration(0) || left < t) t = left;
  }
  // Sent in whole milliseconds, where 0 would tell the peer to use its own
  // default: a part of a millisecond counts as a whole one.
  if (t > Duration(0)) t = std::chrono::ceil<std::chrono::milliseconds>(t);
  return t;
}

Result<MessagePtr> RunAttempt(const AttemptInput& in, int attempt) {
  const Service* service = in.service.get();
  Duration pause{0};
  if (in.backoff) {
    auto d = in.backoff(in.ctx, in.req.get(), attempt);
    if (!d) return Fail(Errorf(code::kSystemInternalError, "backoff error:%v", d.error()));
    pause = *d;
  }
  if (pause > Duration(0)) {
    if (in.opts.Sleeper) {
      in.opts.Sleeper(pause);
    } else {
      // The pause ends early when the call does; the attempt is then not
      // sent.
      in.ctx.WaitFor(pause);
    }
  }
  // No attempt goes out after its caller was told the call failed.
  if (in.ctx.Done()) return Fail(AttemptTooLate(in.ctx));
  for (const auto& i : in.opts.CallInterceptors) {
    if (!i) continue;
    if (SkipInterceptor(service, *i)) {
      log::Debugf(in.ctx, "SyncCall,Skipping the `PreHandle` of remote call interceptor:%s",
                  i->String());
      continue;
    }
    KIT_TRY(i->PreHandle(in.ctx, *in.msg));
  }
  in.msg->DeleteProperty(prop::kIsLocalCall);
  // The interceptors may have used up the rest of the wait.
  const std::optional<Duration> timeout = AttemptTimeout(in);
  if (!timeout) return Fail(AttemptTooLate(in.ctx));
  in.msg->SetAppProperty(
      prop::kTimeout,
      std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(*timeout).count()));

  auto reply = Dispatch(in, *timeout);
  if (!reply) return reply;
  if (log::IsEnable(log::kDebugLevel)) {
    if (in.full_logging) {
      const MessagePtr shown = masker::MaskSecretsInMessage(**reply);
      log::Debugf(in.ctx, "client receive message in SyncCall, header:[%s] body:[%s]",
                  shown->AppPropsToString(), shown->Body);
    } else {
      log::Debugf(in.ctx, "client receive message in SyncCall, topic attribute:[%s]",
                  TopicMapText(**reply));
    }
  }
  const auto& list = in.opts.CallInterceptors;
  for (auto it = list.rbegin(); it != list.rend(); ++it) {
    const auto& i = *it;
    if (!i) continue;
    if (SkipInterceptor(service, *i)) {
      log::Debugf(in.ctx, "Skipping the `PostHandle` of remote call interceptor:%s", i->String());
      continue;
    }
    KIT_TRY(i->PostHandle(in.ctx, *in.msg, *reply));
  }
  return reply;
}

// The top of an attempt's thread: an unexpected fault becomes its error.
Result<MessagePtr> GuardedAttempt(const AttemptInput& in, int attempt) {
  try {
    return RunAttempt(in, attempt);
  } catch (const std::exception& e) {
    return Fail(
        Errorf(code::kSystemInternalError, "call attempt failed unexpectedly:%v", e.what()));
  } catch (...) {
    return Fail(Errorf(code::kSystemInternalError, "call attempt failed unexpectedly"));
  }
}

// Starts attempt `attempt` on a thread of its own; it fills `slot` and then
// calls `wake`.
void StartAttempt(const std::shared_ptr<const AttemptInput>& in, int attempt,
                  const std::shared_ptr<AttemptSlot>& slot, const Context::CancelFunc& wake) {
  auto body = [in, attempt, slot, wake] {
    Result<MessagePtr> r = GuardedAttempt(*in, attempt);
    {
      std::lock_guard lock(slot->mu);
      slot->result = std::move(r);
    }
    wake();
  };
  try {
    std::thread(body).detach();
  } catch (const std::system_error& e) {
    {
      std::lock_guard lock(slot->mu);
      slot->result =
          Fail(Errorf(code::kSystemInternalError, "cannot start call attempt:%v", e.what()));
    }
    wake();
  }
}

// ---- Client ----------------------------------------------------------------------

class MeshClient final : public Client {
 public:
  explicit MeshClient(mesh::Options options) : opts_(std::move(options)) {}

  Result<void> AsyncCall(const Context& ctx, const RequestPtr& req,
                         const std::vector<CallOption>& call_options) override;
  mesh::Options Options() const override { return opts_; }
  Result<void> ReplySemiSyncCall(const Context& ctx, const ResponsePtr& resp) override;
  SyncResult SyncCall(const Context& ctx, const RequestPtr& req, const codec::CodecValue& target,
                      const std::vector<CallOption>& call_options) override;

 private:
  // SyncCall from the Before chain to the last attempt; `ctx` ends as the
  // context the After chain runs with.
  Result<ResponseMetaPtr> Call(Context& ctx, const RequestPtr& req, const codec::CodecValue& target,
                               const CallOptions& co);

  const mesh::Options opts_;
};

SyncResult MeshClient::SyncCall(const Context& ctx_in, const RequestPtr& req,
                                const codec::CodecValue& target,
                                const std::vector<CallOption>& call_options) {
  if (!req) {
    Error e = trusk::callback::ErrNullPointer();
    return {LegacyMode() ? nullptr : ErrorMeta(e), e};
  }
  CallOptions co = ApplyCallOptions(opts_.CallOptions, call_options);
  RequestOptions& ro = req->RequestOptions();
  Context ctx = ctx_in;

  // The time budget. A context deadline (a breaker's time-out, the rest of
  // the request's budget) lowers the call's time-out to what is left of it
  // but never raises it (the caller sees the lowered value), and the call
  // still waits at most MaxWaitingTime. A time-out of 0 is no limit at all:
  // under a deadline the call gets what is left of it. Each attempt, the
  // first included, gets what is left of the wait when it is sent (after
  // the wrappers and interceptors ran), and none is sent once the call has
  // ended; that lowering stays with the attempt and never reaches the
  // caller's options.
  Context::CancelFunc release;
  if (auto deadline = ctx.Deadline()) {
    const auto left = std::chrono::duration_cast<Duration>(*deadline - Context::Clock::now());
    if (ro.Timeout == Duration(0) || left < ro.Timeout) ro.Timeout = left;
  }
  if (ro.MaxWaitingTime > Duration(0)) {
    auto [bounded, cancel] = ctx.WithTimeout(ro.MaxWaitingTime).WithCancel();
    ctx = std::move(bounded);
    release = std::move(cancel);
  }

  SyncResult out;
  auto r = Call(ctx, req, target, co);
  if (r) {
    out.meta = std::move(*r);
  } else {
    out.error = std::move(r).error();
    if (!LegacyMode()) out.meta = ErrorMeta(*out.error);
  }
  RunAfter(ctx, *req, out.meta.get(), ro, co.CallWrappers,
           "SyncCall,Skipping the `After` of remote call wrapper:%s",
           "SyncCall,Failed do wrapper %s , error:%++v");
  if (release) release();
  return out;
}

Result<ResponseMetaPtr> MeshClient::Call(Context& ctx, const RequestPtr& req,
                                         const codec::CodecValue& target, const CallOptions& co) {
  RequestOptions& ro = req->RequestOptions();
  KIT_TRY(RunBefore(ctx, *req, ro, co.CallWrappers,
                    "SyncCall,Skipping the `Before` of remote call wrapper:%s"));
  auto built = BuildMessage(ctx, *req, ro);
  if (!built) return Fail(std::move(built).error());
  MessagePtr msg = std::move(*built);
  if (!ro.IsSemiSyncCall) {
    msg->DeleteProperty(prop::kIsSemiSyncCall);
    msg->DeleteProperty(prop::kReplyTo);
  }
  const std::string attrs = TopicAttributesText(*msg);
  const auto codec = CodecOr(ro.Codec, codec::DefaultRequestCodec());

  auto in = std::make_shared<AttemptInput>();
  in->ctx = ctx;
  in->msg = msg;
  in->opts = co;
  in->req = req;
  in->backoff = ro.Backoff;
  in->service = ro.ServiceConfig;
  in->local = ro.IsLocalCall;
  in->http = ro.HTTPCall;
  in->full_logging = (LegacyMode() || ro.EnableLogging) && !ro.BodyOutOfLogs;
  in->timeout = ro.Timeout;
  in->http_target = {ro.Address, ro.HTTPMethod, ro.ContentType, ro.Timeout};
  if (log::IsEnable(log::kDebugLevel)) in->options_text = detail::MaskedOptionsText(ro);
  std::shared_ptr<const AttemptInput> input = std::move(in);

  for (int i = 0;; ++i) {
    if (i > 0 && ctx.Done()) return Fail(AttemptTooLate(ctx));
    auto slot = std::make_shared<AttemptSlot>();
    auto [waiting, wake] = ctx.WithCancel();
    StartAttempt(input, i, slot, wake);
    waiting.Wait();

    std::optional<Result<MessagePtr>> got;
    {
      std::lock_guard lock(slot->mu);
      got = std::move(slot->result);
    }
    if (!got) {
      // The context ended first; the attempt runs on and its result is
      // dropped with its slot.
      return Fail(
          Errorf(code::kTimeout, "call timeout: %v", ctx.Err().value_or(ContextCanceledError())));
    }

    std::optional<Error> failure;
    if (*got) {
      const MessagePtr& reply = **got;
      auto decoded = codec->Decoder()->Decode(reply->Body, target);
      if (decoded) {
        auto props = reply->CloneAppProps();
        return std::make_shared<ResponseMeta>(reply->Body, props ? std::move(*props) : StringMap());
      }
      failure = New(code::kDecodeResponse, decoded.error());
    } else {
      failure = std::move(*got).error();
    }

    if (failure->coded()) {
      log::Errorf(ctx, "SyncCall request attributes:%s, error:[%s]", attrs, failure->Text());
    } else {
      failure =
          Wrap(code::kSystemInternalError,
               Error(Sprintf("SyncCall request attributes:%s, error:[%++v]", attrs, *failure)));
    }
    if (log::IsEnable(log::kErrorLevel)) {
      log::Errorf(ctx,
                  "Failed to SyncCall [SEQ=%d]request attributes:%s, error:[%s], call stack:[%s]",
                  i + 1, attrs, failure->Text(), failure->ErrorStack());
    }

    if (!ro.Retry) return Fail(*failure);
    auto again = ro.Retry(ctx, *req, i, *failure);
    if (!again) return Fail(std::move(again).error());
    if (!*again || i + 1 > ro.MaxRetryTimes) return Fail(*failure);
  }
}

Result<void> MeshClient::AsyncCall(const Context& ctx_in, const RequestPtr& req,
                                   const std::vector<CallOption>& call_options) {
  if (!req) return Fail(trusk::callback::ErrNullPointer());
  CallOptions co = ApplyCallOptions(opts_.CallOptions, call_options);
  RequestOptions& ro = req->RequestOptions();
  Context ctx = ctx_in;

  auto r = [&]() -> Result<void> {
    KIT_TRY(RunBefore(ctx, *req, ro, co.CallWrappers,
                      "AsyncCall,Skipping the `Before` of remote call wrapper:%s"));
    auto built = BuildMessage(ctx, *req, ro);
    if (!built) return Fail(std::move(built).error());
    MessagePtr msg = std::move(*built);
    msg->DeleteProperty(prop::kIsLocalCall);
    const std::string attrs = TopicAttributesText(*msg);
    const bool full = (LegacyMode() || ro.EnableLogging) && !ro.BodyOutOfLogs;
    auto log_send = [&](std::string_view how) {
      if (!log::IsEnable(log::kDebugLevel)) return;
      if (full) {
        log::Debugf(ctx, std::string(how) + ", request:[%s]",
                    masker::MaskSecretsInMessage(*msg)->String());
      } else {
        log::Debugf(ctx, std::string(how) + ", request topic attribute:[%s]", attrs);
      }
    };

    Result<void> sent;
    if (ro.HTTPCall) {
      log_send("client using http to send message in AsyncCall");
      sent = detail::HttpCallAsync(trusk::callback::SharedHttpClient(), *msg,
                                   {ro.Address, ro.HTTPMethod, ro.ContentType, ro.Timeout});
    } else {
      log_send("client using mesh to send message in AsyncCall");
      sent = trusk::callback::Publish(msg);
    }
    if (sent) return {};

    Error e = std::move(sent).error();
    if (e.coded()) {
      log::Errorf(ctx, "AsyncCall request attributes:%s, error:[%s]", attrs, e.Text());
    } else {
      e = Wrap(code::kSystemInternalError,
               Error(Sprintf("AsyncCall request attributes:%s, error:[%++v]", attrs, e)));
    }
    if (log::IsEnable(log::kErrorLevel)) {
      log::Errorf(ctx, "Failed to AsyncCall request attributes:%s, error:[%s], call stack:[%s]",
                  attrs, e.Text(), e.ErrorStack());
    }
    return Fail(std::move(e));
  }();

  RunAfter(ctx, *req, nullptr, ro, co.CallWrappers,
           "AsyncCall,Skipping the `After` of remote call wrapper:%s",
           "Failed do wrapper %s , error:%++v");
  return r;
}

Result<void> MeshClient::ReplySemiSyncCall(const Context& ctx, const ResponsePtr& resp) {
  if (!resp) return Fail(trusk::callback::ErrNullPointer());
  const mesh::ResponseOptions& ro = resp->ResponseOptions();
  auto codec = CodecOr(ro.Codec, codec::DefaultResponseCodec());
  auto bytes = codec->Encoder()->Encode(resp->Body());
  if (!bytes) return Fail(New(code::kEncodeResponse, bytes.error()));

  auto msg = NewMessage();
  msg->Body = std::move(*bytes);
  if (!ro.SessionName.empty()) msg->SessionName = ro.SessionName;
  for (const auto& [k, v] : ro.Header) msg->SetAppProperty(k, v);
  if (auto hc = contexts::HandlerContextsFromContext(ctx)) hc->Inject(true, *msg);
  msg->DeleteProperty(prop::kIsSemiSyncCall);
  msg->SetAppProperty(prop::kReplyTo, ro.ReplyToAddress);

  auto sent = trusk::callback::ReplySemiSyncCall(msg);
  if (sent) return {};
  Error e = std::move(sent).error();
  if (e.coded()) {
    log::Errorf(ctx, "Reply semi sync call[reply to address:%s], error:[%s]", ro.ReplyToAddress,
                e.Text());
  } else {
    e = Wrap(code::kSystemInternalError,
             Error(Sprintf("Reply semi sync call[reply to address:%s], error:[%++v]",
                           ro.ReplyToAddress, e)));
  }
  if (log::IsEnable(log::kErrorLevel)) {
    log::Errorf(ctx, "Reply semi sync call[reply to address:%s], error:[%s], call stack:[%s]",
                ro.ReplyToAddress, e.Text(), e.ErrorStack());
  }
  return Fail(std::move(e));
}

}  // namespace

// ---- Options -----------------------------------------------------------------------

void KitFormat(FormatState& st, const Wrapper& w) { fmt_detail::PrintString(st, w.String()); }

void KitFormat(FormatState& st, const Options& o) {
  const bool names = st.fs.plusv || st.fs.plusplus;
  const CallOptions& c = o.CallOptions;
  std::vector<std::string> interceptors;
  for (const auto& i : c.CallInterceptors) interceptors.push_back(i ? i->String() : "<nil>");
  std::size_t start = st.out.size();
  FormatSpec saved = st.fs;
  st.fs.width = -1;
  st.out += names ? "{CallOptions:{CallWrappers:" : "{{";
  fmt_detail::Print(st, c.CallWrappers);
  st.out += names ? " CallInterceptors:" : " ";
  fmt_detail::Print(st, interceptors);
  st.out += names ? " CallbackExecutor:" : " ";
  if (c.CallbackExecutor) {
    fmt_detail::PrintPointer(st, c.CallbackExecutor.get());
  } else {
    fmt_detail::PrintNil(st);
  }
  st.out += "}}";
  st.fs = saved;
  fmt_detail::Pad(st, start);
}

void KitFormat(FormatState& st, const Client& c) { KitFormat(st, c.Options()); }

Option DefaultWrapperCall(std::vector<WrapperPtr> wrappers) {
  return [wrappers = std::move(wrappers)](Options& o) {
    o.CallOptions.CallWrappers.insert(o.CallOptions.CallWrappers.end(), wrappers.begin(),
                                      wrappers.end());
  };
}

Option DefaultCallInterceptors(std::vector<interceptor::InterceptorPtr> interceptors) {
  return [interceptors = std::move(interceptors)](Options& o) {
    o.CallOptions.CallInterceptors = interceptors;
  };
}

Option WithOptionFromCallOption(CallOption option) {
  return [option = std::move(option)](Options& o) {
    if (option) option(o.CallOptions);
  };
}

CallOption WithCallbackExecutor(std::shared_ptr<trusk::callback::Executor> executor) {
  return [executor = std::move(executor)](CallOptions& o) { o.CallbackExecutor = executor; };
}

CallOption WithSleeper(Sleeper sleeper) {
  return [sleeper = std::move(sleeper)](CallOptions& o) { o.Sleeper = sleeper; };
}

Options NewOptions(const std::vector<Option>& options) {
  Options o;
  for (const auto& opt : options) {
    if (opt) opt(o);
  }
  return o;
}

ClientPtr NewMeshClient(const std::vector<Option>& options, std::source_location caller) {
  auto client = std::make_shared<MeshClient>(NewOptions(options));
  if (log::IsEnable(log::kDebugLevel)) {
    log::Debugsf("new mesh client:[%++v], caller info={file=[%s], line=[%d]}", *client,
                 detail::MaskFilePath(caller.file_name()), caller.line());
  }
  return client;
}

}  // namespace kit::client::mesh
