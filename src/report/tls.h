// Loading the TLS material of the controller client from PEM files, checked
// up front so that a bad file stops the daemon at start-up rather than at
// its first report. What is handed on to the HTTPS library is re-encoded
// from what was parsed, so only certificates and keys that parsed are used.
#pragma once

#include <string>

#include "base/error.h"

namespace report {

// Every certificate in the PEM file at path, re-encoded as PEM; blocks of
// other types and blocks that do not parse are skipped. Errors: the file
// system's error unchanged; "no certificates in PATH" when none parsed.
base::Result<std::string> LoadRoots(const std::string& path);

// A client certificate chain and its private key.
struct KeyPair {
  std::string chain_pem;  // the CERTIFICATE blocks, leaf first
  std::string key_pem;    // the key, unencrypted PKCS #8
  KeyPair() = default;
  KeyPair(KeyPair&&) = default;
  KeyPair& operator=(KeyPair&&) = default;
  ~KeyPair();  // wipes the key text
};

// Loads and checks the pair: the certificate file must hold a CERTIFICATE
// block, the key file a "... PRIVATE KEY" block that parses and matches the
// leaf certificate. Errors: the file system's error unchanged, or the
// loader's "tls: ..." message.
base::Result<KeyPair> LoadKeyPair(const std::string& cert_path, const std::string& key_path);

}  // namespace report
