/*
 * Wires one prefix handler for "/" (method left empty) into the server before starting it. The
 * handler records each request and answers with the current status, content type and body under
 * mu_. Reply and Take take the same lock, so tests can change the answer or read records while
 * requests are served.
 */
#include "testing/http_recorder.h"

#include <utility>

namespace kit::testing {

HttpRecorder::HttpRecorder(net::HttpServer::Options options, std::string content_type,
                           std::string body)
    : content_type_(std::move(content_type)), body_(std::move(body)), server_(std::move(options)) {
  server_.HandlePrefix("", "/", [this](const net::HttpServer::Request& req,
                                       net::HttpServer::Response& resp) {
    std::lock_guard lock(mu_);
    seen_.push_back({req.method, req.target, req.body, req.headers});
    resp.status = status_;
    resp.headers.Add("Content-Type", content_type_);
    resp.body = body_;
  });
  // If Start fails, started_ stays false and no request is ever recorded.
  started_ = server_.Start().has_value();
}

void HttpRecorder::Reply(int status, std::string body) {
  std::lock_guard lock(mu_);
  status_ = status;
  body_ = std::move(body);
}

std::vector<HttpRecorder::Seen> HttpRecorder::Take() {
  std::lock_guard lock(mu_);
  // Swaps in an empty list, so the next Take returns only later requests.
  return std::exchange(seen_, {});
}

}  // namespace kit::testing
