// The broker's private monitor API: a small JSON client built beside every
// SEMP v2 client with the same host, user, password and scheme. No broker
// operation calls it; it reads queue and subscription lists.
//
// Calls go through the process's shared HTTP client with the header
// "Authorization: Basic <base64 of user:password>", without a time limit.
//
// Thread-safety: a Client holds only constant settings; its calls may come
// from any number of threads at once.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "kit/common/record.h"
#include "kit/common/result.h"

namespace kit::net {
class HttpClient;
}  // namespace kit::net

namespace brask::monitor {

struct Msgs {
  std::int64_t Count = 0;
};
KIT_RECORD(Msgs, KIT_F(Count, "count"));

struct Collection {
  monitor::Msgs Msgs;
};
KIT_RECORD(Collection, KIT_F(Msgs, "msgs"));

// An entry of "links": read and written as an empty object.
struct Link {};
[[maybe_unused]] inline constexpr std::string_view KitRecordName(const Link*) { return "Link"; }
[[maybe_unused]] inline constexpr std::tuple<> KitFields(const Link*) { return {}; }

struct Paging {
  std::string CursorQuery;
  std::string NextPageURI;
};
KIT_RECORD(Paging, KIT_F(CursorQuery, "cursorQuery"), KIT_F(NextPageURI, "nextPageUri"));

struct Request {
  std::string Method;
  std::string URI;
};
KIT_RECORD(Request, KIT_F(Method, "method"), KIT_F(URI, "uri"));

struct Meta {
  std::int64_t Count = 0;
  monitor::Paging Paging;
  monitor::Request Request;
  std::int64_t ResponseCode = 0;
};
KIT_RECORD(Meta, KIT_F(Count, "count"), KIT_F(Paging, "paging"), KIT_F(Request, "request"),
           KIT_F(ResponseCode, "responseCode"));

// The reply of both reads. Data holds each entry as its JSON text.
struct OriginRes {
  std::vector<Collection> Collections;
  std::vector<std::string> Data;
  std::vector<Link> Links;
  monitor::Meta Meta;
};
KIT_RECORD(OriginRes, KIT_F(Collections, "collections"), KIT_F(Data, "data"),
           KIT_F(Links, "links"), KIT_F(Meta, "meta"));

class Client {
 public:
  // `base_url` is "<scheme>://<host><solace.base_path.private_monitor>";
  // `http` must outlive the client.
  Client(std::string base_url, std::string authorization, kit::net::HttpClient* http);

  const std::string& base_url() const { return base_url_; }

  // GET <base>/msgVpns/<vpn>/queues.
  kit::Result<OriginRes> GetQueues(std::string_view msg_vpn_name,
                                   const std::vector<std::string>& select,
                                   const std::vector<std::string>& where,
                                   std::optional<std::int64_t> count,
                                   std::optional<std::string> cursor) const;
  // GET <base>/msgVpns/<vpn>/queues/<queue>/subscriptions.
  kit::Result<OriginRes> GetTopics(std::string_view msg_vpn_name, std::string_view queue_name,
                                   const std::vector<std::string>& select,
                                   const std::vector<std::string>& where,
                                   std::optional<std::int64_t> count,
                                   std::optional<std::string> cursor) const;

 private:
  kit::Result<OriginRes> Get(const std::string& url) const;

  std::string base_url_;
  std::string authorization_;  // base64 of "user:password"
  kit::net::HttpClient* http_;
};

// Builds a client whose calls go through `http` (it must outlive the
// client): base address "%s://%s%s" of scheme, host and `base_path`
// (solace.base_path.private_monitor).
kit::Result<std::shared_ptr<Client>> InitPrivateClient(kit::net::HttpClient* http,
                                                       std::string_view base_path,
                                                       std::string_view host,
                                                       std::string_view user,
                                                       std::string_view password,
                                                       std::string_view scheme);

}  // namespace brask::monitor
