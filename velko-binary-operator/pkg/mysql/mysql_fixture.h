// Shared pieces of this folder's tests: pools on the test MariaDB and on the
// protocol stand-in. Included by tests only.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "testing/mysql_standin.h"
#include "testing/services.h"
#include "velko-binary-operator/pkg/config/store.h"
#include "velko-binary-operator/pkg/mysql/base_operator.h"

namespace velko::mysql::testing {

inline std::string MariaValue(std::string_view key) { return kit::testing::ServiceValue("mariadb", key); }

inline std::string MariaHost() { return "127.0.0.1:" + MariaValue("MARIADB_PORT"); }

// A store holding the mysql keys for the all-privileges account.
inline std::unique_ptr<config::Store> MariaConf() {
  auto conf = std::make_unique<config::Store>();
  conf->Set("mysql.host", MariaHost());
  conf->Set("mysql.username", MariaValue("MARIADB_ROOT_USER"));
  conf->Set("mysql.password", MariaValue("MARIADB_ROOT_PASSWORD"));
  return conf;
}

// A slot whose pool reaches the test MariaDB as the all-privileges account.
inline std::unique_ptr<PoolSlot> MariaSlot(int max_idle = 4, int max_open = 0) {
  auto slot = std::make_unique<PoolSlot>();
  ConnectOptions o;
  SplitHostPort(MariaHost(), o.Host, o.Port);
  o.User = MariaValue("MARIADB_ROOT_USER");
  o.Password = MariaValue("MARIADB_ROOT_PASSWORD");
  auto pool = Pool::Create(o);
  EXPECT_TRUE(pool.has_value());
  (*pool)->SetMaxOpenConns(max_open);
  (*pool)->SetMaxIdleConns(max_idle);
  slot->Set(std::move(*pool));
  return slot;
}

inline constexpr const char* kStandinUser = "operator";
inline constexpr const char* kStandinPassword = "st4nd-in";
// Limits short enough for tests of a server that never answers.
inline constexpr Timeouts kShortTimeouts{std::chrono::seconds(1), std::chrono::seconds(1),
                                         std::chrono::seconds(1)};

// A started stand-in and a slot whose pool reaches it, its connections made
// with `limits`.
struct Standin {
  kit::testing::MysqlStandin server{kStandinUser, kStandinPassword};
  PoolSlot slot;

  explicit Standin(Timeouts limits = kDefaultTimeouts) {
    EXPECT_TRUE(server.Start().has_value());
    ConnectOptions o;
    o.Port = static_cast<unsigned>(server.port());
    o.User = kStandinUser;
    o.Password = kStandinPassword;
    o.Limits = limits;
    auto pool = Pool::Create(o);
    EXPECT_TRUE(pool.has_value());
    (*pool)->SetMaxIdleConns(2);
    slot.Set(std::move(*pool));
  }
  std::unique_ptr<config::Store> Conf() const {
    auto conf = std::make_unique<config::Store>();
    conf->Set("mysql.host", "127.0.0.1:" + std::to_string(server.port()));
    conf->Set("mysql.username", kStandinUser);
    conf->Set("mysql.password", kStandinPassword);
    return conf;
  }
};

using kit::testing::StandinReply;

}  // namespace velko::mysql::testing
