// The controller client: posts each report over HTTPS to the configured
// controllers in turn until one answers with a desired state.
//
// Transport (libcurl with OpenSSL): TLS 1.2 or later; the controller's
// certificate verified against only the certificates of `ca_file` when it is
// set, else the system's roots, and its host name against the URL's host; the
// client certificate of `client_cert`/`client_key` offered when both are set;
// proxies from the standard environment variables; connect and TLS handshake
// bounded at 10 s and a whole attempt at 30 s; idle connections kept for
// reuse and closed after 90 s; redirects are not followed (a 3xx answer is a
// failed attempt). The node token goes only into the Authorization header,
// never into an error message.
//
// Fixed after New: the settings and the TLS material. `Version` is set
// by the caller before the first Send and only read afterwards. Send calls
// are serialised on an internal mutex: they share one transfer handle and
// its connection cache (the daemon calls Send from its main loop only).
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "records/records.h"
#include "report/curl_tls.h"

namespace report {

// What the client takes of the agent's configuration.
struct ClientSettings {
  std::vector<std::string> Controllers;  // base URLs, tried in this order
  std::string NodeToken;
  TLSFiles TLS;
};

class Client {
 public:
  static constexpr std::string_view kReportPath = "/api/agent/v1/lve/report";
  static constexpr size_t kMaxBody = 16777216;  // answer bytes read at most
  static constexpr std::chrono::seconds kAttemptTimeout{30};
  static constexpr std::chrono::seconds kConnectTimeout{10};  // TCP and TLS
  static constexpr long kMaxIdleSeconds = 90;

  // Loads and checks the TLS material. Errors: an unreadable ca_file's
  // file-system error unchanged; "no certificates in PATH"; the key pair
  // loader's error unchanged.
  static base::Result<std::unique_ptr<Client>> New(ClientSettings settings);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  std::string Version;  // sent as User-Agent "varnholt-lve/<Version>"

  // Encodes req once and posts it to each controller base (trailing slashes
  // removed, kReportPath appended) in configured order; the first 2xx answer
  // that decodes wins. Errors: the encoder's error (nothing sent), or "all
  // controllers failed: " with each attempt's message joined by "; ":
  //   Post "URL": <cause>        transport failure, cancellation, deadline
  //   URL: HTTP 503: <text>      first 300 body bytes, trimmed
  //   URL: bad response: <err>   2xx answer that does not decode
  // ctx cancels the attempt in progress at once; after its deadline every
  // remaining controller fails without being contacted.
  base::Result<records::Desired> Send(const base::Context& ctx, const records::Request& req);
  // Send with the body already encoded (EncodeRequest), so that a caller
  // can free the records it no longer needs while the exchange runs.
  // `between`, when set, is called on this thread at each wake of the wait
  // for an answer (at least every 200 ms): the daemon samples there while a
  // controller is slow. Time spent in it counts against the deadlines.
  base::Result<records::Desired> SendEncoded(const base::Context& ctx, const std::string& body,
                                             const std::function<void()>& between = {});

 private:
  struct Http;
  Client(ClientSettings settings, std::unique_ptr<Http> http);
  // One attempt against one URL with the encoded body.
  base::Result<records::Desired> send(const base::Context& ctx, const std::string& url, const std::string& body,
                                      const std::function<void()>& between);

  const ClientSettings settings_;
  std::unique_ptr<Http> http_;
};

}  // namespace report
