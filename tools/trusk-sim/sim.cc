// The two jobs of trusk-sim (see main.cc): serving the sidecar endpoints
// and sending one request.

#include "tools/trusk-sim/sim.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <fstream>
#include <memory>
#include <iostream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "kit/common/json_value.h"
#include "kit/common/text.h"
#include "kit/net/http_client.h"
#include "testing/fake_sidecar.h"
#include "testing/process.h"
#include "tools/trusk-sim/route.h"
#include "tools/trusk-sim/mesh.h"

namespace trusk_sim {
namespace {

using kit::testing::FakeSidecar;
using kit::testing::ReceivedFrame;
using kit::testing::Step;

// Reads the whole file in binary mode, so its bytes arrive unchanged; a file that cannot be opened
// becomes a UsageError naming the path.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw UsageError{"cannot read " + path};
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Splits at the first '=', so "a=b=c" gives key "a" and value "b=c". An empty value as in "k=" is
// accepted, but a missing '=' or an empty key as in "=v" throws with the option name `what` in the
// message.
std::pair<std::string, std::string> SplitPair(const std::string& item, const char* what) {
  std::size_t eq = item.find('=');
  if (eq == std::string::npos || eq == 0)
    throw UsageError{std::string(what) + " wants KEY=VALUE, got " + item};
  return {item.substr(0, eq), item.substr(eq + 1)};
}

// A reply description: {"properties": {...}, "body": ...}.
kit::MessagePtr LoadReply(const std::string& path) {
  auto doc = kit::json::Parse(ReadFile(path));
  if (!doc) throw UsageError{path + ": " + doc.error().Text()};
  if (!doc->is_object()) throw UsageError{path + ": a reply description is a JSON object"};
  auto msg = kit::NewMessage();
  // Keys are matched ignoring case, and any key other than properties and body is rejected. A
  // property value that is not a string is stored as its JSON text, so {"p":1} sets p to "1". A
  // null body leaves Body unset, and an object body becomes its dumped JSON.
  for (const auto& [key, value] : doc->items()) {
    if (kit::EqualFold(key, "properties")) {
      if (!value.is_object()) throw UsageError{path + ": properties must be an object"};
      for (const auto& [k, v] : value.items()) {
        msg->SetAppProperty(k, v.is_string() ? v.get<std::string>() : kit::json::Dump(v));
      }
    } else if (kit::EqualFold(key, "body")) {
      if (value.is_string()) {
        msg->Body = value.get<std::string>();
      } else if (!value.is_null()) {
        msg->Body = kit::json::Dump(value);
      }
    } else {
      throw UsageError{path + ": unknown key " + key};
    }
  }
  return msg;
}

// A null map still yields {}, so the journal always shows an object.
kit::json::Value MapJson(const kit::StringMapPtr& m) {
  kit::json::Value j = kit::json::Value::object();
  if (m) {
    for (const auto& [k, v] : *m) j[k] = v;
  }
  return j;
}

// Builds one JSON journal line per frame. A frame whose message could not be read carries "error"
// instead of "message", and that text is empty when the frame has no error either.
std::string JournalLine(const ReceivedFrame& f) {
  kit::json::Value j;
  j["time"] = kit::FormatRFC3339Nano(f.time);
  j["endpoint"] = std::string(kit::testing::EndpointPath(f.endpoint));
  j["v"] = f.v;
  if (f.message) {
    const kit::Message& m = *f.message;
    j["message"] = {{"ID", m.ID},
                    {"TopicAttribute", MapJson(m.TopicAttribute)},
                    {"NeedReply", m.NeedReply},
                    {"NeedAck", m.NeedAck},
                    {"SessionName", f.proto ? f.proto->SessionName : std::string()},
                    {"AppProps", MapJson(m.GetAppProps())},
                    {"Body", m.Body}};
  } else {
    j["error"] = f.error ? f.error->Text() : std::string();
  }
  return kit::json::Dump(j);
}

// Splits at the last colon so that "[::1]:8080" gives host "::1" and port 8080. The brackets are
// stripped only when both are present, and the port must parse within 0..65535, so 0 is accepted.
std::pair<std::string, std::uint16_t> SplitHostPort(const std::string& text) {
  std::size_t colon = text.rfind(':');
  if (colon == std::string::npos) throw UsageError{"--listen wants HOST:PORT, got " + text};
  auto port = kit::ParseInt(text.substr(colon + 1));
  if (!port || *port < 0 || *port > 65535) throw UsageError{"bad port in " + text};
  std::string host = text.substr(0, colon);
  if (host.size() > 1 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);
  return {host, static_cast<std::uint16_t>(*port)};
}

}  // namespace

// Reply defaults, routes and the journal are all set up before Start. A bad item or an unopenable
// journal therefore ends with a UsageError before anything listens.
int Serve(const std::string& listen, const std::string& journal_path,
          const std::vector<std::string>& replies, const MeshOptions& mesh_options,
          const std::vector<std::string>& routes) {
  auto [host, port] = SplitHostPort(listen);
  FakeSidecar sim(FakeSidecar::Options{host, port});
  // Each "EVENTID=FILE" item makes the loaded reply the default step for that event, and the file
  // is read and checked now rather than per request.
  for (const std::string& item : replies) {
    auto [event_id, file] = SplitPair(item, "--reply");
    sim.SetEventDefault(event_id, Step::Reply(LoadReply(file)));
  }
  AddRoutes(sim, routes);

  // The journal may hold message bodies with secrets: readable by its owner only.
  std::FILE* journal = nullptr;
  if (!journal_path.empty()) {
    // O_APPEND makes a reused journal grow instead of being truncated; the 0600 mode applies only
    // when the file is created.
    int fd = ::open(journal_path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0 || (journal = ::fdopen(fd, "a")) == nullptr)
      throw UsageError{"cannot open " + journal_path};
  }
  std::unique_ptr<Mesh> mesh;
  if (!mesh_options.dir.empty()) mesh = std::make_unique<Mesh>(mesh_options);
  std::mutex out_mu;
  // The callback may run on several server threads. The mesh publish and the JSON formatting
  // happen outside the lock, and the mutex only keeps journal and stdout lines from interleaving.
  // Each line is flushed so that a reader watching the output sees it at once.
  sim.OnFrame([&](const ReceivedFrame& f) {
    if (mesh && f.message && f.endpoint == kit::testing::Endpoint::kPublish) mesh->Publish(*f.message);
    std::string line = JournalLine(f);
    std::lock_guard lock(out_mu);
    if (journal != nullptr) {
      std::fprintf(journal, "%s\n", line.c_str());
      std::fflush(journal);
    }
    std::printf("%s %s id=%s v=%s%s\n", kit::FormatRFC3339Nano(f.time).c_str(),
                std::string(kit::testing::EndpointPath(f.endpoint)).c_str(), f.EventId().c_str(),
                f.v.c_str(), f.message ? "" : " (unreadable)");
    std::fflush(stdout);
  });

  // Taken by Wait below; blocked before any thread starts.
  kit::testing::StopSignals stop_signals;

  if (auto started = sim.Start(); !started) {
    std::fprintf(stderr, "trusk-sim: %s\n", started.error().Text().c_str());
    return kFailed;
  }
  {
    std::lock_guard lock(out_mu);
    // The tests wait for this "listening on " line and take the address from it. It shares the
    // mutex because frames may already be printing.
    std::printf("trusk-sim: listening on %s\n", sim.address().c_str());
    std::fflush(stdout);
  }
  // Stop runs before the mesh is reset and the journal is closed, because the frame callback uses
  // both and must not run after they are gone.
  const int sig = stop_signals.Wait();
  sim.Stop();
  mesh.reset();
  if (journal != nullptr) std::fclose(journal);
  std::printf("trusk-sim: stopped by signal %d\n", sig);
  return 0;
}

namespace {

// A JSON body is printed with a two-space indent, with invalid UTF-8 replaced. Anything else is
// printed raw with a newline added if it lacks one, and an empty body prints nothing.
void PrintBody(const std::string& body) {
  auto doc = kit::json::Value::parse(body, nullptr, false);
  if (!body.empty() && !doc.is_discarded()) {
    std::cout << doc.dump(2, ' ', false, kit::json::Value::error_handler_t::replace) << '\n';
  } else {
    std::cout << body << (body.empty() || body.back() == '\n' ? "" : "\n");
  }
}

}  // namespace

int Send(const SendArgs& a) {
  // A body file takes precedence over --body, and an empty body is allowed even though it is not
  // JSON.
  std::string body = a.body_file.empty() ? a.body : ReadFile(a.body_file);
  if (!body.empty() && kit::json::Value::parse(body, nullptr, false).is_discarded()) {
    throw UsageError{"the body is not JSON"};
  }
  auto msg = kit::testing::MakeRequest(a.type, a.event, body);
  // The message ID is the system clock's tick count since the epoch.
  msg->ID = static_cast<std::uint64_t>(std::chrono::system_clock::now().time_since_epoch().count());
  for (const std::string& item : a.props) {
    auto [k, v] = SplitPair(item, "--prop");
    msg->SetAppProperty(k, v);
  }
  kit::net::HttpClient client;
  auto reply = kit::testing::SendToApp(client, a.to, *msg, a.binary,
                                       std::chrono::milliseconds(a.timeout_ms));
  // Transport failures and error frames both exit with kFailed; only an error that carries a code
  // prints that code.
  if (!reply) {
    const kit::Error& e = reply.error();
    if (e.coded()) {
      std::fprintf(stderr, "trusk-sim: error frame %s: %s\n", e.code().c_str(), e.Text().c_str());
    } else {
      std::fprintf(stderr, "trusk-sim: %s\n", e.Text().c_str());
    }
    return kFailed;
  }
  // Prints the properties as k=v lines, then a blank line, then the body; the tests look for
  // "\n\n{" and rely on that layout.
  const kit::Message& m = **reply;
  if (const auto& props = m.GetAppProps()) {
    for (const auto& [k, v] : *props) std::cout << k << '=' << v << '\n';
  }
  std::cout << '\n';
  PrintBody(m.Body);
  std::cout.flush();
  // A reply with RetStatus "F" is still printed in full, but it makes the command fail with the
  // code and message on stderr.
  if (m.GetAppPropertySilence("RetStatus") == "F") {
    std::fprintf(stderr, "trusk-sim: error reply %s: %s\n",
                 m.GetAppPropertySilence("RetMsgCode").c_str(),
                 m.GetAppPropertySilence("RetMessage").c_str());
    return kFailed;
  }
  return 0;
}

}  // namespace trusk_sim
