// mysql-sim: a server speaking the MySQL client/server protocol, answering
// statements from a script (testing/mysql_standin.h), as a program.
//
//   mysql-sim [--port 0] [--user operator] [--hang] --script FILE
//
// The password comes from the environment variable MYSQL_SIM_PASSWORD (empty
// when unset), never from the command line. The script is a JSON list of
// rules, later rules winning over earlier ones:
//
//   [{"match": "group_replication_group_seeds",          // regular expression
//     "columns": ["Variable_name", "Value"],
//     "rows": [["group_replication_group_seeds", "a:1,b:1"]]},
//    {"match": "^stop group_replication$",
//     "error": {"code": 3093, "state": "HY000", "message": "..."}},
//    {"match": "^purge master logs", "affected": 0, "times": 1},
//    {"match": "^start slave", "hang": true}]           // never answered
//
// With --hang it plays a server that is stopped: it accepts connections and
// sends nothing on them, not even the greeting.
//
// A cell that is null is sent as NULL. Once listening it prints
// "mysql-sim: listening on 127.0.0.1:<port>"; when stopped, every statement
// it received, each as "query: <statement>". Runs until SIGINT or SIGTERM;
// exit status 0 then, 1 when it cannot start, 2 on bad usage or a bad script.
#include <CLI/CLI.hpp>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>

#include "testing/mysql_standin.h"
#include "testing/process.h"

namespace {

using kit::testing::MysqlStandin;
using kit::testing::StandinReply;

constexpr int kFailed = 1;
constexpr int kUsage = 2;

// Adds the script's rules; false (with a message) on a script that is not one.
bool LoadScript(const std::string& path, MysqlStandin& server) {
  std::ifstream in(path);
  if (!in) {
    std::fprintf(stderr, "mysql-sim: cannot read %s\n", path.c_str());
    return false;
  }
  std::stringstream ss;
  ss << in.rdbuf();
  nlohmann::json script = nlohmann::json::parse(ss.str(), nullptr, false);
  if (!script.is_array()) {
    std::fprintf(stderr, "mysql-sim: %s: a JSON list of rules is expected\n", path.c_str());
    return false;
  }
  for (const auto& rule : script) {
    if (!rule.is_object() || !rule.contains("match") || !rule["match"].is_string()) {
      std::fprintf(stderr, "mysql-sim: %s: every rule needs a \"match\" text\n", path.c_str());
      return false;
    }
    StandinReply reply;
    if (rule.value("hang", false)) {
      reply = StandinReply::Hang();
    } else if (rule.contains("error")) {
      const auto& e = rule["error"];
      reply = StandinReply::Error(e.value("code", 1105), e.value("state", std::string("HY000")),
                                  e.value("message", std::string()));
    } else if (rule.contains("columns")) {
      std::vector<std::vector<std::optional<std::string>>> rows;
      for (const auto& row : rule.value("rows", nlohmann::json::array())) {
        auto& out = rows.emplace_back();
        for (const auto& cell : row) {
          if (cell.is_null()) {
            out.emplace_back(std::nullopt);
          } else {
            out.emplace_back(cell.is_string() ? cell.get<std::string>() : cell.dump());
          }
        }
      }
      reply = StandinReply::Rows(rule["columns"].get<std::vector<std::string>>(), std::move(rows));
    } else {
      reply = StandinReply::Ok(rule.value("affected", std::uint64_t{0}));
    }
    server.On(rule["match"].get<std::string>(), std::move(reply), rule.value("times", 0));
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"mysql-sim: a MySQL-protocol stand-in answering from a script"};
  int port = 0;
  std::string user = "operator", script;
  app.add_option("--port", port, "port on 127.0.0.1 (0: any free port)");
  app.add_option("--user", user, "the one account it accepts");
  app.add_option("--script", script, "JSON list of rules")->required();
  bool hang = false;
  app.add_flag("--hang", hang, "accept connections and never answer (a stopped server)");
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    int rc = app.exit(e);
    return rc == 0 ? 0 : kUsage;
  }
  try {
    const char* pw = std::getenv("MYSQL_SIM_PASSWORD");
    MysqlStandin server(user, pw ? pw : "");
    if (!LoadScript(script, server)) return kUsage;
    server.SetHung(hang);
    kit::testing::StopSignals stop_signals;
    if (auto started = server.Start(port); !started) {
      std::fprintf(stderr, "mysql-sim: %s\n", started.error().Text().c_str());
      return kFailed;
    }
    std::printf("mysql-sim: listening on 127.0.0.1:%d\n", server.port());
    std::fflush(stdout);
    const int sig = stop_signals.Wait();
    server.Stop();
    for (const auto& q : server.Queries()) std::printf("query: %s\n", q.c_str());
    std::printf("mysql-sim: stopped by signal %d\n", sig);
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "mysql-sim: %s\n", e.what());
    return kFailed;
  }
}
