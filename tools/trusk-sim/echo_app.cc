// trusk-sim-echo-app: the smallest process that stands on the sidecar link,
// for end-to-end runs against trusk-sim.
//
//   trusk-sim-echo-app --sidecar http://127.0.0.1:18080 [--port N]
//
// Its executor answers every request by echoing the body (with the app
// property "echo" set to the event ID), after publishing one message through
// the sidecar (topic type "MTR", event ID "<event>.echoed", the same body).
// A request that carries the app property "forward" makes a request-reply
// call for that event ID through the sidecar first and answers with the
// body of the sidecar's reply. The event ID "fail" is answered with an error
// reply. The callback server listens on loopback, on port N when given, else
// on an ephemeral port, printed as "echo-app: listening on 127.0.0.1:PORT"
// once it listens. Runs until SIGINT or SIGTERM.
#include <pthread.h>
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "kit/common/error.h"
#include "kit/common/message.h"
#include "kit/trusk/callback/executor.h"
#include "kit/trusk/callback/link.h"

namespace {

namespace cb = kit::trusk::callback;

constexpr std::string_view kResponseTemplate =
    R"({"errorCode":"{{.errorCode}}","errorMsg":"{{.errorMsg}}","response":{{.data}}})";

class EchoExecutor : public cb::Executor {
 public:
  EchoExecutor(std::string sidecar, int port) {
    options_.ServerAddress = std::move(sidecar);
    if (port > 0) options_.CallbackPort = port;
  }

  cb::Options CallbackOptions() override { return options_; }
  kit::Result<void> Destroy() override { return {}; }
  kit::Result<void> Init() override { return {}; }
  std::string ResponseTemplate() override { return std::string(kResponseTemplate); }

  kit::Result<kit::MessagePtr> Handle(const kit::Context&, kit::MessagePtr msg) override {
    const std::string event = msg->GetMsgTopicId();
    if (event == "fail")
      return kit::Fail(kit::Errorf("SY99999973", "echo app refuses event %s", event));

    auto note = kit::NewMessage();
    note->SetTopicValue(kit::topic::kType, "MTR");
    note->SetTopicValue(kit::topic::kId, event + ".echoed");
    note->SetAppProperty("source", "echo-app");
    note->Body = msg->Body;
    KIT_TRY(cb::Publish(note));

    auto reply = kit::NewMessage();
    reply->SetAppProperty("echo", event);
    reply->Body = msg->Body;
    if (auto forward = msg->GetAppPropertySilence("forward"); !forward.empty()) {
      auto call = kit::NewMessage();
      call->SetTopicValue(kit::topic::kType, "OPS");
      call->SetTopicValue(kit::topic::kId, forward);
      call->Body = msg->Body;
      auto answer = cb::SyncCall(call, std::chrono::seconds(10));
      if (!answer) return kit::Fail(answer.error());
      reply->Body = (*answer)->Body;
    }
    return reply;
  }

 private:
  cb::Options options_;
};

}  // namespace

int main(int argc, char** argv) {
  std::string sidecar = std::string(cb::kDefaultServerAddress);
  int wanted_port = 0;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--sidecar") == 0 && i + 1 < argc) {
      sidecar = argv[++i];
    } else if (std::strcmp(argv[i], "--port") == 0 && i + 1 < argc) {
      wanted_port = std::atoi(argv[++i]);
    } else {
      std::fprintf(stderr, "usage: %s [--sidecar URL] [--port N]\n", argv[0]);
      return 2;
    }
  }

  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  cb::UseEphemeralCallbackPortForTest(wanted_port <= 0);
  if (auto r = cb::RegisterCallbackExecutor(std::make_shared<EchoExecutor>(sidecar, wanted_port)); !r) {
    std::fprintf(stderr, "echo-app: %s\n", r.error().Text().c_str());
    return 1;
  }
  std::uint16_t port = cb::WaitCallbackServerPort(std::chrono::seconds(10));
  if (port == 0) {
    std::fprintf(stderr, "echo-app: the callback server did not start\n");
    return 1;
  }
  std::printf("echo-app: listening on 127.0.0.1:%u\n", static_cast<unsigned>(port));
  std::fflush(stdout);

  int sig = 0;
  sigwait(&stop_signals, &sig);
  // Process-wide objects are never torn down: end without unwinding.
  std::fflush(nullptr);
  std::_Exit(0);
}
