// FakeCoordinator: a try/confirm/cancel transaction coordinator as the
// framework's coordinator client reaches it, over direct HTTP.
//
//   POST /txn/begin  a root begins: answers the root ID (the request's
//                    rootXid, or a made one when empty)
//   POST /txn/join   a branch joins: answers the branch ID (the request's
//                    branchXid, or a made one)
//   POST /txn/end    ends the root's transaction: with "ok" true confirms,
//                    otherwise cancels, every recorded participant of that
//                    root by calling it back, then answers
//
// Begin and join bodies are length-prefixed JSON records followed by the
// serialised try parameters; every participant is recorded with them and
// with the request headers. Callbacks go to participants whose address is
// "direct|<base URL>|<confirm path>|<cancel path>" as HTTP POSTs of the
// callback record followed by the saved parameters; a participant with an
// empty path for the stage is skipped. Replies and answers are plain JSON
// {"errorCode","errorMsg","data"}.
//
// In mesh mode (Attach, or HandleMesh and SetMeshSender) the same requests
// arrive as messages behind a sidecar, and callbacks go by event ID through
// it.
//
// Scripting: a step can be made to answer another error code or to answer
// late; callbacks can be sent more than once. Thread-safety: every method
// may be called from any thread, also while requests are served.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kit/common/message.h"
#include "kit/common/result.h"

namespace kit::testing {

class FakeSidecar;

class FakeCoordinator {
 public:
  enum class Step { kBegin, kJoin, kEnd };

  struct Participant {
    std::string root_xid;
    std::string branch_xid;
    std::string parent_xid;
    std::string service_name;
    std::string participant_address;
    std::string saved_headers;  // as sent (base64)
    std::string params;         // the serialised try parameters
    std::map<std::string, std::string> headers;  // of the request
    bool root = false;
  };
  struct End {
    std::string root_xid;
    std::string branch_xid;
    bool ok = false;
    bool try_failed_ignore_callback_cancel = false;
    std::map<std::string, std::string> headers;
  };
  struct Callback {
    std::string url;
    std::string service_name;
    std::string branch_xid;
    bool confirm = false;
    int status = 0;      // HTTP status, 0 when the call failed
    std::string answer;  // the participant's answer body
  };

  FakeCoordinator();
  ~FakeCoordinator();
  FakeCoordinator(const FakeCoordinator&) = delete;
  FakeCoordinator& operator=(const FakeCoordinator&) = delete;

  // Listens on 127.0.0.1:`port` (0: any free port).
  Result<void> Start(std::uint16_t port = 0);
  void Stop();
  // "http://127.0.0.1:<port>|/txn/begin|/txn/join|/txn/end".
  std::string DirectServerAddress() const;

  // Mesh mode: answers begin, join and end behind `sidecar` under the event
  // IDs below, and delivers callbacks to participants whose address is
  // "<comm type>|<confirm event ID>|<cancel event ID>" through the sidecar to
  // the process at `app_address` ("127.0.0.1:port" of its callback server).
  static constexpr std::string_view kBeginEventID = "TXN_BEGIN";
  static constexpr std::string_view kJoinEventID = "TXN_JOIN";
  static constexpr std::string_view kEndEventID = "TXN_END";
  void Attach(FakeSidecar& sidecar, std::string app_address);
  // The nine-field address of the mesh mode.
  std::string MeshServerAddress() const;

  // Mesh mode for a coordinator that stands on a sidecar link of its own
  // (a program): HandleMesh answers one request that arrived for the event
  // ID of `step` (body and app properties as received); the reply body is
  // to be sent after `delay`. Callbacks by event ID go through `send`, which
  // delivers a request message (topic type "DXC") and returns the reply.
  struct MeshAnswer {
    std::string body;
    std::map<std::string, std::string> properties;  // of the reply
    std::chrono::milliseconds delay{0};
  };
  MeshAnswer HandleMesh(Step step, const std::string& body,
                        std::map<std::string, std::string> headers);
  using MeshSender = std::function<Result<MessagePtr>(const Message& request)>;
  void SetMeshSender(MeshSender send);
  // The step whose event ID is `event_id`; none for another event ID.
  static std::optional<Step> StepOfEvent(std::string_view event_id);

  // From now on `step` answers `error_code` with `message` (0: success).
  void SetErrorCode(Step step, std::int64_t error_code, std::string message = "refused");
  // How a step refuses, besides the JSON record with a non-zero errorCode:
  //   kErrorReply     as a service without a response template answers an
  //                   error: properties (headers) "RetStatus" "F",
  //                   "errorCode" and "errorMsg", and no body
  //   kCodeProperty   the "errorCode" and "errorMsg" properties, with a body
  //                   that reads as success
  //   kEmptyBody      success status, no properties, no body
  //   kRawBody        success status, no properties, and `message` as the
  //                   body, as it stands (null, 42, [] ...)
  // A refusing step records nothing. SetErrorCode(step, 0) ends it.
  enum class Refusal { kErrorReply, kCodeProperty, kEmptyBody, kRawBody };
  void SetRefusal(Step step, Refusal how, std::int64_t error_code, std::string message = "refused");
  // From now on `step` answers after `delay`.
  void SetDelay(Step step, std::chrono::milliseconds delay);
  // Every callback is sent `times` times (default 1).
  void SetCallbackRepeats(int times);
  // Every callback carries these headers (app properties in mesh mode),
  // e.g. "_TO3" for the callback's time budget.
  void SetCallbackHeaders(std::map<std::string, std::string> headers);

  std::vector<Participant> Participants() const;
  std::vector<End> Ends() const;
  std::vector<Callback> Callbacks() const;
  // Waits until at least `n` callbacks were made or the deadline passed.
  bool WaitCallbacks(std::size_t n, std::chrono::milliseconds deadline) const;
  // Waits until at least `n` ends arrived or the deadline passed.
  bool WaitEnds(std::size_t n, std::chrono::milliseconds deadline) const;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace kit::testing
