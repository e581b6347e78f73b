// The local HTTP entry: the executor's URL-path routes served over plain
// HTTP, without the sidecar.
//
// Each HTTP request becomes a Message for the executor's Handle: request
// headers whose names start with "_attr." become topic attributes (under the
// rest of the name), every other header an app property, then every query
// argument an app property (over a header of the same name); RequestURL is
// the cleaned path and Body the request body. The reply travels back with
// status 200 always: its app properties as headers, its topic attributes as
// "_attr." headers, its body as the body; failures are error replies.
//
// The router's conveniences: 405 with Allow for a known path asked with
// another method, an automatic answer to OPTIONS, redirects (301 for GET,
// 307 otherwise) for a path that differs from a route by a trailing slash,
// letter case or cleaning ("//", "/./", "/../"), 404 for anything else.
//
// The entry has the callback server's limits (trusk::callback::ServerLimits,
// the callback options' EntryLimits): a request head within 30 s, a whole
// body within 30 s of its head, at most 10000 header fields and query pairs
// together (else 431), idle connections closed after 5 minutes, at most
// 1024 connections served at once, 2 GiB of bodies held at once, bodies up
// to 1 GiB.
//
// Threads: the functions are pure; the server serves requests concurrently.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "kit/common/message.h"
#include "kit/common/result.h"
#include "kit/net/http_server.h"

namespace kit::handler {

class HandlerRouter;

// The HTTP method a route's HTTPMethod code is served as ("GET" for 1 and
// any unknown code).
std::string_view HTTPMethodName(int code);

// The path with "." and ".." resolved and runs of "/" joined; always begins
// with "/"; a trailing "/" is kept.
std::string CleanURLPath(std::string_view path);

// The request as the message that Handle gets.
MessagePtr MessageFromHTTPRequest(const net::HttpServer::Request& req);
// Writes `reply` (may be null) into the response, status 200.
void WriteHTTPReply(const Message* reply, net::HttpServer::Response& resp);

// One URL-path route: its path and method.
struct URLRoute {
  std::string path;
  std::string method;
};

// Every URL-path route of the router.
std::vector<URLRoute> URLRoutesOf(HandlerRouter& router);

// Registers the routes on `server`, each with `handler`, plus the automatic
// OPTIONS answers and the catch-all for cleaned-path redirects and 404.
void RegisterURLRoutes(net::HttpServer& server, const std::vector<URLRoute>& routes,
                       const net::HttpServer::Handler& handler);

}  // namespace kit::handler
