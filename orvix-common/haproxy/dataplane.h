// Client of HAProxy's Data Plane API, version 2: JSON over HTTP with basic
// authentication, configuration changes grouped in transactions.
//
// A DataPlaneAPIClient holds the API's base address ("http://127.0.0.1:5555",
// no trailing slash), the credentials sent on every request and the HTTP
// client it owns. Every request URL is the base address followed by a path
// under "/v2/services/haproxy/" and a query whose keys are sorted and
// form-encoded. Request records are sent as the JSON body of every call that
// takes one, reads and deletions included. Any 2xx status is a success; any
// other status is an error whose text is exactly the reply body; IsNotFound
// tells the one that came with a 404 status (a missing object) from every
// other failure, whatever the texts hold. Names placed into a path are
// escaped as one path segment, so a name cannot reach another resource;
// ordinary names (letters, digits, ".", "-", "_") go unchanged. Nothing is
// retried and no time-out is set beyond the HTTP client's own.
//
// The usual flow: StartTransaction, changes carrying the returned
// SessionInfo, CommitTransaction (with force_reload, so HAProxy reloads at
// once). There is no way to abandon a transaction.
//
// Thread-safety: a client value belongs to one thread; build one per use.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "kit/common/record.h"
#include "kit/common/result.h"
#include "kit/net/http_client.h"

namespace orvix::haproxy {

inline constexpr std::string_view kApiPrefix = "/v2/services/haproxy/";

// Query values; keys come out in ascending order.
using UrlValues = std::map<std::string, std::string>;
// "k=v&k2=v2" with keys sorted and both sides query-escaped.
std::string EncodeUrlValues(const UrlValues& values);

// The transaction or configuration version a change applies to. Every
// request record derives from it, so its keys stand at the top level of the
// request's JSON.
struct SessionInfo {
  std::string TransactionId;
  std::string Version;

  // The selector alone: "transaction_id" when set, else "version" (written
  // even when empty).
  UrlValues GenerateUrlParams() const;
};
KIT_RECORD(SessionInfo, KIT_F(TransactionId, "transaction_id", kit::kOmitEmpty),
           KIT_F(Version, "version", kit::kOmitEmpty));

struct Server {
  std::string ServerName;
  std::string Address;
  int Port = 0;
  std::string Check;
  int Weight = 0;
};
KIT_RECORD(Server, KIT_F(ServerName, "name"), KIT_F(Address, "address"), KIT_F(Port, "port"),
           KIT_F(Check, "check", kit::kOmitEmpty), KIT_F(Weight, "weight", kit::kOmitEmpty));

struct TcpRequestRule {
  int Index = 0;
  std::string Type;
  std::string Action;
  std::string Cond;
  std::string CondContent;
};
KIT_RECORD(TcpRequestRule, KIT_F(Index, "index"), KIT_F(Type, "type"), KIT_F(Action, "action"),
           KIT_F(Cond, "cond", kit::kOmitEmpty), KIT_F(CondContent, "cond_test", kit::kOmitEmpty));

// ---- Requests ------------------------------------------------------------------

struct AddServerRequest : SessionInfo {
  std::string BackendName;
  std::string ServerName;
  std::string Address;
  int Port = 0;
  std::string Check;  // written also when empty
  int Weight = 0;     // written also when 0
};
KIT_RECORD(AddServerRequest, KIT_F(TransactionId, "transaction_id", kit::kOmitEmpty),
           KIT_F(Version, "version", kit::kOmitEmpty), KIT_F(BackendName),
           KIT_F(ServerName, "name"), KIT_F(Address, "address"), KIT_F(Port, "port"),
           KIT_F(Check, "check"), KIT_F(Weight, "weight"));

struct ReplaceServerRequest : SessionInfo {
  std::string BackendName;
  std::string ServerName;  // the server's current name (path and "ServerName")
  std::string NewServerName;
  std::string Address;
  int Port = 0;
  std::string Check;
  int Weight = 0;
};
KIT_RECORD(ReplaceServerRequest, KIT_F(TransactionId, "transaction_id", kit::kOmitEmpty),
           KIT_F(Version, "version", kit::kOmitEmpty), KIT_F(BackendName), KIT_F(ServerName),
           KIT_F(NewServerName, "name"), KIT_F(Address, "address"), KIT_F(Port, "port"),
           KIT_F(Check, "check", kit::kOmitEmpty), KIT_F(Weight, "weight", kit::kOmitEmpty));

struct DeleteServerRequest : SessionInfo {
  std::string BackendName;
  std::string ServerName;
};
KIT_RECORD(DeleteServerRequest, KIT_F(TransactionId, "transaction_id", kit::kOmitEmpty),
           KIT_F(Version, "version", kit::kOmitEmpty), KIT_F(BackendName), KIT_F(ServerName));

struct GetServerRequest : SessionInfo {
  std::string ServerName;
  std::string BackendName;
};
KIT_RECORD(GetServerRequest, KIT_F(TransactionId, "transaction_id", kit::kOmitEmpty),
           KIT_F(Version, "version", kit::kOmitEmpty), KIT_F(ServerName), KIT_F(BackendName));

struct GetTcpRequestRulesRequest : SessionInfo {
  std::string ParentName;
  std::string ParentType;
};
KIT_RECORD(GetTcpRequestRulesRequest, KIT_F(TransactionId, "transaction_id", kit::kOmitEmpty),
           KIT_F(Version, "version", kit::kOmitEmpty), KIT_F(ParentName), KIT_F(ParentType));

struct AddTcpRequestRuleRequest : SessionInfo {
  std::string ParentName;
  std::string ParentType;
  int Index = 0;
  std::string Type;
  std::string Action;
  std::string Cond;
  std::string CondContent;
};
KIT_RECORD(AddTcpRequestRuleRequest, KIT_F(TransactionId, "transaction_id", kit::kOmitEmpty),
           KIT_F(Version, "version", kit::kOmitEmpty), KIT_F(ParentName), KIT_F(ParentType),
           KIT_F(Index, "index"), KIT_F(Type, "type"), KIT_F(Action, "action"),
           KIT_F(Cond, "cond", kit::kOmitEmpty), KIT_F(CondContent, "cond_test", kit::kOmitEmpty));

struct DeleteTcpRequestRuleRequest : SessionInfo {
  std::string ParentName;
  std::string ParentType;
  int Index = 0;
};
KIT_RECORD(DeleteTcpRequestRuleRequest, KIT_F(TransactionId, "transaction_id", kit::kOmitEmpty),
           KIT_F(Version, "version", kit::kOmitEmpty), KIT_F(ParentName), KIT_F(ParentType),
           KIT_F(Index));

// ---- Replies -------------------------------------------------------------------

struct StartTransactionResponse {
  std::string Version;
  std::string TransactionId;
  std::string Status;
};
KIT_RECORD(StartTransactionResponse, KIT_F(Version, "version"), KIT_F(TransactionId, "id"),
           KIT_F(Status, "status"));
using CommitTransactionResponse = StartTransactionResponse;

struct AddServerResponse {
  std::string ServerName;
};
KIT_RECORD(AddServerResponse, KIT_F(ServerName, "name"));
using ReplaceServerResponse = AddServerResponse;

struct GetServerResponse {
  Server Data;
};
KIT_RECORD(GetServerResponse, KIT_F(Data, "data"));

struct GetTcpRequestRulesResponse {
  std::int64_t Version = 0;
  std::vector<TcpRequestRule> Data;
};
KIT_RECORD(GetTcpRequestRulesResponse, KIT_F(Version, "_version"), KIT_F(Data, "data"));

using AddTcpRequestRuleResponse = TcpRequestRule;

// ---- Client ----------------------------------------------------------------------

// True when `e` is the error of a reply whose status was 404 (an unknown
// server, backend, transaction or path). Transport, decoding and every other
// status's errors are not, also when their text holds "404".
bool IsNotFound(const kit::Error& e);

class DataPlaneAPIClient {
 public:
  // `http` null: a client with the HTTP client's default options.
  DataPlaneAPIClient(std::string host, std::string username, std::string password,
                     std::unique_ptr<kit::net::HttpClient> http = nullptr);
  ~DataPlaneAPIClient();
  DataPlaneAPIClient(const DataPlaneAPIClient&) = delete;
  DataPlaneAPIClient& operator=(const DataPlaneAPIClient&) = delete;

  // The configuration version, line feeds removed.
  kit::Result<std::string> GetConfigVersion();
  // Opens a transaction on the current version; the result carries its ID.
  kit::Result<SessionInfo> StartTransaction();
  kit::Result<CommitTransactionResponse> CommitTransaction(std::string_view transaction_id);

  kit::Result<AddServerResponse> AddServer(const AddServerRequest& req);
  kit::Result<GetServerResponse> GetServer(const GetServerRequest& req);
  kit::Result<ReplaceServerResponse> ReplaceServer(const ReplaceServerRequest& req);
  kit::Result<void> DeleteServer(const DeleteServerRequest& req);

  kit::Result<GetTcpRequestRulesResponse> GetTcpRequestRules(const GetTcpRequestRulesRequest& req);
  kit::Result<AddTcpRequestRuleResponse> AddTcpRequestRule(const AddTcpRequestRuleRequest& req);
  kit::Result<void> DeleteTcpRequestRule(const DeleteTcpRequestRuleRequest& req);

  // Deletes every TCP request rule of the frontend inside the transaction,
  // always at index 0 (each deletion shifts the rest down). The file path is
  // not used. The first failure is returned; earlier deletions stay staged.
  kit::Result<void> DeleteFrontendOldAcl(const SessionInfo& session, std::string_view frontend,
                                         std::string_view allow_list_file);
  // Replaces the frontend's TCP request rules by two: accept sources listed
  // in the file, reject the rest.
  kit::Result<void> SetFrontendWhiteList(const SessionInfo& session, std::string_view frontend,
                                         std::string_view allow_list_file);

  const std::string& host() const { return host_; }

 private:
  std::string host_;
  std::string username_;
  std::string password_;
  std::unique_ptr<kit::net::HttpClient> http_client_;
};

}  // namespace orvix::haproxy
