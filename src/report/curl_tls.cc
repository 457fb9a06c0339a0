/*
 * Reads the configured TLS files into memory and installs them on a libcurl easy handle.
 * LoadTLSMaterial does the file work and can fail; ApplyTLS then only hands the handle pointers
 * into the loaded strings, so the material must be neither moved, changed nor destroyed while the
 * handle is in use.
 */
#include "report/curl_tls.h"

#include <expected>
#include <mutex>
#include <utility>

namespace report {

namespace {

// The blob struct may be a local because libcurl takes over its pointer and length; the bytes of
// data are not copied and must stay in place.
void SetBlob(CURL* easy, CURLoption opt, const std::string& data) {
  curl_blob blob{const_cast<char*>(data.data()), data.size(), CURL_BLOB_NOCOPY};
  curl_easy_setopt(easy, opt, &blob);
}

}  // namespace

// The result is kept: after a failed first call every later one returns false without another try.
bool CurlInit() {
  static std::once_flag once;
  static CURLcode rc;
  std::call_once(once, [] { rc = curl_global_init(CURL_GLOBAL_DEFAULT); });
  return rc == CURLE_OK;
}

base::Result<TLSMaterial> LoadTLSMaterial(const TLSFiles& cfg) {
  TLSMaterial m;
  if (!cfg.CAFile.empty()) {
    auto roots = LoadRoots(cfg.CAFile);
    // Failing here matters: an empty roots_pem would make ApplyTLS use the system's roots instead.
    if (!roots) return std::unexpected(roots.error());
    m.roots_pem = std::move(*roots);
  }
  // With only one of the two paths set, neither file is read and key_pair stays empty.
  if (!cfg.ClientCert.empty() && !cfg.ClientKey.empty()) {
    auto pair = LoadKeyPair(cfg.ClientCert, cfg.ClientKey);
    if (!pair) return std::unexpected(pair.error());
    m.key_pair = std::move(*pair);
  }
  return m;
}

void ApplyTLS(CURL* easy, const TLSMaterial& m) {
  curl_easy_setopt(easy, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
  // The value 2 makes libcurl match the certificate's name against the URL's host.
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
  // Without ca_file the library's own default roots stay: the system's
  // bundle, wherever the distribution keeps it.
  if (m.roots_pem) {
    // Only these roots: no default bundle file or directory besides.
    curl_easy_setopt(easy, CURLOPT_CAINFO, static_cast<char*>(nullptr));
    curl_easy_setopt(easy, CURLOPT_CAPATH, static_cast<char*>(nullptr));
    SetBlob(easy, CURLOPT_CAINFO_BLOB, *m.roots_pem);
  }
  if (m.key_pair) {
    SetBlob(easy, CURLOPT_SSLCERT_BLOB, m.key_pair->chain_pem);
    curl_easy_setopt(easy, CURLOPT_SSLCERTTYPE, "PEM");
    SetBlob(easy, CURLOPT_SSLKEY_BLOB, m.key_pair->key_pem);
    curl_easy_setopt(easy, CURLOPT_SSLKEYTYPE, "PEM");
  }
}

}  // namespace report
