// Message VPN, client username and management credential operations
// against the broker stand-in.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "brask-binary-operator/config/config.h"
#include "brask-binary-operator/handler/operator_fixture.h"
#include "brask-binary-operator/handler/operator_handler.h"
#include "testing/fake_broker.h"

namespace brask::handler::testing {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::StartsWith;

using VpnOpsTest = OperatorFixture;

// Builds a request holding one VPN per name, in the given order, with only MsgVpnName set; tests
// set any other field on req.Vpns[i] afterwards.
CreateMsgVpnsReq Vpns(std::vector<std::string> names) {
  CreateMsgVpnsReq r;
  for (auto& n : names) r.Vpns.push_back(VPN{.MsgVpnName = n});
  return r;
}

// Keeps only the lines that start with `method`, in their order, and erases every other one, so
// Without(CallLines(), "DELETE") yields exactly the deletions sent.
std::vector<std::string> Without(std::vector<std::string> lines, std::string_view method) {
  std::erase_if(lines, [&](const std::string& l) { return !l.starts_with(method); });
  return lines;
}

TEST_F(VpnOpsTest, CreateMsgVPNsPreparesEachVpn) {
  // The handler writes this value as the password of each new VPN's "default" client username,
  // which the check on VPN "b" below confirms.
  services_->solace.default_client_password = "client-pw";
  CreateMsgVpnsReq req = Vpns({"a", "b"});
  req.Vpns[0].DmrEnabled = true;
  req.Vpns[0].MaxMsgSpoolUsage = 1500;
  req.Vpns[0].Enable = true;
  OperatorHandler h(services_);
  auto r = h.CreateMsgVPNs(req);
  ASSERT_TRUE(r) << r.error().Text();

  // Each VPN is created and then prepared, client profile before client username, before the next
  // VPN's creation is sent.
  EXPECT_THAT(CallLines(), ElementsAre("POST /msgVpns", "PATCH /msgVpns/a/clientProfiles/default",
                                       "PATCH /msgVpns/a/clientUsernames/default", "POST /msgVpns",
                                       "PATCH /msgVpns/b/clientProfiles/default",
                                       "PATCH /msgVpns/b/clientUsernames/default"));
  auto creates = CallsTo("POST", "/msgVpns");
  // Only the fields set on the first VPN appear (true, 1500, true), while authenticationBasicType
  // is added to every creation.
  EXPECT_EQ(BodyKeys(creates[0]),
            (std::set<std::string>{"msgVpnName", "dmrEnabled", "maxMsgSpoolUsage",
                                   "authenticationBasicType", "enabled"}));
  EXPECT_EQ(Body(creates[0])["authenticationBasicType"], "internal");
  // enable false: the broker's own default applies.
  EXPECT_EQ(BodyKeys(creates[1]), (std::set<std::string>{"msgVpnName", "authenticationBasicType"}));

  // The first VPN's client profile patch must switch each of these six flags on.
  auto profile = Body(CallsTo("PATCH", "/clientProfiles/default")[0]);
  for (const char* k : {"allowBridgeConnectionsEnabled", "allowGuaranteedEndpointCreateEnabled",
                        "allowGuaranteedMsgReceiveEnabled", "allowGuaranteedMsgSendEnabled",
                        "compressionEnabled", "tlsAllowDowngradeToPlainTextEnabled"}) {
    EXPECT_EQ(profile[k], true) << k;
  }
  // Index 1 is the second VPN's username patch; it carries a password along with the name keys and
  // enabled.
  auto user = CallsTo("PATCH", "/clientUsernames/default")[1];
  EXPECT_EQ(BodyKeys(user),
            (std::set<std::string>{"msgVpnName", "clientUsername", "enabled", "password"}));
  EXPECT_EQ((*broker_->ClientUsername("b", "default"))["password"], "client-pw");
  EXPECT_EQ((*broker_->Vpn("a"))["dmrEnabled"], true);
}

// Each case makes a three-VPN creation fail in a different way. It then checks the error text, the
// deletions sent in order, and which VPNs stay: only VPNs this request surely made are deleted,
// never seeded ones or ones whose outcome is not known.
TEST_F(VpnOpsTest, CreateMsgVPNsUndoesOnlyItsOwnCreations) {
  using kit::testing::BrokerFailure;
  struct Case {
    std::string name;
    std::function<void(const std::vector<std::string>&)> arrange;
    std::vector<int> deleted;  // positions deleted, in order
    std::string text;          // exact, or a prefix when `prefix` is set
    bool prefix = false;
    std::vector<int> remain = {};  // positions still on the broker afterwards
  };
  // Allows two more VPNs than the broker holds now, so of the three new names the first two are
  // made and the third is refused. Counting existing VPNs keeps this right, even though earlier
  // rounds leave VPNs behind.
  auto over_limit = [&](const std::vector<std::string>&) {
    broker_->SetVpnLimit(static_cast<int>(broker_->VpnNames().size()) + 2);
  };
  const std::string limit_text =
      "the vpns number[3] of VPNs are over the limit,and the remaining number that can be "
      "created is 2";
  const Case cases[] = {
      {"third over the limit", over_limit, {0, 1}, limit_text},
      {"deletion failures are ignored",
       [&](const std::vector<std::string>& n) {
         over_limit(n);
         // Every deletion is then refused, yet the error stays the limit text and both VPNs that
         // were made remain on the broker.
         broker_->InjectRefusal("DELETE", "*", 400, 11, "cannot delete");
       },
       {0, 1},
       limit_text,
       false,
       {0, 1}},
      {"first exists",
       [&](const std::vector<std::string>& n) { ASSERT_TRUE(broker_->SeedVpn(n[0])); },
       {},
       "request to broker createMsgVpn failed[code=10],err=",
       true,
       {0}},
      {"second exists: only the first is removed",
       [&](const std::vector<std::string>& n) { ASSERT_TRUE(broker_->SeedVpn(n[1])); },
       {0},
       "request to broker createMsgVpn failed[code=10],err=",
       true,
       {1}},
      {"transport failure",
       [&](const std::vector<std::string>&) {
         // Every creation's connection is reset: nothing is made, nothing is deleted, and the
         // empty prefix accepts any error text.
         broker_->InjectFailure("POST", "/msgVpns", BrokerFailure::kReset);
       },
       {},
       "",
       true},
      // The broker made the second VPN but its answer holds no record: the
      // request made it, so it goes with the first.
      {"second made, answered without a record",
       [&](const std::vector<std::string>&) {
         // The first creation passes, and the next one is answered with 200 and an empty body.
         broker_->InjectSpoiledSuccess("POST", "/msgVpns", "", 1, /*skip=*/1);
       },
       {0, 1},
       "[POST /msgVpns][200] decode reply: the body holds no record",
       false},
      // The connection closes after the second VPN was made: whether this
      // request made it is not known, so it stays and is named.
      {"second's connection closed",
       [&](const std::vector<std::string>&) {
         // Here the next creation's answer becomes a closed connection (std::nullopt), after the
         // broker has already made the VPN.
         broker_->InjectSpoiledSuccess("POST", "/msgVpns", std::nullopt, 1, /*skip=*/1);
       },
       {0},
       "the creation of msg vpn[{1}] got no answer and its outcome is not known, so it is left "
       "as it is: Post ",
       true,
       {1}},
  };
  // A per-case prefix such as "r3-" gives every case fresh names, because VPNs left by earlier
  // cases stay on the broker.
  int round = 0;
  for (const Case& c : cases) {
    const std::string p = "r" + std::to_string(round++) + "-";
    const std::vector<std::string> names = {p + "a", p + "b", p + "c"};
    // Injections and the VPN limit are reset before arrange runs, and calls are cleared after it,
    // so only the handler's own calls are compared.
    broker_->ClearInjections();
    broker_->SetVpnLimit(0);
    c.arrange(names);
    broker_->ClearCalls();

    OperatorHandler h(services_);
    auto r = h.CreateMsgVPNs(Vpns(names));
    ASSERT_FALSE(r) << c.name;
    std::string text = c.text;
    // "{1}" stands for the second name, e.g. "r6-b" in the seventh case.
    if (auto at = text.find("{1}"); at != std::string::npos) text.replace(at, 3, names[1]);
    if (c.prefix) {
      EXPECT_THAT(r.error().Text(), StartsWith(text)) << c.name;
    } else {
      EXPECT_EQ(r.error().Text(), text) << c.name;
    }
    std::vector<std::string> want_deletes;
    for (int i : c.deleted) want_deletes.push_back("DELETE /msgVpns/" + names[i]);
    EXPECT_EQ(Without(CallLines(), "DELETE"), want_deletes) << c.name;
    for (int i = 0; i < 3; ++i) {
      // A name must be on the broker exactly when its position is listed in remain.
      bool want = std::find(c.remain.begin(), c.remain.end(), i) != c.remain.end();
      EXPECT_EQ(broker_->Vpn(names[i]).has_value(), want) << c.name << " " << names[i];
    }
  }
  // Every one of these failures is also logged under this prefix.
  EXPECT_THAT(logs_->Messages(), Contains(StartsWith("create msg vpns occurred error: ")));
}

// The second creation is held past the request's budget: the first VPN is
// still deleted (the undo has a time limit of its own), the second, whose
// outcome is not known, is named in the failure and never deleted.
TEST_F(VpnOpsTest, CreateMsgVPNsUndoesAfterTheBudgetRanOut) {
  // Sends the request through the mesh, so the time budget and the reply properties are the ones
  // the framework applies.
  StartMesh();
  // Lets the first creation through and holds the next one unanswered.
  broker_->HoldCalls("POST", "/msgVpns", 1, /*skip=*/1);
  // "_TO3" carries the request's time budget of 800 milliseconds.
  auto reply = Send("CreateMsgVPNs", R"({"vpns":[{"msgVpnName":"t1"},{"msgVpnName":"t2"}]})",
                    {{"_TO3", "800"}});
  // The second creation is still held when the reply comes back.
  EXPECT_EQ(broker_->Held(), 1);
  EXPECT_EQ(reply->GetAppPropertySilence("RetStatus"), "F");
  EXPECT_EQ(reply->GetAppPropertySilence("retErrCode"), "SY99999998");
  EXPECT_THAT(reply->GetAppPropertySilence("retErrMsg"),
              StartsWith("the creation of msg vpn[t2] timed out and its outcome is not known, "
                         "so it is left as it is: "));
  // Sent before the reply: the first VPN's deletion, nothing for the second.
  EXPECT_EQ(Without(CallLines(), "DELETE"), std::vector<std::string>{"DELETE /msgVpns/t1"});
  EXPECT_FALSE(broker_->Vpn("t1"));
  EXPECT_THAT(logs_->Messages(),
              Contains(StartsWith("create msg vpns occurred error: the creation of msg vpn[t2]")));
  // Frees the held call so that it does not outlast the test.
  broker_->ReleaseHeld();
}

// A refused preparation patch fails the whole request with the refusal text. The VPN already made
// is kept rather than deleted, and later names are never created.
TEST_F(VpnOpsTest, CreateMsgVPNsPreparationFailureKeepsVpns) {
  struct Case {
    std::string pattern;
    std::string text;
  };
  const Case cases[] = {
      {"*/clientProfiles/default",
       "request to broker update vpn client profile failed[code=11],err=nope"},
      {"*/clientUsernames/default",
       "request to broker update vpn client user failed[code=11],err=nope"},
  };
  int round = 0;
  for (const Case& c : cases) {
    const std::string p = "p" + std::to_string(round++) + "-";
    broker_->ClearInjections();
    // The pattern starts with "*", so the refusal applies to that patch for any VPN.
    broker_->InjectRefusal("PATCH", c.pattern, 400, 11, "nope");
    broker_->ClearCalls();
    OperatorHandler h(services_);
    auto r = h.CreateMsgVPNs(Vpns({p + "a", p + "b"}));
    ASSERT_FALSE(r) << c.pattern;
    EXPECT_EQ(r.error().Text(), c.text);
    EXPECT_THAT(Without(CallLines(), "DELETE"), IsEmpty());
    EXPECT_TRUE(broker_->Vpn(p + "a")) << c.pattern;
    EXPECT_FALSE(broker_->Vpn(p + "b")) << c.pattern;  // never tried
  }
}

// UpdateMsgVPN sends dmrEnabled only when it is true and maxMsgSpoolUsage only when it is
// non-zero; enabled is sent in neither case, whatever Enable holds.
TEST_F(VpnOpsTest, UpdateMsgVPNSendsOnlyWhatItCan) {
  ASSERT_TRUE(broker_->SeedVpn("v1", {{"dmrEnabled", true}, {"enabled", true}}));
  struct Case {
    UpdateMsgVPNReq req;
    std::set<std::string> keys;
  };
  const Case cases[] = {
      {{.DmrEnabled = false, .MsgVpnName = "v1", .MaxMsgSpoolUsage = 0, .Enable = true},
       {"msgVpnName"}},
      {{.DmrEnabled = true, .MsgVpnName = "v1", .MaxMsgSpoolUsage = 200, .Enable = false},
       {"msgVpnName", "dmrEnabled", "maxMsgSpoolUsage"}},
  };
  for (const Case& c : cases) {
    broker_->ClearCalls();
    OperatorHandler h(services_);
    auto r = h.UpdateMsgVPN(c.req);
    ASSERT_TRUE(r) << r.error().Text();
    auto calls = CallsTo("PATCH", "/msgVpns/v1");
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(BodyKeys(calls[0]), c.keys);
  }
  // dmrEnabled false could not switch it off.
  EXPECT_EQ((*broker_->Vpn("v1"))["dmrEnabled"], true);
  // Set by the second case's 200.
  EXPECT_EQ((*broker_->Vpn("v1"))["maxMsgSpoolUsage"], 200);
}

// Creation sends enabled true, and a second creation of the same user is refused with code 10.
// Update patches the user, a read returns the user with its client profile, and a missing user
// gives a null result without an error.
TEST_F(VpnOpsTest, ClientUsers) {
  ASSERT_TRUE(broker_->SeedVpn("v1"));
  broker_->ClearCalls();
  OperatorHandler h(services_);
  CreateVpnClientUserReq create{
      .AclProfileName = "acl", .ClientUsername = "u1", .MsgVpnName = "v1", .Password = "pw1"};
  auto r = h.CreateVpnClientUser(create);
  ASSERT_TRUE(r) << r.error().Text();
  auto calls = CallsTo("POST", "/msgVpns/v1/clientUsernames");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(BodyKeys(calls[0]), (std::set<std::string>{"msgVpnName", "clientUsername",
                                                       "aclProfileName", "enabled", "password"}));
  EXPECT_EQ(Body(calls[0])["enabled"], true);

  // Existing user: not tolerated here.
  r = h.CreateVpnClientUser(create);
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().Text(),
              StartsWith("request to broker create vpn client user failed[code=10],err="));

  ASSERT_TRUE(h.UpdateVpnClientUser(UpdateVpnClientUserReq{.ClientProfileName = "default",
                                                           .ClientUsername = "u1",
                                                           .MsgVpnName = "v1",
                                                           .Password = "pw2"}));
  EXPECT_EQ(CallsTo("PATCH", "/msgVpns/v1/clientUsernames/u1").size(), 1u);

  auto got = h.GetVpnClientUser(GetVpnClientUserReq{"v1", "u1"});
  ASSERT_TRUE(got) << got.error().Text();
  ASSERT_NE(*got, nullptr);
  EXPECT_EQ((*got)->ClientUsername, "u1");
  EXPECT_EQ((*got)->MsgVpnName, "v1");
  EXPECT_EQ((*got)->ClientProfileName, "default");
  EXPECT_EQ((*broker_->ClientUsername("v1", "u1"))["password"], "pw2");

  // A missing user is no failure: the result is absent.
  auto missing = h.GetVpnClientUser(GetVpnClientUserReq{"v1", "nobody"});
  ASSERT_TRUE(missing) << missing.error().Text();
  EXPECT_EQ(*missing, nullptr);
}

// Each operation runs twice. Against a refusal (400, code 11, "no way") it must return exactly the
// refusal text; against a closed connection it must fail and log a line with its own prefix.
TEST_F(VpnOpsTest, FailureTexts) {
  ASSERT_TRUE(broker_->SeedVpn("v1"));
  ASSERT_TRUE(broker_->SeedClientUsername("v1", "u1"));
  struct Case {
    std::string pattern;
    std::function<kit::Result<void>(OperatorHandler&)> call;
    std::string refused;
    std::string log;
  };
  const UpdateVpnClientUserReq user{.ClientUsername = "u1", .MsgVpnName = "v1", .Password = "p"};
  const Case cases[] = {
      {"/msgVpns/v1",
       [](OperatorHandler& h) { return h.UpdateMsgVPN(UpdateMsgVPNReq{.MsgVpnName = "v1"}); },
       "request to broker updateMsgVpn failed[code=11],err=no way",
       "update msg vpn occurred error: "},
      {"*/clientUsernames*",
       [&](OperatorHandler& h) {
         return h.CreateVpnClientUser(
             CreateVpnClientUserReq{.ClientUsername = "u2", .MsgVpnName = "v1", .Password = "p"});
       },
       "request to broker create vpn client user failed[code=11],err=no way",
       "create vpn client user occurred error: "},
      {"*/clientUsernames/u1", [&](OperatorHandler& h) { return h.UpdateVpnClientUser(user); },
       "request to broker update vpn client user failed[code=11],err=no way",
       "update vpn client user occurred error: "},
      {"*/clientUsernames/u1",
       [](OperatorHandler& h) -> kit::Result<void> {
         // Wraps the read into Result<void> so it fits the shared call signature; any record it
         // finds is dropped.
         auto r = h.GetVpnClientUser(GetVpnClientUserReq{"v1", "u1"});
         if (!r) return kit::Fail(r.error());
         return {};
       },
       "request to broker get vpn client user failed[code=11],err=no way",
       "get vpn client user occurred error: "},
  };
  for (const Case& c : cases) {
    OperatorHandler h(services_);
    broker_->ClearInjections();
    broker_->InjectRefusal("", c.pattern, 400, 11, "no way");
    auto r = c.call(h);
    ASSERT_FALSE(r) << c.refused;
    EXPECT_EQ(r.error().Text(), c.refused);

    // Clearing first keeps the earlier refusal from answering in place of the closed connection.
    broker_->ClearInjections();
    broker_->InjectFailure("", c.pattern, kit::testing::BrokerFailure::kClose);
    r = c.call(h);
    ASSERT_FALSE(r) << c.log;
    EXPECT_THAT(logs_->Messages(), Contains(StartsWith(c.log)));
  }
}

// A reply cut short in the middle of a password: the failure and its log
// line name the fault, but quote nothing of the body.
TEST_F(VpnOpsTest, CutReplyShowsNoPassword) {
  // The reply body ends inside the password value, so decoding fails. The error names the route
  // template and "decode reply", and neither the error nor any log line may hold the password's
  // text.
  ASSERT_TRUE(broker_->SeedVpn("v1"));
  ASSERT_TRUE(broker_->SeedClientUsername("v1", "u1"));
  broker_->InjectSpoiledSuccess(
      "GET", "*/clientUsernames/u1",
      R"({"data":{"msgVpnName":"v1","clientUsername":"u1","password":"SECRETPW)");
  OperatorHandler h(services_);
  auto r = h.GetVpnClientUser(GetVpnClientUserReq{"v1", "u1"});
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().Text(),
              StartsWith("[GET /msgVpns/{msgVpnName}/clientUsernames/{clientUsername}][200] "
                         "decode reply: "));
  EXPECT_THAT(logs_->Messages(), Contains(StartsWith("get vpn client user occurred error: ")));
  EXPECT_THAT(r.error().Text(), Not(HasSubstr("SECRET")));
  for (const auto& m : logs_->Messages()) EXPECT_THAT(m, Not(HasSubstr("SECRET")));
}

// The credential comes from configuration without any broker call: an empty Endpoint plus the
// fixture's broker user and password.
TEST_F(VpnOpsTest, GetMangementCredential) {
  OperatorHandler h(services_);
  auto r = h.GetMangementCredential();
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->Endpoint, "");
  EXPECT_EQ(r->Username, kBrokerUser);
  EXPECT_EQ(r->Password, kBrokerPassword);
  EXPECT_TRUE(broker_->Calls().empty());

  // A stored password that cannot be decrypted makes the call fail and log the decryption error.
  services_->solace.password = "not base64!";
  r = h.GetMangementCredential();
  ASSERT_FALSE(r);
  EXPECT_THAT(logs_->Messages(), Contains(StartsWith("decrypt password failed: ")));
}

}  // namespace
}  // namespace brask::handler::testing
