/*
 * Tests cover Handler's per-request state: request and response header maps, topic attributes,
 * GetCurrentSU's order of sources, the trace id read from request contexts, ext configs, building
 * the pass-through header key list, and the gating and settings of Validation. Each test or case
 * uses a fresh Handler so setters do not carry over. The LogFile fixture captures log messages per
 * test, so validation tests can check what was logged. RecordingValidator stores what it receives
 * in the global g_seen, which each validation test resets before running.
 */
#include "kit/handler/base/handler.h"
#include "testing/log_capture.h"

#include <gtest/gtest.h>

#include <optional>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "kit/contexts/handler_contexts.h"
#include "kit/log/log.h"

namespace kit::handler {
namespace {

namespace fs = std::filesystem;

// A shared map lets tests compare the handler's pointer with their own for identity.
StringMapPtr Map(std::initializer_list<std::pair<const std::string, std::string>> entries) {
  return std::make_shared<StringMap>(entries);
}

// ---- Header accessors ----------------------------------------------------------

TEST(HandlerHeaders, RequestHeaderReaders) {
  Handler h;
  // With no map set, ToString gives "" and clone is null; an empty map gives "[]", so absent and
  // empty stay distinct.
  EXPECT_EQ(h.RequestHeaderToString(), "");
  EXPECT_EQ(h.CloneRequestHeader(), nullptr);
  // The bool separates an absent key (false) from a present empty value (true, as for "a" below).
  EXPECT_EQ(h.GetRequestHeaderValWithKey("a"), std::make_pair(std::string(), false));
  h.DeleteRequestHeader("a");  // absent map: nothing to do

  h.SetRequestHeader(Map({}));
  EXPECT_EQ(h.RequestHeaderToString(), "[]");

  auto m = Map({{"Content-Type", "json"}, {"a", ""}, {"b", "2"}, {"content-type", "text"}});
  h.SetRequestHeader(m);
  EXPECT_EQ(h.GetRequestHeader(), m);  // the map itself
  // Keys come out in byte order, so "Content-Type" sorts before "a" and "content-type" comes last.
  EXPECT_EQ(h.RequestHeaderToString(), "[Content-Type:json a: b:2 content-type:text]");
  EXPECT_EQ(h.GetRequestHeaderValWithKey("a"), std::make_pair(std::string(), true));
  EXPECT_EQ(h.GetRequestHeaderValWithKeySilence("b"), "2");
  EXPECT_EQ(h.GetRequestHeaderValWithKeySilence("zz"), "");
  // key1 present but empty wins over key2.
  EXPECT_EQ(h.GetRequestHeaderValWithKeyEitherSilence("a", "b"), "");
  // "zz" is absent, so the second key "b" supplies "2"; with both absent the result is "".
  EXPECT_EQ(h.GetRequestHeaderValWithKeyEitherSilence("zz", "b"), "2");
  EXPECT_EQ(h.GetRequestHeaderValWithKeyEitherSilence("zz", "yy"), "");
  // The first key in map order that folds equal.
  EXPECT_EQ(h.GetRequestHeaderValWithKeyIgnoreCase("CONTENT-TYPE"),
            std::make_pair(std::string("json"), true));
  EXPECT_EQ(h.GetRequestHeaderValWithKeyIgnoreCaseSilence("B"), "2");
  EXPECT_EQ(h.GetRequestHeaderValWithKeyIgnoreCase("x"), std::make_pair(std::string(), false));
  EXPECT_TRUE(h.IsRequestHeaderExistsKey("a"));
  // Exact lookup is case-sensitive: "A" is absent even though "a" is present.
  EXPECT_FALSE(h.IsRequestHeaderExistsKey("A"));
  EXPECT_TRUE(h.IsRequestHeaderExistsKeyIgnoreCase("A"));

  std::vector<std::string> walked;
  h.RangeRequestHeader(
      [&](const std::string& k, const std::string& v) { walked.push_back(k + "=" + v); });
  EXPECT_EQ(walked,
            (std::vector<std::string>{"Content-Type=json", "a=", "b=2", "content-type=text"}));

  // The clone is a separate map with equal contents, so deleting "b" from the handler's map leaves
  // it in the clone.
  auto clone = h.CloneRequestHeader();
  ASSERT_NE(clone, nullptr);
  EXPECT_NE(clone, m);
  EXPECT_EQ(*clone, *m);

  h.DeleteRequestHeader("b");
  EXPECT_FALSE(h.IsRequestHeaderExistsKey("b"));
  EXPECT_EQ(clone->count("b"), 1u);
}

TEST(HandlerHeaders, ResponseHeaderComesIntoBeingOnFirstAdd) {
  Handler h;
  // The response map is null until the first AddResponseHeader creates it.
  EXPECT_EQ(h.GetResponseHeader(), nullptr);
  EXPECT_EQ(h.ResponseHeaderToString(), "");
  EXPECT_EQ(h.CloneResponseHeader(), nullptr);

  h.AddResponseHeader("RetStatus", "S");
  h.AddResponseHeader("x", "1");
  // Adding an existing key replaces its value, so "x" ends as "2".
  h.AddResponseHeader("x", "2");
  ASSERT_NE(h.GetResponseHeader(), nullptr);
  EXPECT_EQ(h.ResponseHeaderToString(), "[RetStatus:S x:2]");
  EXPECT_EQ(h.GetResponseHeaderValWithKeyIgnoreCase("retstatus"),
            std::make_pair(std::string("S"), true));
  EXPECT_EQ(h.GetResponseHeaderValWithKeyEitherSilence("nope", "x"), "2");
  h.DeleteResponseHeader("x");
  EXPECT_EQ(h.GetResponseHeaderValWithKey("x"), std::make_pair(std::string(), false));

  // The key is stored in the response header under the "_dxc_." prefix: "order" becomes
  // "_dxc_.order".
  h.AddRootKVToSecondStageMethod("order", "42");
  EXPECT_EQ(h.GetResponseHeaderValWithKeySilence("_dxc_.order"), "42");
}

TEST(HandlerHeaders, TopicAttributesAndDiscard) {
  Handler h;
  EXPECT_EQ(h.GetMsgTopicType(), "");
  // The keys type, id, srcSu and srcInsId feed the four getters; the map holds no entry for
  // GetSourceORG, so it returns "".
  h.SetTopicAttributes(Map({{"type", "OPS"}, {"id", "E1"}, {"srcSu", "su1"}, {"srcInsId", "i9"}}));
  EXPECT_EQ(h.GetMsgTopicType(), "OPS");
  EXPECT_EQ(h.GetMsgTopicID(), "E1");
  EXPECT_EQ(h.GetSourceSU(), "su1");
  EXPECT_EQ(h.GetSourceInstanceID(), "i9");
  EXPECT_EQ(h.GetSourceORG(), "");

  EXPECT_FALSE(h.IsDiscardResponse());
  h.DiscardResponse();
  EXPECT_TRUE(h.IsDiscardResponse());
}

// ---- GetCurrentSU ---------------------------------------------------------------

TEST(HandlerCurrentSU, Cases) {
  config::Service service;
  service.Su = "SVC_SU";
  struct Case {
    const char* name;
    StringMapPtr header;
    StringMapPtr topic;
    const config::Service* service;
    std::string want;
  };
  // Precedence, traced by the cases: a "_currentSu" request header wins even when empty. Otherwise
  // null or empty topic attributes fall to the service record's Su. A non-empty dstSu wins; an
  // empty dstSu falls to the service record, never to dstDcn; only an absent dstSu uses dstDcn.
  // With no source left the result is "".
  const Case cases[] = {
      {"header wins even when empty", Map({{"_currentSu", ""}}), Map({{"dstSu", "T"}}), &service,
       ""},
      {"header value", Map({{"_currentSu", "H"}}), nullptr, nullptr, "H"},
      {"no topic attributes: service record", nullptr, nullptr, &service, "SVC_SU"},
      {"empty topic attributes: service record", Map({{"x", "y"}}), Map({}), &service, "SVC_SU"},
      {"dstSu", nullptr, Map({{"dstSu", "T"}, {"dstDcn", "D"}}), &service, "T"},
      {"dstSu empty: service record, not dstDcn", nullptr, Map({{"dstSu", ""}, {"dstDcn", "D"}}),
       &service, "SVC_SU"},
      {"dstSu absent: dstDcn", nullptr, Map({{"dstDcn", "D"}}), &service, "D"},
      {"nothing at all", nullptr, nullptr, nullptr, ""},
      {"empty value and no record", nullptr, Map({{"dstSu", ""}}), nullptr, ""},
  };
  for (const auto& c : cases) {
    Handler h;
    h.SetRequestHeader(c.header);
    h.SetTopicAttributes(c.topic);
    h.SetServiceConfig(c.service);
    EXPECT_EQ(h.GetCurrentSU(), c.want) << c.name;
  }
}

// ---- Contexts, service record ---------------------------------------------------

TEST(HandlerContextsAccess, TraceIDFromRequestContext) {
  Handler h;
  // Without a context there are no handler contexts and the trace id is "".
  EXPECT_EQ(h.GetHandlerContexts(), nullptr);
  EXPECT_EQ(h.GetTraceID(), "");

  auto [ctx, hc] = contexts::BuildContextFromParent(Context());
  h.SetContext(ctx);
  EXPECT_EQ(h.GetHandlerContexts(), hc);
  EXPECT_EQ(h.GetTraceID(), "");  // no span contexts yet
  hc->With(contexts::Span(contexts::BuildSpanContexts(contexts::TraceID("t-1"))));
  // The span added to hc after SetContext is seen at once, so the trace id is read through the
  // shared contexts when asked.
  EXPECT_EQ(h.GetTraceID(), "t-1");
}

TEST(HandlerExtConfigs, ServiceEntryOnlyReplacesWhenPresent) {
  config::Service first;
  config::Service second;
  Handler h;
  h.SetServiceConfig(&first);
  // An ext config without a "service" entry leaves ServiceConfig as it was; a "service" entry
  // holding a const config::Service pointer replaces it.
  h.SetExtConfigs({{"transaction", std::any(1)}});
  EXPECT_EQ(h.ServiceConfig, &first);
  h.SetExtConfigs({{"service", std::any(static_cast<const config::Service*>(&second))}});
  EXPECT_EQ(h.ServiceConfig, &second);
}

// ---- Pass-through header lists --------------------------------------------------

TEST(PassThroughHeaders, FillsFromSpanAndDownstreamWithoutRepeats) {
  auto downstream = std::make_shared<config::DownstreamMap>();
  (*downstream)["svc"].PassThroughHeaderKey.List = std::vector<std::string>{"B", "C"};

  Handler h;
  auto [ctx, hc] = contexts::BuildContextFromParent(
      Context(),
      contexts::Span(contexts::BuildSpanContexts(contexts::PassThroughHeaderKeyList("A,B,A"))),
      contexts::DownstreamConfigs(downstream));
  h.SetContext(ctx);
  auto header = Map({{"A", "1"}});
  h.SetRequestHeader(header);

  // Lookup of "SVC" tries the exact key, then the lower-cased "svc" under which the entry is
  // stored.
  const std::string key = "SVC";  // found under its lower-cased form
  std::vector<std::string> list;
  StringMapPtr original;
  h.FillingPassThroughHeaderKeyListIfNecessary(&key, list, original);
  // The span's "A,B,A" plus the downstream {"B","C"}, with repeats dropped in first-seen order,
  // gives A, B, C.
  EXPECT_EQ(list, (std::vector<std::string>{"A", "B", "C"}));
  ASSERT_NE(original, nullptr);
  // original receives a copy of the request header, so later edits to the handler's map do not
  // reach it.
  EXPECT_NE(original, header);  // a copy
  EXPECT_EQ(*original, *header);

  // Without a service key only the span's list counts; parts are not trimmed.
  hc->SpanContexts->PassThroughHeaderKeyList = "X, Y,,X";
  list = {"Z"};
  original = nullptr;
  h.FillingPassThroughHeaderKeyListIfNecessary(nullptr, list, original);
  // Splitting "X, Y,,X" keeps the space and the empty part; appended to {"Z"} and deduplicated, it
  // gives Z, X, " Y", "".
  EXPECT_EQ(list, (std::vector<std::string>{"Z", "X", " Y", ""}));
}

TEST(PassThroughHeaders, NothingToPassLeavesOriginalHeaderUnset) {
  auto downstream = std::make_shared<config::DownstreamMap>();
  (*downstream)["svc"];  // no list
  Handler h;
  auto [ctx, hc] =
      contexts::BuildContextFromParent(Context(), contexts::Span(contexts::BuildSpanContexts()),
                                       contexts::DownstreamConfigs(downstream));
  h.SetContext(ctx);
  h.SetRequestHeader(Map({{"A", "1"}}));
  const std::string key = "svc";
  std::vector<std::string> list;
  StringMapPtr original;
  h.FillingPassThroughHeaderKeyListIfNecessary(&key, list, original);
  EXPECT_TRUE(list.empty());
  // With nothing to pass, no copy of the header is taken and original stays null.
  EXPECT_EQ(original, nullptr);

  // No request context at all: nothing either.
  Handler bare;
  // A handler with no request context adds nothing either.
  bare.FillingPassThroughHeaderKeyListIfNecessary(&key, list, original);
  EXPECT_TRUE(list.empty());
  EXPECT_EQ(original, nullptr);
}

TEST(PassThroughHeaders, DownstreamLookupAndDuplicates) {
  config::DownstreamMap m;
  m["Exact"].EventID = "e1";
  m["lower"].EventID = "e2";
  EXPECT_EQ(GetDownstreamServiceConfig(&m, "Exact")->EventID, "e1");
  // "LOWER" is found under "lower"; "EXACT" is not, because only the exact and lower-cased forms
  // are tried and "Exact" is neither.
  EXPECT_EQ(GetDownstreamServiceConfig(&m, "LOWER")->EventID, "e2");
  EXPECT_FALSE(GetDownstreamServiceConfig(&m, "EXACT").has_value());
  EXPECT_FALSE(GetDownstreamServiceConfig(nullptr, "x").has_value());

  // The first occurrence of each value keeps its place: b, a, c.
  EXPECT_EQ(RemoveDuplicateValues({"b", "a", "b", "c", "a"}),
            (std::vector<std::string>{"b", "a", "c"}));
}

// ---- Validation -----------------------------------------------------------------

class LogFile : public ::testing::Test {
 protected:
  void SetUp() override {
    // A new capture per test, dropped in TearDown, keeps one test's messages out of the next.
    log_.emplace();
  }
  void TearDown() override {
    log_.reset();
  }
  std::vector<std::string> Logs() const {
    return log_->Messages();
  }

  std::optional<kit::testing::LogCapture> log_;
};

// A validator that records what it was given and fails.
struct Seen {
  int calls = 0;
  ValidationSettings settings;
  std::vector<std::string> tags;
};
Seen g_seen;

// The validator always fails with kValidation, so a test can tell it ran and that Validation
// passes its error back; it keeps the settings and custom tags it was given.
Result<void> RecordingValidator(const void*, const ValidationSettings& s) {
  ++g_seen.calls;
  g_seen.settings = s;
  g_seen.tags.clear();
  for (const auto& f : s.custom) g_seen.tags.push_back(f.Tag);
  return Fail(Errorf(code::kValidation, "name is required"));
}

using HandlerValidation = LogFile;

TEST_F(HandlerValidation, SkippedWithoutValueOrServiceRecord) {
  g_seen = {};
  int value = 1;
  Handler h;
  EXPECT_TRUE(h.Validation(RequestValue{nullptr, &typeid(int), &RecordingValidator}).has_value());
  EXPECT_TRUE(h.Validation(RequestValue{&value, &typeid(int), &RecordingValidator}).has_value());
  EXPECT_EQ(g_seen.calls, 0);
  // Two skipped calls yield one log line, so only one of the two skip paths logs.
  EXPECT_EQ(Logs(),
            (std::vector<std::string>{"Service config is empty, skip execute the validation"}));
}

TEST_F(HandlerValidation, RunsWithTheHandlerSettings) {
  g_seen = {};
  config::Service service;
  service.ServiceID = "svc1";
  int value = 1;
  Handler h;
  h.SetServiceConfig(&service);
  h.SetLang("th-TH");
  h.SetCombineErrors(true);
  h.SetCustomValidationRegisterFunctions({CustomValidationRegisterFunc{"even", nullptr, false}});
  auto r = h.Validation(RequestValue{&value, &typeid(int), &RecordingValidator});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().code(), code::kValidation);
  EXPECT_EQ(g_seen.calls, 1);
  // Custom functions of no named set are not cached; a route's set is
  // cached under its own name, apart from the service's plain entry.
  EXPECT_EQ(g_seen.settings.cache_name, "");
  EXPECT_EQ(g_seen.settings.lang, "th-TH");
  EXPECT_TRUE(g_seen.settings.combine_errors);
  EXPECT_EQ(g_seen.tags, std::vector<std::string>{"even"});
  h.SetCustomValidationRuleSet(7);
  ASSERT_FALSE(h.Validation(RequestValue{&value, &typeid(int), &RecordingValidator}));
  // The cache name is ServiceID, then lang, then "#" and the rule set: "svc1" + "th-TH" + "#7".
  EXPECT_EQ(g_seen.settings.cache_name, "svc1th-TH#7");
  h.SetCustomValidationRegisterFunctions({});
  ASSERT_FALSE(h.Validation(RequestValue{&value, &typeid(int), &RecordingValidator}));
  // With no custom functions the rule set is left out, giving "svc1th-TH".
  EXPECT_EQ(g_seen.settings.cache_name, "svc1th-TH");
}

TEST_F(HandlerValidation, ForcedByDefaultValidationWithoutServiceRecord) {
  g_seen = {};
  int value = 1;
  Handler h;
  h.SetLang("en-US");
  h.SetDefaultEnableValidation(true);
  EXPECT_FALSE(h.Validation(RequestValue{&value, &typeid(int), &RecordingValidator}).has_value());
  // Default enabling runs the validator without a service record and logs nothing; with no
  // ServiceID the cache name is just the language.
  EXPECT_EQ(g_seen.settings.cache_name, "en-US");
  EXPECT_TRUE(Logs().empty());
}

}  // namespace
}  // namespace kit::handler
