/*
 * Stands in for the platform's key service behind a FakeSidecar, keeping one RSA key pair made at
 * construction. Attach registers two event responders that share the same Impl through a
 * shared_ptr; each answer runs under Impl::mu, first counting the request, then applying any
 * scripted failure from FailNext, and then answering. A key request is opened in stages: envelope
 * JSON, RSA-opened one-time key, AES-opened request JSON, then field checks. Any failed stage
 * becomes a recorded refusal, and a request that passes gets a key reply sealed under the same
 * one-time key, unless SetFault changes the answer.
 */
#include "testing/fake_key_service.h"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <map>
#include <mutex>

#include "kit/common/base64.h"
#include "kit/common/cipher.h"
#include "kit/common/json_value.h"
#include "kit/common/message.h"
#include "testing/fake_sidecar.h"

namespace kit::testing {

namespace {

// "YYYY-MM-DD hh:mm:ss".
bool IsTimeText(std::string_view s) {
  // Exactly 19 characters, with separators at fixed positions: index 10 must be a space, indexes 4
  // and 7 (below 10) must be '-', indexes 13 and 16 must be ':', and every other index must be a
  // decimal digit.
  if (s.size() != 19) return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    const bool sep = i == 4 || i == 7 || i == 10 || i == 13 || i == 16;
    if (sep) {
      if (c != (i == 10 ? ' ' : (i < 10 ? '-' : ':'))) return false;
    } else if (c < '0' || c > '9') {
      return false;
    }
  }
  return true;
}

// Only 0-9 and A-F count, so a 32-character key that has any lower-case hex digit is refused.
bool IsUpperHexKey(std::string_view s) {
  if (s.size() != 32) return false;
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'))) return false;
  }
  return true;
}

// Sets no application properties, unlike ErrorReply, so a success shows only in the body envelope
// with errorCode "0".
MessagePtr SuccessReply(const json::Value& data) {
  auto m = std::make_shared<Message>();
  json::Value env = json::Value::object();
  env["errorCode"] = "0";
  env["errorMsg"] = "";
  env["response"] = data;
  m->Body = json::Dump(env);
  return m;
}

// Failure is reported twice, in the application properties and in the body envelope with a null
// "response", so a client that checks either one sees it.
MessagePtr ErrorReply(const std::string& code, const std::string& message) {
  auto m = std::make_shared<Message>();
  m->SetAppProperty("RetStatus", "F");
  m->SetAppProperty("RetMsgCode", code);
  m->SetAppProperty("RetMessage", message);
  json::Value env = json::Value::object();
  env["errorCode"] = code;
  env["errorMsg"] = message;
  env["response"] = nullptr;
  m->Body = json::Dump(env);
  return m;
}

// A missing key, or a value that is not a string, gives "", so a field sent as a number fails
// every equality check that follows.
std::string TextOf(const json::Value& v, std::string_view key) {
  auto it = v.find(std::string(key));
  return it != v.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

// Shared by the FakeKeyService and by the responder lambdas made in Attach. pkey and public_pem
// are written only in the constructor, and every other field is guarded by mu.
struct FakeKeyService::Impl {
  // Owned here and released by the destructor; it stays null when key generation failed.
  EVP_PKEY* pkey = nullptr;
  std::string public_pem;

  mutable std::mutex mu;
  std::map<std::string, std::string> keys;
  std::string answer_as;
  Fault fault = Fault::kNone;
  // Above 0, this many more requests fail, counting down; below 0, every request fails; at 0,
  // requests are served normally.
  int fail_next = 0;
  std::string fail_code;
  std::string fail_message;
  std::size_t pem_requests = 0;
  std::size_t key_requests = 0;
  std::vector<std::string> opened;
  std::vector<std::string> refusals;

  ~Impl() { EVP_PKEY_free(pkey); }

  // The scripted failure for this request, if one is due. Takes `mu`.
  MessagePtr DueFailure() {
    // Example: FailNext(2, ...) sets 2, and the first two requests fail as it drops to 1 and then
    // 0. The third request finds 0 and is served.
    if (fail_next == 0) return nullptr;
    // A negative count is never decremented, so -1 keeps failing until FailNext is called again.
    if (fail_next > 0) --fail_next;
    return ErrorReply(fail_code, fail_message);
  }

  // Each refusal carries kRefusalCode with the reason as its message, and the reason is also kept
  // for Refusals().
  MessagePtr Refuse(const std::string& why) {
    refusals.push_back(why);
    return ErrorReply(std::string(kRefusalCode), why);
  }

  // Calls EVP_PKEY_decrypt twice. The first call passes no output buffer and only sets len to an
  // upper bound; the second call decrypts and sets len to the real length, so out is cut down
  // again. The context is freed on both the success and the failure path.
  Result<std::string> RsaDecrypt(std::string_view in) const {
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(pkey, nullptr);
    if (ctx == nullptr) return Fail(Error("no context"));
    std::string out;
    std::size_t len = 0;
    const auto* data = reinterpret_cast<const unsigned char*>(in.data());
    const bool ok = EVP_PKEY_decrypt_init(ctx) > 0 &&
                    EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING) > 0 &&
                    EVP_PKEY_decrypt(ctx, nullptr, &len, data, in.size()) > 0;
    if (ok) {
      out.resize(len);
      if (EVP_PKEY_decrypt(ctx, reinterpret_cast<unsigned char*>(out.data()), &len, data,
                           in.size()) > 0) {
        out.resize(len);
        EVP_PKEY_CTX_free(ctx);
        return out;
      }
    }
    EVP_PKEY_CTX_free(ctx);
    return Fail(Error("RSA decryption failed"));
  }

  MessagePtr AnswerPem() {
    std::lock_guard lock(mu);
    // Counted before any scripted failure, so PemRequests includes requests that were failed on
    // purpose.
    ++pem_requests;
    if (auto f = DueFailure()) return f;
    json::Value data = json::Value::object();
    // With kBadPem the answer is still a success envelope, and only the PEM content differs.
    data["publicPem"] = fault == Fault::kBadPem
                            ? "-----BEGIN PUBLIC KEY-----\nbm90IGEga2V5\n-----END PUBLIC KEY-----\n"
                            : public_pem;
    return SuccessReply(data);
  }

  MessagePtr AnswerKey(const Message& request) {
    std::lock_guard lock(mu);
    // Counted before the scripted failure and before any check, so refused requests are counted
    // too.
    ++key_requests;
    if (auto f = DueFailure()) return f;
    auto envelope = json::Parse(request.Body);
    if (!envelope || !envelope->is_object()) return Refuse("envelope is not a JSON object");
    if (TextOf(*envelope, "cryptoAlgorithm") != "rsa") return Refuse("cryptoAlgorithm is not rsa");
    auto sealed_key = Base64Decode(TextOf(*envelope, "key"));
    if (!sealed_key) return Refuse("key is not base64");
    auto one_time_key = RsaDecrypt(*sealed_key);
    if (!one_time_key) return Refuse("key does not open with the private key");
    if (!IsUpperHexKey(*one_time_key)) return Refuse("one-time key is not 32 upper-case hex");
    auto sealed = Base64Decode(TextOf(*envelope, "request"));
    if (!sealed) return Refuse("request is not base64");
    // Built from the 32 decrypted hex characters. It is kept so that the reply is sealed under the
    // same one-time key.
    const AES aes = NewAES("PKCS5", "GCM", *one_time_key);
    auto plain = aes.Decrypt(*sealed);
    if (!plain) return Refuse("request does not open: " + plain.error().Text());
    // Recorded as soon as the AES layer opens, so requests that are later refused for a bad field
    // still appear in OpenedRequests.
    opened.push_back(*plain);
    auto req = json::Parse(*plain);
    if (!req || !req->is_object()) return Refuse("request is not a JSON object");
    // Read here but checked only after all the other fields, so an empty serviceId is reported
    // only when every other check has passed.
    const std::string service_id = TextOf(*req, "serviceId");
    if (TextOf(*req, "keyType") != "AES256") return Refuse("keyType is not AES256");
    if (TextOf(*req, "systemType") != "ZU") return Refuse("systemType is not ZU");
    if (TextOf(*req, "expireTime") != "9999-12-31 23:59:59") return Refuse("bad expireTime");
    if (TextOf(*req, "operator") != "mardo") return Refuse("operator is not mardo");
    if (!IsTimeText(TextOf(*req, "effectTime")) || !IsTimeText(TextOf(*req, "requestTime"))) {
      return Refuse("bad effectTime or requestTime");
    }
    if (service_id.empty()) return Refuse("serviceId is empty");

    json::Value reply = json::Value::object();
    reply["serviceId"] = service_id;
    // The reply's times echo the request's requestTime, not the clock.
    reply["responseTime"] = TextOf(*req, "requestTime");
    reply["result"] = json::Value::array();
    // Only a service given a key with SetKey gets one entry; any other service gets an empty
    // "result" array.
    if (auto k = keys.find(service_id); k != keys.end()) {
      json::Value key = json::Value::object();
      // AnswerAs changes only the serviceId inside the key entry; the outer reply and keyId still
      // use the ID that was asked for.
      key["serviceId"] = answer_as.empty() ? service_id : answer_as;
      key["systemType"] = "ZU";
      key["keyType"] = "AES256";
      key["keyId"] = "k-" + service_id;
      key["keyVersion"] = "1";
      key["keyValue"] = k->second;
      key["state"] = 1;
      key["effectTime"] = TextOf(*req, "effectTime");
      key["expireTime"] = "9999-12-31 23:59:59";
      key["creator"] = "qorv";
      key["createTime"] = TextOf(*req, "requestTime");
      key["modifier"] = "qorv";
      key["lastUpdate"] = TextOf(*req, "requestTime");
      reply["result"].push_back(key);
    }
    const std::string other_key(32, 'F');
    // kReplyForeignSeal seals under a fixed key of 32 'F' characters instead of the request's
    // one-time key.
    auto sealed_reply = fault == Fault::kReplyForeignSeal
                            ? NewAES("PKCS5", "GCM", other_key).Encrypt(json::Dump(reply))
                            : aes.Encrypt(json::Dump(reply));
    if (!sealed_reply) return Refuse("reply does not seal: " + sealed_reply.error().Text());
    json::Value data = json::Value::object();
    // With kReplyNotBase64 the sealed reply is built but thrown away, and the text put in its
    // place is not base64.
    data["response"] =
        fault == Fault::kReplyNotBase64 ? "%%not base64%%" : Base64Encode(*sealed_reply);
    return SuccessReply(data);
  }
};

// If key generation fails, pkey stays null and public_pem stays empty; ok() reports this and the
// object is left otherwise unchanged.
FakeKeyService::FakeKeyService() : impl_(std::make_shared<Impl>()) {
  impl_->pkey = EVP_RSA_gen(2048);
  if (impl_->pkey == nullptr) return;
  BIO* bio = BIO_new(BIO_s_mem());
  if (bio != nullptr && PEM_write_bio_PUBKEY(bio, impl_->pkey) == 1) {
    char* data = nullptr;
    const long n = BIO_get_mem_data(bio, &data);
    impl_->public_pem.assign(data, static_cast<std::size_t>(n));
  }
  BIO_free(bio);
}

FakeKeyService::~FakeKeyService() = default;

bool FakeKeyService::ok() const { return impl_->pkey != nullptr && !impl_->public_pem.empty(); }

// Each lambda holds its own copy of the shared_ptr, so the answering state outlives this object as
// long as the sidecar keeps the responders.
void FakeKeyService::Attach(FakeSidecar& sidecar) {
  // The responders keep the state alive for as long as the sidecar holds them.
  std::shared_ptr<Impl> impl = impl_;
  sidecar.SetEventResponder(
      "GetQorvSSLPem", [impl](const ReceivedFrame&) { return Step::Reply(impl->AnswerPem()); });
  sidecar.SetEventResponder("GetKeyWithCrypto", [impl](const ReceivedFrame& f) {
    // A frame that did not decode into a message is answered with an error frame instead of a
    // key-service reply, and is not counted.
    if (!f.message) return Step::ErrorFrame("SY99999999", "unreadable frame");
    return Step::Reply(impl->AnswerKey(*f.message));
  });
}

// A second call for the same service replaces its key.
void FakeKeyService::SetKey(std::string_view service_id, std::string_view key) {
  std::lock_guard lock(impl_->mu);
  impl_->keys[std::string(service_id)] = std::string(key);
}

void FakeKeyService::AnswerAs(std::string_view service_id) {
  std::lock_guard lock(impl_->mu);
  impl_->answer_as = std::string(service_id);
}

void FakeKeyService::SetFault(Fault fault) {
  std::lock_guard lock(impl_->mu);
  impl_->fault = fault;
}

void FakeKeyService::FailNext(int n, std::string code, std::string message) {
  std::lock_guard lock(impl_->mu);
  impl_->fail_next = n;
  impl_->fail_code = std::move(code);
  impl_->fail_message = std::move(message);
}

// Read without taking the lock, because public_pem is written only in the constructor.
const std::string& FakeKeyService::PublicPem() const { return impl_->public_pem; }

std::size_t FakeKeyService::PemRequests() const {
  std::lock_guard lock(impl_->mu);
  return impl_->pem_requests;
}

std::size_t FakeKeyService::KeyRequests() const {
  std::lock_guard lock(impl_->mu);
  return impl_->key_requests;
}

std::vector<std::string> FakeKeyService::OpenedRequests() const {
  std::lock_guard lock(impl_->mu);
  return impl_->opened;
}

std::vector<std::string> FakeKeyService::Refusals() const {
  std::lock_guard lock(impl_->mu);
  return impl_->refusals;
}

}  // namespace kit::testing
