/*
 * Builds a small test PKI with OpenSSL: a self-signed CA, then a server and a client certificate,
 * each with its own fresh EC P-256 key and signed by the CA, written as PEM files. MakeCert fills
 * in version, serial, validity, names and extensions through AddExt, then signs. Every OpenSSL
 * step feeds one ok flag, and SslErrorText turns the queued OpenSSL error into the message.
 * WritePem recreates each file with the mode it is given, so keys land as 0600. GetTestCerts makes
 * the set once per process in a fresh temporary folder, aborts when it cannot, and removes the
 * folder at exit.
 */
#include "testing/test_certs.h"

#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <system_error>

#include "kit/common/error.h"

namespace kit::testing {
namespace {

// Deleters that let Key and Cert release their OpenSSL objects when the unique_ptr goes out of
// scope.
struct KeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct CertFree {
  void operator()(X509* c) const { X509_free(c); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;
using Cert = std::unique_ptr<X509, CertFree>;

// Takes the oldest queued OpenSSL error and clears the rest, so a later failure never reports a
// leftover; an empty queue gives "unknown error".
std::string SslErrorText() {
  unsigned long e = ERR_get_error();
  ERR_clear_error();
  if (e == 0) return "unknown error";
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  return buf;
}

Result<Key> NewKey() {
  Key k(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
  if (!k) return Fail(PlainErrorf("test certs: key generation: %s", SslErrorText()));
  return k;
}

// Adds one v3 extension in the text form of the openssl configuration
// ("critical,CA:TRUE").
bool AddExt(X509* cert, X509* issuer, int nid, const char* value) {
  // Giving the context both issuer and subject lets "keyid" read the issuer's key identifier and
  // "hash" read the subject's public key.
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (ext == nullptr) return false;
  // Position -1 appends the extension; the local one is freed on both paths.
  bool ok = X509_add_ext(cert, ext, -1) == 1;
  X509_EXTENSION_free(ext);
  return ok;
}

// Null alt_names or usage leaves that extension out; ca picks the basic-constraints and key-usage
// pair.
struct CertRequest {
  const char* common_name;
  bool ca = false;
  const char* alt_names = nullptr;  // subjectAltName text
  const char* usage = nullptr;      // extendedKeyUsage text
};

// A certificate for `key`, signed by `issuer_key` (self-signed when
// `issuer` is null).
Result<Cert> MakeCert(const CertRequest& req, EVP_PKEY* key, X509* issuer, EVP_PKEY* issuer_key,
                      long serial) {
  Cert cert(X509_new());
  if (!cert) return Fail(PlainErrorf("test certs: %s", SslErrorText()));
  X509* c = cert.get();
  // Version value 2 is X.509 v3, which the extensions need.
  bool ok = X509_set_version(c, 2) == 1 && ASN1_INTEGER_set(X509_get_serialNumber(c), serial) == 1;
  // Starts 86400 s in the past, so a peer whose clock lags by less than a day still accepts the
  // certificate.
  ok = ok && X509_gmtime_adj(X509_getm_notBefore(c), -24L * 3600) != nullptr;
  // 10*365*24*3600 = 315,360,000 s ahead, leap days ignored.
  ok = ok && X509_gmtime_adj(X509_getm_notAfter(c), 10L * 365 * 24 * 3600) != nullptr;
  ok = ok && X509_set_pubkey(c, key) == 1;
  X509_NAME* name = X509_get_subject_name(c);
  ok = ok &&
       X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC,
                                  reinterpret_cast<const unsigned char*>("kit test"), -1, -1,
                                  0) == 1 &&
       X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                                  reinterpret_cast<const unsigned char*>(req.common_name), -1, -1,
                                  0) == 1;
  // Self-signed: the issuer name copies this certificate's own subject, which must already be
  // filled in above.
  X509* signer = issuer != nullptr ? issuer : c;
  ok = ok && X509_set_issuer_name(c, X509_get_subject_name(signer)) == 1;
  if (req.ca) {
    ok = ok && AddExt(c, signer, NID_basic_constraints, "critical,CA:TRUE") &&
         AddExt(c, signer, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    ok = ok && AddExt(c, signer, NID_basic_constraints, "critical,CA:FALSE") &&
         AddExt(c, signer, NID_key_usage, "critical,digitalSignature,keyEncipherment");
  }
  ok = ok && AddExt(c, signer, NID_subject_key_identifier, "hash");
  // Only CA-signed certificates get an authority key identifier, taken from the CA's subject key
  // identifier.
  if (issuer != nullptr) ok = ok && AddExt(c, signer, NID_authority_key_identifier, "keyid");
  if (req.alt_names != nullptr) ok = ok && AddExt(c, signer, NID_subject_alt_name, req.alt_names);
  if (req.usage != nullptr) ok = ok && AddExt(c, signer, NID_ext_key_usage, req.usage);
  // issuer_key must be the signer's private key; X509_sign returns the signature length, 0 on
  // failure.
  ok = ok && X509_sign(c, issuer_key, EVP_sha256()) > 0;
  if (!ok) return Fail(PlainErrorf("test certs: make %q: %s", req.common_name, SslErrorText()));
  return cert;
}

// Writes through a fresh file of the given mode (an existing one is replaced).
template <class WriteFn>
Result<void> WritePem(const std::string& path, mode_t mode, WriteFn write) {
  ::unlink(path.c_str());
  // The old file is unlinked first because open applies mode only when it creates the file; an
  // existing file would keep its old permissions.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return Fail(PlainErrorf("test certs: create %s: %s", path, std::strerror(errno)));
  std::FILE* f = ::fdopen(fd, "w");
  // After fdopen succeeds the stream owns fd; on failure fd must be closed here.
  if (f == nullptr) {
    ::close(fd);
    return Fail(PlainErrorf("test certs: open %s", path));
  }
  bool ok = write(f);
  // fclose runs even when the write failed, so the stream is always released, and a failed flush
  // also fails the write.
  ok = std::fclose(f) == 0 && ok;
  if (!ok) return Fail(PlainErrorf("test certs: write %s: %s", path, SslErrorText()));
  return {};
}

Result<void> WriteCert(const std::string& path, X509* cert) {
  return WritePem(path, 0644, [&](std::FILE* f) { return PEM_write_X509(f, cert) == 1; });
}

Result<void> WriteKey(const std::string& path, EVP_PKEY* key) {
  return WritePem(path, 0600, [&](std::FILE* f) {
    return PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
  });
}

}  // namespace

TestCerts TestCertsIn(const std::string& dir) {
  TestCerts t;
  t.dir = dir;
  t.ca = dir + "/ca.pem";
  t.server_cert = dir + "/server-cert.pem";
  t.server_key = dir + "/server-key.pem";
  t.client_cert = dir + "/cert.pem";
  t.client_key = dir + "/key.pem";
  return t;
}

Result<TestCerts> MakeTestCerts(const std::string& dir) {
  std::error_code ec;
  // Returns true only when it created a folder, so only a new folder is set to 0700; an existing
  // one keeps its mode.
  if (std::filesystem::create_directories(dir, ec)) {
    std::filesystem::permissions(dir, std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::replace, ec);
  }
  if (ec) return Fail(PlainErrorf("test certs: create %s: %s", dir, ec.message()));
  TestCerts t = TestCertsIn(dir);

  auto ca_key = NewKey();
  if (!ca_key) return Fail(ca_key.error());
  // Serials 1, 2 and 3 keep the three certificates distinct under the one issuer.
  auto ca = MakeCert({.common_name = "kit test CA", .ca = true}, ca_key->get(), nullptr,
                     ca_key->get(), 1);
  if (!ca) return Fail(ca.error());

  auto server_key = NewKey();
  if (!server_key) return Fail(server_key.error());
  auto server = MakeCert({.common_name = "localhost",
                          .alt_names = "DNS:localhost,IP:127.0.0.1,IP:::1",
                          .usage = "serverAuth"},
                         server_key->get(), ca->get(), ca_key->get(), 2);
  if (!server) return Fail(server.error());

  auto client_key = NewKey();
  if (!client_key) return Fail(client_key.error());
  auto client = MakeCert({.common_name = "kit test client", .usage = "clientAuth"},
                         client_key->get(), ca->get(), ca_key->get(), 3);
  if (!client) return Fail(client.error());

  // Nothing is written until all three certificates exist.
  KIT_TRY(WriteCert(t.ca, ca->get()));
  KIT_TRY(WriteCert(t.server_cert, server->get()));
  KIT_TRY(WriteKey(t.server_key, server_key->get()));
  KIT_TRY(WriteCert(t.client_cert, client->get()));
  KIT_TRY(WriteKey(t.client_key, client_key->get()));
  return t;
}

const TestCerts& GetTestCerts() {
  // A function-local static is initialised once even when several threads call first; the rest
  // wait for it.
  static const TestCerts* certs = [] {
    const char* tmp = std::getenv("TMPDIR");
    // An unset or empty TMPDIR falls back to /tmp.
    std::string tmpl =
        std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/kit-test-certs.XXXXXX";
    if (::mkdtemp(tmpl.data()) == nullptr) {
      std::fprintf(stderr, "test certs: mkdtemp %s: %s\n", tmpl.c_str(), std::strerror(errno));
      std::abort();
    }
    auto made = MakeTestCerts(tmpl);
    if (!made) {
      std::fprintf(stderr, "%s\n", made.error().Text().c_str());
      std::abort();
    }
    // atexit takes a plain function pointer, so the captureless lambda reaches the path through
    // this static rather than a capture.
    static std::string dir = tmpl;
    std::atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(dir, ec);
    });
    // Never freed, so the returned reference stays valid until the process ends, atexit handlers
    // included.
    return new TestCerts(std::move(*made));
  }();
  return *certs;
}

}  // namespace kit::testing
