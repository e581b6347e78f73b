// FakeEngine: an in-process stand-in for the container engine's HTTP API,
// for tests and the local engine simulator (tools/engine-sim).
//
// It listens on a Unix socket or on loopback TCP, optionally with TLS that
// requires a client certificate, and serves what the broker operator asks of
// the engine. Paths start with "/v<version>" (any version up to
// Options::api_version; a newer one is refused with 400 as the engine does)
// or carry no version:
//   GET  /_ping                      "OK"
//   GET  /containers/json            running containers ("all" lists all)
//                                    with the "filters" query: {"name":[..]}
//                                    or {"name":{"..":true}}; a container
//                                    matches when one of its names holds a
//                                    filter value; another filter key is 400
//   POST /containers/{id}/exec       201 {"Id":..}; the container by ID, ID
//                                    prefix or name; 404 {"message":"No such
//                                    container: .."}; 409 when not running
//   POST /exec/{id}/start            with "Upgrade: tcp": 101 and the raw
//                                    stream (200 and the stream without the
//                                    upgrade); 404 for an unknown exec
// Errors carry the engine's {"message":..} body.
//
// A started exec whose first command word is kBrokerCli plays the broker's
// command-line interface: it writes kCliBanner as a first line on standard
// output and a first prompt line "broker> ", then reads typed commands, each
// ending in "\r" (no line end), and answers each with a prompt line:
// "broker> " at first, "broker# " after
// "enable", "broker(configure)# " after "configure",
// "broker(configure/hardware/message-spool)# " after "hardware
// message-spool"; other commands keep the prompt (an unknown one is
// answered on standard error). Any other command is answered on standard
// error as not found and the stream is closed, unless a program is set for
// it (SetProgram). Output is framed as the
// engine frames a stream without a terminal (8-byte header: stream type,
// three zero bytes, big-endian size). Every byte typed into an exec is
// recorded.
//
// Every request is recorded (method, path, query, headers, body).
//
// Thread-safety: every method may be called from any thread, also while
// requests are served. The observer is set before Start.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "kit/common/result.h"
#include "kit/net/http_types.h"

namespace kit::testing {

inline constexpr std::string_view kBrokerCli = "/usr/sw/loads/currentload/bin/cli -A";
inline constexpr std::string_view kCliBanner = "Event broker command-line interface (fake engine)";

class FakeEngine {
 public:
  struct Options {
    std::string unix_socket;  // when set, listens here; else TCP on host:port
    std::string host = "127.0.0.1";
    std::uint16_t port = 0;
    // TLS when the certificate is set; with the CA file every client must
    // present a certificate signed by it.
    std::string tls_cert_file;
    std::string tls_key_file;
    std::string tls_client_ca_file;
    std::string api_version = "1.41";  // the newest version served
  };

  struct Container {
    std::string id;
    std::vector<std::string> names;  // with the leading "/": "/broker"
    std::string image = "broker:latest";
    std::string state = "running";
  };
  // A running container named `name` with an ID made from the name.
  static Container MakeContainer(std::string_view name);

  struct Request {
    std::string method;
    std::string path;
    std::string query;  // raw
    kit::net::HttpHeaders headers;
    std::string body;
  };

  struct Exec {
    std::string id;
    std::string container_id;
    std::vector<std::string> cmd;
    std::string create_body;
    bool started = false;
    bool ended = false;  // the stream is over (either side closed it)
    std::string typed;   // every byte written to the process's input
  };

  struct Event {
    enum Kind { kStarted, kTyped, kEnded } kind;
    std::string exec_id;
    std::string container;  // the container's first name
    std::vector<std::string> cmd;
    std::string text;  // kTyped: one command as typed, "\r" included
  };
  using Observer = std::function<void(const Event&)>;

  FakeEngine();
  explicit FakeEngine(Options options);
  ~FakeEngine();
  FakeEngine(const FakeEngine&) = delete;
  FakeEngine& operator=(const FakeEngine&) = delete;

  void SetObserver(Observer observer);
  kit::Result<void> Start();
  void Stop();

  // The engine's address in the DOCKER_HOST form: "unix:///path" or
  // "tcp://127.0.0.1:port".
  std::string docker_host() const;

  void SetContainers(std::vector<Container> containers);
  // Exec creation (or the start of an exec) is answered with `status` and
  // {"message": message}; status 0 serves them again.
  void RefuseExecCreate(int status, std::string message);
  void RefuseExecStart(int status, std::string message);
  // An exec whose first command word is `first_word` runs `program` on its
  // attached stream (raw: the program writes the framing itself) instead of
  // the built-in behaviour; the stream closes when it returns.
  using Program = std::function<void(kit::net::RawStream&)>;
  void SetProgram(std::string first_word, Program program);
  // The broker's command line answers a typed command that begins with
  // `prefix` with `error` (a line on standard error) before its prompt, as
  // it does for a command it refuses. An empty prefix takes every refusal
  // back.
  void RefuseCliCommand(std::string prefix, std::string error);
  // The broker's command line answers only the first `commands` typed
  // commands and then ends its output, as one that quits or dies part-way
  // through a script; 0 answers every command again.
  void EndCliAfter(std::size_t commands);

  std::vector<Request> Requests() const;
  std::vector<Exec> Execs() const;
  // Wait until exec number `index` (in creation order) has `bytes` typed
  // bytes, or has ended; false when the time-out passes first.
  bool WaitTyped(std::size_t index, std::size_t bytes, std::chrono::milliseconds timeout) const;
  bool WaitEnded(std::size_t index, std::chrono::milliseconds timeout) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace kit::testing
