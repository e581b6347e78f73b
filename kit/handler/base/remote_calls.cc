// The base handler's remote-call operations: prepare the request from the
// request being handled, then forward to the remote-call implementation.
#include <mutex>

#include "kit/handler/base/handler.h"

namespace kit::handler {

// Readies the outgoing request's options in place before anything is forwarded. It drops the
// "_currentSu" header, points ServiceConfig at the handler's service record, extends the
// pass-through key list and copies the handler's request header into OriginalHeader. A null
// request is left as is, and the caller still forwards it. The key-taking calls pass their service
// key, while the Calls variants pass null. As the test shows, a span list "A,B,A" alone yields
// A,B, while key "svc", whose downstream entry lists B,C, yields A,B,C.
void Handler::PrepareRemoteCall(const RequestPtr& req, const std::string* service_key) const {
  if (!req) return;
  auto& opts = req->RequestOptions();
  {
    // The erase runs under the options' HeaderLock, and the block releases the lock before the
    // config and key-list steps, which do not touch Header.
    std::unique_lock lock(opts.HeaderLock);
    opts.Header.erase(std::string("_currentSu"));
  }
  // The service record lives for the whole process; the options only refer to it.
  opts.ServiceConfig = std::shared_ptr<const config::Service>(
      std::shared_ptr<const config::Service>(), ServiceConfig);
  // Stays null when the fill hands back no header; OriginalHeader then keeps whatever it already
  // held.
  StringMapPtr original;
  FillingPassThroughHeaderKeyListIfNecessary(service_key, opts.PassThroughHeaderKeyList, original);
  // Copied by value from the handler's map, which still holds "_currentSu" in the test; only the
  // request's own Header loses it.
  if (original) opts.OriginalHeader = *original;
}

remote::SyncResult Handler::SyncCall(const Context& ctx, const std::string& dst_su,
                                     const std::string& service_key, const RequestPtr& req,
                                     codec::CodecValue response, const CallOptions& opts) {
  // Preparation comes first because the implementation reads the options it sets. Each wrapper
  // below keeps this order and returns the implementation's result unchanged.
  PrepareRemoteCall(req, &service_key);
  return RemoteCallInc->SyncCall(ctx, dst_su, service_key, req, response, opts);
}

Result<void> Handler::AsyncCall(const Context& ctx, const std::string& dst_su,
                                const std::string& service_key, const RequestPtr& req,
                                const CallOptions& opts) {
  PrepareRemoteCall(req, &service_key);
  return RemoteCallInc->AsyncCall(ctx, dst_su, service_key, req, opts);
}

remote::SyncResult Handler::SemiSyncCall(const Context& ctx, const std::string& dst_su,
                                         const std::string& service_key, const RequestPtr& req,
                                         codec::CodecValue response, const CallOptions& opts) {
  PrepareRemoteCall(req, &service_key);
  return RemoteCallInc->SemiSyncCall(ctx, dst_su, service_key, req, response, opts);
}

remote::SyncResult Handler::SyncCallw(const Context& ctx, const std::string& element_type,
                                      const std::string& element_id,
                                      const std::string& service_key, const RequestPtr& req,
                                      codec::CodecValue response, const CallOptions& opts) {
  PrepareRemoteCall(req, &service_key);
  return RemoteCallInc->SyncCallw(ctx, element_type, element_id, service_key, req, response, opts);
}

Result<void> Handler::AsyncCallw(const Context& ctx, const std::string& element_type,
                                 const std::string& element_id, const std::string& service_key,
                                 const RequestPtr& req, const CallOptions& opts) {
  PrepareRemoteCall(req, &service_key);
  return RemoteCallInc->AsyncCallw(ctx, element_type, element_id, service_key, req, opts);
}

remote::SyncResult Handler::SemiSyncCallw(const Context& ctx, const std::string& element_type,
                                          const std::string& element_id,
                                          const std::string& service_key, const RequestPtr& req,
                                          codec::CodecValue response, const CallOptions& opts) {
  PrepareRemoteCall(req, &service_key);
  return RemoteCallInc->SemiSyncCallw(ctx, element_type, element_id, service_key, req, response,
                                      opts);
}

remote::SyncResult Handler::SyncCalls(const Context& ctx, const RequestPtr& req,
                                      codec::CodecValue response, const CallOptions& opts) {
  // There is no service key here, so no downstream entry adds keys to the pass-through list.
  PrepareRemoteCall(req, nullptr);
  return RemoteCallInc->SyncCalls(ctx, req, response, opts);
}

Result<void> Handler::AsyncCalls(const Context& ctx, const RequestPtr& req,
                                 const CallOptions& opts) {
  PrepareRemoteCall(req, nullptr);
  return RemoteCallInc->AsyncCalls(ctx, req, opts);
}

remote::SyncResult Handler::SemiSyncCalls(const Context& ctx, const RequestPtr& req,
                                          codec::CodecValue response, const CallOptions& opts) {
  PrepareRemoteCall(req, nullptr);
  return RemoteCallInc->SemiSyncCalls(ctx, req, response, opts);
}

// A reply goes straight through, and no request is prepared.
Result<void> Handler::ReplyTo(const Context& ctx, const client::mesh::ResponsePtr& resp) {
  return RemoteCallInc->ReplyTo(ctx, resp);
}

}  // namespace kit::handler
