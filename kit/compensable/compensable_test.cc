/*
 * Tests the compensable registry: the order and texts of its method checks, how it files an entry
 * with computed flags and refuses a taken name, the once-gate shared by copies of a descriptor,
 * and the second-stage invocations. Shop is a handler class whose methods give each check a
 * passing or a failing partner, and OddTable adds methods that break the result rules. The
 * second-stage methods record what they saw in Seen, so a test clears it before calling them and
 * compares it afterwards. Every test builds its own Registry rather than using the process-wide
 * one.
 */
#include "kit/compensable/compensable.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "kit/common/error.h"
#include "kit/handler/base/method.h"

namespace kit::compensable {
namespace {

using handler::Handler;

struct Order {
  std::string Name;
  int Qty = 0;
};
KIT_RECORD(Order, KIT_F(Name, "name"), KIT_F(Qty, "qty"));
struct Other {
  int X = 0;
};
KIT_RECORD(Other, KIT_F(X, "x"));

// What the second-stage methods saw.
std::vector<std::string>& Seen() {
  // One list for the whole test binary: it keeps entries across tests until it is cleared.
  static std::vector<std::string> seen;
  return seen;
}

class Shop : public Handler {
 public:
  Result<Order> Try(const Order& o) { return o; }
  Result<Order> Confirm(const Order& o) {
    // The header part is empty unless the fresh object was given request headers; with the headers
    // at 353 and the text {"name":"a","qty":2} this line records "confirm a 2 v".
    Seen().push_back("confirm " + o.Name + " " + std::to_string(o.Qty) + " " +
                     (GetRequestHeader() ? (*GetRequestHeader())["h"] : ""));
    return o;
  }
  Result<Order> Cancel(const Order& o) {
    Seen().push_back("cancel " + o.Name);
    return o;
  }
  // Each of these four differs from Try in one way: TwoIn has one more input, NoOut has no result
  // value, OtherIn takes another type, OtherOut returns another type.
  Result<Order> TwoIn(const Order& o, int) { return o; }
  Result<void> NoOut(const Order&) { return {}; }
  Result<Order> OtherIn(const Other&) { return Order{}; }
  Result<Other> OtherOut(const Order&) { return Other{}; }
  Result<void> Ping() { return {}; }
  // Pairs with Ping, a try without parameters, so its confirm is called with no saved texts.
  Result<void> PingConfirm() {
    Seen().push_back("ping confirm");
    return {};
  }
};
KIT_METHODS(Shop, Try, Confirm, Cancel, TwoIn, NoOut, OtherIn, OtherOut, Ping, PingConfirm);

// A table whose methods break the result rules, which KIT_METHODS cannot
// produce.
const handler::MethodTable& OddTable() {
  // Bare fails the count of return values and NoError fails the type of the last return value, the
  // two checks that come after the lookups.
  static const handler::MethodTable table = handler::MethodTable::Of<Shop>(
      "Odd", {handler::MethodInfo("Bare", {}, {}, nullptr),
              handler::MethodInfo("NoError", {}, {"int"}, nullptr)});
  return table;
}

// Confirm and cancel default to empty names, which count as no method, so their checks are
// skipped.
Compensable Desc(std::string service, std::string try_m, std::string confirm = "",
                 std::string cancel = "") {
  Compensable c;
  c.ServiceName = std::move(service);
  c.TryMethod = std::move(try_m);
  c.ConfirmMethod = std::move(confirm);
  c.CancelMethod = std::move(cancel);
  return c;
}

TEST(CompensableRegistry, ChecksRunInOrderWithTheirTexts) {
  struct Case {
    const char* try_m;
    const char* confirm;
    const char* cancel;
    const handler::MethodTable* table;
    const char* message;
  };
  const auto* shop = &handler::MethodsOf<Shop>();
  // The cases follow the order in which the registry runs its checks; each one passes the checks
  // listed before it.
  const Case cases[] = {
      // A missing try method wins over missing confirm and cancel methods.
      {"Nope", "Gone", "Gone", shop, "[Service:s]Cannot found try method:[Nope]"},
      {"Try", "Gone", "Gone", shop, "[Service:s]Cannot found confirm method:[Gone]"},
      {"Try", "Confirm", "Gone", shop, "[Service:s]Cannot found cancel method:[Gone]"},
      {"Bare", "", "", &OddTable(), "[Service:s]The number of return value must be greater than 1"},
      {"NoError", "", "", &OddTable(),
       "[Service:s]The type of the last return value must be error"},
      {"Try", "TwoIn", "Cancel", shop,
       "[Service:s]The input number of parameters of the try and confirm methods must be the "
       "same!"},
      {"Try", "NoOut", "Cancel", shop,
       "[Service:s]The output number of parameters of the try and confirm methods must be the "
       "same!"},
      // The confirm family fails first; the cancel rules do not run.
      {"Try", "OtherIn", "TwoIn", shop,
       "[Service:s]The type of parameters of the try and confirm methods must be the same[NumIn]!"},
      {"Try", "OtherOut", "Cancel", shop,
       "[Service:s]The type of parameters of the try and confirm methods must be the "
       "same[NumOut]!"},
      {"Try", "Confirm", "TwoIn", shop,
       "[Service:s]The input number of parameters of the try and cancel methods must be the "
       "same!"},
      {"Try", "  ", "NoOut", shop,
       "[Service:s]The output number of parameters of the try and cancel methods must be the "
       "same!"},
      {"Try", "Confirm", "OtherIn", shop,
       "[Service:s]The type of parameters of the try and cancel methods must be the same[NumIn]!"},
      {"Try", "Confirm", "OtherOut", shop,
       "[Service:s]The type of parameters of the try and cancel methods must be the "
       "same[NumOut]!"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    // A fresh registry for each case, so that the lookup at 299 sees only what this case filed.
    Registry reg;
    auto r = reg.CompensableService(*c.table, Desc("s", c.try_m, c.confirm, c.cancel));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code(), "SY99999999");
    EXPECT_EQ(r.error().Text(), c.message);
    EXPECT_EQ(reg.GetCompensableService("s"), nullptr);
  }
}

TEST(CompensableRegistry, FilesTheEntryWithComputedFlags) {
  Registry reg;
  // Blank confirm name: no confirm checks, bit 0 clear; the caller's flags
  // are replaced. The service name defaults to the class name.
  Compensable c = Desc("", "Try", "  ", "Cancel");
  // 3 sets both kHasConfirm and kHasCancel; with a blank confirm name the registry files
  // kHasCancel alone, as checked at 313.
  c.CompensableFlagSet = 3;
  ASSERT_TRUE(reg.CompensableService(handler::MethodsOf<Shop>(), c));
  TxInvocationPtr tx = reg.GetCompensableService("Shop");
  ASSERT_NE(tx, nullptr);
  EXPECT_EQ(tx->Compensable->ServiceName, "Shop");
  EXPECT_EQ(tx->Compensable->CompensableFlagSet, kHasCancel);
  // The entry keeps the try method's parameter type names, here those of Try.
  EXPECT_EQ(tx->MethodParams, handler::MethodsOf<Shop>().Find("Try")->InParams());
  EXPECT_EQ(c.CompensableFlagSet, 3);  // the caller's descriptor is not touched

  // A second service under the same name is refused; the first stays.
  auto again = reg.CompensableService(handler::MethodsOf<Shop>(), Desc("Shop", "Ping"));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Text(),
            "Service `Shop` already exsits, please set a different `ServiceName` in "
            "compensable.Compensable");
  EXPECT_EQ(reg.GetCompensableService("Shop"), tx);
  EXPECT_EQ(reg.GetCompensableService("Nobody"), nullptr);
}

TEST(CompensableRegistry, DoUntilHasSucceededRunsUntilTheFirstSuccess) {
  Compensable c;
  // The copy shares the lock and the done flag, so a success through either descriptor closes
  // both.
  Compensable copy = c;  // copies share the once-gate
  int runs = 0;
  auto f = [&]() -> Result<void> {
    ++runs;
    if (runs < 3) return Fail(Error("not yet"));
    return {};
  };
  // Runs 1 and 2 fail, through c and then through the copy; run 3 succeeds; the fourth call
  // returns without running f, which leaves runs at 3.
  EXPECT_FALSE(c.DoUntilHasSucceeded(f));
  EXPECT_FALSE(copy.DoUntilHasSucceeded(f));
  EXPECT_TRUE(c.DoUntilHasSucceeded(f));
  EXPECT_TRUE(copy.DoUntilHasSucceeded(f));
  EXPECT_EQ(runs, 3);
  EXPECT_EQ(copy.done(), 1u);
}

TEST(CompensableRegistry, SecondStageRunsOnAFreshObjectWithDecodedParameters) {
  Registry reg;
  ASSERT_TRUE(reg.CompensableService(handler::MethodsOf<Shop>(),
                                     Desc("shop", "Try", "Confirm", "Cancel")));
  ASSERT_TRUE(reg.CompensableService(handler::MethodsOf<Shop>(),
                                     Desc("ping", "Ping", "PingConfirm")));
  auto tx = reg.GetCompensableService("shop");
  Seen().clear();

  auto headers = std::make_shared<StringMap>(StringMap{{"h", "v"}});
  // Confirm takes one parameter: "extra" is left unread, only the first text is decoded.
  auto r = tx->InvokeConfirmMethod(Context(), nullptr, {R"({"name":"a","qty":2})", "extra"},
                                   headers, nullptr);
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->error);
  // A text without qty still decodes, with Qty left at 0; only the name is recorded.
  ASSERT_TRUE(tx->InvokeCancelMethod(Context(), nullptr, {R"({"name":"b"})"}, nullptr, nullptr));
  // A text that does not decode: the decoding error, the method not called.
  EXPECT_FALSE(tx->InvokeCancelMethod(Context(), nullptr, {"{not json"}, nullptr, nullptr));
  // Fewer texts than parameters is a fault of the call.
  EXPECT_THROW((void)tx->InvokeConfirmMethod(Context(), nullptr, {}, nullptr, nullptr),
               std::logic_error);
  // A try method without parameters confirms with no texts.
  ASSERT_TRUE(reg.GetCompensableService("ping")->InvokeConfirmMethod(Context(), nullptr, {},
                                                                     nullptr, nullptr));
  // The failed cancel and the call that threw added nothing, so only three entries remain.
  EXPECT_EQ(Seen(), (std::vector<std::string>{"confirm a 2 v", "cancel b", "ping confirm"}));

  // The try runs on the given object with the given parameter.
  Shop shop;
  // Unlike the second stage, the try runs on the object the caller passes in, and the parameter is
  // given as a value, not as JSON text.
  handler::CallResult tr =
      tx->InvokeTryMethod(Context(), shop, handler::AnyValue::Of(Order{"t", 1}));
  ASSERT_FALSE(tr.error);
  EXPECT_EQ(tr.response.As<Order>()->Name, "t");
}

}  // namespace
}  // namespace kit::compensable
