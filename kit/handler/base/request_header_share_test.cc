// A handler reading the request's own properties in place: it reads what a
// copy would hold, and its changes and the maps it hands out never reach the
// request.
#include <gtest/gtest.h>

#include "kit/handler/base/handler.h"

namespace kit::handler {
namespace {

StringMapPtr RequestProps() {
  return std::make_shared<StringMap>(
      StringMap{{"traceId", "t1"}, {"Lang", "en"}, {"_currentSu", "su1"}});
}

TEST(RequestHeaderShareTest, ReadsAsACopyWould) {
  const StringMapPtr props = RequestProps();
  Handler shared;
  shared.ShareRequestHeader(props);
  Handler copied;
  copied.SetRequestHeader(std::make_shared<StringMap>(*props));
  for (Handler* h : {&shared, &copied}) {
    EXPECT_EQ(h->GetRequestHeaderValWithKeySilence("traceId"), "t1");
    EXPECT_EQ(h->GetRequestHeaderValWithKey("missing"), std::make_pair(std::string(), false));
    EXPECT_EQ(h->GetRequestHeaderValWithKeyIgnoreCase("lang"), std::make_pair(std::string("en"), true));
    EXPECT_EQ(h->GetRequestHeaderValWithKeyEitherSilence("none", "traceId"), "t1");
    EXPECT_TRUE(h->IsRequestHeaderExistsKey("_currentSu"));
    EXPECT_EQ(h->GetCurrentSU(), "su1");
    EXPECT_EQ(*h->CloneRequestHeader(), *props);
  }
  EXPECT_EQ(shared.RequestHeaderToString(), copied.RequestHeaderToString());

  // An absent map reads as absent.
  Handler none;
  none.ShareRequestHeader(nullptr);
  EXPECT_EQ(none.GetRequestHeader(), nullptr);
  EXPECT_EQ(none.GetRequestHeaderValWithKey("traceId"), std::make_pair(std::string(), false));
  none.DeleteRequestHeader("traceId");
  EXPECT_EQ(none.GetRequestHeader(), nullptr);
}

TEST(RequestHeaderShareTest, ChangesStayWithTheHandler) {
  const StringMapPtr props = RequestProps();
  const StringMap before = *props;

  // A delete of a missing key copies nothing; a real one changes only the
  // handler's copy.
  Handler h;
  h.ShareRequestHeader(props);
  h.DeleteRequestHeader("missing");
  h.DeleteRequestHeader("_currentSu");
  EXPECT_FALSE(h.IsRequestHeaderExistsKey("_currentSu"));
  EXPECT_EQ(h.GetRequestHeaderValWithKeySilence("traceId"), "t1");
  EXPECT_EQ(*props, before);

  // The map handed out is the handler's own: changing it changes what the
  // handler reads, not the request.
  Handler g;
  g.ShareRequestHeader(props);
  StringMapPtr out = g.GetRequestHeader();
  ASSERT_NE(out, nullptr);
  EXPECT_NE(out, props);
  EXPECT_EQ(*out, before);
  (*out)["added"] = "1";
  EXPECT_EQ(g.GetRequestHeaderValWithKeySilence("added"), "1");
  EXPECT_EQ(g.GetRequestHeader(), out);  // handed out once, the same map after
  EXPECT_EQ(*props, before);

  // A whole-map set replaces the shared map.
  Handler s;
  s.ShareRequestHeader(props);
  auto own = std::make_shared<StringMap>(StringMap{{"k", "v"}});
  s.SetRequestHeader(own);
  EXPECT_EQ(s.GetRequestHeader(), own);
  s.DeleteRequestHeader("k");
  EXPECT_TRUE(own->empty());
  EXPECT_EQ(*props, before);
}

}  // namespace
}  // namespace kit::handler
