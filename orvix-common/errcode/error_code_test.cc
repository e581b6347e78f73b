/*
 * Checks that each error-code constant compares equal to its expected number text, and that
 * OperateTypeMap gives the three operation names for keys 0 to 2 and empty text for keys outside
 * that range, both above (3) and below (-1).
 */
#include "orvix-common/errcode/error_code.h"

#include <gtest/gtest.h>

namespace orvix::errcode {
namespace {

// The first and last row of each family and the rows whose place in the
// 700xxx family comes from filling the gaps between the rows in use.
TEST(ErrorCode, RowsCarryTheirNumbers) {
  // Both sides are string_view, so each row is compared by its characters, whatever type the
  // constant itself has.
  const struct {
    std::string_view row;
    std::string_view want;
  } cases[] = {
      {ERROR_CODE_INIT_JWT_VERIFY_FAILED, "100001"},
      {ERROR_CODE_SESSION_TIMEOUT, "100003"},
      {ERROR_CODE_DATABASE_EXISTS, "700001"},
      {ERROR_CODE_CREATE_USER_FAILED, "700003"},
      {ERROR_CODE_RESTART_CLUSTER_FAILED, "700031"},
      {ERROR_CODE_QUERY_OPERATE_STATUS_FAILED, "700033"},
      {ERROR_CODE_DDL_EXECUTE_FAILED, "700034"},
      {ERROR_CODE_GRANT_USER_FAILED, "700035"},
      {ERROR_CODE_BACKUP_CALLBACK_FAILED, "700045"},
      {ERROR_CODE_START_STANDBY_FAILED, "700049"},
      {ERROR_CODE_UPDATE_SYNCHHISDATA_TASK_NOTEXIST_FAILED, "700054"},
      {ERROR_CODE_QUERY_USER_FAILED, "700056"},
      {ERROR_CODE_ADD_SSL_FAILED, "700057"},
      {ERROR_CODE_BACKUP_RETRY_FAILED, "700059"},
      {ERROR_CODE_SPACE_QUEY_FAILED, "700060"},
      {WembaErrorCodeInvalidParametes, "706001"},
      {WembaErrorCodeMakeBucketFailed, "706050"},
      {WembaErrorCodeSetQuotaFailed, "706066"},
      {BraskErrorCodeMutationMetaDataFailed, "706003"},
      {BraskErrorCodeCreateQueuesFailed, "706050"},
      {BraskErrorCodeGetMangementCredentialFailed, "706063"},
      {ERROR_CODE_GET_QORV_SSL_PEM_FAILED, "708001"},
      {ERROR_CODE_QORV_INVALIDE_REQUEST, "708016"},
      {ERROR_CODE_DEPLOY_CONTRACT_FAILED, "710001"},
      {ERROR_CODE_GET_OBSERVER_LIST_FAILED, "710054"},
      {ERROR_CODE_TSDB_ADD_CHECK_NODE, "712005"},
      {ERROR_CODE_TIDB_CONFIG_HAPROXY, "713005"},
  };
  // EXPECT_EQ rather than ASSERT_EQ, so one wrong row is reported and the loop still checks every
  // remaining row.
  for (const auto& c : cases) EXPECT_EQ(c.row, c.want);
}

TEST(ErrorCode, OperateTypes) {
  EXPECT_EQ(OperateTypeMap[0], "start");
  EXPECT_EQ(OperateTypeMap[1], "stop");
  EXPECT_EQ(OperateTypeMap[2], "restart");
  // Keys 3 and -1 lie just past each end of the named range and must both give empty text.
  EXPECT_EQ(OperateTypeMap[3], "");
  EXPECT_EQ(OperateTypeMap[-1], "");
}

}  // namespace
}  // namespace orvix::errcode
