/*
 * Stands a FakeCoordinator behind a sidecar callback link. ServeOnSidecar first gives the
 * coordinator a sender for its outgoing calls, then registers a CoordinatorExecutor and waits for
 * the callback server to report the port it bound. Each incoming message goes through Handle: its
 * topic ID picks the coordinator step, its app properties become headers, and the coordinator's
 * answer (body, properties and an optional delay) becomes the reply. The executor holds the
 * coordinator by reference, so the coordinator must outlive the registration.
 */
#include "tools/txn-coordinator-sim/mesh.h"

#include <chrono>
#include <map>
#include <memory>
#include <thread>
#include <utility>

#include "kit/common/error.h"
#include "kit/common/message.h"
#include "kit/trusk/callback/executor.h"
#include "kit/trusk/callback/link.h"
#include "testing/coordinator/fake_coordinator.h"

namespace txn_coordinator_sim {
namespace {

namespace cb = kit::trusk::callback;
using kit::testing::FakeCoordinator;

// How long a participant may take to answer a callback.
constexpr std::chrono::seconds kCallbackTimeout{30};

class CoordinatorExecutor : public cb::Executor {
 public:
  CoordinatorExecutor(FakeCoordinator& coordinator, std::string sidecar, int port)
      : coordinator_(coordinator) {
    options_.ServerAddress = std::move(sidecar);
    // A port of zero or less leaves CallbackPort at the Options default; ServeOnSidecar asks for
    // an ephemeral port in that case.
    if (port > 0) options_.CallbackPort = port;
  }

  cb::Options CallbackOptions() override { return options_; }
  kit::Result<void> Destroy() override { return {}; }
  kit::Result<void> Init() override { return {}; }
  // The data placeholder stands outside quotes, so the response data is inserted as raw JSON while
  // the error code and message are inserted as strings.
  std::string ResponseTemplate() override {
    return R"({"errorCode":"{{.errorCode}}","errorMsg":"{{.errorMsg}}","response":{{.data}}})";
  }

  kit::Result<kit::MessagePtr> Handle(const kit::Context&, kit::MessagePtr msg) override {
    const std::string event = msg->GetMsgTopicId();
    auto step = FakeCoordinator::StepOfEvent(event);
    // An event with no coordinator step is refused here with SY99999972 and never reaches the
    // coordinator.
    if (!step) return kit::Fail(kit::Errorf("SY99999972", "no coordinator step for event %s", event));
    std::map<std::string, std::string> headers;
    // Messages without app properties reach the coordinator with an empty header map.
    if (const auto& props = msg->GetAppProps()) headers.insert(props->begin(), props->end());
    auto answer = coordinator_.HandleMesh(*step, msg->Body, std::move(headers));
    // A scripted late answer: this request's own thread waits.
    if (answer.delay.count() > 0) std::this_thread::sleep_for(answer.delay);
    auto reply = kit::NewMessage();
    reply->Body = std::move(answer.body);
    for (const auto& [k, v] : answer.properties) reply->SetAppProperty(k, v);
    return reply;
  }

 private:
  FakeCoordinator& coordinator_;
  cb::Options options_;
};

}  // namespace

kit::Result<std::uint16_t> ServeOnSidecar(FakeCoordinator& coordinator, const std::string& sidecar,
                                          int port) {
  // The sender is installed before the executor is registered, so it is already in place when the
  // first request can arrive; each call waits at most kCallbackTimeout.
  coordinator.SetMeshSender([](const kit::Message& request) {
    return cb::SyncCall(request.Clone(), kCallbackTimeout);
  });
  cb::UseEphemeralCallbackPortForTest(port <= 0);
  KIT_TRY(cb::RegisterCallbackExecutor(
      std::make_shared<CoordinatorExecutor>(coordinator, sidecar, port)));
  // Zero means no port was reported within 10 seconds, which is turned into a failure.
  std::uint16_t bound = cb::WaitCallbackServerPort(std::chrono::seconds(10));
  if (bound == 0) return kit::Fail(kit::PlainErrorf("the callback server did not start"));
  return bound;
}

}  // namespace txn_coordinator_sim
