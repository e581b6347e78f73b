// A scripted HTTP peer for client tests: records every request and answers
// each with one configured reply. Thread-safe: the server's threads record
// while the test reads.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "kit/net/http_server.h"
#include "kit/net/http_types.h"

namespace kit::testing {

class HttpRecorder {
 public:
  struct Seen {
    std::string method;
    std::string target;
    std::string body;
    net::HttpHeaders headers;
  };

  // Answers 200 with `body` and the given content type until Reply says
  // otherwise.
  explicit HttpRecorder(net::HttpServer::Options options = {},
                        std::string content_type = "application/json", std::string body = "{}");

  // False when the peer could not listen.
  bool started() const { return started_; }
  void Reply(int status, std::string body);
  // The requests recorded since the last call.
  std::vector<Seen> Take();
  // "host:port" of the peer.
  std::string host() const { return server_.address(); }

 private:
  std::mutex mu_;
  std::vector<Seen> seen_;
  int status_ = 200;
  std::string content_type_;
  std::string body_;
  // Last, so that it stops (joining its connection threads) before the
  // state its handler uses goes.
  net::HttpServer server_;
  bool started_ = false;
};

}  // namespace kit::testing
