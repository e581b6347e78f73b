/*
 * Implements the backup Reporter over the event mesh and the cluster client. MeshReporter holds
 * only references to the configuration store and the member cache. Each call reads its
 * configuration keys at that moment and builds a fresh client, so no client state is kept between
 * calls.
 */
#include "velko-binary-operator/pkg/backup/reporter.h"

#include <chrono>

#include "kit/client/mesh/mesh_client.h"
#include "kit/codec/codec.h"
#include "velko-binary-operator/pkg/common/runtime_params.h"
#include "velko-binary-operator/pkg/config/store.h"
#include "velko-binary-operator/pkg/remote/client/cluster_client.h"

namespace velko::backup {

namespace {

namespace mesh = kit::client::mesh;

struct CommonResponse {
  std::string ErrorCode;
  std::string ErrorMsg;
};
KIT_RECORD(CommonResponse, KIT_F(ErrorCode, "errorCode"), KIT_F(ErrorMsg, "errorMsg"));

class MeshReporter : public Reporter {
 public:
  MeshReporter(const config::Store& conf, const common::MemberCache& members)
      : conf_(conf), members_(members) {}

  // A transport failure from SyncCall is returned as the failure. Any answer that arrives,
  // whatever its errorCode, becomes a Reply for the caller to judge.
  kit::Result<Reply> Callback(const kit::Context& ctx, const BackupResultDTO& result) override {
    auto client = mesh::NewMeshClient();
    auto req = mesh::NewMeshRequest(
        kit::codec::ValueOf(result), mesh::WithEventID(conf_.GetString("orvix.backup_callback_topic_id")),
        mesh::WithTopicType(conf_.GetString("orvix.backup_callback_topic_type")),
        mesh::WithTimeout(std::chrono::seconds(30)));
    CommonResponse reply;
    auto out = client->SyncCall(ctx, req, kit::codec::Ref(reply));
    if (out.error) return kit::Fail(*out.error);
    return Reply{reply.ErrorCode, reply.ErrorMsg};
  }

  kit::Result<void> Alert(std::string_view message) override {
    // Built anew for each alert from the store, the member cache and the process's runtime
    // switches, so it sees their current contents.
    remote::client::ClusterClient client(conf_, members_, common::GetRuntimeParams());
    return client.SendAlertMessage(conf_.GetString("cluster_id"), "backup failed", message);
  }

 private:
  const config::Store& conf_;
  const common::MemberCache& members_;
};

}  // namespace

std::unique_ptr<Reporter> NewMeshReporter(const config::Store& conf,
                                          const common::MemberCache& members) {
  return std::make_unique<MeshReporter>(conf, members);
}

}  // namespace velko::backup
