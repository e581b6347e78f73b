/*
 * Turns each "--route EVENTID=HOST:PORT" item into an event responder on the FakeSidecar. For
 * every frame with that event ID, the responder posts the message to the target application's
 * callback server. It answers request-reply frames with that application's reply or error, and
 * gives other endpoints their default step.
 */
#include "tools/trusk-sim/route.h"

#include <chrono>
#include <string>

#include "kit/common/error.h"
#include "kit/common/text.h"
#include "testing/fake_sidecar.h"
#include "tools/trusk-sim/sim.h"

namespace trusk_sim {

using kit::testing::Endpoint;
using kit::testing::FakeSidecar;
using kit::testing::ReceivedFrame;
using kit::testing::Step;

namespace {

// How long a forwarded call may take when the request names no time-out.
constexpr std::chrono::seconds kForwardTimeout{60};

// The target of "EVENTID=HOST:PORT"; sets `event_id`.
std::string CheckedTarget(const std::string& item, std::string& event_id) {
  const UsageError bad{"--route wants EVENTID=HOST:PORT, got " + item};
  std::size_t eq = item.find('=');
  if (eq == std::string::npos || eq == 0) throw bad;
  event_id = item.substr(0, eq);
  std::string target = item.substr(eq + 1);
  std::size_t colon = target.rfind(':');
  if (colon == std::string::npos || colon == 0) throw bad;
  auto port = kit::ParseInt(target.substr(colon + 1));
  if (!port || *port <= 0 || *port > 65535) throw bad;
  return target;
}

}  // namespace

void AddRoutes(FakeSidecar& sim, const std::vector<std::string>& routes) {
  for (const std::string& item : routes) {
    std::string event_id;
    std::string target = CheckedTarget(item, event_id);
    // sim is captured by reference, so it must outlive the responders; the target is a copy.
    sim.SetEventResponder(event_id, [&sim, target](const ReceivedFrame& f) -> Step {
      if (!f.message)
        return Step::ErrorFrame("SY99999999", "trusk-sim: frame unreadable: " +
                                                  (f.error ? f.error->Text() : std::string()));
      // The message is forwarded for every endpoint, and the reply is used only on request-reply
      // frames.
      auto reply = sim.SendToApp(target, *f.message, f.binary, kForwardTimeout);
      if (f.endpoint != Endpoint::kRequestReply) return Step::Default();
      if (!reply) {
        const kit::Error& e = reply.error();
        // An uncoded error falls back to the generic code.
        return Step::ErrorFrame(e.coded() ? e.code() : "SY99999999", e.Text());
      }
      return Step::Reply(*reply);
    });
  }
}

}  // namespace trusk_sim
