// The two jobs of trusk-sim, apart from its command line (main.cc) so that
// the command-line library and the sidecar stand-in are compiled apart.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace trusk_sim {

// Exit statuses besides 0.
constexpr int kFailed = 1;
constexpr int kUsage = 2;

// Bad usage or input, with the reason.
struct UsageError {
  std::string text;
};

// The options of send.
struct SendArgs {
  std::string to;
  std::string event;
  std::string type = "OPS";
  std::vector<std::string> props;
  std::string body;
  std::string body_file;
  bool binary = false;
  std::int64_t timeout_ms = 30000;
};

struct MeshOptions;

// Serves the sidecar endpoints until SIGINT or SIGTERM; with a mesh folder
// (mesh.h) also delivers what the process publishes to the mesh.
// `routes`: "EVENTID=HOST:PORT" items (route.h).
int Serve(const std::string& listen, const std::string& journal_path,
          const std::vector<std::string>& replies, const MeshOptions& mesh,
          const std::vector<std::string>& routes = {});

// Delivers one request and prints the reply.
int Send(const SendArgs& a);

}  // namespace trusk_sim
