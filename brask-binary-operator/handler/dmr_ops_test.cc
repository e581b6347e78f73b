// DMR cluster and link operations against the broker stand-in; the spool
// size is typed into the container-engine stand-in.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <string>
#include <vector>

#include "brask-binary-operator/docker/docker.h"
#include "brask-binary-operator/handler/operator_fixture.h"
#include "brask-binary-operator/handler/operator_handler.h"
#include "brask-binary-operator/handler/spool.h"
#include "kit/common/json_value.h"
#include "testing/fake_broker.h"
#include "testing/fake_engine.h"

namespace brask::handler::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::StartsWith;

// Runs each operation against OperatorFixture's fake broker plus a fake container engine holding
// one running container named "broker". The engine's Docker client is stored in services_, so the
// spool step of every handler built afterwards execs there.
class DmrOpsTest : public OperatorFixture {
 protected:
  void SetUp() override {
    OperatorFixture::SetUp();
    // A fatal failure in the base setup ends SetUp before the engine starts.
    if (HasFatalFailure()) return;
    auto started = engine_.Start();
    ASSERT_TRUE(started) << started.error().Text();
    engine_.SetContainers({kit::testing::FakeEngine::MakeContainer("broker")});
    docker::Settings s;
    s.host = engine_.docker_host();
    auto init = docker::InitDockerClientFrom(s);
    ASSERT_TRUE(init) << init.error().Text();
    services_->engine.store(*init);
  }
  void TearDown() override {
    engine_.Stop();
    OperatorFixture::TearDown();
  }

  // True when any captured log message starts with prefix.
  bool LoggedPrefix(std::string_view prefix) const {
    for (const auto& m : logs_->Messages()) {
      if (m.starts_with(prefix)) return true;
    }
    return false;
  }

  kit::testing::FakeEngine engine_;
};

// Two cases, an empty and a set password, give the cluster names "c-" and "c-c-pw". Only the
// second body carries authenticationBasicPassword, and nodeName is the fake broker's router name
// in both.
TEST_F(DmrOpsTest, CreateDMRClusterBody) {
  struct Case {
    std::string password;
    std::set<std::string> keys;
  };
  const std::set<std::string> base = {"dmrClusterName", "nodeName", "enabled",
                                      "authenticationBasicEnabled"};
  std::set<std::string> with_password = base;
  with_password.insert("authenticationBasicPassword");
  const Case cases[] = {{"", base}, {"c-pw", with_password}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.password);
    // Cleared in each case so CallLines shows only this case's requests: the router-name read on
    // /SEMP, then the cluster POST.
    broker_->ClearCalls();
    OperatorHandler h(services_);
    auto r = h.CreateDMRCluster({"c-" + c.password, c.password});
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_THAT(CallLines(), ElementsAre("POST /SEMP", "POST /dmrClusters"));
    auto post = CallsTo("POST", "/dmrClusters");
    ASSERT_EQ(post.size(), 1u);
    EXPECT_EQ(BodyKeys(post[0]), c.keys);
    auto body = Body(post[0]);
    EXPECT_EQ(body["nodeName"], broker_options_.router_name);
    EXPECT_EQ(body["enabled"], true);
    EXPECT_EQ(body["authenticationBasicEnabled"], true);
    EXPECT_TRUE(broker_->DmrCluster("c-" + c.password));
  }
}

// The engine runs the command line once and receives four lines, each ending in "\r", the last
// carrying kDmrMaxSpoolUsage, 15000.
TEST_F(DmrOpsTest, CreateDMRClusterTypesSpoolSize) {
  OperatorHandler h(services_);
  auto r = h.CreateDMRCluster({"c1", ""});
  ASSERT_TRUE(r) << r.error().Text();

  auto execs = engine_.Execs();
  ASSERT_EQ(execs.size(), 1u);
  EXPECT_THAT(execs[0].cmd, ElementsAre("/usr/sw/loads/currentload/bin/cli -A", "\r"));
  const std::string typed =
      "enable \r"
      "configure \r"
      "hardware message-spool \r"
      "max-spool-usage 15000 \r";
  // Waits up to kWait until exec 0 has received every typed byte before comparing them.
  ASSERT_TRUE(engine_.WaitTyped(0, typed.size(), kWait));
  EXPECT_EQ(engine_.Execs()[0].typed, typed);

  // The debug line prints the script as bracketed lines, with the command-line start first.
  EXPECT_TRUE(Logged(
      "configuringMaxSpoolUsage cmd:[[/usr/sw/loads/currentload/bin/cli -A \r] [enable \r] "
      "[configure \r] [hardware message-spool \r] [max-spool-usage 15000 \r]]"));
  // The answer to the spool command: the prompt it left, not the banner.
  EXPECT_TRUE(
      Logged("configuringMaxSpoolUsage success: broker(configure/hardware/message-spool)# "));
}

// One handler and one fake broker run through five failures in turn, so each case that forces a
// status, a container state or a refusal resets it before the next; clusters created by earlier
// cases stay.
TEST_F(DmrOpsTest, CreateDMRClusterFailures) {
  // SEMP v1 refuses: nothing is created.
  broker_->SetSempV1Status(500);
  OperatorHandler h(services_);
  auto r = h.CreateDMRCluster({"c1", "pw"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "status code[500] is not expected");
  EXPECT_THAT(CallLines(), ElementsAre("POST /SEMP"));
  EXPECT_FALSE(broker_->DmrCluster("c1"));
  EXPECT_TRUE(engine_.Execs().empty());
  broker_->SetSempV1Status(0);

  // The cluster exists already: code 10 is a failure here.
  ASSERT_TRUE(broker_->SeedDmrCluster("c0"));
  // The seeded c0 makes the POST meet an existing cluster, which the broker refuses with code 10.
  r = h.CreateDMRCluster({"c0", ""});
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().Text(),
              StartsWith("request to broker CreateDMRCluster failed[code=10],err="));
  EXPECT_TRUE(engine_.Execs().empty());

  // The container is not running: the cluster stays, the container error is
  // answered.
  auto stopped = kit::testing::FakeEngine::MakeContainer("broker");
  stopped.state = "exited";
  engine_.SetContainers({stopped});
  r = h.CreateDMRCluster({"c2", ""});
  ASSERT_FALSE(r);
  // c2 was created before the spool step failed, and no exec ran because the container has exited.
  EXPECT_TRUE(broker_->DmrCluster("c2"));
  EXPECT_TRUE(Logged("configuring broker max spool usage occurred error: " + r.error().Text()));
  EXPECT_TRUE(engine_.Execs().empty());

  // The command line refuses the spool size: the cluster stays, the
  // command's own error is answered.
  engine_.SetContainers({kit::testing::FakeEngine::MakeContainer("broker")});
  engine_.RefuseCliCommand("max-spool-usage", "ERROR: max-spool-usage exceeds the disk");
  r = h.CreateDMRCluster({"c4", ""});
  // Reset right after the call, before any ASSERT can end the test early.
  engine_.RefuseCliCommand("", "");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(),
            "the broker's command line answered: ERROR: max-spool-usage exceeds the disk");
  EXPECT_TRUE(broker_->DmrCluster("c4"));
  EXPECT_TRUE(Logged("configuring broker max spool usage occurred error: " + r.error().Text()));

  // The broker cannot be reached.
  broker_->InjectFailure("POST", "*/dmrClusters", kit::testing::BrokerFailure::kReset);
  r = h.CreateDMRCluster({"c3", ""});
  ASSERT_FALSE(r);
  EXPECT_TRUE(Logged("create dmr cluster occurred error: " + r.error().Text()));
}

// The spool step succeeds only on the spool command's own answer; a command
// line that ends part-way, or a container that cannot be named, fails it.
TEST_F(DmrOpsTest, SpoolStepNeedsTheSpoolCommandsAnswer) {
  OperatorHandler h(services_);
  // The command line answers three commands, the last already in the
  // message-spool context, and ends before the spool command.
  engine_.EndCliAfter(3);
  // enable, configure and hardware message-spool are answered, so the last prompt is already the
  // spool context. Yet the spool command itself got no answer, so the step fails, and the cluster
  // stays.
  auto r = h.CreateDMRCluster({"c-cut", ""});
  engine_.EndCliAfter(0);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(),
            "the broker's command line ended before the spool size was set, last prompt: "
            "\"broker(configure/hardware/message-spool)# \"");
  EXPECT_TRUE(broker_->DmrCluster("c-cut"));

  // No container name: refused before the engine is asked anything, even
  // with a container running.
  services_->solace.container_name = "";
  // Counted before the call to show that the missing name stops the step before any engine
  // request.
  const std::size_t engine_calls = engine_.Requests().size();
  r = h.CreateDMRCluster({"c-unnamed", ""});
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().Text(), StartsWith("solace.container_name is not set"));
  EXPECT_EQ(engine_.Requests().size(), engine_calls);
  EXPECT_TRUE(Logged("configuring broker max spool usage occurred error: " + r.error().Text()));
}

// Builds a DMRClusterLink in field order node, addresses, span, initiator. Span and initiator
// default to empty, which keeps them out of the create body.
DMRClusterLink Link(std::string node, std::vector<std::string> addresses, std::string span = "",
                    std::string initiator = "") {
  return {std::move(node), std::move(addresses), std::move(span), std::move(initiator)};
}

// The command line's output as the spool step judges it, also when prompts
// share a line (a prompt ends no line of its own).
TEST(SpoolOutputTest, CountsEveryPrompt) {
  constexpr std::string_view kSpool = "b(configure/hardware/message-spool)# ";
  struct Case {
    std::string name;
    std::vector<std::string> output;
    std::string want;  // the success value, or the error text's start
    bool ok;
  };
  // The script for 300 has five steps, the command-line start and four commands, so success takes
  // five prompts after the banner. E.g. "ended before the spool command" has four (b>, b#,
  // b(configure)# and one spool prompt), and the fifth case fails with four even though its last
  // two are spool prompts.
  const Case cases[] = {
      {"one prompt a line",
       {"banner", "b> ", "b# ", "b(configure)# ", std::string(kSpool), std::string(kSpool)},
       std::string(kSpool),
       true},
      {"prompts on one line",
       {"banner", "b> b# b(configure)# " + std::string(kSpool) + std::string(kSpool)},
       std::string(kSpool),
       true},
      {"ended before the spool command",
       {"banner", "b> b# b(configure)# " + std::string(kSpool)},
       "the broker's command line ended before the spool size was set",
       false},
      {"an error after a prompt on its line",
       {"banner", "b> b# b(configure)# " + std::string(kSpool) + "ERROR: no room",
        std::string(kSpool)},
       "the broker's command line answered: ERROR: no room",
       false},
      {"the first prompt and three answers, the last two in the spool context",
       {"banner", "b> ", "b(configure)# ", std::string(kSpool), std::string(kSpool)},
       "the broker's command line ended before the spool size was set",
       false},
      {"echoed commands",
       {"banner", "b> enable", "b# configure", "b(configure)# hardware message-spool",
        std::string(kSpool) + "max-spool-usage 300", std::string(kSpool)},
       std::string(kSpool),
       true},
      {"prompts in colour",
       {"banner", "\x1b[1mb>\x1b[0m ", "b#\x1b[0m ", "\x1b[32mb(configure)#\x1b[0m ",
        std::string(kSpool), "\x1b[0;1m" + std::string(kSpool)},
       std::string(kSpool),
       true},
      {"an echo of something not typed",
       {"banner", "b> shutdown", "b# ", "b(configure)# ", std::string(kSpool), std::string(kSpool)},
       "the broker's command line answered: shutdown",
       false},
  };
  const Script script = SpoolSizeScript(300);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // SpoolScriptResult only judges output lines against the script, with no engine. Text after a
    // prompt fails the step unless it echoes the command typed there, so "ERROR: no room" fails
    // even with a later prompt, and "shutdown" fails where "enable" passes.
    auto r = SpoolScriptResult(c.output, script);
    ASSERT_EQ(r.has_value(), c.ok);
    if (c.ok) {
      EXPECT_EQ(*r, c.want);
    } else {
      EXPECT_THAT(r.error().Text(), StartsWith(c.want));
    }
  }
}

// Link n1 goes through all three steps before the create of the seeded n2 is refused with code 10,
// and nothing is undone.
TEST_F(DmrOpsTest, CreateDMRClusterLinkSecondRefused) {
  ASSERT_TRUE(broker_->SeedDmrCluster("c1"));
  ASSERT_TRUE(broker_->SeedDmrLink("c1", "n2"));  // the second link exists already
  broker_->ClearCalls();

  OperatorHandler h(services_);
  auto r = h.CreateDMRClusterLink(
      {"c1", {Link("n1", {"10.0.0.1:55555", "10.0.0.2:55555"}, "external", "local"),
              Link("n2", {"10.0.0.3:55555"})}});
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().Text(),
              StartsWith("request to broker CreateDMRClusterLink failed[code=10],err="));
  EXPECT_THAT(CallLines(), ElementsAre("POST /dmrClusters/c1/links",
                                       "POST /dmrClusters/c1/links/n1/remoteAddresses",
                                       "POST /dmrClusters/c1/links/n1/remoteAddresses",
                                       "PATCH /dmrClusters/c1/links/n1",
                                       "POST /dmrClusters/c1/links"));

  // The first link stays, with its addresses, enabled.
  auto n1 = broker_->DmrLink("c1", "n1");
  ASSERT_TRUE(n1);
  EXPECT_EQ((*n1)["enabled"], true);
  EXPECT_EQ((*n1)["span"], "external");
  EXPECT_EQ((*n1)["initiator"], "local");
  EXPECT_THAT(*broker_->LinkRemoteAddresses("c1", "n1"),
              ElementsAre("10.0.0.1:55555", "10.0.0.2:55555"));
  // Span and initiator were set for n1, so its create body carries them; Enabled is absent until
  // the PATCH.
  auto create = CallsTo("POST", "/dmrClusters/c1/links");
  EXPECT_EQ(BodyKeys(create[0]),
            (std::set<std::string>{"dmrClusterName", "remoteNodeName", "span", "initiator"}));
  EXPECT_EQ(Body(CallsTo("PATCH")[0]),
            kit::json::Value::parse(
                R"({"dmrClusterName":"c1","remoteNodeName":"n1","enabled":true})"));
  // Each address POST carries just one address, here the second of n1.
  EXPECT_EQ(Body(CallsTo("POST", "/remoteAddresses")[1]),
            kit::json::Value::parse(R"({"dmrClusterName":"c1","remoteNodeName":"n1",)"
                                    R"("remoteAddress":"10.0.0.2:55555"})"));
}

// Empty span and initiator are left out of the create body, and the link still ends enabled.
TEST_F(DmrOpsTest, LinkWithoutSpanAndInitiator) {
  ASSERT_TRUE(broker_->SeedDmrCluster("c1"));
  broker_->ClearCalls();
  OperatorHandler h(services_);
  auto r = h.CreateDMRClusterLink({"c1", {Link("n1", {"10.0.0.1:55555"})}});
  ASSERT_TRUE(r) << r.error().Text();
  auto create = CallsTo("POST", "/dmrClusters/c1/links");
  ASSERT_EQ(create.size(), 1u);
  EXPECT_EQ(BodyKeys(create[0]), (std::set<std::string>{"dmrClusterName", "remoteNodeName"}));
  EXPECT_EQ((*broker_->DmrLink("c1", "n1"))["enabled"], true);
}

// Each case fails one step of a run with one link and one address, first by a refusal (status 400,
// code 11) and then by a closed connection, each injected with a count of 1. PATCH with "*" hits
// only the enable step, since it is the only PATCH.
TEST_F(DmrOpsTest, LinkStepFailureTexts) {
  struct Case {
    std::string method;
    std::string pattern;
    std::string text;  // refusal prefix
    std::string log;   // plain failure line prefix
  };
  const Case cases[] = {
      {"POST", "*/links", "request to broker CreateDMRClusterLink failed[code=11],err=refused",
       "create dmr cluster link occurred error: "},
      {"POST", "*/remoteAddresses",
       "request to broker CreateDMRClusterRemoteAddressLink failed[code=11],err=refused",
       "create dmr cluster remote address link occurred error: "},
      {"PATCH", "*", "request to broker UpdateDMRClusterLink failed[code=11],err=refused",
       "update dmr cluster link occurred error: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    ASSERT_TRUE(broker_->SeedDmrCluster("c1"));
    OperatorHandler h(services_);
    broker_->InjectRefusal(c.method, c.pattern, 400, 11, "refused", 1);
    auto r = h.CreateDMRClusterLink({"c1", {Link("n1", {"10.0.0.1:55555"})}});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), c.text);
    // Deleting and reseeding c1 between runs gives each run a cluster with no links, so n1's
    // create is not refused as existing.
    ASSERT_TRUE(h.DeleteDmrCluster({"c1"}));

    ASSERT_TRUE(broker_->SeedDmrCluster("c1"));
    broker_->InjectFailure(c.method, c.pattern, kit::testing::BrokerFailure::kClose, 1);
    r = h.CreateDMRClusterLink({"c1", {Link("n1", {"10.0.0.1:55555"})}});
    ASSERT_FALSE(r);
    // A closed connection is not a refusal, so the text is logged under that step's operation
    // name.
    EXPECT_TRUE(Logged(c.log + r.error().Text()));
    ASSERT_TRUE(h.DeleteDmrCluster({"c1"}));
  }
}

// Deletes a link and then its cluster, then repeats both on the now missing objects, which are
// refused with code 6. Last, every DELETE fails with a reset connection, which is logged rather
// than answered as a refusal.
TEST_F(DmrOpsTest, DeletePaths) {
  ASSERT_TRUE(broker_->SeedDmrCluster("c1"));
  ASSERT_TRUE(broker_->SeedDmrLink("c1", "n1"));
  broker_->ClearCalls();
  OperatorHandler h(services_);

  ASSERT_TRUE(h.DeleteDmrClusterLink({"c1", "n1"}));
  ASSERT_TRUE(h.DeleteDmrCluster({"c1"}));
  EXPECT_THAT(CallLines(),
              ElementsAre("DELETE /dmrClusters/c1/links/n1", "DELETE /dmrClusters/c1"));
  EXPECT_FALSE(broker_->DmrCluster("c1"));

  auto r = h.DeleteDmrClusterLink({"c1", "n1"});
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().Text(),
              StartsWith("request to broker delete dmr cluster link failed[code=6],err="));
  r = h.DeleteDmrCluster({"c1"});
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().Text(),
              StartsWith("request to broker delete dmr cluster failed[code=6],err="));

  broker_->InjectFailure("DELETE", "*", kit::testing::BrokerFailure::kReset);
  r = h.DeleteDmrClusterLink({"c1", "n1"});
  ASSERT_FALSE(r);
  EXPECT_TRUE(Logged("delete dmr cluster link occurred error: " + r.error().Text()));
  r = h.DeleteDmrCluster({"c1"});
  ASSERT_FALSE(r);
  EXPECT_TRUE(Logged("delete dmr cluster occurred error: " + r.error().Text()));
}

}  // namespace
}  // namespace brask::handler::testing
