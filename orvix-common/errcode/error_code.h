// The platform's business error codes, shared by every service, and the
// member-operation types.
//
// Each code is the six-digit decimal text that a coded error carries as its
// code and that the error reply sends as "errorCode". Users name the row they
// need; numbers are never looked up by name, and some numbers belong to two
// rows (the object-storage and broker families share 706001 and 706050 to
// 706063).
//
// Thread-safe: constants.
#pragma once

#include <string_view>

namespace orvix::errcode {

// Token verification and login time-out.
inline constexpr std::string_view ERROR_CODE_INIT_JWT_VERIFY_FAILED = "100001";
// The token family holds 100001 to 100003 and is the only family in this table below the 700000
// range.
inline constexpr std::string_view ERROR_CODE_VERIFY_TOKEN_FAILED = "100002";
// A session time-out has its own code, separate from a failed token check, so a receiver can tell
// an expired login from a refused token.
inline constexpr std::string_view ERROR_CODE_SESSION_TIMEOUT = "100003";

// Database operations (the database operator's own family).
inline constexpr std::string_view ERROR_CODE_DATABASE_EXISTS = "700001";
// The database family runs from 700001 to 700060 with no gaps, each number used once, so the next
// row of this family takes 700061.
inline constexpr std::string_view ERROR_CODE_CREATE_DATABASE_FAILED = "700002";
inline constexpr std::string_view ERROR_CODE_CREATE_USER_FAILED = "700003";
inline constexpr std::string_view ERROR_CODE_QUERY_VARIABLES_FAILED = "700004";
inline constexpr std::string_view ERROR_CODE_SET_VARIABLE_FAILED = "700005";
inline constexpr std::string_view ERROR_CODE_SHOW_PROCESSLIST_FAILED = "700006";
inline constexpr std::string_view ERROR_CODE_KILL_PORCESS_FAILED = "700007";
inline constexpr std::string_view ERROR_CODE_QUERY_INDEXES_FAILED = "700008";
inline constexpr std::string_view ERROR_CODE_QUERY_INDEX_FAILED = "700009";
inline constexpr std::string_view ERROR_CODE_CREATE_INDEX_FAILED = "700010";
inline constexpr std::string_view ERROR_CODE_MODIFY_INDEX_FAILED = "700011";
inline constexpr std::string_view ERROR_CODE_DROP_INDEX_FAILED = "700012";
// The codes 700013 to 700020 refuse backup settings: one for an unsupported backup type, then one
// code for each required setting, so the reply names which setting was missing.
inline constexpr std::string_view ERROR_CODE_UNSUPPORT_BACKUP_TYPE = "700013";
inline constexpr std::string_view ERROR_CODE_LOCAL_STORAGE_PATH_CANNOT_BE_NULL = "700014";
// The four storage rows from 700015 to 700019 each cover one required setting of that storage,
// plus the access and secret keys, so each setting keeps its own number.
inline constexpr std::string_view ERROR_CODE_CEPH_STORAGE_URL_CANNOT_BE_NULL = "700015";
inline constexpr std::string_view ERROR_CODE_CEPH_STORAGE_REGION_CANNOT_BE_NULL = "700016";
inline constexpr std::string_view ERROR_CODE_CEPH_STORAGE_BUCKET_CANNOT_BE_NULL = "700017";
inline constexpr std::string_view ERROR_CODE_CEPH_STORAGE_ACCESSKEY_CANNOT_BE_NULL = "700018";
inline constexpr std::string_view ERROR_CODE_CEPH_STORAGE_SECRETKEY_CANNOT_BE_NULL = "700019";
inline constexpr std::string_view ERROR_CODE_ENCRYPT_KEY_CANNOT_BE_NULL = "700020";
inline constexpr std::string_view ERROR_CODE_QUERY_DATABASES_FAILED = "700021";
inline constexpr std::string_view ERROR_CODE_QUERY_TABLES_FAILED = "700022";
inline constexpr std::string_view ERROR_CODE_QUERY_EXECUTING_TRANSACTIONS_FAILED = "700023";
inline constexpr std::string_view ERROR_CODE_QUERY_LOCKS_FAILED = "700024";
inline constexpr std::string_view ERROR_CODE_QUERY_LOCKS_WAIT_FAILED = "700025";
inline constexpr std::string_view ERROR_CODE_QUERY_LOCKED_TABLES_FAILED = "700026";
inline constexpr std::string_view ERROR_CODE_QUERY_INNODB_ENGINE_STATUS_FAILED = "700027";
// The numbers run start 700028, restart 700029, stop 700030. OperateTypes runs 0 start, 1 stop, 2
// restart, so a failure code cannot be computed as 700028 plus the type; map each type to its code
// explicitly.
inline constexpr std::string_view ERROR_CODE_START_MEMBER_FAILED = "700028";
inline constexpr std::string_view ERROR_CODE_RESTART_MEMBER_FAILED = "700029";
inline constexpr std::string_view ERROR_CODE_STOP_MEMBER_FAILED = "700030";
// A whole-cluster restart has its own code, separate from the single-member restart at 700029.
inline constexpr std::string_view ERROR_CODE_RESTART_CLUSTER_FAILED = "700031";
// The operation callback reports 700032, while the backup callback has a separate code, 700045.
inline constexpr std::string_view ERROR_CODE_OPERATE_CALLBACK_FAILED = "700032";
inline constexpr std::string_view ERROR_CODE_QUERY_OPERATE_STATUS_FAILED = "700033";
// DDL failures report 700034 and DML failures report 700047; the two kinds of statement never
// share a code.
inline constexpr std::string_view ERROR_CODE_DDL_EXECUTE_FAILED = "700034";
// Granting (700035) and the combined create-and-grant step (700036) each have a code of their own,
// apart from plain user creation at 700003.
inline constexpr std::string_view ERROR_CODE_GRANT_USER_FAILED = "700035";
inline constexpr std::string_view ERROR_CODE_CREATEANDGRANT_USER_FAILED = "700036";
inline constexpr std::string_view ERROR_CODE_DROP_USER_FAILED = "700037";
// The backup rows run from 700038 to 700045, and a failed backup retry comes later, at 700059.
inline constexpr std::string_view ERROR_CODE_CREATE_BACKUP_FAILED = "700038";
inline constexpr std::string_view ERROR_CODE_MODIFY_BACKUP_FAILED = "700039";
inline constexpr std::string_view ERROR_CODE_PAUSE_BACKUP_FAILED = "700040";
inline constexpr std::string_view ERROR_CODE_CONTINUE_BACKUP_FAILED = "700041";
inline constexpr std::string_view ERROR_CODE_QUERY_BACKUP_FAILED = "700042";
inline constexpr std::string_view ERROR_CODE_QUERY_BACKUP_RECORDS_FAILED = "700043";
inline constexpr std::string_view ERROR_CODE_QUERY_BACKUP_RECORD_FAILED = "700044";
inline constexpr std::string_view ERROR_CODE_BACKUP_CALLBACK_FAILED = "700045";
inline constexpr std::string_view ERROR_CODE_SET_ALLOW_LIST_FAILED = "700046";
inline constexpr std::string_view ERROR_CODE_DML_EXECUTE_FAILED = "700047";
// The standby steps take 700048 to 700050, and the extra standby user comes later, at 700055.
inline constexpr std::string_view ERROR_CODE_INSTALL_AND_CONFIG_STANDBY_FAILED = "700048";
inline constexpr std::string_view ERROR_CODE_START_STANDBY_FAILED = "700049";
inline constexpr std::string_view ERROR_CODE_SET_STANDBY_READONLY_FAILED = "700050";
inline constexpr std::string_view ERROR_CODE_RECOVERY_FAILED = "700051";
// The history-sync rows 700052 to 700054 give the missing-task case (700054) its own number, apart
// from a general task update failure (700053).
inline constexpr std::string_view ERROR_CODE_QUERY_SYNCHHISDATA_FAILED = "700052";
inline constexpr std::string_view ERROR_CODE_UPDATE_SYNCHHISDATA_TASK_FAILED = "700053";
inline constexpr std::string_view ERROR_CODE_UPDATE_SYNCHHISDATA_TASK_NOTEXIST_FAILED = "700054";
inline constexpr std::string_view ERROR_CODE_ADDITIONAL_STANDBY_USER_FAILED = "700055";
inline constexpr std::string_view ERROR_CODE_QUERY_USER_FAILED = "700056";
// Adding and removing SSL form a pair of adjacent codes, 700057 and 700058.
inline constexpr std::string_view ERROR_CODE_ADD_SSL_FAILED = "700057";
inline constexpr std::string_view ERROR_CODE_REMOVE_SSL_FAILED = "700058";
inline constexpr std::string_view ERROR_CODE_BACKUP_RETRY_FAILED = "700059";
inline constexpr std::string_view ERROR_CODE_SPACE_QUEY_FAILED = "700060";

// Object-storage service.
inline constexpr std::string_view WembaErrorCodeInvalidParametes = "706001";
// The object-storage numbers jump from 706001 to 706050. This family leaves 706002 to 706049
// unused, and 706002 and 706003 belong to the broker rows below.
inline constexpr std::string_view WembaErrorCodeMakeBucketFailed = "706050";
inline constexpr std::string_view WembaErrorCodeListBucketFailed = "706051";
inline constexpr std::string_view WembaErrorCodeGetBucketFailed = "706052";
inline constexpr std::string_view WembaErrorCodeSetBucketPolicyFailed = "706053";
inline constexpr std::string_view WembaErrorCodeGetBucketPolicyFailed = "706054";
inline constexpr std::string_view WembaErrorCodeCreateUserFailed = "706055";
inline constexpr std::string_view WembaErrorCodeListUsersFailed = "706056";
inline constexpr std::string_view WembaErrorCodeModifyUsersFailed = "706057";
inline constexpr std::string_view WembaErrorCodeGetUserFailed = "706058";
inline constexpr std::string_view WembaErrorCodeCreateKeyFailed = "706059";
inline constexpr std::string_view WembaErrorCodeCheckBucketPermissionFailed = "706060";
// Names here do not decide numbers. This family's metadata query and mutation are 706061 and
// 706062, while the broker's rows of the same names are 706002 and 706003, and the broker uses
// 706061 and 706062 for the VPN bridge and the remote VPN fetch.
inline constexpr std::string_view WembaErrorCodeQueryMetaDataFailed = "706061";
inline constexpr std::string_view WembaErrorCodeMutationMetaDataFailed = "706062";
inline constexpr std::string_view WembaErrorCodeSetBucketLifecycleFailed = "706063";
// The codes 706064 to 706066 are the only object-storage numbers above the shared range; no broker
// row uses them.
inline constexpr std::string_view WembaErrorCodeGetBucketLifecycleFailed = "706064";
inline constexpr std::string_view WembaErrorCodeGetConnectionFailed = "706065";
inline constexpr std::string_view WembaErrorCodeSetQuotaFailed = "706066";

// Broker service; its numbers overlap the object-storage rows.
inline constexpr std::string_view BraskErrorCodeInvalidParametes = "706001";
// These two broker rows sit in the 706002 to 706049 gap that object storage leaves empty, so they
// are the only broker numbers that no object-storage row also carries.
inline constexpr std::string_view BraskErrorCodeQueryMetaDataFailed = "706002";
inline constexpr std::string_view BraskErrorCodeMutationMetaDataFailed = "706003";
// The code 706050 reads as a failed bucket creation from object storage and as a failed queue
// creation from the broker. Which one it means depends only on the service that sent it.
inline constexpr std::string_view BraskErrorCodeCreateQueuesFailed = "706050";
inline constexpr std::string_view BraskErrorCodeCreateTopicsFailed = "706051";
inline constexpr std::string_view BraskErrorCodeCreateDMRClusterFailed = "706052";
inline constexpr std::string_view BraskErrorCodeCreateMsgVPNFailed = "706053";
inline constexpr std::string_view BraskErrorCodeUpdateMsgVPNFailed = "706054";
inline constexpr std::string_view BraskErrorCodeQueryQueuesFailed = "706055";
inline constexpr std::string_view BraskErrorCodeQueryTopicsFailed = "706056";
inline constexpr std::string_view BraskErrorCodeCreateVpnClientUserFailed = "706057";
inline constexpr std::string_view BraskErrorCodeUpdateVpnClientUserFailed = "706058";
inline constexpr std::string_view BraskErrorCodeGetVpnClientUserFailed = "706059";
// The code 706060 means a failed bucket permission check in object storage and a failed network
// reachability check here.
inline constexpr std::string_view BraskErrorCodeCheckBrokerNetworkConnectivityFailed = "706060";
inline constexpr std::string_view BraskErrorCodeCreateMsgVpnBridgeFailed = "706061";
inline constexpr std::string_view BraskErrorCodeFetchRemoteVpnsFailed = "706062";
// The code 706063 is the last broker row, and the same number is the object-storage lifecycle
// setting.
inline constexpr std::string_view BraskErrorCodeGetMangementCredentialFailed = "706063";

// Key service, secrets and certificates.
inline constexpr std::string_view ERROR_CODE_GET_QORV_SSL_PEM_FAILED = "708001";
// The rows 708002 to 708005 follow a key through creation, enabling, disabling and destruction, in
// that order.
inline constexpr std::string_view ERROR_CODE_CREATE_QORV_KEY_FAILED = "708002";
inline constexpr std::string_view ERROR_CODE_ENABLE_QORV_KEY_FAILED = "708003";
inline constexpr std::string_view ERROR_CODE_DISABLE_QORV_KEY_FAILED = "708004";
inline constexpr std::string_view ERROR_CODE_DESTORY_QORV_KEY_FAILED = "708005";
inline constexpr std::string_view ERROR_CODE_GET_KEY_LIST_FAILED = "708006";
// The secret rows 708007 to 708011 are list, add, update, get and delete.
inline constexpr std::string_view ERROR_CODE_GET_SECRET_LIST_FAILED = "708007";
inline constexpr std::string_view ERROR_CODE_ADD_SECRET_FAILED = "708008";
inline constexpr std::string_view ERROR_CODE_UPDATE_SECRET_FAILED = "708009";
inline constexpr std::string_view ERROR_CODE_GET_SECRET_FAILED = "708010";
inline constexpr std::string_view ERROR_CODE_DELETE_SECRET_FAILED = "708011";
// The certificate rows 708012 to 708015 are add, update, list and delete. Unlike secrets, they
// have no single-get row.
inline constexpr std::string_view ERROR_CODE_ADD_DIGITAL_CERT_FAILED = "708012";
inline constexpr std::string_view ERROR_CODE_UPDATE_DIGITAL_CERT_FAILED = "708013";
inline constexpr std::string_view ERROR_CODE_GET_DIGITAL_CERT_LIST_FAILED = "708014";
inline constexpr std::string_view ERROR_CODE_DELETE_DIGITAL_CERT_FAILED = "708015";
// The code 708016 is the key family's only general invalid-request row; the other rows in this
// family each name one operation.
inline constexpr std::string_view ERROR_CODE_QORV_INVALIDE_REQUEST = "708016";

// Blockchain service.
inline constexpr std::string_view ERROR_CODE_DEPLOY_CONTRACT_FAILED = "710001";
// Several operations have a separate parameter-check code further down: deploy 710001 pairs with
// 710011, and call 710002 pairs with 710020.
inline constexpr std::string_view ERROR_CODE_CALL_CONTRACT_FUN_FAILED = "710002";
inline constexpr std::string_view ERROR_CODE_GET_CONTRACT_INFO_FAILED = "710003";
inline constexpr std::string_view ERROR_CODE_GET_BLOCK_CHAIN_GROUP_LIST_FAILED = "710004";
inline constexpr std::string_view ERROR_CODE_SET_NODE_RUN_STATE_FAILED = "710005";
inline constexpr std::string_view ERROR_CODE_CHECK_BLOCK_CHAIN_STATE_FAILED = "710006";
inline constexpr std::string_view ERROR_CODE_GENERATE_AGENCY_CERT_FAILED = "710007";
inline constexpr std::string_view ERROR_CODE_GENERATE_NODE_CERT_FAILED = "710008";
inline constexpr std::string_view ERROR_CODE_SET_ACCOUNT_PERMISSION_FAILED = "710009";
inline constexpr std::string_view ERROR_CODE_ADD_BLOCK_CHAIN_SEALER_NODE_FAILED = "710010";
inline constexpr std::string_view ERROR_CODE_VERIFY_DEPLOY_CONTRACT_PARAM_FAILED = "710011";
inline constexpr std::string_view ERROR_CODE_CONNECT_BLOCK_CHAIN_FAILED = "710012";
inline constexpr std::string_view ERROR_CODE_REGISTER_CONTRACT_BY_NAME_FAILED = "710013";
inline constexpr std::string_view ERROR_CODE_QUERY_CONTRACT_BY_NAME_FAILED = "710014";
inline constexpr std::string_view ERROR_CODE_PARSE_ACCOUNT_FAILED = "710015";
inline constexpr std::string_view ERROR_CODE_VERIFY_ADD_NODE_PARAM_FAILED = "710016";
inline constexpr std::string_view ERROR_CODE_INIT_NODE_SERVICE_FAILED = "710017";
// Adding a sealer reports 710018, which is a different number from 710010 even though the names
// are close; both codes are in use.
inline constexpr std::string_view ERROR_CODE_ADD_SEALER_FAILED = "710018";
inline constexpr std::string_view ERROR_CODE_ADD_OBSERVER_FAILED = "710019";
// The codes 710020 and 710025 both concern function-call parameters but are distinct numbers, so a
// receiver sees which of the two was reported.
inline constexpr std::string_view ERROR_CODE_VERIFY_CALL_CONTRACT_FUN_PARAM_FAILED = "710020";
// A contract query has three outcomes with separate codes: 710021 for a failed query, 710014 for a
// failed query by name, and 710022 when no contract is found.
inline constexpr std::string_view ERROR_CODE_QUERY_CONTRACT_FAILED = "710021";
inline constexpr std::string_view ERROR_CODE_CONTRACT_NOT_FOUND = "710022";
inline constexpr std::string_view ERROR_CODE_PARSE_ABI_FAILED = "710023";
inline constexpr std::string_view ERROR_CODE_REMOVE_NODE_FAILED = "710024";
inline constexpr std::string_view ERROR_CODE_CALL_CONTRACT_FUNC_PARAM_ERROR = "710025";
inline constexpr std::string_view ERROR_CODE_FUNC_NAME_NOT_FOUND = "710026";
inline constexpr std::string_view ERROR_CODE_BLOCK_CHAIN_IS_UNAVAILABLE = "710027";
inline constexpr std::string_view ERROR_CODE_PARSE_GROUP_LIST_DATA_FAILED = "710028";
// The parameter checks from 710029 to 710033 pair with group list 710004, contract info 710003,
// account permission 710009, node run state 710005 and agency cert 710007. They do not follow the
// order of the operations they check.
inline constexpr std::string_view ERROR_CODE_VERIFY_GET_GROUP_LIST_PARAM_FAILED = "710029";
inline constexpr std::string_view ERROR_CODE_VERIFY_GET_CONTRACT_INFO_PARAM_FAILED = "710030";
inline constexpr std::string_view ERROR_CODE_VERIFY_SET_ACCOUNT_PERMISSION_PARAM_FAILED = "710031";
inline constexpr std::string_view ERROR_CODE_VERIFY_SET_NODE_RUN_STATE_PARAM_FAILED = "710032";
inline constexpr std::string_view ERROR_CODE_VERIFY_GENERATE_AGENCY_CERT_PARAM_FAILED = "710033";
// The permission rows 710034 to 710037 are unsupported type, grant, get, and the get's parameter
// check.
inline constexpr std::string_view ERROR_CODE_UNSUPPORTED_PERMISSION_TYPE = "710034";
inline constexpr std::string_view ERROR_CODE_GRANT_PERMISSION_FAILED = "710035";
inline constexpr std::string_view ERROR_CODE_GET_ACCOUNT_PERMISSION_FAILED = "710036";
inline constexpr std::string_view ERROR_CODE_VERIFY_GET_ACCOUNT_PERMISSION_PARAM_FAILED = "710037";
// Node start and stop take 710038 and 710039, separate from the database member codes 700028 and
// 700030.
inline constexpr std::string_view ERROR_CODE_START_NODE_FAILED = "710038";
inline constexpr std::string_view ERROR_CODE_STOP_NODE_FAILED = "710039";
// The code 710040 checks node certificate parameters and pairs with 710008, apart from the agency
// check at 710033.
inline constexpr std::string_view ERROR_CODE_VERIFY_GENERATE_NODE_CERT_PARAM_FAILED = "710040";
// The rows 710041 to 710046 cover the certificate material: the agency and node CSR files, and the
// agency, chain and node certificate and key texts.
inline constexpr std::string_view ERROR_CODE_CREATE_AGENCY_CSR_FILE_FAILED = "710041";
inline constexpr std::string_view ERROR_CODE_AGENCY_CERT_TO_STRING_FAILED = "710042";
inline constexpr std::string_view ERROR_CODE_CHAIN_CERT_TO_STRING_FAILED = "710043";
inline constexpr std::string_view ERROR_CODE_CREATE_NODE_CSR_FILE_FAILED = "710044";
inline constexpr std::string_view ERROR_CODE_NODE_CERT_TO_STRING_FAILED = "710045";
inline constexpr std::string_view ERROR_CODE_NODE_KEY_TO_STRING_FAILED = "710046";
// The rows 710047 to 710054 are chain status reads, one code for each value read.
inline constexpr std::string_view ERROR_CODE_GET_PBFT_VIEW_FAILED = "710047";
inline constexpr std::string_view ERROR_CODE_GET_BlOCK_NUMBER_FAILED = "710048";
inline constexpr std::string_view ERROR_CODE_GET_TRANSACTION_COUNT_FALED = "710049";
inline constexpr std::string_view ERROR_CODE_GET_TRANSACTION_PENDINT_SIZE_FAILED = "710050";
inline constexpr std::string_view ERROR_CODE_GET_PEERS_FAILED = "710051";
inline constexpr std::string_view ERROR_CODE_GET_BLOCK_BY_NUMBER_FAILED = "710052";
inline constexpr std::string_view ERROR_CODE_GET_SEALER_LIST_FAILED = "710053";
inline constexpr std::string_view ERROR_CODE_GET_OBSERVER_LIST_FAILED = "710054";

// Time-series database.
inline constexpr std::string_view ERROR_CODE_TSDB_ADD_DATABASES = "712001";
// The TSDB rows 712001 to 712003 cover databases, tables and users, in the same order as TiDB's
// 713001 to 713003.
inline constexpr std::string_view ERROR_CODE_TSDB_ADD_TABLES = "712002";
inline constexpr std::string_view ERROR_CODE_TSDB_ADD_USERS = "712003";
// Only the first three rows match the TiDB family; 712004 and 712005 are TSDB-only steps, and TiDB
// uses 713004 and 713005 for different ones.
inline constexpr std::string_view ERROR_CODE_TSDB_ADD_DNODE = "712004";
inline constexpr std::string_view ERROR_CODE_TSDB_ADD_CHECK_NODE = "712005";

// TiDB.
inline constexpr std::string_view ERROR_CODE_TIDB_ADD_DATABASES = "713001";
inline constexpr std::string_view ERROR_CODE_TIDB_ADD_TABLES = "713002";
inline constexpr std::string_view ERROR_CODE_TIDB_ADD_USERS = "713003";
// In TiDB, the fourth and fifth rows are a user grant and a proxy configuration, unlike the TSDB's
// node rows.
inline constexpr std::string_view ERROR_CODE_TIDB_GRANT_USERS = "713004";
inline constexpr std::string_view ERROR_CODE_TIDB_CONFIG_HAPROXY = "713005";

// The word of a member-operation type: 0 "start", 1 "stop", 2 "restart";
// any other number reads as the empty text. Read as OperateTypeMap[type].
struct OperateTypes {
  // This operator is not constexpr, so OperateTypeMap[0] is computed at run time and cannot be
  // used in a constant expression. The returned views point to string literals, so callers may
  // keep them for the life of the program.
  std::string_view operator[](int type) const;
};
// As an inline variable, every translation unit shares this one object; it has no state, so any
// number of threads may read through it.
inline constexpr OperateTypes OperateTypeMap{};

}  // namespace orvix::errcode
