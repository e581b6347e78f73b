// Forwarding between applications: trusk-sim serve --route EVENTID=HOST:PORT.
#pragma once

#include <string>
#include <vector>

namespace kit::testing {
class FakeSidecar;
}  // namespace kit::testing

namespace trusk_sim {

// Every frame whose event ID has a route ("EVENTID=HOST:PORT") is delivered
// to that application's "/v1/newmsg" the way the sidecar delivers a request,
// in the form (binary or base64) it arrived in. A request-reply call gets the
// application's reply back, or an error frame when the application answers
// one or cannot be reached; a publish or a semi-sync reply is answered as the
// sidecar does once the delivery is over. Throws UsageError on a malformed
// item.
void AddRoutes(kit::testing::FakeSidecar& sim, const std::vector<std::string>& routes);

}  // namespace trusk_sim
