#include "velko-binary-operator/pkg/common/member_cache.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "kit/common/json.h"

namespace velko::common {
namespace {

constexpr std::int64_t kNow = 1714557600;

// Peers get MemberId "c1-" plus the IP, the same scheme as the fixture's own ID, and a heartbeat
// time different from kNow.
Member Peer(std::string ip, std::string role = "slave", std::string op_state = "RECOVERING") {
  Member m;
  m.MemberId = "c1-" + ip;
  m.Ip = std::move(ip);
  m.Role = std::move(role);
  m.MemberState = "ONLINE";
  m.OperatorState = std::move(op_state);
  m.HeartbeatTime = 1000;
  return m;
}

std::vector<std::string> Ips(const MemberList& list) {
  std::vector<std::string> out;
  for (const auto& m : list) out.push_back(m.Ip);
  return out;
}

class MemberCacheTest : public ::testing::Test {
 protected:
  MemberCacheTest() : cache_([] { return kNow; }) {
    cache_.InitCurrentMember("c1-9.0.0.1", "9.0.0.1", "slave", "RECOVERING", "RECOVERING");
  }
  MemberCache cache_;
};

TEST_F(MemberCacheTest, FreshCacheListsOnlyItsOwnRecordOnline) {
  cache_.SetGtidGap(7);
  cache_.SetMasterMemberIp("9.0.0.5");
  cache_.SetMemberCount(3);
  cache_.SetNormalMemberCount(2);
  cache_.SetHeartbeatTime(5);
  MemberList list = cache_.GetMembers();
  ASSERT_EQ(list.size(), 1u);
  // GetMembers shows ONLINE and kNow where the own record stores RECOVERING and 5; every other
  // field comes through as set.
  const Member want{"c1-9.0.0.1", "9.0.0.1", "slave", "RECOVERING", "ONLINE", 7,
                    kNow,         "9.0.0.5", 3,       2};
  EXPECT_EQ(list[0], want);
  // The stored own record keeps its own operator state and heartbeat time.
  EXPECT_EQ(cache_.GetOperatorStatus(), "RECOVERING");
  EXPECT_EQ(cache_.CurrentMember().HeartbeatTime, 5);
  EXPECT_EQ(cache_.GetDbMembers(), list);
}

TEST_F(MemberCacheTest, DbMembersLeaveOutProxyAndStandby) {
  cache_.AddMember(Peer("10.0.0.3", "proxy"));
  cache_.AddMember(Peer("10.0.0.4", "standby"));
  cache_.AddMember(Peer("10.0.0.5", "master"));
  cache_.AddMember(Peer("10.0.0.6", "unknown"));
  EXPECT_EQ(Ips(cache_.GetDbMembers()), (std::vector<std::string>{"9.0.0.1", "10.0.0.6", "10.0.0.5"}));
  for (std::string_view role : {kRoleProxy, kRoleStandby}) {
    cache_.SetRole(role);
    // With the own Role set to proxy or standby, the own record is filtered out as well.
    EXPECT_EQ(Ips(cache_.GetDbMembers()), (std::vector<std::string>{"10.0.0.6", "10.0.0.5"}));
  }
}

TEST_F(MemberCacheTest, OrderIsByIpTextDescending) {
  cache_.AddMember(Peer("10.0.0.2"));
  cache_.AddMember(Peer("10.0.0.10"));
  cache_.AddMember(Peer("10.0.0.9"));
  EXPECT_EQ(Ips(cache_.GetMembers()),
            (std::vector<std::string>{"9.0.0.1", "10.0.0.9", "10.0.0.2", "10.0.0.10"}));
}

TEST_F(MemberCacheTest, AddAndRemovePeers) {
  Member own_id = Peer("9.0.0.1", "master", "UNREACHABLE");
  cache_.AddMember(own_id);  // the own ID is ignored
  EXPECT_EQ(cache_.GetMembers().size(), 1u);
  EXPECT_EQ(cache_.CurrentMember().Role, "slave");

  Member p = Peer("10.0.0.2");
  cache_.AddMember(p);
  p.Role = "master";
  p.GtidGap = 4;
  cache_.AddMember(p);  // replaces the whole record
  MemberList list = cache_.GetMembers();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[1], p);

  cache_.Remove("c1-10.0.0.99");  // not there: nothing changes
  EXPECT_EQ(cache_.GetMembers().size(), 2u);
  cache_.Remove(p.MemberId);
  EXPECT_EQ(cache_.GetMembers().size(), 1u);
}

TEST_F(MemberCacheTest, ReplaceAll) {
  cache_.AddMember(Peer("10.0.0.2"));
  cache_.ReplaceAll({});
  EXPECT_EQ(cache_.GetMembers().size(), 1u);
  EXPECT_EQ(cache_.GetOperatorStatus(), "RECOVERING");

  // The master's view of this member sets its operator state; the list still
  // holds the own record once, shown ONLINE.
  cache_.SetOperatorState("ONLINE");
  Member first = Peer("10.0.0.3");
  Member later = Peer("10.0.0.3", "master");
  cache_.ReplaceAll({Peer("9.0.0.1", "master", "RECOVERING"), first, later});
  EXPECT_EQ(cache_.GetOperatorStatus(), "RECOVERING");
  EXPECT_EQ(cache_.CurrentMember().Role, "slave");
  MemberList list = cache_.GetMembers();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].MemberId, "c1-9.0.0.1");
  // The own record is shown ONLINE even though its stored state is now RECOVERING.
  EXPECT_EQ(list[0].OperatorState, "ONLINE");
  EXPECT_EQ(list[1], later);
}

TEST_F(MemberCacheTest, CopiesAreNotTheCache) {
  cache_.AddMember(Peer("10.0.0.2"));
  MemberList list = cache_.GetMembers();
  list[1].Role = "master";
  Member own = cache_.CurrentMember();
  own.Role = "master";
  EXPECT_EQ(cache_.GetMembers()[1].Role, "slave");
  EXPECT_EQ(cache_.CurrentMember().Role, "slave");
}

// Writers and readers at once: every record handed out is whole.
TEST_F(MemberCacheTest, RecordsStayWholeUnderConcurrentUse) {
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    for (int i = 0; i < 2000; ++i) {
      Member m = Peer("10.0.0." + std::to_string(i % 5));
      m.GtidGap = i;
      m.MemberCount = i;
      cache_.AddMember(m);
      if (i % 7 == 0) cache_.Remove(m.MemberId);
      if (i % 97 == 0) cache_.ReplaceAll({m});
      cache_.SetGtidGap(i);
    }
    stop = true;
  });
  bool whole = true;
  while (!stop && whole) {
    for (const Member& m : cache_.GetMembers()) {
      // The own record is skipped because SetGtidGap changes its gap without its member count.
      // Each peer is written with GtidGap and MemberCount both equal to i, so a mismatch would
      // reveal a partly copied record.
      if (m.MemberId != "c1-9.0.0.1") whole = whole && m.GtidGap == m.MemberCount;
    }
  }
  writer.join();
  EXPECT_TRUE(whole);
}

TEST(Member, JsonKeysInFieldOrder) {
  // An empty OperatorState and a negative gap check that both encode and decode unchanged.
  const Member m{"c1-10.0.0.1", "10.0.0.1", "master", "ONLINE", "", -1, kNow, "10.0.0.1", 3, 3};
  auto text = kit::json::Marshal(m);
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(*text,
            R"({"memberId":"c1-10.0.0.1","ip":"10.0.0.1","role":"master","memberState":"ONLINE",)"
            R"("operatorState":"","gtidGap":-1,"heartbeatTime":1714557600,)"
            R"("masterMemberIp":"10.0.0.1","memberCount":3,"normalMemberCount":3})");
  Member back;
  ASSERT_TRUE(kit::json::Unmarshal(*text, back).has_value());
  EXPECT_EQ(back, m);
}

TEST(MemberCache, ProcessCacheIsOne) { EXPECT_EQ(&NewMemberCache(), &NewMemberCache()); }

}  // namespace
}  // namespace velko::common
