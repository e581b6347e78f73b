// The coordinator stand-in on a sidecar link of its own (mesh mode).
#pragma once

#include <cstdint>
#include <string>

#include "kit/common/result.h"

namespace kit::testing {
class FakeCoordinator;
}  // namespace kit::testing

namespace txn_coordinator_sim {

// Stands `coordinator` on the sidecar at `sidecar` (its base URL): requests
// for the begin, join and end event IDs arriving at the callback server on
// 127.0.0.1:`port` (0: any free port) are answered by the coordinator, and
// its callbacks go to the sidecar as request-reply calls. Returns the port
// the callback server listens on. Once per process; the coordinator lives
// until the process ends.
kit::Result<std::uint16_t> ServeOnSidecar(kit::testing::FakeCoordinator& coordinator,
                                          const std::string& sidecar, int port);

}  // namespace txn_coordinator_sim
