// The statement requests without an open pool (the proxy host): each fails
// with its own code and the pool's cause, and nothing is split or sent.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "kit/common/base64.h"
#include "velko-binary-operator/pkg/handlers/handlers.h"

namespace velko::handlers {
namespace {

TEST(StatementHandlersTest, NoPool) {
  mysql::PoolSlot empty;
  auto services = std::make_shared<Services>(Services{nullptr, nullptr, &empty});
  SchemaApiHandler h(services);
  const std::string script = kit::Base64Encode("insert into t values (1); select 2");
  struct Case {
    const char* name;
    std::function<kit::Result<void>()> call;
    std::string code, message;
  };
  const std::vector<Case> cases = {
      {"ddl", [&] { return h.DdlExecute({kit::Base64Encode("create table t (a int)")}); }, "700034",
       "ddl sql [create table t (a int)] execute failed, cause: "},
      {"dml in a transaction",
       [&] {
         return h.DmlExecute({script, true});
       },
       "700047", "dml sql [insert into t values ('***'); select '***'] execute failed, cause: "},
      {"dml piece by piece",
       [&] {
         return h.DmlExecute({script, false});
       },
       "700047", "dml sql [insert into t values ('***')] execute failed, cause: "},
      {"index",
       [&] {
         return h.CreateIndex({"d", "t", "i", {"a"}, "NORMAL", "BTREE", ""});
       },
       "700010", "create index i of d.t failed, cause: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = c.call();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code(), c.code);
    EXPECT_EQ(r.error().Text().rfind(c.message, 0), 0u) << r.error().Text();
    EXPECT_NE(r.error().Text().find("mysql connect pool is not init"), std::string::npos);
  }
  // An empty script runs nothing, so it succeeds even here.
  EXPECT_TRUE(h.DmlExecute({"", false}));
}

}  // namespace
}  // namespace velko::handlers
