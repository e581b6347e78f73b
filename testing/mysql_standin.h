// MysqlStandin: a small server speaking the MySQL client/server protocol on
// 127.0.0.1, for the statements a local MariaDB cannot run (Group
// Replication, GTID functions, replica channels of another dialect). The
// real client library and the real pool code run against it.
//
// It speaks handshake v10 with mysql_native_password checked against the
// configured user and password, and answers COM_QUERY from a script of rules
// (a statement pattern to a text result set, an error packet with code and
// SQLSTATE, an OK with a row count, or no answer at all), COM_PING,
// COM_INIT_DB and COM_QUIT. "DO 0", which the client sends to learn its
// session's state after a failed statement, is answered OK and not listed
// among the statements received. No TLS. A statement that no rule matches gets
// error 1064. Set hung, it behaves as a server that is stopped: it accepts
// connections but sends nothing, neither the greeting nor any reply.
//
// Thread-safe: rules may be changed while clients are connected; each
// connection is served on a thread of its own.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kit/common/result.h"

namespace kit::testing {

struct StandinReply {
  // A result set when `columns` is not empty.
  std::vector<std::string> columns;
  std::vector<std::vector<std::optional<std::string>>> rows;
  // An error packet when `error_code` is not 0.
  int error_code = 0;
  std::string sql_state = "HY000";
  std::string message;
  // Otherwise an OK packet.
  std::uint64_t affected_rows = 0;
  // No answer: the connection stays silent until the stand-in stops.
  bool hang = false;

  static StandinReply Rows(std::vector<std::string> columns,
                           std::vector<std::vector<std::optional<std::string>>> rows);
  static StandinReply Error(int code, std::string sql_state, std::string message);
  static StandinReply Ok(std::uint64_t affected_rows = 0);
  static StandinReply Hang();
};

class MysqlStandin {
 public:
  MysqlStandin(std::string user, std::string password);
  ~MysqlStandin();
  MysqlStandin(const MysqlStandin&) = delete;
  MysqlStandin& operator=(const MysqlStandin&) = delete;

  // Listens on 127.0.0.1:`port` (0: a free one).
  kit::Result<void> Start(int port = 0);
  // Closes the listener and every connection.
  void Stop();
  int port() const;

  // Answers statements that match `pattern` (an ECMAScript regular
  // expression searched in the statement, case ignored). The rule added last
  // wins among those that match; `times` > 0 limits how often it answers.
  void On(const std::string& pattern, StandinReply reply, int times = 0);
  void Clear();
  // While hung, connections are accepted and nothing is sent on any of
  // them; what they asked meanwhile is answered once it is cleared.
  void SetHung(bool hung);
  // Every statement received, in order.
  std::vector<std::string> Queries() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace kit::testing
