/*
 * Implements the SEMP v1 client. Each show call posts a fixed XML request through Request, which
 * adds the prebuilt Basic header, caps the reply size, honours an optional deadline and requires
 * status 200. The reply is parsed with pugixml and its root must be rpc-reply. The few needed
 * values are then copied into the result structs by walking child elements. A missing element
 * anywhere on a path gives empty text, not an error.
 */
#include "brask-binary-operator/solace/rpc/rpc.h"

#include <pugixml.hpp>
#include <utility>

#include "kit/common/base64.h"
#include "kit/common/error.h"
#include "kit/net/http_client.h"

namespace brask::rpc {

namespace {

// The request records in their XML form: no declaration, no blanks.
constexpr std::string_view kShowRedundancyReq = "<rpc><show><redundancy></redundancy></show></rpc>";
constexpr std::string_view kShowRouterNameReq =
    "<rpc><show><router-name></router-name></show></rpc>";

// Keeps the first letter and lowercases the rest, so "POST" appears as "Post" in transport error
// texts, as the transport-failure test expects.
std::string MethodWord(std::string_view method) {
  std::string out(method);
  for (std::size_t i = 1; i < out.size(); ++i) {
    if (out[i] >= 'A' && out[i] <= 'Z') out[i] = static_cast<char>(out[i] - 'A' + 'a');
  }
  return out;
}

// Parses a reply and hands back its root element, which must be "rpc-reply".
kit::Result<pugi::xml_node> ReplyRoot(pugi::xml_document& doc, const std::string& body) {
  // The caller's doc owns the parsed tree, so the returned node stays valid only while that doc
  // lives. That is why the document is passed in rather than created here.
  pugi::xml_parse_result parsed = doc.load_buffer(body.data(), body.size());
  if (!parsed) {
    return kit::Fail(kit::PlainErrorf("XML syntax error at offset %d: %s", parsed.offset,
                                      parsed.description()));
  }
  pugi::xml_node root = doc.document_element();
  // A well-formed reply with another root, such as <rpc-response>, fails here.
  if (std::string_view(root.name()) != "rpc-reply") {
    return kit::Fail(
        kit::PlainErrorf("expected element type <rpc-reply> but have <%s>", root.name()));
  }
  return root;
}

// The text of a child element; empty when it is missing.
std::string Text(pugi::xml_node node, const char* name) {
  // pugixml returns a null node for a missing child, and a null node yields empty text. Chained
  // child() lookups therefore never fail; they just read as "".
  return node.child(name).text().get();
}

}  // namespace

RpcClient::RpcClient(kit::net::HttpClient* http, std::string address, std::string user,
                     std::string password)
    : http_(http),
      address_(std::move(address)),
      authorization_("Basic " + kit::Base64Encode(user + ":" + password)) {}

kit::Result<std::string> RpcClient::Request(std::string_view method, std::string_view request,
                                            Deadline deadline) const {
  kit::net::HttpClient::Request req;
  req.method = std::string(method);
  req.url = address_;
  req.body = std::string(request);
  req.headers.Add("Authorization", authorization_);
  // A reply body larger than this cap makes the HTTP client fail the call.
  req.max_reply_bytes = kMaxRpcReplyBytes;
  auto resp = http_->DoUntil(req, deadline);
  if (!resp) {
    kit::Error cause =
        kit::PlainErrorf("%s %q: %s", MethodWord(method), address_, resp.error().text);
    // Only a time-out with a deadline set gets the time-out code. A time-out without a deadline,
    // and every other transport failure, is returned unwrapped.
    if (deadline && resp.error().kind == kit::net::TransportErrorKind::kTimeout) {
      return kit::Fail(kit::Wrap(kit::code::kTimeout, cause));
    }
    return kit::Fail(std::move(cause));
  }
  if (resp->status != 200) {
    return kit::Fail(kit::PlainErrorf("status code[%d] is not expected", resp->status));
  }
  return std::move(resp->body);
}

kit::Result<ShowRedundancyRes> RpcClient::ShowRedundancyRPC(Deadline deadline) const {
  auto body = Request("POST", kShowRedundancyReq, deadline);
  if (!body) return kit::Fail(std::move(body).error());
  pugi::xml_document doc;
  auto root = ReplyRoot(doc, *body);
  if (!root) return kit::Fail(std::move(root).error());
  // If any element on this path is missing, node is null and every field read below is empty.
  pugi::xml_node node = root->child("rpc").child("show").child("redundancy");
  ShowRedundancyRes res;
  Redundancy& r = res.RPC.Show.Redundancy;
  r.ConfigStatus = Text(node, "config-status");
  r.RedundancyStatus = Text(node, "redundancy-status");
  r.ActiveStandbyRole = Text(node, "active-standby-role");
  pugi::xml_node routers = node.child("virtual-routers");
  r.VirtualRouters.Primary.Status.Activity = Text(routers.child("primary").child("status"), "activity");
  r.VirtualRouters.Backup.Status.Activity = Text(routers.child("backup").child("status"), "activity");
  return res;
}

kit::Result<ShowRouterNameRes> RpcClient::ShowRouterName(Deadline deadline) const {
  auto body = Request("POST", kShowRouterNameReq, deadline);
  if (!body) return kit::Fail(std::move(body).error());
  pugi::xml_document doc;
  auto root = ReplyRoot(doc, *body);
  if (!root) return kit::Fail(std::move(root).error());
  ShowRouterNameRes res;
  // The name sits in an inner router-name element nested in the outer one.
  res.RPC.Show.RouterName.RouterName =
      Text(root->child("rpc").child("show").child("router-name"), "router-name");
  return res;
}

}  // namespace brask::rpc
