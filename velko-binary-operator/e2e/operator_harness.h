// What the database operator's end-to-end tests share: replies as
// trusk-sim send prints them, signed request properties, the operator's
// app.toml for a single member against the test MariaDB, and starting the
// sidecar simulator and the operator (OPERATOR_BIN, TRUSK_SIM_BIN).
#pragma once

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "orvix-common/crypto/signature.h"
#include "testing/process.h"
#include "testing/services.h"

namespace velko::e2e {

using Json = nlohmann::json;

inline std::string Maria(std::string_view key, std::string_view service = "mariadb") {
  return kit::testing::ServiceValue(service, key);
}

// A reply as trusk-sim send prints it: properties, an empty line, the body.
struct Reply {
  int status = -1;
  std::map<std::string, std::string> props;
  Json body;
  std::string raw;
  std::string Prop(const std::string& k) const {
    auto it = props.find(k);
    return it == props.end() ? "" : it->second;
  }
  // Error replies carry the code and message as properties, successes in
  // the body.
  std::string Code() const {
    if (props.count("errorCode")) return Prop("errorCode");
    return body.is_object() ? body.value("errorCode", "") : "";
  }
  std::string Msg() const {
    if (props.count("errorMsg")) return Prop("errorMsg");
    return body.is_object() ? body.value("errorMsg", "") : "";
  }
  Json Response() const {
    return body.is_object() && body.contains("response") ? body["response"] : Json();
  }
};

inline Reply ParseReply(const kit::testing::RunOutcome& r) {
  Reply out;
  out.status = r.status;
  out.raw = r.out + r.err;
  std::size_t split = r.out.starts_with("\n") ? 0 : r.out.find("\n\n");
  std::istringstream in(r.out.substr(0, split));
  for (std::string line; std::getline(in, line);) {
    if (auto eq = line.find('='); eq != std::string::npos) {
      out.props[line.substr(0, eq)] = line.substr(eq + 1);
    }
  }
  if (split != std::string::npos) {
    out.body = Json::parse(r.out.substr(split == 0 ? 1 : split + 2), nullptr, false);
    if (out.body.is_discarded()) out.body = nullptr;
  }
  return out;
}

inline std::vector<std::string> Signed(std::vector<std::string> props, const std::string& key) {
  const std::string time = "1765765765000";
  props.push_back("requestTime=" + time);
  props.push_back("signature=" + orvix::crypto::SignatureByBytes(key, "", time));
  return props;
}

// app.toml of a single master whose sidecar is `sim_addr`, listening on
// `callback_port`, logging under `dir`/log, against the MariaDB server of
// `service`; `mysql_extra` adds lines to the [mysql] table.
inline std::string OperatorToml(const std::string& dir, const std::string& sim_addr,
                                int callback_port, const std::string& signature_key,
                                const std::string& mysql_extra,
                                std::string_view service = "mariadb") {
  const auto Maria = [service](std::string_view key) { return e2e::Maria(key, service); };
  std::ostringstream toml;
  toml << "cluster_id = \"c1\"\ncluster_type = \"single\"\nlocal_ip = \"127.0.0.1\"\n"
       << "role_file_path = \"" << dir << "/role.toml\"\nself_healing = false\n"
       << "[remote]\nserver_addr = \"" << sim_addr << "\"\nport = " << callback_port
       << "\nsignature_key = \"" << signature_key << "\"\n"
       << "[mysql]\nhost = \"127.0.0.1:" << Maria("MARIADB_PORT") << "\"\nusername = \""
       << Maria("MARIADB_ROOT_USER") << "\"\npassword = \"" << Maria("MARIADB_ROOT_PASSWORD")
       << "\"\nmax_idle_conns = 2\nmax_open_conns = 8\n"
       << mysql_extra << "[schedule]\nmetric = 60\nmember_status_check = 60\n"
       << "[log]\nlog_file_rootpath = \"" << dir
       << "/log\"\nlog_file = \"operator.log\"\n"
       << "log_level = \"info\"\nconsole = true\n";
  return toml.str();
}

// trusk-sim serving on a free port; `addr` receives its address (empty
// when it did not come up). `extra` adds arguments (a journal, replies).
inline std::unique_ptr<kit::testing::ChildProcess> StartSim(
    const std::string& dir, std::string& addr, const std::vector<std::string>& extra = {}) {
  std::vector<std::string> args{TRUSK_SIM_BIN, "serve", "--listen", "127.0.0.1:0"};
  args.insert(args.end(), extra.begin(), extra.end());
  auto sim = std::make_unique<kit::testing::ChildProcess>(args, dir + "/sim.err");
  addr = sim->WaitLine("listening on ", std::chrono::seconds(20));
  return sim;
}

// The operator run with the app.toml at `conf` and `env` added to its
// environment; null when it did not report its start within a minute.
// `encrypt_config`: the default start, whose sidecar must answer for the key
// service.
inline std::unique_ptr<kit::testing::ChildProcess> StartOperator(
    const std::string& dir, const std::string& conf, std::map<std::string, std::string> env = {},
    bool encrypt_config = false) {
  env["INSTANCE_ID"] = "e2e";
  std::vector<std::string> args{OPERATOR_BIN, "-c", conf, "-hot_refresh=false"};
  if (!encrypt_config) args.push_back("--encrypt_config=false");
  auto op = std::make_unique<kit::testing::ChildProcess>(std::move(args), dir + "/op.err", env);
  if (op->WaitLine("Operator start success!!!", std::chrono::seconds(60)).empty()) {
    ADD_FAILURE() << op->Output() << kit::testing::ReadFile(dir + "/op.err");
    return nullptr;
  }
  return op;
}

// One request delivered to the operator's callback port with trusk-sim send.
// With `body_in_file` the body goes through a private file, so that no
// command line shows the secrets it holds.
inline Reply Send(const std::string& dir, int callback_port, const std::string& event,
                  const std::string& body, const std::vector<std::string>& props,
                  bool body_in_file = false) {
  // The start line may come before the callback server listens.
  EXPECT_TRUE(kit::testing::WaitAccepting(callback_port, std::chrono::seconds(30)))
      << "nothing accepts on " << callback_port;
  std::vector<std::string> args{
      TRUSK_SIM_BIN, "send", "--to",         "127.0.0.1:" + std::to_string(callback_port),
      "--event",     event,  "--timeout-ms", "20000"};
  if (body_in_file) {
    static int sent = 0;
    const std::string file = dir + "/body-" + std::to_string(++sent) + ".json";
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    EXPECT_GE(fd, 0) << file;
    EXPECT_EQ(::write(fd, body.data(), body.size()), static_cast<ssize_t>(body.size()));
    ::close(fd);
    args.insert(args.end(), {"--body-file", file});
  } else {
    args.insert(args.end(), {"--body", body});
  }
  for (const auto& p : props) {
    args.push_back("--prop");
    args.push_back(p);
  }
  return ParseReply(kit::testing::RunToEnd(args, dir));
}

// The body of the first frame in trusk-sim's journal at `journal` that
// carries `event` and whose body `match`es, waited for up to `limit`; null
// when none came.
template <typename Match>
Json WaitJournalBody(const std::string& journal, const std::string& event, Match match,
                     std::chrono::seconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  do {
    std::istringstream in(kit::testing::ReadFile(journal));
    for (std::string line; std::getline(in, line);) {
      if (line.find(event) == std::string::npos) continue;
      Json j = Json::parse(line, nullptr, false);
      if (j.is_discarded() || !j.contains("message")) continue;
      Json body = Json::parse(j["message"].value("Body", ""), nullptr, false);
      if (body.is_object() && match(body)) return body;
    }
    // The journal is a file that trusk-sim appends to: read again until
    // the deadline.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  } while (std::chrono::steady_clock::now() < deadline);
  return nullptr;
}

}  // namespace velko::e2e
