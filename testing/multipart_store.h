// MultipartStore: a loopback stand-in of an S3-compatible store for uploads,
// whose reply to a multipart upload's completion is scripted: whole, or cut
// the ways a store or gateway that fails while it assembles the parts cuts
// it. It starts uploads ("upload-1", "upload-2", ...), takes parts and
// single uploads (their bytes are counted, not kept), records aborts,
// answers HEAD for the objects it holds and deletes them. Signatures are not
// checked.
//
// "If-None-Match: *" on a single upload or a completion is honoured: a key
// it holds is refused (412, or as the Condition says), the check and the
// write under one lock, so of two writes of one key only the first makes
// it. It can also be told to answer 501 to any request that carries it.
//
// Thread-safety: one thread per connection; the accessors may be called from
// any thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace kit::testing {

class MultipartStore {
 public:
  enum class Completion {
    kWhole,             // 200 with a whole <CompleteMultipartUploadResult>
    kCutAfterBlanks,    // 200, "Connection: close", no length: the XML
                        // declaration and blanks, then the connection closes
    kErrorAfterBlanks,  // chunked 200: the declaration, 70 KiB of blanks, an <Error>
    kNoResult,          // 200 whose whole body holds no result element
    kScripted,          // 200 with the body given, the object made all the same
  };
  // How HEAD of an object it holds is answered (a missing one: 404).
  enum class Head { kSize, kWrongSize, kNotAllowed, kFails };
  // How a write with "If-None-Match: *" of a key it holds is refused.
  enum class Condition {
    k412,             // 412 PreconditionFailed
    k409,             // 409 ConditionalRequestConflict
    kErrorIn200,      // a completion: 200 whose body is an <Error>
                      // PreconditionFailed; a single upload: 412
    kNotImplemented,  // 501 NotImplemented to any request with the header
    kBadRequest,      // 400 InvalidArgument naming the header, to any
                      // request with it
    kOtherBadRequest,  // 400 RequestTimeout (about something else) to any
                       // request with the header
  };

  explicit MultipartStore(Completion completion, Head head = Head::kSize,
                          std::string scripted_body = "");
  ~MultipartStore();
  MultipartStore(const MultipartStore&) = delete;
  MultipartStore& operator=(const MultipartStore&) = delete;

  // "127.0.0.1:<port>", or "" when it could not listen.
  std::string host() const { return host_; }
  // "<METHOD> <query>" of every request, in the order they came.
  std::vector<std::string> requests() const;
  // "<METHOD> <query>" of the requests that carried "If-None-Match: *".
  std::vector<std::string> conditional_requests() const;
  // Whether a DELETE of an upload it started came (answered 404 once the
  // upload is completed or aborted).
  bool aborted() const;
  // How many uploads are started and neither completed nor aborted.
  std::size_t open_uploads() const;
  // Whether it holds the object under `key` (the path after the bucket).
  bool holds(const std::string& key) const;
  // The size of the object under `key`, if it holds one.
  std::optional<std::uint64_t> size_of(const std::string& key) const;

  void set_condition(Condition condition);
  // `hook` runs once, on the thread that serves the next single upload or
  // completion, before that request is served; requests that it makes are
  // served as any others.
  void BeforeNextWrite(std::function<void()> hook);

 private:
  void Accept();
  void Serve(int fd);

  Completion completion_;
  Head head_;
  std::string scripted_body_;
  int listen_fd_ = -1;
  int stop_[2] = {-1, -1};
  std::string host_;
  mutable std::mutex mu_;
  Condition condition_ = Condition::k412;
  std::function<void()> before_write_;
  std::vector<std::string> requests_;
  std::vector<std::string> conditional_;
  std::map<std::string, std::uint64_t> objects_;  // key -> size
  int started_ = 0;                                // uploads started
  // Open upload id -> its parts (part number -> size).
  std::map<std::string, std::map<int, std::uint64_t>> uploads_;
  bool aborted_ = false;
  std::vector<int> conns_;
  std::vector<std::thread> threads_;
  std::thread acceptor_;
};

}  // namespace kit::testing
