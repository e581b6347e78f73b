// CallInc: the remote-call interface every handler holds.
//
// The executor hands each fresh handler object the per-request
// implementation; the handler's own remote-call operations prepare the
// request (pass-through headers, the service record) and forward here.
// Implementations must allow calls from several threads of one request.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "kit/client/mesh/mesh_client.h"
#include "kit/codec/codec.h"
#include "kit/contexts/context.h"

namespace kit::handler::remote {

using client::mesh::CallOption;
using client::mesh::RequestPtr;
using client::mesh::ResponsePtr;
using client::mesh::SyncResult;

class CallInc {
 public:
  virtual ~CallInc() = default;

  // By destination service unit.
  virtual SyncResult SyncCall(const Context& ctx, const std::string& dst_su,
                              const std::string& service_key, const RequestPtr& req,
                              codec::CodecValue response,
                              const std::vector<CallOption>& call_options) = 0;
  virtual Result<void> AsyncCall(const Context& ctx, const std::string& dst_su,
                                 const std::string& service_key, const RequestPtr& req,
                                 const std::vector<CallOption>& call_options) = 0;
  virtual SyncResult SemiSyncCall(const Context& ctx, const std::string& dst_su,
                                  const std::string& service_key, const RequestPtr& req,
                                  codec::CodecValue response,
                                  const std::vector<CallOption>& call_options) = 0;
  // By element type and ID.
  virtual SyncResult SyncCallw(const Context& ctx, const std::string& element_type,
                               const std::string& element_id, const std::string& service_key,
                               const RequestPtr& req, codec::CodecValue response,
                               const std::vector<CallOption>& call_options) = 0;
  virtual Result<void> AsyncCallw(const Context& ctx, const std::string& element_type,
                                  const std::string& element_id, const std::string& service_key,
                                  const RequestPtr& req,
                                  const std::vector<CallOption>& call_options) = 0;
  virtual SyncResult SemiSyncCallw(const Context& ctx, const std::string& element_type,
                                   const std::string& element_id, const std::string& service_key,
                                   const RequestPtr& req, codec::CodecValue response,
                                   const std::vector<CallOption>& call_options) = 0;
  // With the destination in the request itself.
  virtual SyncResult SyncCalls(const Context& ctx, const RequestPtr& req,
                               codec::CodecValue response,
                               const std::vector<CallOption>& call_options) = 0;
  virtual Result<void> AsyncCalls(const Context& ctx, const RequestPtr& req,
                                  const std::vector<CallOption>& call_options) = 0;
  virtual SyncResult SemiSyncCalls(const Context& ctx, const RequestPtr& req,
                                   codec::CodecValue response,
                                   const std::vector<CallOption>& call_options) = 0;
  // Replies to a semi-synchronous call.
  virtual Result<void> ReplyTo(const Context& ctx, const ResponsePtr& resp) = 0;
};

using CallIncPtr = std::shared_ptr<CallInc>;

}  // namespace kit::handler::remote
