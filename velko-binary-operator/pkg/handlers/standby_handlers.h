// Standby set-up: a standby is a server outside the Group Replication group
// that copies the group's data through the replica channel "mgr-standby",
// with connection failover between the group's members.
//
//   INSTALL_AND_CONFIG_STANDBY  point the channel at the master, register the
//                               members as failover sources, verify failover
//   STANDBY_START               start the channel
//   SET_STANDBY_READONLY        make the server read-only
//   StartGroupReplication       start Group Replication (bound to no event)
//
// The last three work on a plain connection of their own (no TLS, no default
// schema), tried once a second until it answers, and give up once the
// seconds counted from the request's start have advanced by more than 5.
// That window bounds the whole call: each attempt's connect, read and write
// limits are what is left of it (at least 1 s), so a server that accepts and
// never answers fails the request after about six seconds.
// Every failure carries the code 700048.
//
// Threads: a fresh handler per request; the connection loop blocks the
// request's thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "kit/common/record.h"
#include "kit/common/result.h"
#include "velko-binary-operator/pkg/handlers/handlers.h"

namespace velko::handlers {

struct MemberForMGRDTO {
  std::string Ip;
  std::int64_t Port = 0;    // not used: every source gets 3306
  std::int64_t Weight = 0;  // not used: weights follow the roles
  std::string Role;
};
KIT_RECORD(MemberForMGRDTO, KIT_F(Ip, "ip"), KIT_F(Port, "port"), KIT_F(Weight, "weight"),
           KIT_F(Role, "role"));

struct ConfigStandbyDTO {
  std::string ReplUsername;
  std::string ReplPassword;
  std::int64_t MasterRetryCount = 0;
  std::int64_t MasterConnectRetry = 0;
  std::vector<MemberForMGRDTO> Members;
};
KIT_RECORD(ConfigStandbyDTO, KIT_F(ReplUsername, "replUsername"),
           KIT_F(ReplPassword, "replPassword"), KIT_F(MasterRetryCount, "masterRetryCount"),
           KIT_F(MasterConnectRetry, "masterConnectRetry"), KIT_F(Members, "members"));

inline constexpr std::string_view kStandbyChannel = "mgr-standby";

class ClusterHandler : public ServicesHandler {
 public:
  using ServicesHandler::ServicesHandler;
  kit::Result<void> InstallAndConfigStandby(const ConfigStandbyDTO& req);
  kit::Result<void> StartStandby();
  kit::Result<void> SetStandbyReadonly();
  kit::Result<void> StartGroupReplication();

  // Where the connection loop reads whole wall-clock seconds and waits.
  std::function<std::int64_t()> now_seconds;
  std::function<void(std::chrono::milliseconds)> sleeper;

 private:
  struct LoopTexts;
  kit::Result<void> RunOnOwnConnection(const LoopTexts& t);
};
KIT_METHODS_DECL(ClusterHandler);

}  // namespace velko::handlers
