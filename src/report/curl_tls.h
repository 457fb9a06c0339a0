// The TLS side of every connection to a controller, shared by the report
// client and the doctor command's reachability check so that both judge a
// controller by the same rules.
#pragma once

#include <curl/curl.h>

#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "report/tls.h"

namespace report {

// libcurl's global set-up, run once for the process (it is not
// thread-safe itself). False when it failed.
bool CurlInit();

// The trust roots and client certificate a configuration asks for.
struct TLSMaterial {
  std::optional<std::string> roots_pem;  // ca_file's certificates; none: the system's roots
  std::optional<KeyPair> key_pair;       // when client_cert and client_key are both set
};

// The files of the configuration's TLS keys; empty for none.
struct TLSFiles {
  std::string CAFile;      // ca_file
  std::string ClientCert;  // client_cert
  std::string ClientKey;   // client_key
};

// Loads and checks the material. Errors: an unreadable ca_file's file-system
// error unchanged; "no certificates in PATH"; the key pair loader's error.
base::Result<TLSMaterial> LoadTLSMaterial(const TLSFiles& files);

// Sets TLS 1.2 or later, peer and host-name verification, only the roots of
// `m` when it has any, and its client certificate. libcurl keeps pointers
// into `m` (no copies of the key), so `m` must outlive every transfer of
// `easy`.
void ApplyTLS(CURL* easy, const TLSMaterial& m);

}  // namespace report
