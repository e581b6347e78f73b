// The control server: a small local HTTP API through which an administrator
// (with the program's -i, -s and -config_haproxy modes) reads the member
// table, changes runtime switches and points HAProxy at a chosen backend
// host by hand.
//
//   GET  /info     200 and the ClusterMembersDTO JSON
//   POST /set      a JSON object of texts; each pair becomes a runtime switch
//   POST /haproxy  HaproxyBackendDTO; stops the master election and points
//                  the configured HAProxy backend server at backendHost
//
// Methods compare after upper-casing. The method is checked first (405
// "invalid request"), then the "Token" header (401 "invalid request"), then
// the body (503 with a reason). Every other path answers 404.
//
// The "Token" header carries the access token in the AES string form under
// the token key (settings.h); the decrypted text is compared in constant
// time.
//
// Thread-safety: requests are served concurrently, one thread per
// connection; the handlers use only the member cache, the runtime switches
// and the configuration store, which guard themselves, and the steering
// operations, which must allow concurrent calls. Start and Stop from any
// thread; the services must outlive the server.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "kit/common/record.h"
#include "kit/common/result.h"
#include "velko-binary-operator/pkg/backend/settings.h"
#include "velko-binary-operator/pkg/backend/steering.h"
#include "velko-binary-operator/pkg/common/member.h"
#include "velko-binary-operator/pkg/common/member_cache.h"
#include "velko-binary-operator/pkg/common/runtime_params.h"
#include "velko-binary-operator/pkg/config/store.h"

namespace velko::backend {

// The answer of "/info": this member's own record and the member list.
struct ClusterMembersDTO {
  common::Member Current;
  common::MemberList Members;
};
KIT_RECORD(ClusterMembersDTO, KIT_F(Current, "current"), KIT_F(Members, "members"));

// The body of "/haproxy".
struct HaproxyBackendDTO {
  std::string BackendHost;
};
KIT_RECORD(HaproxyBackendDTO, KIT_F(BackendHost, "backendHost"));

struct ServerServices {
  common::MemberCache* members = nullptr;
  common::RuntimeParams* params = nullptr;
  const config::Store* conf = nullptr;  // proxy.* keys, read per request
  HaproxySteering* steering = nullptr;
};

class BackendServer {
 public:
  // Port 0 in the settings: any free port (see port()).
  BackendServer(ControlSettings settings, ServerServices services);
  ~BackendServer();  // Stop
  BackendServer(const BackendServer&) = delete;
  BackendServer& operator=(const BackendServer&) = delete;

  // Listens; a failure is returned with the system's text.
  kit::Result<void> Start();
  std::uint16_t port() const;
  void Stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Starts the process's control server with the process's member cache,
// runtime switches and `conf`, and returns. The server serves until the
// process ends; when it cannot listen, the operator goes on without it.
void InitBackendServer(const ControlSettings& settings, const config::Store& conf);

}  // namespace velko::backend
