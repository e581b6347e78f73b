// TestCerts: a throw-away certificate authority and the certificates that
// tests and local tools need for TLS peers.
//
// One folder holds:
//   ca.pem                        the test CA's certificate
//   server-cert.pem, server-key.pem  a server certificate for 127.0.0.1, ::1
//                                 and localhost, signed by the CA
//   cert.pem, key.pem             a client certificate signed by the CA
// so that the folder serves both as a server's TLS settings and as a
// client's certificate folder (ca.pem, cert.pem, key.pem). Keys are EC P-256,
// written 0600; certificates are valid from a day ago for ten years.
//
// Thread-safety: GetTestCerts may be called from any thread; the set is made
// once per process in a fresh temporary folder that is removed at exit.
#pragma once

#include <string>

#include "kit/common/result.h"

namespace kit::testing {

struct TestCerts {
  std::string dir;  // the folder holding the files below
  std::string ca;   // paths
  std::string server_cert, server_key;
  std::string client_cert, client_key;
};

// The process's certificate set; aborts the process when it cannot be made
// (a test cannot go on without it).
const TestCerts& GetTestCerts();

// Makes a fresh set in `dir` (created 0700 when missing), replacing files of
// the same names.
Result<TestCerts> MakeTestCerts(const std::string& dir);

// The set's paths in `dir`, without checking that the files exist.
TestCerts TestCertsIn(const std::string& dir);

}  // namespace kit::testing
