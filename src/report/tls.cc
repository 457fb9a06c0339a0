/*
 * Turns PEM files into text for the HTTPS client, or into an error message. PemBlocks splits a
 * file into labelled binary blocks; LoadRoots keeps the certificates that parse, while LoadKeyPair
 * passes the blocks to ChainPem and ParseKey, then checks the key against the first certificate.
 * OpenSSL objects are held by owning pointers, its error queue is emptied after parsing, and the
 * key file's text and blocks are overwritten once used.
 */
#include "report/tls.h"

#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <climits>
#include <expected>
#include <memory>
#include <utility>
#include <vector>

#include "base/files.h"

namespace report {

namespace {

// type is the label from the BEGIN line, der the decoded bytes, which for a key file are secret
// until Wipe runs.
struct PemBlock {
  std::string type;
  std::string der;
};

struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
struct KeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using BioPtr = std::unique_ptr<BIO, BioFree>;
using X509Ptr = std::unique_ptr<X509, X509Free>;
using KeyPtr = std::unique_ptr<EVP_PKEY, KeyFree>;

// The PEM blocks of data in order; text between blocks is skipped, a
// malformed block ends the list.
std::vector<PemBlock> PemBlocks(const std::string& data) {
  std::vector<PemBlock> blocks;
  // BIO_new_mem_buf takes an int length, so larger input yields no blocks, and callers report it
  // as holding none.
  if (data.size() > INT_MAX) return blocks;
  // The BIO reads data in place without copying, so data has to outlive it.
  BioPtr bio(BIO_new_mem_buf(data.data(), static_cast<int>(data.size())));
  while (bio) {
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* der = nullptr;
    long len = 0;
    if (PEM_read_bio(bio.get(), &name, &header, &der, &len) != 1) break;
    blocks.push_back(PemBlock{name, std::string(reinterpret_cast<char*>(der), static_cast<size_t>(len))});
    OPENSSL_free(name);
    OPENSSL_free(header);
    // The block may be a private key, so its buffer is zeroed before being freed.
    OPENSSL_clear_free(der, static_cast<size_t>(len));
  }
  ERR_clear_error();  // the end of input is reported as an error
  return blocks;
}

X509Ptr ParseCert(const std::string& der) {
  // d2i_X509 advances the pointer it is given, hence the local p; a parse failure gives a null
  // result.
  auto p = reinterpret_cast<const unsigned char*>(der.data());
  return X509Ptr(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
}

std::string BioText(BIO* bio) {
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  // data points into the BIO's own buffer, so the text is copied out before the BIO goes away.
  return std::string(data, static_cast<size_t>(n));
}

std::string SkippedTypes(const std::vector<PemBlock>& blocks) {
  std::string s = "[";
  for (size_t i = 0; i < blocks.size(); i++) s += (i ? " " : "") + blocks[i].type;
  return s + "]";
}

bool IsKeyType(const std::string& t) {
  // The suffix is 12 characters with its leading space: "RSA PRIVATE KEY" has 15, so the
  // comparison starts at 3 and matches.
  return t == "PRIVATE KEY" || (t.size() > 12 && t.compare(t.size() - 12, 12, " PRIVATE KEY") == 0);
}

base::Result<std::string> ChainPem(const std::vector<PemBlock>& blocks) {
  BioPtr out(BIO_new(BIO_s_mem()));
  bool any = false;
  for (const auto& b : blocks) {
    if (b.type != "CERTIFICATE") continue;
    PEM_write_bio(out.get(), "CERTIFICATE", "", reinterpret_cast<const unsigned char*>(b.der.data()),
                  static_cast<long>(b.der.size()));
    any = true;
  }
  if (any) return BioText(out.get());
  if (blocks.empty()) return base::Fail("tls: failed to find any PEM data in certificate input");
  return base::Fail("tls: failed to find \"CERTIFICATE\" PEM block in certificate input after skipping PEM "
                    "blocks of the following types: " +
                    SkippedTypes(blocks));
}

// The first block with a key label decides: if it does not parse, later ones are not tried.
base::Result<KeyPtr> ParseKey(const std::vector<PemBlock>& blocks) {
  for (const auto& b : blocks) {
    if (!IsKeyType(b.type)) continue;
    auto p = reinterpret_cast<const unsigned char*>(b.der.data());
    KeyPtr key(d2i_AutoPrivateKey(nullptr, &p, static_cast<long>(b.der.size())));
    ERR_clear_error();
    if (!key) return base::Fail("tls: failed to parse private key");
    return key;
  }
  if (blocks.empty()) return base::Fail("tls: failed to find any PEM data in key input");
  for (const auto& b : blocks)
    if (b.type == "CERTIFICATE")
      return base::Fail("tls: found a certificate rather than a key in the PEM for the private key");
  return base::Fail("tls: failed to find PEM block with type ending in \"PRIVATE KEY\" in key input after "
                    "skipping PEM blocks of the following types: " +
                    SkippedTypes(blocks));
}

void Wipe(std::vector<PemBlock>& blocks) {
  for (auto& b : blocks) OPENSSL_cleanse(b.der.data(), b.der.size());
}

}  // namespace

KeyPair::~KeyPair() { OPENSSL_cleanse(key_pem.data(), key_pem.size()); }

base::Result<std::string> LoadRoots(const std::string& path) {
  auto data = base::ReadFile(path);
  if (!data) return std::unexpected(data.error());
  BioPtr out(BIO_new(BIO_s_mem()));
  int n = 0;
  for (const auto& b : PemBlocks(*data)) {
    if (b.type != "CERTIFICATE") continue;
    X509Ptr cert = ParseCert(b.der);
    if (!cert) continue;
    PEM_write_bio_X509(out.get(), cert.get());
    n++;
  }
  ERR_clear_error();
  if (n == 0) return base::Fail("no certificates in " + path);
  return BioText(out.get());
}

base::Result<KeyPair> LoadKeyPair(const std::string& cert_path, const std::string& key_path) {
  auto cert_data = base::ReadFile(cert_path);
  if (!cert_data) return std::unexpected(cert_data.error());
  auto key_data = base::ReadFile(key_path);
  if (!key_data) return std::unexpected(key_data.error());
  std::vector<PemBlock> certs = PemBlocks(*cert_data);
  std::vector<PemBlock> keys = PemBlocks(*key_data);
  // The decoded blocks now hold the key, so the file's text is no longer needed.
  OPENSSL_cleanse(key_data->data(), key_data->size());
  auto chain = ChainPem(certs);
  auto key = ParseKey(keys);
  // Both results are computed before either is checked, so the key blocks are wiped on the error
  // paths too.
  Wipe(keys);
  if (!chain) return std::unexpected(chain.error());
  if (!key) return std::unexpected(key.error());
  // The first CERTIFICATE block is taken as the leaf, the one the key must match.
  X509Ptr leaf;
  for (const auto& b : certs)
    if (b.type == "CERTIFICATE") {
      leaf = ParseCert(b.der);
      break;
    }
  ERR_clear_error();
  if (!leaf) return base::Fail("x509: malformed certificate");
  if (X509_check_private_key(leaf.get(), key->get()) != 1) {
    ERR_clear_error();
    return base::Fail("tls: private key does not match public key");
  }
  KeyPair pair;
  pair.chain_pem = std::move(*chain);
  BioPtr out(BIO_new(BIO_s_mem()));
  // The null cipher leaves the key text unencrypted.
  PEM_write_bio_PrivateKey(out.get(), key->get(), nullptr, nullptr, 0, nullptr, nullptr);
  pair.key_pem = BioText(out.get());
  // BioText made a copy; this clears the one still in the BIO's buffer.
  char* mem = nullptr;
  long n = BIO_get_mem_data(out.get(), &mem);
  OPENSSL_cleanse(mem, static_cast<size_t>(n));
  return pair;
}

}  // namespace report
