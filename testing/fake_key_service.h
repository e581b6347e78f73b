// FakeKeyService: the platform's key service as the database operator
// reaches it, answering behind a FakeSidecar.
//
//   "GetQorvSSLPem"     any request: {"publicPem": <PEM of its RSA public key>}
//   "GetKeyWithCrypto"  a sealed key request {"request","key","cryptoAlgorithm"}:
//                       decrypts the one-time key with its RSA private key
//                       (PKCS #1 v1.5), opens the request (AES-256-GCM,
//                       PKCS #5 fill), checks its fields and answers
//                       {"response": base64 of the sealed key reply} under the
//                       same one-time key.
// Answers carry the success envelope {"errorCode":"0","errorMsg":"",
// "response":...}; refusals are error replies ("RetStatus" "F") with the
// code "QV00000001" and the reason, which is also recorded. A request is
// refused when the one-time key or the request does not open, or when a
// field differs from what a client must send: "keyType" "AES256",
// "systemType" "ZU", "expireTime" "9999-12-31 23:59:59", "operator" "mardo",
// "effectTime" and "requestTime" as "YYYY-MM-DD hh:mm:ss", "serviceId" not
// empty, "cryptoAlgorithm" "rsa".
//
// The key pair (RSA 2048) is made when the object is made; the private key
// never leaves it.
//
// Thread-safety: every method may be called from any thread, also while the
// sidecar serves requests.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "kit/common/result.h"

namespace kit::testing {

class FakeSidecar;

class FakeKeyService {
 public:
  static constexpr std::string_view kRefusalCode = "QV00000001";

  FakeKeyService();
  ~FakeKeyService();
  FakeKeyService(const FakeKeyService&) = delete;
  FakeKeyService& operator=(const FakeKeyService&) = delete;

  // False when the key pair could not be made.
  bool ok() const;
  // Answers the two event IDs on `sidecar` from now on.
  void Attach(FakeSidecar& sidecar);

  // The data key answered for `service_id`; a service without one gets an
  // empty key list.
  void SetKey(std::string_view service_id, std::string_view key);
  // When not empty, every key is answered as belonging to this service ID
  // instead of the one asked for (a service that answers another's keys).
  void AnswerAs(std::string_view service_id);
  // Answers that a client must refuse, from now on:
  //   kBadPem            "publicPem" is a PEM block that holds no public key;
  //   kReplyNotBase64    a key reply whose "response" is not base64;
  //   kReplyForeignSeal  a key reply sealed under another one-time key.
  enum class Fault { kNone, kBadPem, kReplyNotBase64, kReplyForeignSeal };
  void SetFault(Fault fault);

  // The next `n` requests (of either kind) get an error reply with `code`
  // and `message`; -1: every request from now on.
  void FailNext(int n, std::string code = "QV99999999", std::string message = "key service down");

  const std::string& PublicPem() const;
  std::size_t PemRequests() const;
  std::size_t KeyRequests() const;
  // The opened JSON of every key request, in arrival order.
  std::vector<std::string> OpenedRequests() const;
  // Why requests were refused.
  std::vector<std::string> Refusals() const;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace kit::testing
