// trusk-sim: a local stand-in for the trusk sidecar.
//
//   trusk-sim serve [--listen 127.0.0.1:18080] [--journal FILE] [--reply EVENTID=FILE ...]
//                   [--route EVENTID=HOST:PORT ...]
//     Serves the sidecar's endpoints for a process under test. Every frame
//     received is appended to the journal as one JSON line
//     {"time","endpoint","v","message":{...}} ("error" in place of "message"
//     for a frame that cannot be read). Request-reply calls are answered
//     with the reply scripted for the request's event ID, else with the
//     empty success envelope; "/v2/status" reports a started sidecar. The
//     listen address (port 0: any free port) is printed once listening.
//     Runs until SIGINT or SIGTERM.
//     With --mesh DIR --app HOST:PORT --mesh-topic ID ..., several
//     simulators form a mesh (mesh.h): what one's process publishes under a
//     topic ID reaches every other registered process taking that ID.
//     A reply file holds {"properties": {"key": "value", ...}, "body": ...};
//     a string body is sent as it is, any other JSON value as its JSON text.
//     A route delivers every frame for EVENTID to the application whose
//     callback server is HOST:PORT, as the sidecar delivers a request, and
//     answers a request-reply call with that application's reply: so one
//     trusk-sim serves several applications that call each other.
//
//   trusk-sim send --to HOST:PORT --event ID [--type OPS] [--prop KEY=VALUE ...]
//                  [--body JSON | --body-file F] [--binary] [--timeout-ms N]
//     Delivers a request to a process's "/v1/newmsg" as the sidecar does
//     (topic type and event ID in the topic attributes, NeedReply set) and
//     prints the reply's properties, one "key=value" a line, an empty line
//     and the body (pretty-printed when it is JSON).
//
// Exit status: 0 success; 1 an error reply ("RetStatus" = "F"), an error
// frame or a transport failure (reason on standard error); 2 bad usage or
// input.

#include <CLI/CLI.hpp>
#include <cstdio>
#include <exception>
#include <string>
#include <vector>

#include "tools/trusk-sim/mesh.h"
#include "tools/trusk-sim/sim.h"

using trusk_sim::kFailed;
using trusk_sim::kUsage;
using trusk_sim::SendArgs;
using trusk_sim::UsageError;

int main(int argc, char** argv) {
  CLI::App app{"trusk-sim: a local stand-in for the trusk sidecar"};
  app.require_subcommand(1);

  auto* serve = app.add_subcommand("serve", "serve the sidecar endpoints");
  std::string listen = "127.0.0.1:18080";
  std::string journal;
  std::vector<std::string> replies;
  serve->add_option("--listen", listen, "HOST:PORT to listen on (port 0: any free port)");
  serve->add_option("--journal", journal, "file that receives one JSON line per frame");
  serve->add_option("--reply", replies,
                    "EVENTID=FILE: the reply to request-reply calls for EVENTID");
  std::vector<std::string> routes;
  serve->add_option("--route", routes,
                    "EVENTID=HOST:PORT: deliver EVENTID to the application at HOST:PORT");
  trusk_sim::MeshOptions mesh;
  serve->add_option("--mesh", mesh.dir, "folder shared by the simulators of one mesh");
  serve->add_option("--app", mesh.app, "HOST:PORT of the process this simulator serves");
  serve->add_option("--mesh-topic", mesh.topics, "topic ID the process takes from the mesh");

  auto* send = app.add_subcommand("send", "deliver a request to a process's /v1/newmsg");
  SendArgs sa;
  send->add_option("--to", sa.to, "HOST:PORT of the process's callback server")->required();
  send->add_option("--event", sa.event, "event ID (topic attribute id)")->required();
  send->add_option("--type", sa.type, "topic type");
  send->add_option("--prop", sa.props, "KEY=VALUE app property");
  auto* body_opt = send->add_option("--body", sa.body, "JSON body");
  send->add_option("--body-file", sa.body_file, "file holding the JSON body")->excludes(body_opt);
  send->add_flag("--binary", sa.binary, "send the binary frame (v=2) instead of base64");
  send->add_option("--timeout-ms", sa.timeout_ms, "deadline of the exchange in milliseconds");

  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    int rc = app.exit(e);
    return rc == 0 ? 0 : kUsage;
  }
  try {
    if (*serve) return trusk_sim::Serve(listen, journal, replies, mesh, routes);
    return trusk_sim::Send(sa);
  } catch (const UsageError& e) {
    std::fprintf(stderr, "trusk-sim: %s\n", e.text.c_str());
    return kUsage;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "trusk-sim: %s\n", e.what());
    return kFailed;
  }
}
