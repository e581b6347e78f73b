// The data-space clean schedule: the daily emptying of the log files against
// the MySQL-protocol stand-in, and binlogs purged on the real binlog folder
// of a MariaDB server of its own.
#include "velko-binary-operator/pkg/schedules/ops/data_space_clean.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "testing/log_capture.h"
#include "testing/mysql_standin.h"
#include "testing/process.h"
#include "testing/services.h"
#include "testing/temp_dir.h"
#include "velko-binary-operator/pkg/schedules/fake_clock.h"
#include "velko-binary-operator/pkg/schedules/ops/ops_fixture.h"

namespace velko::schedules::ops {
namespace {

using kit::testing::ReadFile;
using kit::testing::ServiceValue;
using kit::testing::StandinReply;
namespace fs = std::filesystem;

class DataSpaceCleanTest : public OpsTest {
 protected:
  void Configure(const std::string& body) {
    std::ofstream(dir_.path() + "/app.toml") << "[schedule]\ndata_space_clean = 60\n" << body;
    ASSERT_TRUE(conf_.Load(dir_.path() + "/app.toml"));
  }
  kit::testing::TempDir dir_{"velko-clean"};
  config::Store conf_;
};

TEST_F(DataSpaceCleanTest, LogFilesAreEmptiedOncePerLocalDay) {
  kit::testing::MysqlStandin standin("op", "pw");
  ASSERT_TRUE(standin.Start());
  UsePool(standin.port(), "op", "pw");
  Configure("[mysql]\nbinlog_clean = false\ndata_dir = \"" + dir_.path() + "\"\n");
  const std::string slow = dir_.path() + "/slow.log", audit = dir_.path() + "/audit.log";
  auto fill = [&] {
    kit::testing::WriteFile(slow, "slow query\n");
    kit::testing::WriteFile(audit, "audit line\n");
  };
  auto path_reply = [](const std::string& name, const std::string& value) {
    return StandinReply::Rows({"Variable_name", "Value"}, {{name, value}});
  };
  standin.On("slow_query_log_file", path_reply("slow_query_log_file", slow));
  standin.On("audit_json_log_file", path_reply("audit_json_log_file", audit));

  std::string today = "2026-12-15";
  DataSpaceCleaner cleaner(&conf_, &slot_, [&] { return today; });
  fill();
  cleaner.Do();  // the first pass after the start
  EXPECT_TRUE(fs::exists(slow));
  EXPECT_EQ(ReadFile(slow), "");
  EXPECT_EQ(ReadFile(audit), "");
  EXPECT_EQ(cleaner.slow_log_clean_date(), "2026-12-15");
  EXPECT_EQ(cleaner.audit_log_clean_date(), "2026-12-15");
  EXPECT_TRUE(Logged("clean slow log file " + slow + " success"));

  fill();
  cleaner.Do();  // the same day: left alone
  EXPECT_EQ(ReadFile(slow), "slow query\n");
  EXPECT_EQ(ReadFile(audit), "audit line\n");

  // After midnight, with the slow-log path query failing: both dates stay,
  // the audit log waits for the next tick.
  today = "2026-12-16";
  standin.On("slow_query_log_file", StandinReply::Error(1045, "28000", "denied"), 1);
  cleaner.Do();
  EXPECT_EQ(cleaner.slow_log_clean_date(), "2026-12-15");
  EXPECT_EQ(cleaner.audit_log_clean_date(), "2026-12-15");
  EXPECT_EQ(ReadFile(audit), "audit line\n");
  EXPECT_TRUE(Logged("query slow log file path failed, err="));

  // An empty slow-log path truncates nothing and still sets the date; a
  // missing audit file fails its truncation and still sets it.
  standin.On("slow_query_log_file", path_reply("slow_query_log_file", ""));
  fs::remove(audit);
  cleaner.Do();
  EXPECT_EQ(ReadFile(slow), "slow query\n");
  EXPECT_EQ(cleaner.slow_log_clean_date(), "2026-12-16");
  EXPECT_EQ(cleaner.audit_log_clean_date(), "2026-12-16");
  EXPECT_TRUE(Logged("clean audit log file " + audit + " failed, err="));
  // binlog_clean false: nothing but the two path queries ran.
  for (const auto& q : standin.Queries()) EXPECT_NE(q.find("log_file"), std::string::npos) << q;
}

// Only the server's own log is emptied: a regular file reached without a
// link anywhere in its path, owned by the data directory's owner, that is
// not one of the data files; a relative name lies directly in the data
// directory, and no name reaches into a database's folder or above.
TEST_F(DataSpaceCleanTest, OnlyTheServersOwnLogIsEmptied) {
  const std::string data = dir_.path() + "/data";
  ASSERT_TRUE(fs::create_directories(data));
  const std::string outside = dir_.path() + "/outside";
  struct Case {
    std::string name;
    std::string path;      // as the server's setting names it
    std::string file;      // the file made for it (none when empty)
    std::string content;
    std::string refusal;   // empty: emptied
  };
  const std::string magic = std::string("\xfe") + "bin" + "events";
  const std::vector<Case> cases = {
      {"absolute", data + "/host-slow.log", data + "/host-slow.log", "q\n", ""},
      {"relative", "rel-slow.log", data + "/rel-slow.log", "q\n", ""},
      {"link", data + "/linked.log", outside, "precious\n", "a link is not followed"},
      {"other owner", data + "/theirs.log", data + "/theirs.log", "theirs\n",
       "is owned by user 4321, not by the server's account"},
      {"binlog by its bytes", data + "/slow.log", data + "/slow.log", magic,
       "is a binlog or a relay log"},
      {"folder", data, "", "", "is not a regular file"},
      {"link in the path", dir_.path() + "/lnk/victim.log", dir_.path() + "/away/victim.log",
       "kept\n", "lies behind the link " + dir_.path() + "/lnk (a link is not followed)"},
      {"above the data directory", "../away/up.log", dir_.path() + "/away/up.log", "kept\n",
       "does not name a file without \"..\""},
      {"database folder, relative", "db1/x.log", data + "/db1/x.log", "kept\n",
       "not directly in it"},
      {"database folder, absolute", data + "/db1/y.log", data + "/db1/y.log", "kept\n",
       "not directly in it"},
  };
  // Files of the server's own data, whatever is in them.
  const std::vector<std::string> data_files = {
      "ibdata1", "my.cnf", "t1.TRG", "trg1.TRN", "m.MRG", "a.ARM", "x.isl", "master.info",
      "relay-log.info", "mysql-bin.state", "server-key.pem", "grastate.dat", "xtrabackup_info",
      "db1.mrn", "db1.mrn.0000105"};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (!c.file.empty()) {
      kit::testing::WriteFile(c.file, c.content);
    }
    if (c.name == "link") {
      fs::create_symlink(outside, data + "/linked.log");
    }
    if (c.name == "link in the path") {
      fs::create_symlink(dir_.path() + "/away", dir_.path() + "/lnk");
    }
    if (c.name == "other owner") {
      ASSERT_EQ(::chown(c.file.c_str(), 4321, 4321), 0);
    }
    auto r = TruncateServerLog(c.path, data);
    if (c.refusal.empty()) {
      EXPECT_TRUE(r) << r.error().Text();
      EXPECT_EQ(ReadFile(c.file), "");
    } else {
      ASSERT_FALSE(r);
      EXPECT_NE(r.error().Text().find(c.refusal), std::string::npos) << r.error().Text();
      if (!c.file.empty()) {
        EXPECT_EQ(ReadFile(c.file), c.content);
      }
    }
  }
  for (const auto& name : data_files) {
    SCOPED_TRACE(name);
    kit::testing::WriteFile(data + "/" + name, "data");
    for (const std::string& path : {name, data + "/" + name}) {
      auto r = TruncateServerLog(path, data);
      ASSERT_FALSE(r);
      EXPECT_NE(r.error().Text().find("server's own data files"), std::string::npos)
          << r.error().Text();
    }
    EXPECT_EQ(ReadFile(data + "/" + name), "data");
  }
  // Without a readable data directory the server's account is unknown.
  EXPECT_FALSE(TruncateServerLog(data + "/host-slow.log", dir_.path() + "/missing"));
}

// The binlog folder of a real server: the newest `reserved` binlogs stay once
// their share of the file system is above the ratio.
TEST_F(DataSpaceCleanTest, BinlogsArePurgedPastTheShareKeepingTheNewest) {
  const std::string binlog_dir = ServiceValue("mariadb-binlog", "MARIADB_BINLOG_DIR");
  UsePool(std::stoi(ServiceValue("mariadb-binlog", "MARIADB_PORT")),
          ServiceValue("mariadb-binlog", "MARIADB_ROOT_USER"),
          ServiceValue("mariadb-binlog", "MARIADB_ROOT_PASSWORD"));
  const std::string slow = dir_.path() + "/slow.log";
  kit::testing::WriteFile(slow, "slow query\n");
  mysql::BaseOperator op("test", &slot_);
  ASSERT_TRUE(op.Exec("SET GLOBAL slow_query_log_file = ?", {slow}));
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(op.Exec("FLUSH BINARY LOGS"));
  // The server purges a binlog only once its checkpoint has moved past it,
  // which the storage engine confirms a moment after the flush: the newest
  // binlog then holds a checkpoint event naming itself.
  auto status = op.Query("SHOW MASTER STATUS");
  ASSERT_TRUE(status && !status->Data.empty());
  const std::string newest = status->Data[0][0].value_or("");
  const auto checkpointed = [&] {
    auto events = op.Query("SHOW BINLOG EVENTS IN '" + newest + "'");
    if (!events) return false;
    for (const auto& e : events->Data) {
      if (e.size() > 5 && e[2].value_or("") == "Binlog_checkpoint" &&
          e[5].value_or("").find(newest) != std::string::npos) {
        return true;
      }
    }
    return false;
  };
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!checkpointed()) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "no binlog checkpoint in " << newest;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  auto binlogs = [&] {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(binlog_dir)) {
      const std::string n = e.path().filename().string();
      if (n != "mysql-bin.index") names.push_back(n);
    }
    std::sort(names.begin(), names.end());
    return names;
  };
  const std::vector<std::string> before = binlogs();
  ASSERT_GE(before.size(), 5u);

  // The binlogs' share of a file system of gigabytes is 0: a ratio of 0
  // keeps them; a reserved number as large as the count keeps them too.
  auto configure = [&](int ratio, int reserved) {
    Configure("[mysql]\nbinlog_clean = true\ndata_dir = \"" + binlog_dir +
              "\"\nbinlog_clean_condition_disk_usage_ratio = " + std::to_string(ratio) +
              "\nbinlog_clean_reserved_number = " + std::to_string(reserved) + "\n");
  };
  configure(0, 2);
  DataSpaceCleaner cleaner(&conf_, &slot_);
  cleaner.Do();
  EXPECT_EQ(binlogs(), before);
  EXPECT_EQ(ReadFile(slow), "");  // the real server's slow log, emptied
  configure(-1, static_cast<int>(before.size()));
  cleaner.Do();
  EXPECT_EQ(binlogs(), before);
  EXPECT_TRUE(Logged(
      "size of binlog is less than or equals the config 'mysql.binlog_clean_reserved_number'"));

  // Through the schedule's tick.
  configure(-1, 2);
  auto clock = std::make_shared<FakeClock>();
  auto schedule = NewDataSpaceCleanSchedule(conf_, std::make_shared<DataSpaceCleaner>(&conf_, &slot_), clock);
  ASSERT_TRUE(schedule);
  EXPECT_EQ((*schedule)->Name(), "DataSpaceCleanSchedule");
  ASSERT_TRUE((*schedule)->Run());
  ASSERT_TRUE(clock->AwaitWait(1));
  clock->Advance(std::chrono::seconds(60));
  ASSERT_TRUE(clock->AwaitWait(2));
  (*schedule)->Stop();
  const std::vector<std::string> kept(before.end() - 2, before.end());
  EXPECT_EQ(binlogs(), kept);
  EXPECT_TRUE(Logged("clean binlog to " + kept.front() + " success"));
  // The server's own list agrees.
  auto rows = op.Query("SHOW BINARY LOGS");
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->Data.size(), 2u);
  EXPECT_EQ(rows->Data[0][0].value_or(""), kept.front());
}

}  // namespace
}  // namespace velko::schedules::ops
