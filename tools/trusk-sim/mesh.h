// The mesh of trusk-sim: several simulators on one machine, each serving
// one process, deliver what their processes publish to the other
// processes that take the message's topic, as the sidecars of a real
// cluster do.
//
// Every simulator of a mesh names the same folder. On start it registers
// its process there (one file: the process's callback address, then the
// topic IDs it takes, one a line) and removes the file when it ends. A
// published message whose topic ID (topic attribute "id") one of the
// registered processes takes is posted to that process's "/v1/newmsg", as
// the sidecar delivers it, for every registered process but its own. The
// register is read at each publish, so members may come and go.
//
// Thread-safety: Publish may be called from any thread; deliveries run in
// order on one thread of the mesh's own.
#pragma once

#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "kit/common/message.h"

namespace trusk_sim {

struct MeshOptions {
  std::string dir;                  // the shared folder; empty: no mesh
  std::string app;                  // HOST:PORT of this simulator's process
  std::vector<std::string> topics;  // topic IDs this simulator's process takes
};

class Mesh {
 public:
  // Registers the process; throws UsageError on a bad option.
  explicit Mesh(MeshOptions options);
  // Delivers what is queued, then leaves the mesh.
  ~Mesh();
  Mesh(const Mesh&) = delete;
  Mesh& operator=(const Mesh&) = delete;

  // Queues `msg` for every other registered process taking its topic.
  void Publish(const kit::Message& msg);

 private:
  struct Peer {
    std::string app;
    std::vector<std::string> topics;
  };
  std::vector<Peer> ReadRegister() const;
  void Loop();

  MeshOptions options_;
  std::string own_file_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<kit::MessagePtr> queue_;
  bool stopping_ = false;
  std::thread worker_;
};

}  // namespace trusk_sim
