#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "testing/log_capture.h"
#include "testing/process.h"
#include "testing/temp_dir.h"
#include "testing/test_certs.h"
#include "velko-binary-operator/pkg/mysql/base_operator.h"
#include "velko-binary-operator/pkg/mysql/mysql_fixture.h"

namespace velko::mysql {
namespace {

using namespace std::chrono_literals;
using testing::MariaSlot;
using testing::MariaValue;
using testing::Standin;
using testing::StandinReply;

// True when any captured message contains text as a substring.
bool HasLine(const kit::testing::LogCapture& log, std::string_view text) {
  auto m = log.Messages();
  return std::any_of(m.begin(), m.end(), [&](const std::string& s) { return s.find(text) != std::string::npos; });
}

// Returns the server-side ID of the connection the statement ran on. When the query failed it
// records a test failure and returns an empty string.
std::string ConnectionId(BaseOperator& op) {
  auto rows = op.Query("select connection_id()");
  EXPECT_TRUE(rows.has_value()) << rows.error().Text();
  return rows ? rows->Data.at(0).at(0).value_or("") : "";
}

TEST(PoolTest, BoundValuesRoundTripAsLiteralsAndCountIsChecked) {
  auto slot = MariaSlot();
  BaseOperator op("t", slot.get());
  // Each text has a character that quoting must escape, or that could be taken for a placeholder,
  // and must come back unchanged.
  const std::string texts[] = {"plain", "it's", "back\\slash", "quote\"d", "`tick`", "? mark", "line\nfeed"};
  for (const std::string& t : texts) {
    // The ? inside quotes is part of a literal, so only the bare ? takes an argument and the
    // second column stays "?".
    auto rows = op.Query("select ?, '?' as q", {t});
    ASSERT_TRUE(rows.has_value()) << t << ": " << rows.error().Text();
    EXPECT_EQ(rows->Data.at(0).at(0), t);
    EXPECT_EQ(rows->Data.at(0).at(1), "?");
  }
  // nullptr binds SQL NULL, which reads back as nullopt; an integer comes back as its decimal
  // text.
  auto null_row = op.Query("select ?, ?", {nullptr, std::int64_t{-42}});
  ASSERT_TRUE(null_row.has_value());
  EXPECT_EQ(null_row->Data[0][0], std::nullopt);
  EXPECT_EQ(null_row->Data[0][1], "-42");
  // The argument count is checked against the placeholders, and a mismatch fails the call with the
  // error text below.
  auto wrong = op.Query("select ?, ?", {1});
  ASSERT_FALSE(wrong.has_value());
  EXPECT_EQ(wrong.error().Text(), "sql: expected 2 arguments, got 1");
}

TEST(PoolTest, LimitsBoundOpenAndIdleConnections) {
  {
    auto slot = MariaSlot(/*max_idle=*/5, /*max_open=*/2);
    Pool* pool = slot->get();
    std::atomic<int> peak{0};
    std::vector<std::thread> threads;
    // Six threads each hold a connection for 50 ms, so with an open limit of 2 some threads must
    // wait for a connection.
    for (int i = 0; i < 6; ++i) {
      threads.emplace_back([&] {
        auto r = pool->Query("select sleep(0.05)");
        EXPECT_TRUE(r.has_value());
        int now = pool->OpenConnections();
        int seen = peak.load();
        // Raises peak to now unless another thread has already stored a higher value;
        // compare_exchange_weak reloads seen on each failed try.
        while (now > seen && !peak.compare_exchange_weak(seen, now)) {
        }
      });
    }
    for (auto& t : threads) t.join();
    EXPECT_LE(peak.load(), 2);
    EXPECT_LE(pool->IdleConnections(), 2);  // the idle limit was lowered to the open limit
  }
  {
    // With no idle connections allowed, a connection is closed as soon as its statement ends.
    auto slot = MariaSlot(/*max_idle=*/0, /*max_open=*/0);
    ASSERT_TRUE(slot->get()->Query("select 1").has_value());
    EXPECT_EQ(slot->get()->OpenConnections(), 0);  // no idle connection kept
  }
}

TEST(PoolTest, ConnectionKilledByTheServerIsReplacedOnNextUse) {
  // One idle slot lets the same connection be handed back and taken again. killer is a second
  // pool, so the KILL runs on another connection.
  auto slot = MariaSlot(/*max_idle=*/1);
  auto killer = MariaSlot();
  BaseOperator op("t", slot.get()), admin("t", killer.get());
  std::string first = ConnectionId(op);
  auto handed_back = std::chrono::steady_clock::now();
  ASSERT_EQ(slot->get()->IdleConnections(), 1);
  ASSERT_TRUE(admin.Exec("KILL " + first).has_value());
  // Once the server has closed it and the pool would check it again...
  auto deadline = std::chrono::steady_clock::now() + 10s;
  // Polls without pausing, for up to 10 s, until the processlist no longer shows the killed ID and
  // kIdleCheckAfter has passed since the connection went idle.
  while (std::chrono::steady_clock::now() < deadline) {
    auto still = admin.Query("select count(*) from information_schema.processlist where id = ?", {first});
    if (still && still->Data[0][0] == "0" && std::chrono::steady_clock::now() - handed_back > kIdleCheckAfter) {
      break;
    }
  }
  // ...the killed connection is noticed when taken; the statement runs on a new one.
  std::string second = ConnectionId(op);
  EXPECT_FALSE(second.empty());
  EXPECT_NE(second, first);
}

TEST(PoolTest, SqlLineShowsStatementTimeAndMasksSecrets) {
  kit::testing::LogCapture log;
  auto slot = MariaSlot();
  BaseOperator op("trace-1", slot.get());
  // The secret argument shows as '***' in the SQL line while the plain one stays as ?. The failed
  // Query is logged too but lowercase query is not, which gives two lines.
  ASSERT_TRUE(op.Exec("select ?, ?", {Arg::Secret("hunter2"), "visible"}).has_value());
  EXPECT_FALSE(op.Query("select * from no_such_schema.t").has_value());
  ASSERT_TRUE(op.query("select 'quiet'").has_value());
  auto m = log.Messages();
  ASSERT_EQ(m.size(), 2u);
  // rfind from position 0 checks that the line starts with the given text.
  EXPECT_EQ(m[0].rfind("[trace-1] [SQL]: select '***', ?, [Time]: ", 0), 0u) << m[0];
  EXPECT_EQ(m[0].substr(m[0].size() - 2), "ms");
  EXPECT_EQ(m[1].rfind("[trace-1] [SQL]: select * from no_such_schema.t, [Time]: ", 0), 0u);
  for (const auto& line : m) EXPECT_EQ(line.find("hunter2"), std::string::npos);
}

TEST(PoolTest, WithoutPoolEveryCallFailsUnlogged) {
  kit::testing::LogCapture log;
  PoolSlot empty;
  BaseOperator op("t", &empty);
  // An empty slot fails every call with kPoolNotInit and logs nothing.
  EXPECT_EQ(op.Exec("select 1").error().Text(), kPoolNotInit);
  EXPECT_EQ(op.Query("select 1").error().Text(), kPoolNotInit);
  EXPECT_EQ(op.query("select 1").error().Text(), kPoolNotInit);
  EXPECT_EQ(op.ExecBySession(nullptr, "select 1").error().Text(), kPoolNotInit);
  EXPECT_TRUE(log.Messages().empty());
}

TEST(PoolTest, RoleProxyOpensNothing) {
  PoolSlot slot;
  config::Store conf, role;
  role.Set("role", "proxy");
  conf.Set("mysql.host", "127.0.0.1:1");
  // The wait hook fails the test if called, so the proxy role must neither retry nor make a pool.
  Connector c(&slot, [](std::chrono::milliseconds) { FAIL() << "no wait expected"; });
  EXPECT_TRUE(c.InitConnect(conf, role).has_value());
  EXPECT_EQ(slot.get(), nullptr);
}

TEST(PoolTest, TransactionRunsOnOneConnection) {
  auto slot = MariaSlot();
  BaseOperator op("t", slot.get());
  ASSERT_TRUE(op.Exec("CREATE DATABASE IF NOT EXISTS pool_tx").has_value());
  ASSERT_TRUE(op.Exec("CREATE OR REPLACE TABLE pool_tx.t (v INT)").has_value());
  auto tx = slot->get()->Begin();
  ASSERT_TRUE(tx.has_value());
  // The insert runs on the transaction's connection; a count of 0 after the rollback shows it was
  // not sent on another connection.
  ASSERT_TRUE(op.ExecBySession(tx->get(), "insert into pool_tx.t values (?)", {7}).has_value());
  ASSERT_TRUE((*tx)->Rollback().has_value());
  auto rows = op.Query("select count(*) from pool_tx.t");
  EXPECT_EQ(rows->Data[0][0], "0");
  ASSERT_TRUE(op.Exec("DROP DATABASE pool_tx").has_value());
}

// ---- TLS -------------------------------------------------------------------

class TlsTest : public ::testing::Test {
 protected:
  // Settings for the account that requires a client certificate, taken from the test service's
  // values.
  MysqlSettings X509Settings() const {
    MysqlSettings s;
    s.Host = testing::MariaHost();
    s.Username = MariaValue("MARIADB_X509_USER");
    s.Password = MariaValue("MARIADB_X509_PASSWORD");
    s.Ssl = true;
    s.SslCA = MariaValue("MARIADB_CA");
    s.SslCert = MariaValue("MARIADB_CLIENT_CERT");
    s.SslKey = MariaValue("MARIADB_CLIENT_KEY");
    return s;
  }
  kit::testing::TempDir tmp_{"velko-mysql-tls"};
};

TEST_F(TlsTest, AccountRequiringX509ConnectsOnlyWithTheCustomSetting) {
  PoolSlot slot;
  Connector c(&slot);
  ASSERT_TRUE(c.initConnect(X509Settings()).has_value());
  BaseOperator op("t", &slot);
  auto rows = op.Query("show status like 'Ssl_version'");
  ASSERT_TRUE(rows.has_value());
  // A non-empty Ssl_version shows that the session is encrypted.
  EXPECT_FALSE(rows->Data.at(0).at(1).value_or("").empty());

  MysqlSettings plain = X509Settings();
  plain.Ssl = false;
  PoolSlot plain_slot;
  auto r = Connector(&plain_slot).initConnect(plain);
  ASSERT_FALSE(r.has_value());
  // 1045 is the server's access-denied error.
  EXPECT_EQ(ErrorNumber(r.error()), 1045);
  EXPECT_NE(plain_slot.get(), nullptr);  // the pool stays; a later call only pings again
}

TEST_F(TlsTest, ServerCertificateFromAnotherAuthorityIsRefused) {
  const auto& other = kit::testing::GetTestCerts();
  MysqlSettings s = X509Settings();
  s.SslCA = other.ca;  // not the authority that signed the server
  PoolSlot slot;
  auto r = Connector(&slot).initConnect(s);
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(ErrorNumber(r.error()), 0) << r.error().Text();
}

TEST_F(TlsTest, CertificateFilesThatDoNotLoadCreateNoPool) {
  std::string empty_ca = tmp_.path() + "/empty.pem";
  // The file exists but holds no PEM block.
  std::ofstream(empty_ca) << "no certificate here\n";
  const struct {
    std::string ca, cert, key, error_start;
  } cases[] = {
      {empty_ca, MariaValue("MARIADB_CLIENT_CERT"), MariaValue("MARIADB_CLIENT_KEY"),
       "Failed to append CA certificate PEM data."},
      {tmp_.path() + "/missing.pem", MariaValue("MARIADB_CLIENT_CERT"), MariaValue("MARIADB_CLIENT_KEY"),
       "open " + tmp_.path() + "/missing.pem: No such file"},
      {MariaValue("MARIADB_CA"), MariaValue("MARIADB_CLIENT_CERT"), MariaValue("MARIADB_SERVER_KEY"),
       "tls: private key does not match public key"},
  };
  for (const auto& c : cases) {
    kit::testing::LogCapture log;
    MysqlSettings s = X509Settings();
    s.SslCA = c.ca;
    s.SslCert = c.cert;
    s.SslKey = c.key;
    PoolSlot slot;
    auto r = Connector(&slot).initConnect(s);
    ASSERT_FALSE(r.has_value());
    // Only the start of the error text is compared.
    EXPECT_EQ(r.error().Text().rfind(c.error_start, 0), 0u) << r.error().Text();
    // No pool is made and no connection is attempted when the certificate files fail to load; the
    // load error is logged with the same text.
    EXPECT_EQ(slot.get(), nullptr);
    EXPECT_FALSE(HasLine(log, "connect mysql"));
    EXPECT_TRUE(HasLine(log, "load cert for MySQL failed, err=" + c.error_start));
  }
}

TEST_F(TlsTest, StartUpRetryOnAnUnreadableCaFileLogsWhyAtErrorLevel) {
  const std::string ca = tmp_.path() + "/ca.pem";  // not there yet
  config::Store conf, role;
  MysqlSettings s = X509Settings();
  conf.Set("mysql.host", s.Host);
  conf.Set("mysql.username", s.Username);
  conf.Set("mysql.password", s.Password);
  conf.Set("mysql.ssl", "true");
  conf.Set("mysql.ssl_ca", ca);
  conf.Set("mysql.ssl_cert", s.SslCert);
  conf.Set("mysql.ssl_key", s.SslKey);
  int retries = 0;
  const auto main_thread = std::this_thread::get_id();
  PoolSlot slot;
  // Waits from other threads come from the watchdog and are only shortened. On the main thread,
  // the second 1 s wait copies the real CA into place so the next attempt can load it.
  Connector c(&slot, [&](std::chrono::milliseconds d) {
    if (std::this_thread::get_id() != main_thread) {  // the watchdog, later
      std::this_thread::sleep_for(d / 1000);
      return;
    }
    if (d == 1s && ++retries == 2) std::filesystem::copy_file(s.SslCA, ca);
  });
  kit::testing::LogCapture log;
  ASSERT_TRUE(c.InitConnect(conf, role).has_value());
  EXPECT_EQ(retries, 2);
  std::ifstream in(log.file());
  int error_lines = 0;
  for (std::string line; std::getline(in, line);) {
    const std::string why = "load cert for MySQL failed, err=open " + ca + ": No such file";
    if (line.find(why) == std::string::npos) continue;
    EXPECT_NE(line.find("\"level\":\"error\""), std::string::npos) << line;
    ++error_lines;
  }
  // Each of the two failed attempts logged its reason once, at error level, read from the log
  // file's JSON lines.
  EXPECT_EQ(error_lines, 2);
}

// ---- Start-up and watchdog ----------------------------------------------------

TEST(ConnectorTest, StartUpRetriesOnAClosedPortUntilTheServerAnswers) {
  int port = kit::testing::FreePort();
  config::Store conf, role;
  conf.Set("mysql.host", "127.0.0.1:" + std::to_string(port));
  conf.Set("mysql.username", testing::kStandinUser);
  conf.Set("mysql.password", testing::kStandinPassword);
  conf.Set("mysql.max_idleconns", "1");
  kit::testing::MysqlStandin server(testing::kStandinUser, testing::kStandinPassword);
  server.On("select 1 as result", StandinReply::Rows({"result"}, {{"1"}}));
  std::mutex mu;
  bool started = false;
  std::vector<std::chrono::milliseconds> sleeps;
  int failures = 0;
  PoolSlot slot;
  // The mutex guards started and sleeps, because the watchdog thread also calls this hook after
  // InitConnect returns.
  Connector c(&slot, [&](std::chrono::milliseconds d) {
    std::unique_lock lock(mu);
    if (started) {  // the watchdog, from here on: a short pause per cycle
      lock.unlock();
      std::this_thread::sleep_for(d / 1000);
      return;
    }
    sleeps.push_back(d);
    if (d == 1s && ++failures == 34) {
      ASSERT_TRUE(server.Start(port).has_value());
    }
  });
  kit::testing::LogCapture log;
  ASSERT_TRUE(c.InitConnect(conf, role).has_value());
  std::lock_guard lock(mu);
  started = true;
  // 31 failures 1 s apart, then 4 s + 1 s for each network failure.
  std::vector<std::chrono::milliseconds> want(31, 1s);
  for (int i = 0; i < 3; ++i) {
    want.push_back(4s);
    want.push_back(1s);
  }
  EXPECT_EQ(sleeps, want);
  // The start-up retries leave reconnect_counter at 0.
  EXPECT_EQ(c.reconnect_counter(), 0);
  EXPECT_NE(slot.get(), nullptr);
  // The settings log shows the password masked and never in clear text.
  EXPECT_TRUE(HasLine(log, "  > PassWord=***"));
  EXPECT_FALSE(HasLine(log, testing::kStandinPassword));
}

TEST(ConnectorTest, WatchdogLogsEachFailedProbeAndWaitsLongerAfterThirty) {
  Standin s;
  s.server.On("select 1 as result", StandinReply::Rows({"result"}, {{"1"}}));
  std::atomic<int> long_waits{0};
  std::stop_source stop;
  Connector c(&s.slot, [&](std::chrono::milliseconds d) {
    // The hook does not sleep, so the probe loop runs quickly and ends at the second 4 s wait;
    // more than thirty failed probes are expected before then.
    if (d == 4s && ++long_waits == 2) stop.request_stop();
  });
  ASSERT_TRUE(c.doDetect().has_value());
  s.server.Stop();
  kit::testing::LogCapture log;
  // DetectMySQL runs on this thread and returns once stop is requested.
  c.DetectMySQL(false, stop.get_token());
  EXPECT_EQ(long_waits.load(), 2);
  EXPECT_GT(c.redetect_count(), 30);
  EXPECT_TRUE(HasLine(log, "detect mysql failed, err="));
}

TEST(ConnectorTest, ProbeThatDoesNotAnswerOneFails) {
  Standin s;
  // The probe answers 2, so the check on its value fails, not the query itself.
  s.server.On("select 1 as result", StandinReply::Rows({"result"}, {{"2"}}));
  kit::testing::LogCapture log;
  auto r = Connector(&s.slot).doDetect();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(), "unknown error result is not 1");
  EXPECT_TRUE(HasLine(log, "execute 'select 1 as result', result=2"));
  PoolSlot none;
  EXPECT_EQ(Connector(&none).doDetect().error().Text(), kPoolNotInit);
}

TEST(ConnectorTest, NetworkFailuresAreToldApart) {
  PoolSlot slot;
  MysqlSettings s;
  s.Host = "127.0.0.1:" + std::to_string(kit::testing::FreePort());
  auto closed = Connector(&slot).initConnect(s);
  ASSERT_FALSE(closed.has_value());
  // A refused connection on a closed port counts as a network error, with error number 2002 or
  // 2003.
  EXPECT_TRUE(IsNetworkError(closed.error()));
  int n = ErrorNumber(closed.error());
  EXPECT_TRUE(n == 2002 || n == 2003) << closed.error().Text();

  Standin st;
  st.server.On("boom", StandinReply::Error(1146, "42S02", "Table 'x' doesn't exist"));
  auto refused = BaseOperator("t", &st.slot).Query("select boom");
  ASSERT_FALSE(refused.has_value());
  // A server error reply is formatted with its number and SQL state, and is not a network error.
  EXPECT_EQ(refused.error().Text(), "Error 1146 (42S02): Table 'x' doesn't exist");
  EXPECT_FALSE(IsNetworkError(refused.error()));
}

// ---- Time limits and addresses ------------------------------------------------

// A server that accepts and never answers (stopped, say): no call waits for
// it beyond its limits.
TEST(TimeLimitTest, HungServerFailsNewAndIdleConnectionsAndDropsThem) {
  Standin s(testing::kShortTimeouts);
  s.server.On("select 1 as result", StandinReply::Rows({"result"}, {{"1"}}));
  Connector c(&s.slot);
  ASSERT_TRUE(c.doDetect().has_value());
  // After the probe the pool keeps its one connection idle, and the first query below takes it.
  ASSERT_EQ(s.slot.get()->IdleConnections(), 1);
  s.server.SetHung(true);
  // The idle connection: the read limit; then a new one: the connect limit.
  for (int i = 0; i < 2; ++i) {
    auto r = BaseOperator("t", &s.slot).Query("select 1 as result");
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(IsNetworkError(r.error())) << r.error().Text();
    // Each failed connection is dropped, not returned to the pool.
    EXPECT_EQ(s.slot.get()->OpenConnections(), 0);
  }
  EXPECT_FALSE(c.doDetect().has_value());
  s.server.SetHung(false);
  // Once the server answers again, the next probe opens a new connection.
  EXPECT_TRUE(c.doDetect().has_value());
}

TEST(TimeLimitTest, OwnLimitsTakeAConnectionOfTheirOwnWithinTheOpenLimit) {
  // The pool's connections wait without end; the statement's own limit
  // must be what ends the wait.
  Standin s(Timeouts{});
  // The anchored patterns let only the exact "select 1" answer, while any statement starting with
  // "slow" hangs.
  s.server.On("^select 1$", StandinReply::Rows({"v"}, {{"1"}}));
  s.server.On("^slow", StandinReply::Hang());
  Pool* pool = s.slot.get();
  pool->SetMaxOpenConns(1);
  pool->SetMaxIdleConns(1);
  ASSERT_TRUE(pool->Query("select 1").has_value());
  ASSERT_EQ(pool->IdleConnections(), 1);
  // WithTimeouts gives an operator with its own limits, which takes a connection made with those
  // limits rather than a pooled one.
  BaseOperator long_op = BaseOperator("t", &s.slot).WithTimeouts(testing::kShortTimeouts);
  // The open limit is taken by the idle connection, which gives way.
  ASSERT_TRUE(long_op.Query("select 1").has_value());
  EXPECT_EQ(pool->OpenConnections(), 0);  // closed, not kept idle
  auto slow = long_op.Exec("slow statement");
  ASSERT_FALSE(slow.has_value());
  // The hang is ended by the short limit and reported as a network error.
  EXPECT_TRUE(IsNetworkError(slow.error())) << slow.error().Text();
  s.server.On("^(START TRANSACTION|ROLLBACK)$", StandinReply::Ok());
  // Begin with limits also opens its own connection, counted against the open limit.
  auto tx = pool->Begin(testing::kShortTimeouts);
  ASSERT_TRUE(tx.has_value()) << tx.error().Text();
  EXPECT_EQ(pool->OpenConnections(), 1);
  tx->reset();  // rolled back, and the connection closed
  EXPECT_EQ(pool->OpenConnections(), 0);
  // The pool's own connections still work afterwards.
  EXPECT_TRUE(pool->Query("select 1").has_value());
}

TEST(TimeLimitTest, StartUpRetriesAHungServerUntilItAnswers) {
  Standin s;
  s.server.On("select 1 as result", StandinReply::Rows({"result"}, {{"1"}}));
  s.server.SetHung(true);
  config::Store conf, role;
  conf.Set("mysql.host", "127.0.0.1:" + std::to_string(s.server.port()));
  conf.Set("mysql.username", testing::kStandinUser);
  conf.Set("mysql.password", testing::kStandinPassword);
  int retries = 0;
  const auto main_thread = std::this_thread::get_id();
  PoolSlot slot;
  Connector c(
      &slot,
      [&](std::chrono::milliseconds d) {
        if (std::this_thread::get_id() != main_thread) {  // the watchdog, later
          std::this_thread::sleep_for(d / 1000);
          return;
        }
        // On the main thread, the second 1 s wait un-hangs the server. EXPECT_GE below allows more
        // waits before an attempt succeeds.
        if (d == 1s && ++retries == 2) s.server.SetHung(false);
      },
      testing::kShortTimeouts);
  kit::testing::LogCapture log;
  ASSERT_TRUE(c.InitConnect(conf, role).has_value());
  EXPECT_GE(retries, 2);
  EXPECT_TRUE(HasLine(log, "connect mysql 127.0.0.1:"));
}

TEST(TimeLimitTest, PortOfTheHostMustParse) {
  // A missing port defaults to 3306. Brackets are stripped from IPv6 hosts, and a bare "::1" is
  // taken whole as the host. Empty, non-numeric, zero, out-of-range, negative and space-prefixed
  // ports are refused.
  const struct {
    std::string address, host;
    unsigned port;  // 0: refused
  } cases[] = {
      {"db.local", "db.local", 3306},   {"db.local:3307", "db.local", 3307},
      {"10.0.0.5:1", "10.0.0.5", 1},    {"[::1]:3310", "::1", 3310},
      {"[::1]", "::1", 3306},           {"::1", "::1", 3306},
      {"db.local:", "", 0},             {"db.local:33o6", "", 0},
      {"db.local:0", "", 0},            {"db.local:65536", "", 0},
      {"db.local:-1", "", 0},           {"db.local: 3306", "", 0},
      {"[::1]:x", "", 0},               {"[::1]3306", "", 0},
  };
  for (const auto& c : cases) {
    std::string host;
    unsigned port = 0;
    auto r = ParseHostPort(c.address, host, port);
    if (c.port == 0) {
      EXPECT_FALSE(r.has_value()) << c.address;
      continue;
    }
    ASSERT_TRUE(r.has_value()) << c.address << ": " << r.error().Text();
    EXPECT_EQ(host, c.host) << c.address;
    EXPECT_EQ(port, c.port) << c.address;
  }

  // At start-up, a configuration error: no retry, no pool.
  config::Store conf, role;
  // A malformed port is a configuration error: the hook fails the test if any retry wait is
  // requested, and no pool is made.
  conf.Set("mysql.host", "127.0.0.1:3306x");
  PoolSlot slot;
  Connector connector(&slot, [](std::chrono::milliseconds) { FAIL() << "no retry expected"; });
  auto r = connector.InitConnect(conf, role);
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().Text().find("invalid port '3306x' in address '127.0.0.1:3306x'"),
            std::string::npos)
      << r.error().Text();
  EXPECT_EQ(slot.get(), nullptr);
}

}  // namespace
}  // namespace velko::mysql
