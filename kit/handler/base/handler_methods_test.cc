// Method tables of handler classes: description, decoding, calling and
// encoding through the table.

#include "kit/handler/base/handler.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "kit/codec/codec.h"
#include "kit/handler/base/method.h"

namespace kit::handler {
namespace {

// Tests drive QueueHandler's method table, found through MethodsOf, the way the executor uses it.
// They check what the table reports about each method and its type names, then decode a JSON body
// into a fresh parameter object, invoke the method on a handler and encode the result with the
// auto codec. RunMethod replays that order, encoding only when the method has a result and
// returned no error. QueueHandler's methods cover each parameter form: const reference, none,
// pointer, by value, non-const reference and a const method, plus a two-parameter method the table
// lists but cannot call. NamedHandler covers validation, and the last test covers AnyValue on its
// own.
struct Req {
  std::string Name;
  int Size = 0;
};
// KIT_RECORD binds the fields to the JSON keys "name" and "size", so a body such as {"size":5}
// fills only Size and leaves Name at its default.
KIT_RECORD(Req, KIT_F(Name, "name"), KIT_F(Size, "size"));

struct Reply {
  std::string Name;
  int Doubled = 0;
  std::string Lang;
};
KIT_RECORD(Reply, KIT_F(Name, "name"), KIT_F(Doubled, "doubled"), KIT_F(Lang, "lang", kOmitEmpty));

class QueueHandler : public Handler {
 public:
  // Lang is the handler's language as set by SetLang, so RunMethod's "en-US" reaches the reply;
  // size 3 gives doubled 6.
  Result<Reply> Create(const Req& req) { return Reply{req.Name, req.Size * 2, Lang}; }
  Result<void> Ping() {
    ++pings;
    return {};
  }
  Result<std::shared_ptr<Reply>> Find(Req* req) {
    // Writing through the pointer lets the test check that the method received the decoded object
    // itself; the empty shared_ptr it returns encodes as null.
    req->Size = -1;  // the parameter object itself
    return std::shared_ptr<Reply>();
  }
  Result<std::vector<Reply>> List(Req) { return std::vector<Reply>{}; }
  Result<std::string> Echo(std::string& s) { return s + "!"; }
  Result<int> Refuse(const Req& req) const {
    // The failure travels through Invoke into CallResult::error, and the response stays absent.
    return Fail(Errorf(code::kInvalidParameters, "bad name %s", req.Name));
  }
  // Two parameters make MakeMethod give no ops, so the table lists Two but reports it as not
  // callable.
  Result<void> Two(int, int) { return {}; }

  int pings = 0;
};
// The listed names become the table's methods in this order; Find returns the first match.
KIT_METHODS(QueueHandler, Create, Ping, Find, List, Echo, Refuse, Two);

struct RoundTrip {
  CallResult result;
  std::string body;
};

// Decode -> invoke on a fresh object -> encode, as the executor does.
RoundTrip RunMethod(const MethodInfo& m, std::string_view body) {
  const codec::CodecPtr cdc = codec::BuildAutoCodecWithJSONCodec();
  // Each run gets a fresh handler from the table's factory, which exists because QueueHandler is
  // default-constructible; SetLang must come before Invoke for Create to copy it.
  std::unique_ptr<Handler> h = MethodsOf<QueueHandler>().New();
  h->SetLang("en-US");
  AnyValue param = m.NewParam();
  auto decoded = m.Decode(*cdc->Decoder(), body, param);
  EXPECT_TRUE(decoded.has_value()) << (decoded ? "" : decoded.error().Text());
  RoundTrip out;
  out.result = m.Invoke(*h, param);
  // Ping has no result, and a failed call leaves the response absent, so encoding is skipped and
  // body stays empty.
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
  // in is the parameter count without the handler object; result is true when OutParams holds a
  // value type before the error; only Two has two parameters, so only Two is not callable.
  for (const Want& w :
       {Want{"Create", 1, true, true}, Want{"Ping", 0, false, true}, Want{"Find", 1, true, true},
        Want{"Refuse", 1, true, true}, Want{"Two", 2, false, false}}) {
    const MethodInfo* m = t.Find(w.name);
    ASSERT_NE(m, nullptr) << w.name;
    EXPECT_EQ(m->InParamCount(), w.in) << w.name;
    EXPECT_EQ(m->HasResult(), w.result) << w.name;
    EXPECT_EQ(m->Callable(), w.callable) << w.name;
    // MakeMethod always appends "kit::Error" as the last out parameter.
    EXPECT_EQ(m->OutParams().back(), "kit::Error") << w.name;
  }
  // Names come from the compiler's own spelling of the type, anonymous namespace and reference
  // included.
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
  // Without a parameter there is nothing to make or to validate; Invoke still calls Ping once.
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
  // Request points at the very object held by param, not at a copy.
  EXPECT_EQ(rv.ptr, param.As<Req>());
  EXPECT_EQ(*rv.type, typeid(Req));
  EXPECT_NE(rv.validate, nullptr);
}

TEST(MethodTable, ErrorsOfDecodingAndOfTheMethod) {
  const MethodTable& t = MethodsOf<QueueHandler>();
  const codec::CodecPtr cdc = codec::BuildAutoCodecWithJSONCodec();

  const MethodInfo& create = *t.Find("Create");
  AnyValue param = create.NewParam();
  // Malformed JSON and a string given for the int field both fail decoding.
  EXPECT_FALSE(create.Decode(*cdc->Decoder(), "{bad", param).has_value());
  EXPECT_FALSE(create.Decode(*cdc->Decoder(), R"({"size":"x"})", param).has_value());

  const MethodInfo& refuse = *t.Find("Refuse");
  AnyValue p = refuse.NewParam();
  // The parameter is filled directly, skipping Decode.
  p.As<Req>()->Name = "zz";
  QueueHandler h;
  CallResult r = refuse.Invoke(h, p);
  ASSERT_TRUE(r.error.has_value());
  EXPECT_EQ(r.error->code(), code::kInvalidParameters);
  EXPECT_EQ(r.error->Text(), "bad name zz");
  EXPECT_FALSE(r.response.has_value());

  // A parameter of another type is refused rather than misread.
  CallResult wrong = create.Invoke(h, AnyValue::Of(std::string("x")));
  // Invoke checks the parameter's type before calling, so Create returns the "another type" error
  // instead of reading a string as a Req.
  EXPECT_TRUE(wrong.error.has_value());
}

struct Named {
  std::string Name;
};
KIT_RECORD(Named, KIT_F(Name, "name"));
// The "required" rule on Name is what fails while Name is empty.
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
  // With a service record set, the empty Name fails with kValidation; setting it to "q" passes.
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
  // An empty AnyValue prints as <nil>; %+v adds field names.
  EXPECT_EQ(Sprintf("%v", none), "<nil>");
  AnyValue v = AnyValue::Of(Reply{"n", 2, ""});
  EXPECT_EQ(v.type(), typeid(Reply));
  EXPECT_EQ(v.As<Req>(), nullptr);
  EXPECT_EQ(Sprintf("%+v", v), "{Name:n Doubled:2 Lang:}");

  const codec::EncoderPtr encoder = codec::BuildAutoCodecWithJSONCodec()->Encoder();
  const codec::Encoder& enc = *encoder;
  // Absent encodes as no bytes, an empty optional as null, and a present optional as its value.
  EXPECT_EQ(EncodeValue(enc, none).value(), "");
  EXPECT_EQ(EncodeValue(enc, AnyValue::Of(7)).value(), "7");
  EXPECT_EQ(EncodeValue(enc, AnyValue::Of(std::optional<int>())).value(), "null");
  EXPECT_EQ(EncodeValue(enc, AnyValue::Of(std::optional<std::string>("a"))).value(), R"("a")");
}

}  // namespace
}  // namespace kit::handler
