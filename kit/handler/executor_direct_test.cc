// Tests of the executor on its own (no callback server) and of the start's
// failures.

#include "kit/handler/executor_fixture.h"

namespace kit::handler::exectest {

// ---- The executor on its own ------------------------------------------------------

// Records its steps into a shared list; fails where told.
class Recorder final : public interceptor::Interceptor {
 public:
  // Keeps only a pointer to the caller's list, so the list must outlive every request that runs
  // this interceptor.
  Recorder(std::string name, std::vector<std::string>* seen, bool fail_pre = false,
           bool fail_post = false)
      : name_(std::move(name)), seen_(seen), fail_pre_(fail_pre), fail_post_(fail_post) {}
  // Records the step before it decides, so a refusing pre-step still shows in the list; the
  // refusal carries code IC00000001 and the text "<name> refused", which the executor puts on the
  // reply.
  Result<void> PreHandle(const Context&, const Message&) const override {
    seen_->push_back(name_ + ".pre");
    if (fail_pre_) return Fail(Errorf("IC00000001", "%s refused", name_));
    return {};
  }
  // Also records before failing, so the list shows which post-step stopped the unwinding.
  Result<void> PostHandle(const Context&, const Message&, MessagePtr) const override {
    seen_->push_back(name_ + ".post");
    if (fail_post_) return Fail(Error("post failed"));
    return {};
  }
  std::string String() const override { return name_; }

 private:
  std::string name_;
  std::vector<std::string>* seen_;
  bool fail_pre_;
  bool fail_post_;
};

// Each test logs only to files in a fresh temporary directory with the console off, so a test can
// read back every log line it caused; legacy mode starts off.
class DirectTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SetLegacyMode(false);
    // mkdtemp replaces the trailing XXXXXX in place, so the array must be writable and dir_ is
    // copied from it only after the call.
    char tmpl[] = "/tmp/kit_executor_test.XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    log::Config c;
    c.Rotate.FilePath = dir_.string();
    c.Console = false;
    log::Init(c);
  }
  // Resets the logging state this fixture set up, then deletes the directory together with every
  // log file in it.
  void TearDown() override {
    log::detail::ResetForTest();
    fs::remove_all(dir_);
  }

  // Sets the route table before Init, as the executor expects; a failing Init only fails the test,
  // and the executor is still returned.
  static std::shared_ptr<EventCallback> Make(std::vector<trusk::callback::Option> options,
                                             const std::function<void(HandlerRouter&)>& routes) {
    auto exec = NewCallbackExecutor(options);
    auto router = std::make_shared<HandlerRouter>();
    routes(*router);
    exec->SetRouter(router);
    EXPECT_TRUE(exec->Init());
    return exec;
  }
  // Sends a request on topic "TRN" with `id` as the event ID; a null result makes the callers'
  // ASSERT_NE stop instead of crashing when Handle does break its rule of never returning an
  // error.
  static MessagePtr Handle(EventCallback& exec, std::string_view id, std::string_view body) {
    auto r = exec.Handle(Context(), kit::testing::MakeRequest("TRN", id, body));
    EXPECT_TRUE(r);  // never an error
    return r ? *r : nullptr;
  }

  fs::path dir_;
};

// Trace for "Second": A passes, B refuses, so C never runs and only A, the last one that passed,
// gets its post-step; B's own post-step is not run.
TEST_F(DirectTest, InterceptorsRunInOrderAndUnwindFromTheLastPassed) {
  std::vector<std::string> seen;
  auto ic = [&](std::string name, bool fail_pre = false, bool fail_post = false) {
    return std::make_shared<Recorder>(std::move(name), &seen, fail_pre, fail_post);
  };
  config::Service service;
  // The key "skipped" matches the interceptor whose String() is "Skipped", so on the "Skip" route
  // only D runs.
  service.SkipHandleInterceptorsMap = config::TextKeyMap<bool>{{"skipped", true}};
  auto exec = Make({trusk::callback::AddExtConfig("service", &service)}, [&](HandlerRouter& r) {
    r.Router("Second", Instance<EchoHandler>(), router::Method("Echo"),
             router::WithInterceptors({ic("A"), ic("B", true), ic("C")}));
    r.Router("Skip", Instance<EchoHandler>(), router::Method("Echo"),
             router::WithInterceptors({ic("Skipped"), ic("D")}));
    r.Router("Post", Instance<EchoHandler>(), router::Method("Echo"),
             router::WithInterceptors({ic("E"), ic("F", false, true)}));
  });

  // The reply carries the refusing interceptor's code and text, not a generic one.
  MessagePtr reply = Handle(*exec, "Second", R"({"name":"x"})");
  EXPECT_EQ(reply->GetAppPropertySilence("errorCode"), "IC00000001");
  EXPECT_EQ(reply->GetAppPropertySilence("errorMsg"), "B refused");
  EXPECT_EQ(seen, (std::vector<std::string>{"A.pre", "B.pre", "A.post"}));

  seen.clear();
  // The skipped interceptor records nothing, neither pre nor post.
  reply = Handle(*exec, "Skip", R"({"name":"x"})");
  EXPECT_EQ(seen, (std::vector<std::string>{"D.pre", "D.post"}));

  // A failing post-step is only logged and ends the unwinding.
  seen.clear();
  // On "Post", F's failing post-step means E.post never appears, yet the handler's success reply
  // stays unchanged.
  reply = Handle(*exec, "Post", R"({"name":"x"})");
  EXPECT_EQ(seen, (std::vector<std::string>{"E.pre", "F.pre", "F.post"}));
  EXPECT_FALSE(reply->GetAppProperty("errorCode").second);
  EXPECT_EQ(reply->Body, R"({"greeting":"hello x","count":0})");
}

// A gate that fails or throws where told.
class FaultyGate : public CallbackHandleWrapper {
 public:
  // A request whose "gate" property is "throw" makes the gate throw; any other request passes with
  // the link's context and no skip, reply or error.
  GateDecision PreHandle(const Context& ctx, MessagePtr request) override {
    if (request->GetAppPropertySilence("gate") == "throw")
      throw std::runtime_error("gate exploded");
    GateDecision d;
    d.ctx = ctx;
    return d;
  }
  // Turns a reply marked X-Handled=yes into error GT00000002; any other reply, null included,
  // passes through unchanged.
  Result<MessagePtr> PostHandle(const Context&, MessagePtr reply) override {
    if (reply && reply->GetAppPropertySilence("X-Handled") == "yes") {
      return Fail(Errorf("GT00000002", "post-step refused"));
    }
    return reply;
  }
};

// Handle is expected to turn both a refusing post-step and a throwing pre-step into error replies
// rather than errors.
TEST_F(DirectTest, GateFaultsBecomeErrorReplies) {
  auto exec = Make({trusk::callback::AddExtConfig("customCallbackHandleWrapper",
                                                  CallbackHandleWrapperPtr(new FaultyGate()))},
                   [](HandlerRouter& r) {
                     r.Router("Echo", Instance<EchoHandler>(), router::Method("Echo"));
                     r.Router("Nothing", Instance<EchoHandler>(), router::Method("Nothing"));
                   });
  // The post-step's error replaces the success reply.
  MessagePtr reply = Handle(*exec, "Echo", R"({"name":"x"})");
  EXPECT_EQ(reply->GetAppPropertySilence("errorCode"), "GT00000002");
  EXPECT_EQ(reply->Body,
            R"({"errorCode":"GT00000002","errorMsg":"post-step refused","response":null})");

  // An exception thrown inside the gate becomes code SY99999999 with a "panic, error=<what()>,
  // stack=" message.
  auto req = kit::testing::MakeRequest("TRN", "Nothing", "{}");
  req->SetAppProperty("gate", "throw");
  auto r = exec->Handle(Context(), req);
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)->GetAppPropertySilence("errorCode"), "SY99999999");
  EXPECT_THAT((*r)->GetAppPropertySilence("errorMsg"),
              StartsWith("panic, error=gate exploded, stack="));
}

// Three template sources: the service section's, a per-event section's and the route's own
// options.
TEST_F(DirectTest, PerEventConfigurationAndRouteTemplate) {
  config::Service service;
  service.ServiceID = "svc";
  service.ResponseTemplate = "{{.errorCode}}|{{.errorMsg}}";
  config::Service throws;
  throws.ServiceID = "svc-throws";
  throws.ResponseTemplate = "T:{{.errorCode}}";
  // Per-event sections are keyed by event, so the "Throws" event is handled with the ServiceID
  // "svc-throws" and the template "T:{{.errorCode}}".
  service.CustomServiceConfiguration = config::TextKeyMap<config::Service>{{"throws", throws}};
  auto exec = Make({trusk::callback::AddExtConfig("service", &service)}, [](HandlerRouter& r) {
    r.Router("Busy", Instance<EchoHandler>(), router::Method("Busy"));
    r.Router("Throws", Instance<EchoHandler>(), router::Method("Throws"));
    r.Router("Templated", Instance<EchoHandler>(), router::Method("Busy"), [](router::Options& o) {
      o.HandlerOptions.ResponseTemplate = "R:{{.errorCode}}:{{.data}}";
      o.HandlerOptions.ResponseDataWhenErrorForResponseTemplate = "[]";
    });
  });

  MessagePtr reply = Handle(*exec, "Busy", R"({"name":"q"})");
  // With the service template "{{.errorCode}}|{{.errorMsg}}", the code AP00000042 and its text
  // give "AP00000042|queue q is busy".
  EXPECT_EQ(reply->Body, "AP00000042|queue q is busy");

  // The handler's failure becomes SY99999999, and the message names the per-event ServiceID, not
  // "svc".
  reply = Handle(*exec, "Throws", "{}");
  EXPECT_EQ(reply->Body, "T:SY99999999");
  EXPECT_THAT(reply->GetAppPropertySilence("errorMsg"),
              StartsWith("Service ID: svc-throws - failed to execute handler, error=boom"));
  // The executor's own section is left as it was.
  EXPECT_EQ(service.ServiceID, "svc");

  // The route template wins over the service's, and the data of an error reply is the route's
  // "[]".
  reply = Handle(*exec, "Templated", R"({"name":"q"})");
  EXPECT_EQ(reply->Body, "R:AP00000042:[]");
}

// A body the decoder refuses, cut or holding a raw tab inside the password:
// the reply and every log line name the fault without the password.
TEST_F(DirectTest, DecodeErrorsKeepThePasswordOut) {
  // No options, so the executor's defaults apply.
  auto exec = Make({}, [](HandlerRouter& r) {
    r.Router("Echo", Instance<EchoHandler>(), router::Method("Echo"));
  });
  // The first body holds a raw tab inside a string, which JSON forbids; the second ends inside the
  // password string.
  for (const char* body :
       {"{\"name\":\"n\",\"password\":\"hun\tter2\"}", "{\"name\":\"n\",\"password\":\"hunter2"}) {
    MessagePtr reply = Handle(*exec, "Echo", body);
    ASSERT_NE(reply, nullptr);
    EXPECT_EQ(reply->GetAppPropertySilence("errorCode"), "SY99999987") << body;
    EXPECT_THAT(reply->GetAppPropertySilence("errorMsg"),
                HasSubstr("json: syntax error at offset"));
    EXPECT_THAT(reply->String(), ::testing::Not(HasSubstr("hun"))) << body;
  }
  std::string logged;
  // Joins every regular file under the log directory into one text, whatever names the rotation
  // gave them.
  for (const auto& e : fs::recursive_directory_iterator(dir_)) {
    if (!e.is_regular_file()) continue;
    std::ifstream in(e.path());
    logged.append(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  // Checks that the failure was logged at all, so the absence check after it proves something.
  EXPECT_THAT(logged, HasSubstr("SY99999987"));
  EXPECT_THAT(logged, ::testing::Not(HasSubstr("hun")));
}

// Two routes of one service, one with its own "required" that lets every
// value pass: each validates with its own rules, whichever came first.
TEST_F(DirectTest, EachRouteValidatesWithItsOwnCustomRules) {
  // A "required" rule that passes any value, so an empty name is accepted on the route that
  // registers it.
  const auto lenient = router::EnableValidation(
      false, router::AddRegisterValidationFunc(
                 "required", [](const validation::FieldLevel&) { return true; }, true));
  // The same two routes are called in both orders, each time on a new executor with its own
  // ServiceID.
  for (const bool lenient_first : {true, false}) {
    config::Service service;
    service.ServiceID = lenient_first ? "rules-lenient-first" : "rules-strict-first";
    auto exec = Make({trusk::callback::AddExtConfig("service", &service)}, [&](HandlerRouter& r) {
      r.Router("Strict", Instance<EchoHandler>(), router::Method("Echo"),
               router::EnableValidation(false));
      r.Router("Lenient", Instance<EchoHandler>(), router::Method("Echo"), lenient);
    });
    // Expected codes for an empty name: the lenient route gives no error code (shown as "0"), the
    // strict one gives SY99999983.
    const std::vector<std::pair<std::string, std::string>> order =
        lenient_first ? std::vector<std::pair<std::string, std::string>>{{"Lenient", "0"},
                                                                         {"Strict", "SY99999983"}}
                      : std::vector<std::pair<std::string, std::string>>{{"Strict", "SY99999983"},
                                                                         {"Lenient", "0"}};
    // A second round checks that results stay the same after each route's rules were first used.
    for (int round = 0; round < 2; ++round) {
      for (const auto& [route, code] : order) {
        MessagePtr reply = Handle(*exec, route, R"({"name":""})");
        ASSERT_NE(reply, nullptr);
        const std::string got = reply->GetAppPropertySilence("errorCode");
        EXPECT_EQ(got.empty() ? "0" : got, code) << service.ServiceID << " " << route;
      }
    }
  }
}

// ---- Start --------------------------------------------------------------------------

using StartTest = DirectTest;

// ResetLinkForTest clears the sidecar link, so the RegisteredExecutor checks below show what each
// failing start left behind.
TEST_F(StartTest, RegistrationFailureAbortsTheStart) {
  trusk::callback::ResetLinkForTest();
  auto bad = [](HandlerRouter& r) -> Result<void> {
    r.Router("Echo", Instance<EchoHandler>(), router::Method("NoSuchMethod"));
    return {};
  };
  auto started = StartWithCustomOptions(bad, {WithLegacyMode(true)});
  ASSERT_FALSE(started);
  // A route naming a method the handler lacks fails the start, yet the legacy mode asked for stays
  // set.
  EXPECT_THAT(started.error().Text(), HasSubstr("cannot found method name:[NoSuchMethod]"));
  EXPECT_TRUE(LegacyMode());
  // Nothing was handed to the sidecar link.
  EXPECT_EQ(trusk::callback::RegisteredExecutor(), nullptr);

  // An error returned by the route function becomes the start's error, text unchanged.
  auto refused = StartWithCustomOptions(
      [](HandlerRouter&) -> Result<void> { return Fail(Error("no routes today")); }, {});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Text(), "no routes today");
  // The start sets legacy mode from its options even when it fails: none were given here, so it is
  // off again.
  EXPECT_FALSE(LegacyMode());
  EXPECT_EQ(trusk::callback::RegisteredExecutor(), nullptr);

  // A start option of the wrong type stops the start, also in legacy mode.
  auto wrong = StartWithCustomOptions(Routes, {WithLegacyMode(true),
                                               WithCallbackOptions({trusk::callback::AddExtConfig(
                                                   "customResponseTemplate", 42)})});
  ASSERT_FALSE(wrong);
  EXPECT_THAT(wrong.error().Text(), HasSubstr("customResponseTemplate"));
  EXPECT_EQ(trusk::callback::RegisteredExecutor(), nullptr);
  // Restores the mode for later tests, since the last start left it on.
  SetLegacyMode(false);
}

// Without options, Init uses the default response template, builds a client, and the callback port
// is 18082.
TEST_F(StartTest, DefaultsWithoutOptions) {
  auto exec = NewCallbackExecutor({});
  ASSERT_TRUE(exec->Init());
  EXPECT_EQ(exec->ResponseTemplate(), interceptor::kDefaultResponseTemplate);
  ASSERT_NE(exec->Client(), nullptr);
  EXPECT_EQ(exec->CallbackOptions().CallbackPort, 18082);

  // An empty service section empties the template; a custom one wins.
  static const config::Service empty;
  auto with_service = NewCallbackExecutor(
      std::vector<trusk::callback::Option>{trusk::callback::AddExtConfig("service", &empty)});
  ASSERT_TRUE(with_service->Init());
  EXPECT_EQ(with_service->ResponseTemplate(), "");
  // The "customResponseTemplate" option overrides the template taken from the service section,
  // even an empty one.
  auto custom = NewCallbackExecutor(std::vector<trusk::callback::Option>{
      trusk::callback::AddExtConfig("service", &empty),
      trusk::callback::AddExtConfig("customResponseTemplate", std::string("{{.errorCode}}"))});
  ASSERT_TRUE(custom->Init());
  EXPECT_EQ(custom->ResponseTemplate(), "{{.errorCode}}");

  // A start option of the wrong type stops the start.
  auto wrong = NewCallbackExecutor(std::vector<trusk::callback::Option>{
      trusk::callback::AddExtConfig("customResponseTemplate", 42)});
  // Here the mistyped option comes back from Init as an error naming the key, not as a thrown
  // exception.
  auto r = wrong->Init();
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().Text(), HasSubstr("customResponseTemplate"));
}

}  // namespace kit::handler::exectest
