/*
 * Exercises HandlerRouter registration and lookup: the stored route record, how exact, prefix,
 * suffix and regular-expression routes are chosen for an event ID, URL path routes, handler
 * factories, refusals with their exact error texts, event key mapping, interceptor, codec and
 * validation defaults, and lookups racing registrations. Each test gets a fresh fixture router and
 * a log capture made in SetUp, so log assertions see the messages logged by that test's
 * registrations. Registration refusals surface as RegistrationError, and Thrown unwraps its Error
 * so table-driven cases can compare code and text.
 */
#include "kit/handler/router/router.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "kit/codec/codec.h"
#include "kit/interceptor/interceptor.h"
#include "kit/log/log.h"
#include "testing/log_capture.h"

namespace kit::handler {
namespace {

namespace fs = std::filesystem;
using router::Method;

// Request record with its one field bound to the key "name"; Create takes and returns it.
struct Req {
  std::string Name;
};
KIT_RECORD(Req, KIT_F(Name, "name"));

// Offers methods with zero, one and two inputs; Two exists only to be refused, since registration
// accepts at most one in parameter.
class QueueHandler : public Handler {
 public:
  Result<Req> Create(const Req& req) { return req; }
  Result<void> Ping() { return {}; }
  Result<void> Two(const Req&, int) { return {}; }
};
KIT_METHODS(QueueHandler, Create, Ping, Two);

// Overrides HandlerName, so its routes and error texts report "queue-service" instead of the class
// name, as the empty prefix refusal shows.
class NamedHandler : public Handler {
 public:
  std::optional<std::string> HandlerName() const override { return "queue-service"; }
  Result<void> Ping() { return {}; }
};
KIT_METHODS(NamedHandler, Ping);

// A handler that needs a service handed in: it has no default object.
class ServedHandler : public Handler {
 public:
  explicit ServedHandler(std::string service) : service_(std::move(service)) {}
  Result<Req> Ping() { return Req{service_}; }
  const std::string& service() const { return service_; }

 private:
  std::string service_;
};
KIT_METHODS(ServedHandler, Ping);

// A class without a table of its own cannot be registered, not even through
// its base's table; nor can a handler passed by value.
class Unlisted : public QueueHandler {};
static_assert(Describable<QueueHandler>);
static_assert(!Describable<Unlisted>);
// Checked at compile time: if Router ever accepted a handler by value, the static_assert below
// would stop this file from compiling.
template <class H>
concept RegistrableByValue = requires(HandlerRouter& r, H h) {
  r.Router("x", h);
};
static_assert(!RegistrableByValue<QueueHandler>);

// Keeps each interceptor's String() in list order, so comparisons check order as well as
// membership.
std::vector<std::string> Names(const router::InterceptorList& list) {
  std::vector<std::string> out;
  for (const auto& i : list) out.push_back(i->String());
  return out;
}

// The error a registration throws.
template <class Fn>
Error Thrown(Fn&& fn) {
  // Only RegistrationError is caught; any other exception leaves the test. If fn returns normally,
  // a failure is recorded and an Error built from an empty text comes back, so the caller's checks
  // still run.
  try {
    fn();
  } catch (const RegistrationError& e) {
    return e.error();
  }
  ADD_FAILURE() << "registration did not fail";
  return Error("");
}

class RouterTest : public ::testing::Test {
 protected:
  // The capture lives in an optional so it can start in SetUp and end in TearDown, after each
  // test's checks.
  void SetUp() override { log_.emplace(); }
  void TearDown() override { log_.reset(); }
  std::vector<std::string> Logs() const { return log_->Messages(); }

  HandlerRouter r_;
  std::optional<kit::testing::LogCapture> log_;
};

TEST_F(RouterTest, RegisteredRouteRecord) {
  const auto& route = r_.Router("QUEUE_CREATE", new QueueHandler(), Method("Create"));
  const auto& h = route.HandlerOptions;
  EXPECT_EQ(route.EventExpression, "QUEUE_CREATE");
  EXPECT_EQ(route.Compensable, nullptr);
  EXPECT_EQ(h.RegisterType, router::EventID);
  EXPECT_EQ(h.HandlerName, "QueueHandler");
  ASSERT_NE(h.HandlerReflectType, nullptr);
  EXPECT_EQ(h.HandlerReflectType->Type(), typeid(QueueHandler));
  ASSERT_NE(h.HandlerMethod, nullptr);
  EXPECT_EQ(h.HandlerMethod->Name(), "Create");
  EXPECT_EQ(h.HandlerMethodInParams.size(), 1u);
  EXPECT_EQ(h.HandlerMethodOutParams.size(), 2u);
  EXPECT_TRUE(h.InvokePreHandle && h.InvokePostHandleV1 && h.InvokePostHandleV2 &&
              h.InvokePostHandleV3 && h.InvokePostHandleV4);
  EXPECT_EQ(h.Codec, router::DefaultCodec());
  // The defaults when nothing else is set, in this order: LOGGING, SERVER-RESPONSE, APM,
  // TRANSACTION; the log line below repeats them.
  EXPECT_EQ(Names(h.Interceptors),
            (std::vector<std::string>{"LOGGING", "SERVER-RESPONSE", "APM", "TRANSACTION"}));
  EXPECT_FALSE(h.EnableValidation);
  EXPECT_EQ(h.CustomValidationOptions, nullptr);
  EXPECT_TRUE(h.URLPath.empty());
  EXPECT_FALSE(r_.IsExistsCompensableTransaction);
  // Lookup returns the address of the very record Router returned a reference to.
  EXPECT_EQ(r_.MatchHandler("QUEUE_CREATE"), &route);

  // Exactly one line for this route; the named registration below runs after this check.
  EXPECT_EQ(Logs(), std::vector<std::string>{
                        "Event handler register: Event ID[QUEUE_CREATE] - Handler[QueueHandler] - "
                        "Method[Create] - Interceptors:[LOGGING SERVER-RESPONSE APM TRANSACTION] - "
                        "Enabled validation:[false - (combine errors:false)]"});

  // The handler's own name, from an owned instance token.
  const auto& named = r_.Router("PING", Instance<NamedHandler>(), Method("Ping"));
  EXPECT_EQ(named.HandlerOptions.HandlerName, "queue-service");
}

TEST_F(RouterTest, MatchingTable) {
  r_.Router("E1", new QueueHandler(), Method("Ping"));
  r_.Router("PRE_EXACT", new QueueHandler(), Method("Ping"));
  r_.RouterPrefix("PRE_", new QueueHandler(), Method("Ping"));
  r_.RouterSuffix("_SUF", new QueueHandler(), Method("Ping"));
  r_.RouterExpression("^RX[0-9]+$", new QueueHandler(), Method("Ping"));
  r_.RouterExpression("([", new QueueHandler(), Method("Ping"));  // does not compile

  const std::string none;
  struct Case {
    const char* event_id;
    std::string want;  // the matched route's EventExpression, empty for none
  };
  const Case cases[] = {
      {"E1", "E1"},
      {"e1", none},  // case counts
      {"E1X", none},
      {"PRE_X", "PRE_"},
      {"PRE_EXACT", "PRE_EXACT"},  // an exact route wins over
                                   // patterns
      {"A_SUF", "_SUF"},
      {"_SUF_A", none},
      {"RX12", "^RX[0-9]+$"},
      {"RX", none},
      {"([", none},  // the broken expression matches nothing, itself included
      {"", none},
  };
  for (const auto& c : cases) {
    const auto* route = r_.MatchHandler(c.event_id);
    // A miss becomes the empty string, so hits and misses both compare against want.
    EXPECT_EQ(route ? route->EventExpression : none, c.want) << c.event_id;
  }
  // Four patterns are kept (prefix, suffix and both expressions). The one that does not compile is
  // stored but never matches; exact routes are not in this table.
  EXPECT_EQ(r_.ExpressionEventHandlers.size(), 4u);
  // A route found by expression reports EventExpression as its register type.
  EXPECT_EQ(r_.MatchHandler("RX7")->HandlerOptions.RegisterType, router::EventExpression);
}

// The pattern table is keyed by the text alone. Registering "AB" as a suffix therefore replaces
// the "AB" prefix: the size stays 1, "ABX" stops matching and "XAB" now matches.
TEST_F(RouterTest, PatternOfAnotherKindReplacesTheEarlierOne) {
  r_.RouterPrefix("AB", new QueueHandler(), Method("Ping"));
  EXPECT_NE(r_.MatchHandler("ABX"), nullptr);
  r_.RouterSuffix("AB", new QueueHandler(), Method("Create"));
  EXPECT_EQ(r_.ExpressionEventHandlers.size(), 1u);
  EXPECT_EQ(r_.MatchHandler("ABX"), nullptr);
  ASSERT_NE(r_.MatchHandler("XAB"), nullptr);
  // The surviving route is the suffix one, which was registered with Create.
  EXPECT_EQ(r_.MatchHandler("XAB")->HandlerOptions.HandlerMethodName, "Create");
}

// The second lookup is answered from a remembered match. Registering an exact "Q_1" must make that
// memory lapse, or lookup would keep returning the prefix route. A second router on the same
// thread must not see r_'s remembered answer.
TEST_F(RouterTest, RememberedMatchLapsesWithRegistrationAndRouter) {
  r_.RouterPrefix("Q_", new QueueHandler(), Method("Ping"));
  EXPECT_EQ(r_.MatchHandler("Q_1")->EventExpression, "Q_");
  EXPECT_EQ(r_.MatchHandler("Q_1")->EventExpression, "Q_");  // answered from memory
  r_.Router("Q_1", new QueueHandler(), Method("Ping"));
  EXPECT_EQ(r_.MatchHandler("Q_1")->EventExpression, "Q_1");
  // Another router on the same thread answers from its own routes.
  HandlerRouter other;
  EXPECT_EQ(other.MatchHandler("Q_1"), nullptr);
  EXPECT_EQ(r_.MatchHandler("Q_1")->EventExpression, "Q_1");
}

TEST_F(RouterTest, UrlRoutes) {
  const auto& route =
      r_.Router("E_URL", new QueueHandler(), Method("Create"), router::HandlePost("/v1/queues"));
  // HandlePost sets both the URL path and the POST method on the record.
  EXPECT_EQ(route.HandlerOptions.HTTPMethod, router::HTTPMethodPost);
  EXPECT_EQ(r_.MatchHandlerWithURLPath("/v1/queues"), &route);
  // Path matching is exact; a trailing slash makes a different path.
  EXPECT_EQ(r_.MatchHandlerWithURLPath("/v1/queues/"), nullptr);
  // A later route with the same path replaces it.
  const auto& later =
      r_.Router("E_URL2", new QueueHandler(), Method("Ping"), router::HandlePost("/v1/queues"));
  EXPECT_EQ(r_.MatchHandlerWithURLPath("/v1/queues"), &later);
}

TEST_F(RouterTest, HandlerFactory) {
  int made = 0;
  router::HandlerFactory factory = [&made]() -> std::unique_ptr<Handler> {
    ++made;
    return std::make_unique<ServedHandler>("broker");
  };
  // An instance is still passed; the factory is what the record's NewHandler calls to make a
  // handler.
  const auto& route = r_.Router("SERVED", new ServedHandler("broker"), Method("Ping"),
                                router::NewHandlerWith(factory));
  ASSERT_TRUE(route.HandlerOptions.NewHandler);
  auto h = route.HandlerOptions.NewHandler();
  // Calling NewHandler runs the factory once.
  ASSERT_EQ(made, 1);
  auto* served = dynamic_cast<ServedHandler*>(h.get());
  ASSERT_NE(served, nullptr);
  EXPECT_EQ(served->service(), "broker");
  EXPECT_FALSE(route.HandlerOptions.HandlerReflectType->HasDefaultObject());

  // Without a factory such a class has no way to make a request's handler.
  Error e = Thrown([&] { r_.Router("UNSERVED", new ServedHandler("x"), Method("Ping")); });
  EXPECT_EQ(e.Text(),
            "handler[ServedHandler] has no default object, register it with a handler factory");
  // The refused route is not stored, so its event ID finds nothing.
  EXPECT_EQ(r_.MatchHandler("UNSERVED"), nullptr);
}

TEST_F(RouterTest, Refusals) {
  r_.Router("DUP", new QueueHandler(), Method("Create"));

  struct Case {
    const char* name;
    std::function<void()> fn;
    bool coded;
    std::string text;
  };
  // Coded refusals carry kSystemInternalError and name the registration kind in their text; method
  // lookup and parameter count refusals are uncoded. "unknown" fails because this test sets no
  // event key map, so the key resolves to an empty event ID. The empty prefix text shows
  // NamedHandler's own name.
  const Case cases[] = {
      {"duplicate event ID", [&] { r_.Router("DUP", new QueueHandler(), Method("Ping")); }, true,
       "Duplicate event ID:DUP"},
      {"null instance, exact",
       [&] { r_.Router("N1", static_cast<QueueHandler*>(nullptr), Method("Ping")); }, true,
       "Router eventID[N1] failed, instance must be a pointer"},
      {"null instance, prefix",
       [&] { r_.RouterPrefix("N2", std::unique_ptr<QueueHandler>(), Method("Ping")); }, true,
       "Router prefixOfEventID[N2] failed, instance must be a pointer"},
      {"null instance, suffix", [&] { r_.RouterSuffix("N3", static_cast<QueueHandler*>(nullptr)); },
       true, "Router RouterSuffix[N3] failed, instance must be a pointer"},
      {"null instance, expression",
       [&] { r_.RouterExpression("N4", static_cast<QueueHandler*>(nullptr)); }, true,
       "Router matcherExpressionOfEventID[N4] failed, instance must be a pointer"},
      {"no Method option", [&] { r_.Router("M1", new QueueHandler()); }, false,
       "failed to register: Event ID[M1] - handler[QueueHandler], cannot found method name:[]"},
      {"unknown method", [&] { r_.RouterSuffix("M2", new QueueHandler(), Method("Nope")); }, false,
       "failed to register: Suffix of Event ID[M2] - handler[QueueHandler], cannot found method "
       "name:[Nope]"},
      {"empty event key",
       [&] { r_.RouterWithEventKey("unknown", new QueueHandler(), Method("Ping")); }, true,
       "Event ID is empty,please check, handler[QueueHandler] - Method[Ping]"},
      {"empty prefix", [&] { r_.RouterPrefix("", new NamedHandler(), Method("Ping")); }, true,
       "Prefix of Event ID is empty,please check, handler[queue-service] - Method[Ping]"},
      {"two parameters", [&] { r_.Router("T2", new QueueHandler(), Method("Two")); }, false,
       "failed to register: Event ID[T2] - handler[QueueHandler] - method[Two], number of in "
       "parameters is 2, cannot be great than 1. "},
  };
  for (const auto& c : cases) {
    Error e = Thrown(c.fn);
    EXPECT_EQ(e.coded(), c.coded) << c.name;
    if (c.coded) {
      EXPECT_EQ(e.code(), code::kSystemInternalError) << c.name;
    }
    EXPECT_EQ(e.Text(), c.text) << c.name;
    // The exclusive lock was released on the way out.
    ASSERT_TRUE(r_.TryLock()) << c.name;
    r_.Unlock();
  }

  // The first DUP route still answers; nothing refused was stored.
  EXPECT_EQ(r_.MatchHandler("DUP")->HandlerOptions.HandlerMethodName, "Create");
  for (const char* id : {"N1", "M1", "T2", ""}) EXPECT_EQ(r_.MatchHandler(id), nullptr) << id;
  // The refused prefix, suffix and expression registrations (N2, N3, N4, M2) stored nothing in the
  // pattern table.
  EXPECT_TRUE(r_.ExpressionEventHandlers.empty());
  // Registration goes on after a refusal.
  EXPECT_NE(&r_.Router("AFTER", new QueueHandler(), Method("Ping")), nullptr);
}

TEST_F(RouterTest, EventKeys) {
  // RouterWithEventKey resolves its key through this map to the event ID it registers. "CREATE"
  // finds the "create" entry, and "Exact" finds its own.
  r_.SetEventKeyMap({{"create", "EVT_CREATE"}, {"Exact", "EVT_EXACT"}});
  r_.RouterWithEventKey("CREATE", new QueueHandler(), Method("Create"));  // via lower case
  r_.RouterWithEventKey("Exact", new QueueHandler(), Method("Ping"));
  EXPECT_NE(r_.MatchHandler("EVT_CREATE"), nullptr);
  EXPECT_NE(r_.MatchHandler("EVT_EXACT"), nullptr);
}

TEST_F(RouterTest, InterceptorsAndCodec) {
  const auto server_response = interceptor::ServerResponseInterceptor();
  // WithInterceptors among the caller's options replaces the defaults.
  const auto& own = r_.Router("A", new QueueHandler(), Method("Ping"),
                              router::WithInterceptors({server_response}),
                              router::WithCodec(codec::BuildTextCodec()));
  EXPECT_EQ(Names(own.HandlerOptions.Interceptors), std::vector<std::string>{"SERVER-RESPONSE"});
  // WithCodec replaces the default codec on this route only.
  EXPECT_NE(own.HandlerOptions.Codec, router::DefaultCodec());

  // A default list set at start applies to later routes; a route's own
  // option still wins.
  r_.SetDefaultInterceptors({interceptor::ApmServerInterceptor(), server_response});
  const auto& dflt = r_.Router("B", new QueueHandler(), Method("Ping"));
  EXPECT_EQ(Names(dflt.HandlerOptions.Interceptors),
            (std::vector<std::string>{"APM", "SERVER-RESPONSE"}));
  const auto& over =
      r_.Router("C", new QueueHandler(), Method("Ping"), router::WithInterceptors({}));
  EXPECT_TRUE(over.HandlerOptions.Interceptors.empty());
  EXPECT_EQ(Names(r_.MatchHandler("A")->HandlerOptions.Interceptors),
            std::vector<std::string>{"SERVER-RESPONSE"});
}

TEST_F(RouterTest, Validation) {
  ValidationFunc even = [](const validation::FieldLevel&) { return true; };
  const auto& own =
      r_.Router("V1", new QueueHandler(), Method("Create"),
                router::EnableValidation(false, router::AddRegisterValidationFunc("even", even),
                                         router::AddRegisterValidationFunc("odd", even, true)));
  ASSERT_TRUE(own.HandlerOptions.EnableValidation);
  ASSERT_NE(own.HandlerOptions.CustomValidationOptions, nullptr);
  const auto& fns = own.HandlerOptions.CustomValidationOptions->CustomValidationRegisterFunctions;
  ASSERT_EQ(fns.size(), 2u);
  EXPECT_EQ(fns[0].Tag, "even");
  EXPECT_FALSE(fns[0].CallValidationEvenIfNull);
  EXPECT_TRUE(fns[1].CallValidationEvenIfNull);

  // Routes registered after this take validation on, with combine errors true and the one "dflt"
  // function.
  r_.DefaultEnableValidation(true, {CustomValidationRegisterFunc{"dflt", even, false}});
  const auto& on = r_.Router("V2", new QueueHandler(), Method("Create"));
  EXPECT_TRUE(on.HandlerOptions.EnableValidation);
  EXPECT_TRUE(on.HandlerOptions.CustomValidationOptions->CombineErrors);
  ASSERT_EQ(on.HandlerOptions.CustomValidationOptions->CustomValidationRegisterFunctions.size(),
            1u);
  EXPECT_EQ(on.HandlerOptions.CustomValidationOptions->CustomValidationRegisterFunctions[0].Tag,
            "dflt");
  EXPECT_EQ(Logs().back(),
            "Event handler register: Event ID[V2] - Handler[QueueHandler] - Method[Create] - "
            "Interceptors:[LOGGING SERVER-RESPONSE APM TRANSACTION] - Enabled validation:[true - "
            "(combine errors:true)]");

  // An option of the caller's that switches validation off again.
  router::Option off = [](router::Options& o) {
    o.HandlerOptions.EnableValidation = false;
    if (!o.HandlerOptions.CustomValidationOptions) {
      o.HandlerOptions.CustomValidationOptions =
          std::make_shared<router::CustomValidationOptions>();
    }
    o.HandlerOptions.CustomValidationOptions->CombineErrors = false;
  };
  const auto& offr = r_.Router("V3", new QueueHandler(), Method("Create"), off);
  EXPECT_FALSE(offr.HandlerOptions.EnableValidation);
}

// Four readers spin on lookups while this thread registers 100 routes. misses counts lookups of
// the already registered FIRST route that failed, and must stay zero: a registration must never
// expose a state in which existing routes vanish. The P_7 and /u/3 lookups only exercise routes
// that appear mid-run.
TEST_F(RouterTest, MatchingWhileRegistering) {
  r_.Router("FIRST", new QueueHandler(), Method("Ping"));
  std::atomic<bool> stop{false};
  std::atomic<int> misses{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 4; ++t) {
    readers.emplace_back([&] {
      while (!stop.load()) {
        if (r_.MatchHandler("FIRST") == nullptr) ++misses;
        r_.MatchHandler("P_7");
        r_.MatchHandlerWithURLPath("/u/3");
      }
    });
  }
  for (int i = 0; i < 50; ++i) {
    const std::string n = std::to_string(i);
    r_.Router("E" + n, new QueueHandler(), Method("Ping"), router::HandlePost("/u/" + n));
    r_.RouterPrefix("P_" + n, new QueueHandler(), Method("Ping"));
  }
  stop = true;
  for (auto& t : readers) t.join();
  EXPECT_EQ(misses.load(), 0);
  // After the loop, the "P_7" prefix route matches "P_7x".
  EXPECT_NE(r_.MatchHandler("P_7x"), nullptr);
}

// An option that only attaches a descriptor, with no cancel method, is enough to set the router's
// IsExistsCompensableTransaction flag.
TEST_F(RouterTest, CompensableDescriptorMarksTheRouter) {
  router::Option compensable = [](router::Options& o) {
    auto c = std::make_shared<compensable::Compensable>();
    c->TryMethod = "Create";
    c->ServiceName = "router-test-tcc";
    o.Compensable = std::move(c);
  };
  r_.Router("TCC", new QueueHandler(), Method("Create"), compensable);
  EXPECT_TRUE(r_.IsExistsCompensableTransaction);
}

}  // namespace
}  // namespace kit::handler
