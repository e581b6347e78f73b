// The ADDRESSING wrapper against a scripted cache, and the "addressing"
// start-up hook fetching its settings through the fake sidecar.

#include "kit/cache/addressing.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "kit/cache/cache.h"
#include "kit/client/mesh/mesh_client.h"
#include "kit/common/error.h"
#include "kit/contexts/handler_contexts.h"
#include "kit/handler/config/service_configs.h"
#include "kit/trusk/callback/link.h"
#include "testing/fake_sidecar.h"
#include "testing/log_capture.h"

namespace kit::client::mesh {
namespace {

using handler::config::ServiceConfigs;
using kit::testing::Endpoint;
using kit::testing::Step;

// A cache that answers from maps and records every command it is asked.
class ScriptedCache final : public cache::Operator {
 public:
  // Each key maps straight to the value that GET returns.
  std::map<std::string, std::string> strings;                         // GET
  // Keyed by the (key, field) pair, so a hash lookup needs both parts to match exactly. A pair
  // that is absent is answered as a missing field.
  std::map<std::pair<std::string, std::string>, std::string> hashes;  // HGET key, field

  // Records the command before the lookup, so misses appear in Commands() too. A miss fails with
  // the same "redis: nil" text that the real operators give for a missing key.
  Result<std::string> Get(const Context&, std::string_view key) override {
    Note("GET " + std::string(key));
    if (auto it = strings.find(std::string(key)); it != strings.end()) return it->second;
    return Fail(Error(std::string(cache::kNilText)));
  }
  // Like Get, the command is recorded first. An unknown key or field yields the nil error, which
  // lets the caller move on to its next key.
  Result<std::string> HGet(const Context&, std::string_view key, std::string_view field) override {
    Note("HGET " + std::string(key) + " " + std::string(field));
    if (auto it = hashes.find({std::string(key), std::string(field)}); it != hashes.end()) {
      return it->second;
    }
    return Fail(Error(std::string(cache::kNilText)));
  }
  // Records nothing and returns an empty map, matching the documented answer for a missing key. It
  // never affects the command checks below.
  Result<std::map<std::string, std::string>> HGetAll(const Context&, std::string_view) override {
    return std::map<std::string, std::string>();
  }
  // Accepts any write without storing or recording it.
  Result<void> Set(const Context&, std::string_view, std::string_view,
                   std::chrono::milliseconds) override {
    return {};
  }

  // Returns a copy taken under the lock. Callers can compare it while other threads keep calling
  // Note.
  std::vector<std::string> Commands() {
    std::lock_guard lock(mu_);
    return commands_;
  }

 private:
  // Serialised by mu_ because operators may be used from several threads at once.
  void Note(std::string c) {
    std::lock_guard lock(mu_);
    commands_.push_back(std::move(c));
  }
  std::mutex mu_;
  std::vector<std::string> commands_;
};

// Each test starts with TopicSuTitle "TS" and a scripted cache installed as the process-wide
// addressing operator. TearDown clears both so that later tests start empty.
class AddressingWrapperTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto cfg = std::make_shared<ServiceConfigs>();
    cfg->Addressing.TopicSuTitle = "TS";
    // The four hashes seeded below cover element IDs "Sharded0" to "Sharded3". The sharded case
    // therefore expects "su-shard" whichever of those keys the lookup reads.
    cfg->Addressing.RandomElementIDMap = handler::config::IntMap::value_type{{"sharded", 4}};
    handler::config::SetServiceConfigs(cfg);
    cache_ = std::make_shared<ScriptedCache>();
    // The flat topic key is the title followed by org, workspace, environment, topic type and
    // topic ID. Its value, "CU", is both the service-unit type and the hash field read from each
    // element.
    cache_->strings["TS.o.w.e.TRN.ev"] = "CU";
    // The type is padded to three characters ("CU "). With no class given, the class repeats the
    // type.
    cache_->hashes[{"CIF.o.w.e.CU .CU.1", "CU"}] = "su-long";
    cache_->hashes[{"CIF.o.w.e.CU .K1.2", "CU"}] = "su-class";
    // The short element key has no "CIF.o.w.e." prefix. It is read only after the long key misses
    // (see KeysReadInOrder).
    cache_->hashes[{"AB .AB.3", "CU"}] = "su-short";
    // In the key, the five-character type is cut to "ABC", while the class part keeps the full
    // "ABCDE".
    cache_->hashes[{"CIF.o.w.e.ABC.ABCDE.4", "CU"}] = "su-cut";  // the class keeps all five
    for (int d = 0; d < 4; ++d) {
      cache_->hashes[{"CIF.o.w.e.CU .CU.Sharded" + std::to_string(d), "CU"}] = "su-shard";
    }
    // Each case in PropertiesFallbacksAndMisses installs its own copy in place of this one.
    cache::SetAddressingCacheOperator(cache_);
  }
  void TearDown() override {
    cache::SetAddressingCacheOperator(nullptr);
    handler::config::SetServiceConfigs(nullptr);
  }

  std::shared_ptr<ScriptedCache> cache_;
};

// The handler contexts supply the o, w and e parts of every key. They also supply the "common"
// unit used when no element type is given.
Context Handling() {
  return contexts::BuildContextFromParent(Context(), contexts::ORG("o"), contexts::WKS("w"),
                                          contexts::ENV("e"), contexts::CommonSu("common"))
      .first;
}

TEST_F(AddressingWrapperTest, PropertiesFallbacksAndMisses) {
  // The cache_used field states whether any GET or HGET reached the cache. The early-exit cases
  // expect false.
  struct Case {
    const char* name;
    StringMap header;
    bool local = true;
    std::string su_before;
    bool with_contexts = true;
    bool with_cache = true;
    std::string su;    // expected service unit afterwards, or
    std::string code;  // the expected error code
    std::string text;  // part of the error's text
    bool cache_used = true;
  };
  const Case cases[] = {
      {"not a local call", {{"_YQK_ELEMENT_TYPE", "CU"}}, false, "", true, true, "", "", "", false},
      {"service unit already set",
       {{"_YQK_ELEMENT_TYPE", "CU"}},
       true,
       "given",
       true,
       true,
       "given",
       "",
       "",
       false},
      {"no element type: the common unit", {}, true, "", true, true, "common", "", "", false},
      {"no element type and no cache", {}, true, "", true, false, "common", "", "", false},
      {"empty element type does not fall back",
       {{"_YQK_ELEMENT_TYPE", ""}, {"_KOVR_ELEMENT_TYPE", "CU"}, {"_YQK_ELEMENT_ID", "1"}},
       true,
       "",
       true,
       true,
       "common",
       "",
       "",
       false},
      {"element type, class defaults to it",
       {{"_YQK_ELEMENT_TYPE", "CU"}, {"_YQK_ELEMENT_ID", "1"}},
       true,
       "",
       true,
       true,
       "su-long"},
      {"older names",
       {{"_KOVR_ELEMENT_TYPE", "CU"}, {"_KOVR_ELEMENT_CLASS", "K1"}, {"_KOVR_ELEMENT_ID", "2"}},
       true,
       "",
       true,
       true,
       "su-class"},
      {"two-character type padded, short key",
       {{"_YQK_ELEMENT_TYPE", "AB"}, {"_YQK_ELEMENT_ID", "3"}},
       true,
       "",
       true,
       true,
       "su-short"},
      {"five-character type cut",
       {{"_YQK_ELEMENT_TYPE", "ABCDE"}, {"_YQK_ELEMENT_ID", "4"}},
       true,
       "",
       true,
       true,
       "su-cut"},
      {"sharded element ID",
       {{"_YQK_ELEMENT_TYPE", "CU"}, {"_YQK_ELEMENT_ID", "Sharded"}},
       true,
       "",
       true,
       true,
       "su-shard"},
      {"element not in the cache",
       {{"_YQK_ELEMENT_TYPE", "CU"}, {"_YQK_ELEMENT_ID", "404"}},
       true,
       "",
       true,
       true,
       "",
       "YQKE661403",
       "Lookup element type[CU ] element class[CU] element id[404] Dim["},
      {"no handler contexts",
       {{"_YQK_ELEMENT_TYPE", "CU"}},
       true,
       "",
       false,
       true,
       "",
       "SY99999999",
       "Cannot found handler contexts in context",
       false},
      {"no cache",
       {{"_YQK_ELEMENT_TYPE", "CU"}},
       true,
       "",
       true,
       false,
       "",
       "SY99999999",
       "Cannot get cache operator",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh cache per case, filled from the fixture's maps, so Commands() shows only what this
    // case asked for.
    auto cache = std::make_shared<ScriptedCache>();
    cache->strings = cache_->strings;
    cache->hashes = cache_->hashes;
    // Passing nullptr leaves AddressingCacheOperator() null. This gives the "Cannot get cache
    // operator" error, but only once an element type is present.
    cache::SetAddressingCacheOperator(c.with_cache ? cache : nullptr);
    auto req = NewMeshRequest(codec::Absent(), WithEventID("ev"), WithHeader(c.header),
                              WithSU(c.su_before));
    // When IsLocalCall is false, the wrapper returns success with Su left empty and no cache
    // access.
    req->RequestOptions().IsLocalCall = c.local;
    // A bare Context has no handler contexts, so a lookup fails with SY99999999 before the cache
    // is touched.
    Context ctx = c.with_contexts ? Handling() : Context();
    // On success, Before writes the service unit into the options' Su field.
    auto r = AddressingWrapper()->Before(ctx, *req, &req->RequestOptions());
    if (c.code.empty()) {
      ASSERT_TRUE(r) << r.error().Text();
      EXPECT_EQ(req->RequestOptions().Su, c.su);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().code(), c.code);
      EXPECT_NE(r.error().Text().find(c.text), std::string::npos) << r.error().Text();
    }
    // This checks that the early-exit cases never touch the cache: not local, Su already set, no
    // element type, or an empty element type.
    EXPECT_EQ(!cache->Commands().empty(), c.cache_used);
  }
}

// The expected order is the topic GET, then the long element key, then the short key once the long
// one misses. "AB" is padded to "AB " in both element keys.
TEST_F(AddressingWrapperTest, KeysReadInOrder) {
  auto req = NewMeshRequest(codec::Absent(), WithEventID("ev"),
                            WithHeader({{"_YQK_ELEMENT_TYPE", "AB"}, {"_YQK_ELEMENT_ID", "3"}}));
  req->RequestOptions().IsLocalCall = true;
  ASSERT_TRUE(AddressingWrapper()->Before(Handling(), *req, &req->RequestOptions()));
  EXPECT_EQ(cache_->Commands(),
            (std::vector<std::string>{"GET TS.o.w.e.TRN.ev", "HGET CIF.o.w.e.AB .AB.3 CU",
                                      "HGET AB .AB.3 CU"}));
}

// The topic is resolved through three reads: the flat key, then hash "TS" with the prefixed field,
// then the same hash with the bare "TRN.ev" field. The topic ID " ev " is trimmed to "ev" before
// any key is built.
TEST_F(AddressingWrapperTest, TopicFallbacksAndKnownServiceUnitType) {
  cache_->strings.clear();
  cache_->hashes[{"TS", "TRN.ev"}] = "CU";
  cache::Dimension d{"o", "w", "e", {"TRN", " ev "}, ""};
  ASSERT_TRUE(cache::CheckSuTypeTopic(Context(), &d));
  EXPECT_EQ(d.SuType, "CU");
  EXPECT_EQ(d.Topic.TopicID, "ev");
  EXPECT_EQ(
      cache_->Commands(),
      (std::vector<std::string>{"GET TS.o.w.e.TRN.ev", "HGET TS o.w.e.TRN.ev", "HGET TS TRN.ev"}));

  // When SuType is already set, CheckSuTypeTopic trims it ("  XY " becomes "XY") and issues no
  // cache command.
  auto before = cache_->Commands().size();
  cache::Dimension known{"o", "w", "e", {"TRN", ""}, "  XY "};
  ASSERT_TRUE(cache::CheckSuTypeTopic(Context(), &known));
  EXPECT_EQ(known.SuType, "XY");
  EXPECT_EQ(cache_->Commands().size(), before);  // no cache access

  // A topic ID made only of spaces gives YQKE661400. So does a null Dimension.
  cache::Dimension blank{"o", "w", "e", {"TRN", "  "}, ""};
  auto r = cache::CheckSuTypeTopic(Context(), &blank);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code(), "YQKE661400");
  EXPECT_EQ(cache::CheckSuTypeTopic(Context(), nullptr).error().code(), "YQKE661400");
}

// ---- The start-up hook ---------------------------------------------------------------

class AddressingHookTest : public ::testing::Test {
 protected:
  // The callback link is pointed at the fake sidecar, so the hook's mesh request lands there. The
  // log is captured for the message checks.
  void SetUp() override {
    trusk::callback::ResetLinkForTest();
    ASSERT_TRUE(sidecar_.Start());
    trusk::callback::SetTruskServerAddr(sidecar_.base_url());
    log_.emplace();
  }
  // The link is reset after the sidecar stops, so the next test starts with a fresh link and no
  // leftover address.
  void TearDown() override {
    cache::SetAddressingCacheOperator(nullptr);
    handler::config::SetServiceConfigs(nullptr);
    sidecar_.Stop();
    trusk::callback::ResetLinkForTest();
    log_.reset();
  }
  // Matches a substring against every captured log message.
  bool Logged(std::string_view part) const {
    for (const auto& l : log_->Messages()) {
      if (l.find(part) != std::string::npos) return true;
    }
    return false;
  }
  // Turning on both Enable and SyncConfigWithServer makes the hook fetch its cache settings over
  // the mesh. The request goes to topic CACHECFG, version v2, addressed to unit "cfg-su".
  static std::shared_ptr<ServiceConfigs> SyncingConfigs() {
    auto cfg = std::make_shared<ServiceConfigs>();
    cfg->Service.Org = "o";
    cfg->Service.Wks = "w";
    cfg->Service.Env = "e";
    cfg->Service.Su = "cfg-su";
    cfg->Addressing.Enable = true;
    cfg->Addressing.SyncConfigWithServer = true;
    cfg->Addressing.TopicIDOfServer = "CACHECFG";
    cfg->Addressing.TopicVersionOfServer = "v2";
    return cfg;
  }
  static MessagePtr Reply(std::string body) {
    auto m = NewMessage();
    m->Body = std::move(body);
    return m;
  }

  kit::testing::FakeSidecar sidecar_;
  std::optional<kit::testing::LogCapture> log_;
};

// With no configuration, or with addressing off, the hook still succeeds. It logs why it skipped,
// leaves the operator null and sends no frame to the sidecar.
TEST_F(AddressingHookTest, SkipsWithoutConfigurationOrWhenOff) {
  ASSERT_TRUE(InitCacheOperatorIfNecessary());
  EXPECT_TRUE(Logged("Cannnot found the config of service, skip init cache operator!"));
  EXPECT_EQ(cache::AddressingCacheOperator(), nullptr);

  handler::config::SetServiceConfigs(std::make_shared<ServiceConfigs>());
  ASSERT_TRUE(InitCacheOperatorIfNecessary());
  EXPECT_TRUE(Logged("addressing is disabled, skip init cache operator"));
  EXPECT_EQ(cache::AddressingCacheOperator(), nullptr);
  EXPECT_EQ(sidecar_.FrameCount(), 0u);
}

TEST_F(AddressingHookTest, FetchesSettingsOverTheMesh) {
  handler::config::SetServiceConfigs(SyncingConfigs());
  // An errorCode of 0 with a "response" object is treated as success. That object carries the
  // cache type, comma-separated addresses, password, readonly flag and pool size.
  sidecar_.PushForEvent(
      "CACHECFG",
      Step::Reply(Reply(R"({"errorCode":0,"errorMsg":"","response":{"type":"cluster",)"
                        R"("addr":"127.0.0.1:1,127.0.0.1:2","password":"pw-77","readonly":true,)"
                        R"("poolnum":3}})")));
  ASSERT_TRUE(InitCacheOperatorIfNecessary());
  EXPECT_NE(cache::AddressingCacheOperator(), nullptr);
  EXPECT_TRUE(Logged("Successfully to init addressing cache operator, cache type is:cluster"));
  // The password from the reply must not appear in any log line.
  for (const auto& l : log_->Messages()) EXPECT_EQ(l.find("pw-77"), std::string::npos) << l;

  // Exactly one request-reply frame is sent. It has an empty body and topic attributes built from
  // the configuration.
  auto frames = sidecar_.Frames(Endpoint::kRequestReply);
  ASSERT_EQ(frames.size(), 1u);
  ASSERT_TRUE(frames[0].message);
  EXPECT_EQ(frames[0].message->Body, "");
  const StringMap& topic = *frames[0].message->TopicAttribute;
  EXPECT_EQ(topic.at("type"), "TRN");
  EXPECT_EQ(topic.at("id"), "CACHECFG");
  EXPECT_EQ(topic.at("dstSu"), "cfg-su");
  EXPECT_EQ(topic.at("dstVersion"), "v2");
}

// A non-zero errorCode fails the start with SY99999999, and the message carries the reply's
// errorMsg.
TEST_F(AddressingHookTest, FailedFetchStopsTheStart) {
  handler::config::SetServiceConfigs(SyncingConfigs());
  sidecar_.PushForEvent("CACHECFG",
                        Step::Reply(Reply(R"({"errorCode":7,"errorMsg":"no cache here"})")));
  auto r = InitCacheOperatorIfNecessary();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code(), "SY99999999");
  EXPECT_NE(r.error().Text().find("Failed to get cache config, error:no cache here"),
            std::string::npos)
      << r.error().Text();

  // A sidecar error frame's own code is passed through unchanged, and no operator is installed.
  sidecar_.PushForEvent("CACHECFG", Step::ErrorFrame("SY99999995", "sidecar says no"));
  r = InitCacheOperatorIfNecessary();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code(), "SY99999995");
  EXPECT_EQ(cache::AddressingCacheOperator(), nullptr);
}

}  // namespace
}  // namespace kit::client::mesh
