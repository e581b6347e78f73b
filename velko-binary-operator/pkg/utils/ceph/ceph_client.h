// CephClient: the operator's client for the S3-compatible object store. The
// backup uploads its archive with it, the recovery downloads one.
//
// Requests are path-style (the bucket is the first path element), signed
// with the store's version-4 signature under static credentials, sent
// without a proxy; connecting times out after 3 s, and a request that moves
// fewer than TransferLimits::low_speed_bytes a second for low_speed_time (a
// peer that accepts and never answers, or stops half-way) fails; TCP
// keep-alive probes the connection while a reply is awaited. With https the client trusts only the
// CA certificates it was built with (never the system's store) and checks the server's name.
//
// Files are streamed: an upload holds at most kMaxPartsInFlight parts in
// memory, a download writes the object to disk as it arrives.
//
// Thread-safety: a client is built for one operation and used by one thread;
// distinct clients may be used at the same time.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "kit/common/result.h"

namespace velko::utils {

class CephClient {
 public:
  // Multipart uploads: parts of this size (larger when the file would need
  // more than kMaxParts parts), at most kMaxPartsInFlight sent at once.
  static constexpr std::uint64_t kPartSize = 5 * 1024 * 1024;
  static constexpr std::uint64_t kMaxParts = 10000;
  static constexpr int kMaxPartsInFlight = 5;

  // The part size for a file of `size` bytes; a file of at most one part
  // goes up in a single request.
  static std::uint64_t PartSizeFor(std::uint64_t size);

  CephClient(CephClient&&) noexcept;
  CephClient& operator=(CephClient&&) noexcept;
  ~CephClient();

  // A request fails once it has moved fewer than `low_speed_bytes` bytes a
  // second for `low_speed_time`.
  struct TransferLimits {
    long low_speed_bytes = 1024;
    std::chrono::seconds low_speed_time{60};
  };
  // Values that are not positive keep the defaults.
  void set_transfer_limits(TransferLimits limits);
  const TransferLimits& transfer_limits() const;

  // The endpoint the client was built with, scheme included.
  const std::string& host() const;
  const std::string& region() const;

  struct UploadOptions {
    // The object is made only where the key holds none: the single request
    // and the multipart completion (not its start nor its parts) carry
    // "If-None-Match: *". A store that answers that it holds the key or
    // that another write of it is under way (412, any 409, 304, or a
    // completion's 200 whose <Error> is PreconditionFailed or
    // ConditionalRequestConflict) fails the upload with an error that names
    // the key; a multipart upload is then aborted. A store that refuses the
    // header (501, or a 400 whose error names it) gets the same request once
    // more without it, and the client logs once that the store does not
    // honour the condition; any other 400 fails as other statuses do.
    bool if_absent = false;
  };

  // Uploads the local file `file_path` as the object `file_name` of
  // `bucket`. A multipart upload counts as done only when the reply to its
  // completion holds a whole <CompleteMultipartUploadResult> (its start tag,
  // then its end tag, outside comments and CDATA) and no <Error> anywhere in
  // its body. Once the store called either kind of upload done, and where
  // it answers HEAD (not 403, 405 or 501), the object must have the file's
  // size. A multipart upload whose parts or completion fail is aborted,
  // which removes its parts (never a whole object; an upload the store no
  // longer knows, 404, counts as aborted). An object of the wrong size
  // fails the upload with an error that names its key and is left where it
  // is: another run may have written the same key, and nothing proves which
  // object this one made. An object that a store made all the same behind
  // a spoilt reply, or one whose HEAD failed, is left where it is too.
  kit::Result<void> Upload(std::string_view bucket, std::string_view file_path,
                           std::string_view file_name, UploadOptions options);
  kit::Result<void> Upload(std::string_view bucket, std::string_view file_path,
                           std::string_view file_name) {
    return Upload(bucket, file_path, file_name, UploadOptions{});
  }

  // Writes the object `file_name` of `bucket` to <output>/<file_name>
  // (0600), making `output` first (0700, with its missing parents) when it
  // is not a folder. The object is written under a temporary name in the
  // same folder, its length checked against the reply's, flushed, and
  // renamed over <output>/<file_name>;
  // the folder is flushed after. A failure removes the temporary file and
  // leaves whatever stood under the name; temporary files that an earlier,
  // killed download left are removed first. A key that leads outside
  // `output` is refused before anything is asked or written.
  kit::Result<void> DownloadTo(std::string_view bucket, std::string_view file_name,
                               std::string_view output);

  // Whether the object `file_name` of `bucket` exists (a HEAD request). Only
  // the store's "not found" answer is false; a store that cannot be reached
  // or refuses the request is an error.
  kit::Result<bool> Exists(std::string_view bucket, std::string_view file_name);

  struct Impl;

 private:
  friend CephClient MakeCephClient(std::string endpoint, std::string region, std::string secret_key,
                                   std::string access_key, std::string ca_pem);
  explicit CephClient(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Whether `error`, from a request of a CephClient, is the store's answer
// with the HTTP status `status` (404 for a missing object, say).
bool IsStoreStatus(const kit::Error& error, long status);

// A client over plain http: the endpoint is "http://" + host (host or
// host:port).
CephClient NewCephClient(std::string_view host, std::string_view region,
                         std::string_view secret_key, std::string_view access_key);

// A client over https when CA certificates are given, else over http:
// `cert_content` (PEM text) wins; else the PEM file `cert_path` is read, and
// when it cannot be read the client stays on http. Going to https turns a
// final ":80" of the host into ":443". A PEM text without a usable
// certificate gives a client whose every connection fails verification.
CephClient NewCephClientWithCertificate(std::string_view host, std::string_view region,
                                        std::string_view secret_key, std::string_view access_key,
                                        std::string_view cert_content, std::string_view cert_path);

}  // namespace velko::utils
