// Calls to the platform's key service over the mesh: its RSA public key
// ("GetQorvSSLPem") and the data key of a cluster ("GetKeyWithCrypto").
//
// A key request is protected twice: its JSON is sealed with AES-256-GCM
// under a one-time key (32 upper-case hexadecimal characters of a random
// UUID, used as the key's bytes), and the one-time key travels encrypted
// with the service's RSA public key (PKCS #1 v1.5). The reply comes sealed
// under the same one-time key. Sealed form: the PKCS #5 fill (1 to 8 bytes to
// the next multiple of 8), then nonce (12 bytes), cipher text and tag (16
// bytes), in standard base64 on the wire.
//
// Every exchange is a synchronous call through the sidecar on a client made
// for it (TRACE wrapper, CLIENT-RECEIVE interceptor) from a context that
// carries no request data. Nothing here logs a key, a plain request or reply,
// or the envelope.
//
// Thread-safety: KeyService is used by the start-up thread only; CallQORV
// and the records are safe anywhere.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "kit/common/record.h"
#include "kit/common/result.h"

namespace orvix::qorv {

inline constexpr std::string_view kGetQorvSSLPem = "GetQorvSSLPem";
inline constexpr std::string_view kGetKeyWithCrypto = "GetKeyWithCrypto";
inline constexpr std::string_view kTopicType = "TRN";
// Time budget of one protected call.
inline constexpr std::chrono::seconds kCallTimeout{25};

struct QorvSslPemRequest {
  std::string Algorithm = "rsa";
};
KIT_RECORD(QorvSslPemRequest, KIT_F(Algorithm, "algorithm"));

struct QorvSslPemResponse {
  std::string PublicPem;
};
KIT_RECORD(QorvSslPemResponse, KIT_F(PublicPem, "publicPem"));

struct KmsServiceRequest {
  std::string KeyType = "AES256";
  std::string ServiceId;
  std::string SystemType = "ZU";
  std::string EffectTime;
  std::string ExpireTime = "9999-12-31 23:59:59";
  std::string Operator = "mardo";
  std::string RequestTime;
};
KIT_RECORD(KmsServiceRequest, KIT_F(KeyType, "keyType"), KIT_F(ServiceId, "serviceId"),
           KIT_F(SystemType, "systemType"), KIT_F(EffectTime, "effectTime"),
           KIT_F(ExpireTime, "expireTime"), KIT_F(Operator, "operator"),
           KIT_F(RequestTime, "requestTime"));

struct KmsKey {
  std::string ServiceId;
  std::string SystemType;
  std::string KeyType;
  std::string KeyId;
  std::string KeyVersion;
  std::string KeyValue;
  int State = 0;
  std::string EffectTime;
  std::string ExpireTime;
  std::string Creator;
  std::string CreateTime;
  std::string Modifier;
  std::string LastUpdate;
};
KIT_RECORD(KmsKey, KIT_F(ServiceId, "serviceId"), KIT_F(SystemType, "systemType"),
           KIT_F(KeyType, "keyType"), KIT_F(KeyId, "keyId"), KIT_F(KeyVersion, "keyVersion"),
           KIT_F(KeyValue, "keyValue"), KIT_F(State, "state"), KIT_F(EffectTime, "effectTime"),
           KIT_F(ExpireTime, "expireTime"), KIT_F(Creator, "creator"),
           KIT_F(CreateTime, "createTime"), KIT_F(Modifier, "modifier"),
           KIT_F(LastUpdate, "lastUpdate"));

struct KmsServiceResponse {
  std::string ServiceId;
  std::string ResponseTime;
  std::vector<KmsKey> Result;
};
KIT_RECORD(KmsServiceResponse, KIT_F(ServiceId, "serviceId"), KIT_F(ResponseTime, "responseTime"),
           KIT_F(Result, "result"));

// The envelopes on the wire.
struct KMSRequest {
  std::string Request;  // base64 of the sealed JSON request
  std::string Key;      // base64 of the RSA-encrypted one-time key
  std::string CryptoAlgorithm = "rsa";
};
KIT_RECORD(KMSRequest, KIT_F(Request, "request"), KIT_F(Key, "key"),
           KIT_F(CryptoAlgorithm, "cryptoAlgorithm"));

struct KMSResponse {
  std::string Response;  // base64 of the sealed JSON reply
};
KIT_RECORD(KMSResponse, KIT_F(Response, "response"));

// "2024-08-05 06:48:14" in local time.
std::string LocalTimeText(std::chrono::system_clock::time_point t);
// A request for the data key of `service_id`, both times `now`.
KmsServiceRequest NewKmsServiceRequest(std::string_view service_id,
                                       std::chrono::system_clock::time_point now);

// A fresh one-time key: 32 upper-case hexadecimal characters.
std::string NewOneTimeKey();
// The sealed form of `plain` under `key`, and back.
kit::Result<std::string> Seal(std::string_view plain, std::string_view key);
kit::Result<std::string> Open(std::string_view sealed, std::string_view key);

// One protected key-service call; returns the opened JSON of the reply.
kit::Result<std::string> CallQORV(std::string_view event_id, std::string_view topic_type,
                                  std::string_view public_key, const KmsServiceRequest& request);

// The key-service state of a process: the service's public key and the
// cluster's data key, each fetched once and kept.
class KeyService {
 public:
  using Clock = std::chrono::system_clock::time_point (*)();

  explicit KeyService(Clock now = &std::chrono::system_clock::now) : now_(now) {}

  // loadPubKey, then the data key of `service_id` into Key() (left empty
  // when the call failed).
  kit::Result<void> InitSecurity(std::string_view service_id);
  // Asks for the public key when none is held yet.
  kit::Result<void> LoadPubKey();
  // The held data key, else the "keyValue" of the first reply entry whose
  // "serviceId" is exactly `service_id`.
  kit::Result<std::string> GetKeyWithCrypto(std::string_view service_id);

  const std::string& PubKey() const { return pub_key_; }
  const std::string& Key() const { return key_; }

 private:
  Clock now_;
  std::string pub_key_;
  std::string key_;
};

}  // namespace orvix::qorv
