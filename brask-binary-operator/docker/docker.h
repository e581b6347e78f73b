// The container-engine client: finds the broker's container and starts a
// process in it whose input the operator types commands into (the broker's
// command-line interface).
//
// A client is built by InitDockerClient from the environment (the program's
// start builds one and hands it to the operations that need it):
//   DOCKER_HOST         the engine's address, "unix:///path" or
//                       "tcp://host:port" (unset or empty: kDefaultHost)
//   DOCKER_API_VERSION  the API version every path starts with ("/v1.41");
//                       unset or empty: kDefaultApiVersion
//   DOCKER_CERT_PATH    a folder whose ca.pem, cert.pem and key.pem make
//                       the connection TLS with a client certificate
//   DOCKER_TLS_VERIFY   the engine's certificate is verified only when this
//                       is not empty
// Each call (the container list, an exec's creation, the attach's answer)
// has kEngineCallTimeout of its own, and the list and the exec's creation
// take in at most a few MiB of reply; calls are not retried. Error texts
// quote at most a short start of an engine's reply.
//
// Thread-safety: a Client holds only constant settings after it is built;
// every function may be called from any thread at once. An ExecStream
// belongs to one caller.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kit/common/result.h"

namespace kit::net {
class RawHttpConnection;
}  // namespace kit::net

namespace brask::docker {

inline constexpr std::string_view kDefaultHost = "unix:///var/run/docker.sock";
inline constexpr std::string_view kDefaultApiVersion = "1.41";
// The time limit of each call to the engine; the attached output is read
// within the deadline that ExecStream::Output takes.
inline constexpr std::chrono::seconds kEngineCallTimeout{30};
// The most output that ExecStream::Output keeps: a process that writes more
// fails the read (each line counts with its text and the size of the string
// that holds it).
inline constexpr std::size_t kMaxExecOutput = 1 << 20;

// The four environment settings; empty means unset.
struct Settings {
  std::string host;         // DOCKER_HOST
  std::string api_version;  // DOCKER_API_VERSION
  std::string cert_path;    // DOCKER_CERT_PATH
  std::string tls_verify;   // DOCKER_TLS_VERIFY

  static Settings FromEnv();
};

// The engine's address, API version and HTTP client; constant once built.
class Client;

// Builds a client from the environment. Fails on an address that cannot be
// read or certificate files that cannot be read; nothing is sent to the
// engine.
kit::Result<std::shared_ptr<const Client>> InitDockerClient();
// The same from explicit settings.
kit::Result<std::shared_ptr<const Client>> InitDockerClientFrom(const Settings& settings);

// A container as the engine lists it.
struct Container {
  std::string id;
  std::vector<std::string> names;  // as the engine shows them: "/broker"
  std::string image;
  std::string state;   // "running"
  std::string status;  // "Up 2 hours"
};

// The first running container that the engine's "name" filter matches with
// `name`; an empty list is an error, as is a failed listing. An empty name is
// refused without asking the engine (it would match every container).
kit::Result<Container> GetContainer(const Client& client, std::string_view name);

// A command is a list of words; a script is a list of commands.
using Command = std::vector<std::string>;
using Script = std::vector<Command>;

// The attached stream of a process started in a container: its input took
// the typed commands; its output carries standard output and standard error
// in the engine's framing. Closed by Close or when the object goes.
class ExecStream {
 public:
  ~ExecStream();
  ExecStream(const ExecStream&) = delete;
  ExecStream& operator=(const ExecStream&) = delete;

  // The next line of the process's output (standard output and standard
  // error in the order the engine sent them), without its line end ("\n" or
  // "\r\n"). Output that ends without a line end gives the text read so far.
  // An error when the stream failed or ended before any text of the line
  // (callers that only log the line use empty text then).
  kit::Result<std::string> ReadLine();
  // Ends the process's input, reads its remaining output as lines until
  // the engine ends the stream, then closes it. An error when the stream
  // failed, broke off inside a frame, did not end by `deadline` (none:
  // without bound) or carried more than kMaxExecOutput bytes. Closing at
  // once while output is unread would reset the connection and could drop
  // typed commands that the process has not read yet.
  kit::Result<std::vector<std::string>> Output(
      std::optional<std::chrono::steady_clock::time_point> deadline);
  void Close();

 private:
  friend kit::Result<std::unique_ptr<ExecStream>> ExecContainerCmd(const Client&, std::string_view,
                                                                   const Script&);
  explicit ExecStream(std::unique_ptr<kit::net::RawHttpConnection> conn);
  bool ReadFull(char* data, std::size_t size);
  bool NextChunk();

  std::unique_ptr<kit::net::RawHttpConnection> conn_;
  std::string chunk_;  // output bytes not yet handed out
  std::size_t chunk_off_ = 0;
  std::uint64_t frame_left_ = 0;  // bytes of the current frame still to read
  bool ended_ = false;
  std::string end_reason_;
};

// Starts the first command of `script` in the running container named
// `container_name` (its words are the process's argument list, unchanged),
// with standard input, output and error attached and no terminal, attaches
// to it, and types every further command as its words joined by one blank,
// without a line end. Fails when the container is not found, the script is
// empty, the engine refuses the exec or the attach, or a write fails
// (commands written before stay written).
kit::Result<std::unique_ptr<ExecStream>> ExecContainerCmd(const Client& client,
                                                          std::string_view container_name,
                                                          const Script& script);

}  // namespace brask::docker
