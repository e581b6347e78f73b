#include "kit/handler/base/handler.h"
#include "testing/log_capture.h"

#include <gtest/gtest.h>

#include <optional>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "kit/codec/codec.h"
#include "kit/contexts/handler_contexts.h"
#include "kit/handler/base/method.h"
#include "kit/log/log.h"

namespace kit::handler {
namespace {

namespace fs = std::filesystem;

StringMapPtr Map(std::initializer_list<std::pair<const std::string, std::string>> entries) {
  return std::make_shared<StringMap>(entries);
}

// ---- Header accessors ----------------------------------------------------------

TEST(HandlerHeaders, RequestHeaderReaders) {
  Handler h;
  EXPECT_EQ(h.RequestHeaderToString(), "");
  EXPECT_EQ(h.CloneRequestHeader(), nullptr);
  EXPECT_EQ(h.GetRequestHeaderValWithKey("a"), std::make_pair(std::string(), false));
  h.DeleteRequestHeader("a");  // absent map: nothing to do

  h.SetRequestHeader(Map({}));
  EXPECT_EQ(h.RequestHeaderToString(), "[]");

  auto m = Map({{"Content-Type", "json"}, {"a", ""}, {"b", "2"}, {"content-type", "text"}});
  h.SetRequestHeader(m);
  EXPECT_EQ(h.GetRequestHeader(), m);  // the map itself
  EXPECT_EQ(h.RequestHeaderToString(), "[Content-Type:json a: b:2 content-type:text]");
  EXPECT_EQ(h.GetRequestHeaderValWithKey("a"), std::make_pair(std::string(), true));
  EXPECT_EQ(h.GetRequestHeaderValWithKeySilence("b"), "2");
  EXPECT_EQ(h.GetRequestHeaderValWithKeySilence("zz"), "");
  // key1 present but empty wins over key2.
  EXPECT_EQ(h.GetRequestHeaderValWithKeyEitherSilence("a", "b"), "");
  EXPECT_EQ(h.GetRequestHeaderValWithKeyEitherSilence("zz", "b"), "2");
  EXPECT_EQ(h.GetRequestHeaderValWithKeyEitherSilence("zz", "yy"), "");
  // The first key in map order that folds equal.
  EXPECT_EQ(h.GetRequestHeaderValWithKeyIgnoreCase("CONTENT-TYPE"),
            std::make_pair(std::string("json"), true));
  EXPECT_EQ(h.GetRequestHeaderValWithKeyIgnoreCaseSilence("B"), "2");
  EXPECT_EQ(h.GetRequestHeaderValWithKeyIgnoreCase("x"), std::make_pair(std::string(), false));
  EXPECT_TRUE(h.IsRequestHeaderExistsKey("a"));
  EXPECT_FALSE(h.IsRequestHeaderExistsKey("A"));
  EXPECT_TRUE(h.IsRequestHeaderExistsKeyIgnoreCase("A"));

  std::vector<std::string> walked;
  h.RangeRequestHeader(
      [&](const std::string& k, const std::string& v) { walked.push_back(k + "=" + v); });
  EXPECT_EQ(walked,
            (std::vector<std::string>{"Content-Type=json", "a=", "b=2", "content-type=text"}));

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
  EXPECT_EQ(h.GetResponseHeader(), nullptr);
  EXPECT_EQ(h.ResponseHeaderToString(), "");
  EXPECT_EQ(h.CloneResponseHeader(), nullptr);

  h.AddResponseHeader("RetStatus", "S");
  h.AddResponseHeader("x", "1");
  h.AddResponseHeader("x", "2");
  ASSERT_NE(h.GetResponseHeader(), nullptr);
  EXPECT_EQ(h.ResponseHeaderToString(), "[RetStatus:S x:2]");
  EXPECT_EQ(h.GetResponseHeaderValWithKeyIgnoreCase("retstatus"),
            std::make_pair(std::string("S"), true));
  EXPECT_EQ(h.GetResponseHeaderValWithKeyEitherSilence("nope", "x"), "2");
  h.DeleteResponseHeader("x");
  EXPECT_EQ(h.GetResponseHeaderValWithKey("x"), std::make_pair(std::string(), false));

  h.AddRootKVToSecondStageMethod("order", "42");
  EXPECT_EQ(h.GetResponseHeaderValWithKeySilence("_dxc_.order"), "42");
}

TEST(HandlerHeaders, TopicAttributesAndDiscard) {
  Handler h;
  EXPECT_EQ(h.GetMsgTopicType(), "");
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
  EXPECT_EQ(h.GetHandlerContexts(), nullptr);
  EXPECT_EQ(h.GetTraceID(), "");

  auto [ctx, hc] = contexts::BuildContextFromParent(Context());
  h.SetContext(ctx);
  EXPECT_EQ(h.GetHandlerContexts(), hc);
  EXPECT_EQ(h.GetTraceID(), "");  // no span contexts yet
  hc->With(contexts::Span(contexts::BuildSpanContexts(contexts::TraceID("t-1"))));
  EXPECT_EQ(h.GetTraceID(), "t-1");
}

TEST(HandlerExtConfigs, ServiceEntryOnlyReplacesWhenPresent) {
  config::Service first;
  config::Service second;
  Handler h;
  h.SetServiceConfig(&first);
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

  const std::string key = "SVC";  // found under its lower-cased form
  std::vector<std::string> list;
  StringMapPtr original;
  h.FillingPassThroughHeaderKeyListIfNecessary(&key, list, original);
  EXPECT_EQ(list, (std::vector<std::string>{"A", "B", "C"}));
  ASSERT_NE(original, nullptr);
  EXPECT_NE(original, header);  // a copy
  EXPECT_EQ(*original, *header);

  // Without a service key only the span's list counts; parts are not trimmed.
  hc->SpanContexts->PassThroughHeaderKeyList = "X, Y,,X";
  list = {"Z"};
  original = nullptr;
  h.FillingPassThroughHeaderKeyListIfNecessary(nullptr, list, original);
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
  EXPECT_EQ(original, nullptr);

  // No request context at all: nothing either.
  Handler bare;
  bare.FillingPassThroughHeaderKeyListIfNecessary(&key, list, original);
  EXPECT_TRUE(list.empty());
  EXPECT_EQ(original, nullptr);
}

TEST(PassThroughHeaders, DownstreamLookupAndDuplicates) {
  config::DownstreamMap m;
  m["Exact"].EventID = "e1";
  m["lower"].EventID = "e2";
  EXPECT_EQ(GetDownstreamServiceConfig(&m, "Exact")->EventID, "e1");
  EXPECT_EQ(GetDownstreamServiceConfig(&m, "LOWER")->EventID, "e2");
  EXPECT_FALSE(GetDownstreamServiceConfig(&m, "EXACT").has_value());
  EXPECT_FALSE(GetDownstreamServiceConfig(nullptr, "x").has_value());

  EXPECT_EQ(RemoveDuplicateValues({"b", "a", "b", "c", "a"}),
            (std::vector<std::string>{"b", "a", "c"}));
}

// ---- Validation -----------------------------------------------------------------

class LogFile : public ::testing::Test {
 protected:
  void SetUp() override {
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
  EXPECT_EQ(g_seen.settings.cache_name, "svc1th-TH");
  EXPECT_EQ(g_seen.settings.lang, "th-TH");
  EXPECT_TRUE(g_seen.settings.combine_errors);
  EXPECT_EQ(g_seen.tags, std::vector<std::string>{"even"});
}

TEST_F(HandlerValidation, ForcedByDefaultValidationWithoutServiceRecord) {
  g_seen = {};
  int value = 1;
  Handler h;
  h.SetLang("en-US");
  h.SetDefaultEnableValidation(true);
  EXPECT_FALSE(h.Validation(RequestValue{&value, &typeid(int), &RecordingValidator}).has_value());
  EXPECT_EQ(g_seen.settings.cache_name, "en-US");
  EXPECT_TRUE(Logs().empty());
}

// ---- Method tables --------------------------------------------------------------

struct Req {
  std::string Name;
  int Size = 0;
};
KIT_RECORD(Req, KIT_F(Name, "name"), KIT_F(Size, "size"));

struct Reply {
  std::string Name;
  int Doubled = 0;
  std::string Lang;
};
KIT_RECORD(Reply, KIT_F(Name, "name"), KIT_F(Doubled, "doubled"), KIT_F(Lang, "lang", kOmitEmpty));

class QueueHandler : public Handler {
 public:
  Result<Reply> Create(const Req& req) { return Reply{req.Name, req.Size * 2, Lang}; }
  Result<void> Ping() {
    ++pings;
    return {};
  }
  Result<std::shared_ptr<Reply>> Find(Req* req) {
    req->Size = -1;  // the parameter object itself
    return std::shared_ptr<Reply>();
  }
  Result<std::vector<Reply>> List(Req) { return std::vector<Reply>{}; }
  Result<std::string> Echo(std::string& s) { return s + "!"; }
  Result<int> Refuse(const Req& req) const {
    return Fail(Errorf(code::kInvalidParameters, "bad name %s", req.Name));
  }
  Result<void> Two(int, int) { return {}; }

  int pings = 0;
};
KIT_METHODS(QueueHandler, Create, Ping, Find, List, Echo, Refuse, Two);

struct RoundTrip {
  CallResult result;
  std::string body;
};

// Decode -> invoke on a fresh object -> encode, as the executor does.
RoundTrip RunMethod(const MethodInfo& m, std::string_view body) {
  const codec::CodecPtr cdc = codec::BuildAutoCodecWithJSONCodec();
  std::unique_ptr<Handler> h = MethodsOf<QueueHandler>().New();
  h->SetLang("en-US");
  AnyValue param = m.NewParam();
  auto decoded = m.Decode(*cdc->Decoder(), body, param);
  EXPECT_TRUE(decoded.has_value()) << (decoded ? "" : decoded.error().Text());
  RoundTrip out;
  out.result = m.Invoke(*h, param);
  if (m.HasResult() && !out.result.error) {
    auto enc = m.Encode(*cdc->Encoder(), out.result.response);
    EXPECT_TRUE(enc.has_value());
    if (enc) out.body = *enc;
  }
  return out;
}

TEST(MethodTable, DescribesTheClass) {
  const MethodTable& t = MethodsOf<QueueHandler>();
  EXPECT_EQ(t.ClassName(), "QueueHandler");
  EXPECT_EQ(t.Type(), typeid(QueueHandler));
  EXPECT_NE(dynamic_cast<QueueHandler*>(t.New().get()), nullptr);
  EXPECT_EQ(t.Find("Nope"), nullptr);

  struct Want {
    const char* name;
    std::size_t in;
    bool result;
    bool callable;
  };
  for (const Want& w :
       {Want{"Create", 1, true, true}, Want{"Ping", 0, false, true}, Want{"Find", 1, true, true},
        Want{"Refuse", 1, true, true}, Want{"Two", 2, false, false}}) {
    const MethodInfo* m = t.Find(w.name);
    ASSERT_NE(m, nullptr) << w.name;
    EXPECT_EQ(m->InParamCount(), w.in) << w.name;
    EXPECT_EQ(m->HasResult(), w.result) << w.name;
    EXPECT_EQ(m->Callable(), w.callable) << w.name;
    EXPECT_EQ(m->OutParams().back(), "kit::Error") << w.name;
  }
  EXPECT_EQ(t.Find("Create")->InParams(),
            std::vector<std::string>{"const kit::handler::{anonymous}::Req&"});
  EXPECT_EQ(t.Find("Two")->InParams(), (std::vector<std::string>{"int", "int"}));
  EXPECT_EQ(t.Find("Ping")->OutParams(), std::vector<std::string>{"kit::Error"});
}

TEST(MethodTable, RoundTripWithTheAutoCodec) {
  const MethodTable& t = MethodsOf<QueueHandler>();
  struct Case {
    const char* method;
    std::string body;
    std::string want;
  };
  const Case cases[] = {
      {"Create", R"({"name":"q<1>","size":3})",
       R"({"name":"q\u003c1\u003e","doubled":6,"lang":"en-US"})"},
      {"Create", "", R"({"name":"","doubled":0,"lang":"en-US"})"},  // empty body: fresh object
      {"Find", R"({"name":"x"})", "null"},                          // absent result
      {"List", R"({"name":"x"})", "[]"},                            // empty list
      {"Echo", R"("abc")", R"("abc!")"},                            // text: quoted literal
  };
  for (const auto& c : cases) {
    RoundTrip r = RunMethod(*t.Find(c.method), c.body);
    EXPECT_FALSE(r.result.error.has_value()) << c.method;
    EXPECT_EQ(r.body, c.want) << c.method << " " << c.body;
  }
}

TEST(MethodTable, NoParameterNoResult) {
  const MethodInfo& m = *MethodsOf<QueueHandler>().Find("Ping");
  EXPECT_FALSE(m.NewParam().has_value());
  EXPECT_EQ(m.Request(AnyValue()).ptr, nullptr);
  QueueHandler h;
  CallResult r = m.Invoke(h, AnyValue());
  EXPECT_FALSE(r.error.has_value());
  EXPECT_FALSE(r.response.has_value());
  EXPECT_EQ(h.pings, 1);
}

TEST(MethodTable, PointerParameterReachesTheDecodedObject) {
  const MethodInfo& m = *MethodsOf<QueueHandler>().Find("Find");
  const codec::CodecPtr cdc = codec::BuildAutoCodecWithJSONCodec();
  AnyValue param = m.NewParam();
  ASSERT_TRUE(m.Decode(*cdc->Decoder(), R"({"size":5})", param).has_value());
  ASSERT_NE(param.As<Req>(), nullptr);
  EXPECT_EQ(param.As<Req>()->Size, 5);
  QueueHandler h;
  m.Invoke(h, param);
  EXPECT_EQ(param.As<Req>()->Size, -1);
  // The validator sees the parameter object.
  RequestValue rv = m.Request(param);
  EXPECT_EQ(rv.ptr, param.As<Req>());
  EXPECT_EQ(*rv.type, typeid(Req));
  EXPECT_NE(rv.validate, nullptr);
}

TEST(MethodTable, ErrorsOfDecodingAndOfTheMethod) {
  const MethodTable& t = MethodsOf<QueueHandler>();
  const codec::CodecPtr cdc = codec::BuildAutoCodecWithJSONCodec();

  const MethodInfo& create = *t.Find("Create");
  AnyValue param = create.NewParam();
  EXPECT_FALSE(create.Decode(*cdc->Decoder(), "{bad", param).has_value());
  EXPECT_FALSE(create.Decode(*cdc->Decoder(), R"({"size":"x"})", param).has_value());

  const MethodInfo& refuse = *t.Find("Refuse");
  AnyValue p = refuse.NewParam();
  p.As<Req>()->Name = "zz";
  QueueHandler h;
  CallResult r = refuse.Invoke(h, p);
  ASSERT_TRUE(r.error.has_value());
  EXPECT_EQ(r.error->code(), code::kInvalidParameters);
  EXPECT_EQ(r.error->Text(), "bad name zz");
  EXPECT_FALSE(r.response.has_value());

  // A parameter of another type is refused rather than misread.
  CallResult wrong = create.Invoke(h, AnyValue::Of(std::string("x")));
  EXPECT_TRUE(wrong.error.has_value());
}

struct Named {
  std::string Name;
};
KIT_RECORD(Named, KIT_F(Name, "name"));
KIT_VALIDATE(Named, KIT_V(Name, "name", "required"));

class NamedHandler : public Handler {
 public:
  Result<void> Take(const Named*) { return {}; }
};
KIT_METHODS(NamedHandler, Take);

TEST(MethodTable, ValidatesThroughTheHandlerWithTheParameterType) {
  const MethodInfo& m = *MethodsOf<NamedHandler>().Find("Take");
  config::Service service;
  service.ServiceID = "svc";
  NamedHandler h;
  h.SetLang("en-US");
  AnyValue param = m.NewParam();
  EXPECT_TRUE(m.Validate(h, param).has_value());  // no service record: skipped

  h.SetServiceConfig(&service);
  auto r = m.Validate(h, param);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().code(), code::kValidation);
  param.As<Named>()->Name = "q";
  EXPECT_TRUE(m.Validate(h, param).has_value());
}

TEST(AnyValueTest, HoldsPrintsAndEncodes) {
  AnyValue none;
  EXPECT_FALSE(none.has_value());
  EXPECT_EQ(Sprintf("%v", none), "<nil>");
  AnyValue v = AnyValue::Of(Reply{"n", 2, ""});
  EXPECT_EQ(v.type(), typeid(Reply));
  EXPECT_EQ(v.As<Req>(), nullptr);
  EXPECT_EQ(Sprintf("%+v", v), "{Name:n Doubled:2 Lang:}");

  const codec::EncoderPtr encoder = codec::BuildAutoCodecWithJSONCodec()->Encoder();
  const codec::Encoder& enc = *encoder;
  EXPECT_EQ(EncodeValue(enc, none).value(), "");
  EXPECT_EQ(EncodeValue(enc, AnyValue::Of(7)).value(), "7");
  EXPECT_EQ(EncodeValue(enc, AnyValue::Of(std::optional<int>())).value(), "null");
  EXPECT_EQ(EncodeValue(enc, AnyValue::Of(std::optional<std::string>("a"))).value(), R"("a")");
}

}  // namespace
}  // namespace kit::handler
