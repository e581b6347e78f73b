// IsCurrentIp / IsCurrentRole answer as a comparison with the copied record.
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "velko-binary-operator/pkg/common/member_cache.h"

namespace velko::common {
namespace {

// Each text is checked against a copy taken by CurrentMember. The texts include the empty text, an
// IP missing its last digit, a trailing space and case variants.
TEST(MemberCompare, AnswersAsTheCopiedRecord) {
  const std::string_view texts[] = {"",       "10.0.0.1", "10.0.0.10", "10.0.0.",  "MASTER",
                                    "master", "STANDBY",  "PROXY",     "10.0.0.1 "};
  // With no InitCurrentMember, Ip and Role are empty, so only the empty text should match.
  MemberCache fresh;  // before any InitCurrentMember: empty fields
  for (std::string_view t : texts) {
    EXPECT_EQ(fresh.IsCurrentIp(t), fresh.CurrentMember().Ip == t) << t;
    EXPECT_EQ(fresh.IsCurrentRole(t), fresh.CurrentMember().Role == t) << t;
  }
  MemberCache c;
  c.InitCurrentMember("c-10.0.0.1", "10.0.0.1", "MASTER", "ONLINE", "NORMAL");
  // Cycling the role, including back to empty, repeats every comparison for each role value.
  for (std::string_view role : {"MASTER", "STANDBY", ""}) {
    c.SetRole(role);
    for (std::string_view t : texts) {
      const Member own = c.CurrentMember();
      EXPECT_EQ(c.IsCurrentIp(t), own.Ip == t) << t;
      EXPECT_EQ(c.IsCurrentRole(t), own.Role == t) << role << " / " << t;
    }
  }
}

}  // namespace
}  // namespace velko::common
