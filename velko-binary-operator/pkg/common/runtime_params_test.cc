/*
 * Checks the seeded defaults, how the typed readers interpret values, and that any key can be
 * stored.
 */
#include "velko-binary-operator/pkg/common/runtime_params.h"

#include <gtest/gtest.h>

namespace velko::common {
namespace {

TEST(RuntimeParams, Defaults) {
  RuntimeParams p;
  EXPECT_EQ(p.Get("print_server_log"), "false");
  EXPECT_EQ(p.Get("print_metric_log"), "false");
  EXPECT_EQ(p.Get("cluster_master_elect"), "true");
  // An absent key reads as the empty text, not as an error.
  EXPECT_EQ(p.Get("absent"), "");
  EXPECT_FALSE(p.PrintServerLog());
  EXPECT_FALSE(p.PrintMetricLog());
  EXPECT_TRUE(p.ClusterMasterElect());
}

TEST(RuntimeParams, SwitchReadings) {
  // Each row sets all three switches to the same value. The print switches turn on only for case
  // variants of "true", while election turns off only for the exact "false", so "FALSE" splits the
  // two.
  const struct {
    std::string_view value;
    bool print_on;
    bool elect_on;
  } cases[] = {
      {"True", true, true},   {"TRUE", true, true},   {"true", true, true},
      {"false", false, false}, {"FALSE", false, true}, {"False", false, true},
      {"", false, true},      {"1", false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.value));
    RuntimeParams p;
    p.Set(kPrintServerLog, c.value);
    p.Set(kPrintMetricLog, c.value);
    p.Set(kClusterMasterElect, c.value);
    EXPECT_EQ(p.Get(kPrintServerLog), c.value);
    EXPECT_EQ(p.PrintServerLog(), c.print_on);
    EXPECT_EQ(p.PrintMetricLog(), c.print_on);
    EXPECT_EQ(p.ClusterMasterElect(), c.elect_on);
  }
}

TEST(RuntimeParams, AnyKeyIsKept) {
  RuntimeParams p;
  p.Set("custom", "v");
  EXPECT_EQ(p.Get("custom"), "v");
  EXPECT_EQ(&GetRuntimeParams(), &GetRuntimeParams());
}

}  // namespace
}  // namespace velko::common
