/*
 * Checks that registering a route with a compensable descriptor files it with the transaction
 * manager under its service name. It also checks that a descriptor naming a cancel method the
 * handler's table lacks makes registration throw an uncoded error and files nothing.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "kit/compensable/compensable.h"
#include "kit/handler/base/method.h"
#include "kit/handler/router/router.h"

namespace kit::handler {
namespace {

class PayHandler : public Handler {
 public:
  Result<std::string> Pay(const std::string& s) { return s; }
  Result<std::string> Undo(const std::string& s) { return s; }
};
KIT_METHODS(PayHandler, Pay, Undo);

// Builds a router option that attaches a descriptor whose try method is always "Pay". The second
// registration differs only by naming "Gone", which is not in PayHandler's method table.
router::Option Tcc(std::string service, std::string cancel) {
  return [=](router::Options& o) {
    auto c = std::make_shared<compensable::Compensable>();
    c->TryMethod = "Pay";
    c->CancelMethod = cancel;
    c->ServiceName = service;
    o.Compensable = std::move(c);
  };
}

TEST(RouterCompensable, RegistrationFilesTheServiceOrFails) {
  HandlerRouter r;
  r.Router("PAY", new PayHandler(), router::Method("Pay"), Tcc("router-pay", "Undo"));
  auto tx = compensable::GetCompensableService("router-pay");
  ASSERT_NE(tx, nullptr);
  EXPECT_EQ(tx->Compensable->CompensableFlagSet, compensable::kHasCancel);

  try {
    r.Router("PAY2", new PayHandler(), router::Method("Pay"), Tcc("router-pay2", "Gone"));
    FAIL() << "registered";
  } catch (const RegistrationError& e) {
    EXPECT_FALSE(e.error().coded());
    EXPECT_EQ(e.error().Text().rfind(
                  "failed to register compensable to transaction manager, error=", 0),
              0u)
        << e.error().Text();
    EXPECT_NE(e.error().Text().find("[Service:router-pay2]Cannot found cancel method:[Gone]"),
              std::string::npos);
  }
  // The refused registration leaves nothing under its service name, so lookup finds no service.
  EXPECT_EQ(compensable::GetCompensableService("router-pay2"), nullptr);
}

}  // namespace
}  // namespace kit::handler
