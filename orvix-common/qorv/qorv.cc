/*
 * Exchanges requests with a key service over the mesh client. Each call writes the request as
 * JSON, seals it with AES-GCM under a fresh one-time key, and encrypts that key with the service's
 * RSA public key. The reply is then opened with the same one-time key. KeyService first fetches
 * and caches the public key (LoadPubKey), then requests the key list for a service id and keeps
 * the matching key. InitSecurity runs these two steps in that order, and each step returns at once
 * when its cached value is non-empty.
 */
#include "orvix-common/qorv/qorv.h"

#include <ctime>

#include "kit/client/mesh/mesh_client.h"
#include "kit/common/base64.h"
#include "kit/common/cipher.h"
#include "kit/common/error.h"
#include "kit/common/json.h"
#include "kit/common/text.h"
#include "kit/contexts/context.h"
#include "kit/interceptor/interceptor.h"
#include "kit/log/log.h"
#include "orvix-common/uuid/uuid.h"

namespace orvix::qorv {

namespace mesh = kit::client::mesh;

namespace {

// A client for one key-service exchange.
mesh::ClientPtr NewClient() {
  // A new client is built for each exchange, with tracing and the client receive interceptor
  // installed.
  return mesh::NewMeshClient(
      {mesh::DefaultWrapperCall({mesh::TraceWrapper()}),
       mesh::DefaultCallInterceptors({kit::interceptor::ClientReceiveInterceptor()})});
}

}  // namespace

std::string LocalTimeText(std::chrono::system_clock::time_point t) {
  const std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  ::localtime_r(&secs, &tm);
  char buf[32];
  std::strftime(buf, sizeof(buf), "%Y-%m-%d %H:%M:%S", &tm);
  return buf;
}

KmsServiceRequest NewKmsServiceRequest(std::string_view service_id,
                                       std::chrono::system_clock::time_point now) {
  KmsServiceRequest r;
  r.ServiceId = std::string(service_id);
  // Both timestamps come from the same instant.
  r.EffectTime = LocalTimeText(now);
  r.RequestTime = LocalTimeText(now);
  return r;
}

// The upper-cased UUID text is used directly as the AES key string for one exchange.
std::string NewOneTimeKey() { return kit::ToUpper(orvix::uuid::Getuuid()); }

kit::Result<std::string> Seal(std::string_view plain, std::string_view key) {
  return kit::NewAES("PKCS5", "GCM", std::string(key)).Encrypt(plain);
}

kit::Result<std::string> Open(std::string_view sealed, std::string_view key) {
  return kit::NewAES("PKCS5", "GCM", std::string(key)).Decrypt(sealed);
}

kit::Result<std::string> CallQORV(std::string_view event_id, std::string_view topic_type,
                                  std::string_view public_key, const KmsServiceRequest& request) {
  auto json = kit::json::Marshal(request);
  if (!json) return kit::Fail(json.error());
  // Kept for this call only: it seals the request and later opens the reply.
  const std::string one_time_key = NewOneTimeKey();

  KMSRequest envelope;
  auto sealed = Seal(*json, one_time_key);
  if (!sealed) {
    kit::log::Errorsf("Encrypt KmsServiceRequest failed, err=%v", sealed.error());
    return kit::Fail(sealed.error());
  }
  // The sealed bytes are base64-encoded for the envelope. The one-time key travels beside them,
  // RSA-encrypted with public_key.
  envelope.Request = kit::Base64Encode(*sealed);
  auto key = kit::NewRSA("", std::string(public_key)).Encrypt(one_time_key);
  if (!key) {
    kit::log::Errorsf("Rsa encrypt the key use public.pem failed, err=%v", key.error());
    return kit::Fail(key.error());
  }
  envelope.Key = kit::Base64Encode(*key);

  KMSResponse reply;
  auto req = mesh::NewMeshRequest(
      kit::codec::ValueOf(envelope), mesh::WithEventID(std::string(event_id)),
      mesh::WithTopicType(std::string(topic_type)), mesh::WithTimeout(kCallTimeout));
  auto result = NewClient()->SyncCall(kit::Context(), req, kit::codec::Ref(reply));
  // A transport or call error returns before the reply is used.
  if (result.error) return kit::Fail(*result.error);

  // Undoes the service's sealing in reverse order: base64 decoding first, then AES opening with
  // the one-time key.
  auto opened_b64 = kit::Base64Decode(reply.Response);
  if (!opened_b64) {
    kit::log::Errorsf("Base64 decode the response failed, err=%v", opened_b64.error());
    return kit::Fail(opened_b64.error());
  }
  auto opened = Open(*opened_b64, one_time_key);
  if (!opened) {
    kit::log::Errorsf("Decrypt the response failed, err=%v", opened.error());
    return kit::Fail(opened.error());
  }
  return std::move(*opened);
}

kit::Result<void> KeyService::InitSecurity(std::string_view service_id) {
  KIT_TRY(LoadPubKey());
  auto key = GetKeyWithCrypto(service_id);
  // On failure key_ stays empty, so the next GetKeyWithCrypto asks the service again.
  key_ = key ? *key : std::string();
  if (!key) return kit::Fail(key.error());
  return {};
}

kit::Result<void> KeyService::LoadPubKey() {
  // Fetched at most once per successful reply. An empty PublicPem leaves pub_key_ empty, so the
  // next call fetches again.
  if (!pub_key_.empty()) return {};
  QorvSslPemRequest request;
  QorvSslPemResponse reply;
  auto req = mesh::NewMeshRequest(kit::codec::ValueOf(request),
                                  mesh::WithEventID(std::string(kGetQorvSSLPem)),
                                  mesh::WithTopicType(std::string(kTopicType)));
  auto result = NewClient()->SyncCall(kit::Context(), req, kit::codec::Ref(reply));
  if (result.error) return kit::Fail(*result.error);
  pub_key_ = std::move(reply.PublicPem);
  return {};
}

kit::Result<std::string> KeyService::GetKeyWithCrypto(std::string_view service_id) {
  // A cached key is returned without contacting the service.
  if (!key_.empty()) return key_;
  // now_ supplies both request timestamps.
  const KmsServiceRequest request = NewKmsServiceRequest(service_id, now_());
  kit::log::Infosf("call QORV to get key with crypto");
  auto opened = CallQORV(kGetKeyWithCrypto, kTopicType, pub_key_, request);
  if (!opened) return kit::Fail(opened.error());
  kit::log::Infosf("call QORV to get key with crypto success");
  KmsServiceResponse reply;
  if (auto r = kit::json::Unmarshal(*opened, reply); !r) return kit::Fail(r.error());
  // The first entry whose ServiceId equals service_id wins. If none matches, the error names the
  // requested id.
  for (const KmsKey& k : reply.Result) {
    if (k.ServiceId == service_id) return k.KeyValue;
  }
  return kit::Fail(kit::PlainErrorf("there is no encrypt key for cluster %s", service_id));
}

}  // namespace orvix::qorv
