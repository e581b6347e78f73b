// MultipartStore: a loopback stand-in of an S3-compatible store for uploads,
// whose reply to a multipart upload's completion is scripted: whole, or cut
// the ways a store or gateway that fails while it assembles the parts cuts
// it. It starts uploads, takes parts and single uploads (their bytes are
// counted, not kept), records aborts, answers HEAD for the objects it holds
// and deletes them. Signatures are not checked.
//
// Thread-safety: one thread per connection; the accessors may be called from
// any thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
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

  explicit MultipartStore(Completion completion, Head head = Head::kSize,
                          std::string scripted_body = "");
  ~MultipartStore();
  MultipartStore(const MultipartStore&) = delete;
  MultipartStore& operator=(const MultipartStore&) = delete;

  // "127.0.0.1:<port>", or "" when it could not listen.
  std::string host() const { return host_; }
  // "<METHOD> <query>" of every request, in the order they came.
  std::vector<std::string> requests() const;
  // Whether a DELETE of the started upload came.
  bool aborted() const;
  // Whether it holds the object under `key` (the path after the bucket).
  bool holds(const std::string& key) const;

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
  std::vector<std::string> requests_;
  std::map<std::string, std::uint64_t> objects_;  // key -> size
  std::map<int, std::uint64_t> parts_;            // part number -> size
  bool aborted_ = false;
  std::vector<int> conns_;
  std::vector<std::thread> threads_;
  std::thread acceptor_;
};

}  // namespace kit::testing
