#include "report/client.h"

#include <curl/curl.h>

#include <algorithm>
#include <expected>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "base/quote.h"
#include "records/codec.h"
#include "report/curl_tls.h"

namespace report {

namespace {

struct SlistFree {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using Slist = std::unique_ptr<curl_slist, SlistFree>;

// What one attempt collects from the answer.
struct Answer {
  std::string body;
  bool truncated = false;     // stopped at Client::kMaxBody
  bool final_status = false;  // the status line read is not an interim 1xx
  bool headers_done = false;  // the final answer's header block is complete
};

size_t OnBody(char* data, size_t size, size_t n, void* user) {
  auto* a = static_cast<Answer*>(user);
  size_t len = size * n;
  if (a->body.size() + len > Client::kMaxBody) {
    a->body.append(data, Client::kMaxBody - a->body.size());
    a->truncated = true;
    return 0;  // ends the transfer: bytes beyond the limit are not read
  }
  a->body.append(data, len);
  return len;
}

size_t OnHeader(char* data, size_t size, size_t n, void* user) {
  auto* a = static_cast<Answer*>(user);
  std::string_view line(data, size * n);
  if (line.starts_with("HTTP/")) {
    size_t sp = line.find(' ');
    a->final_status = sp == std::string_view::npos || line.substr(sp + 1, 1) != "1";
    a->headers_done = false;
  } else if (base::TrimSpace(line).empty() && a->final_status) {
    a->headers_done = true;
  }
  return size * n;
}

// Header values travel verbatim; a control character would let a value
// (such as a token) smuggle in further header lines.
bool ValidHeaderValue(std::string_view v) {
  return std::none_of(v.begin(), v.end(), [](char c) {
    auto u = static_cast<unsigned char>(c);
    return (u < 0x20 && u != '\t') || u == 0x7f;
  });
}

std::string Joined(const std::vector<std::string>& parts, std::string_view sep) {
  std::string s;
  for (size_t i = 0; i < parts.size(); i++) {
    if (i) s += sep;
    s += parts[i];
  }
  return s;
}

}  // namespace

struct Client::Http {
  std::mutex mu;  // one transfer at a time on the handles below
  CURL* easy = nullptr;
  // Shared with cancellation callbacks, which may still be running on
  // another thread when the client goes away.
  std::shared_ptr<CURLM> multi;
  // TLS material handed to libcurl without copying; fixed after New.
  TLSMaterial tls;

  ~Http() {
    if (easy) curl_easy_cleanup(easy);
  }
};

namespace {

// Options that hold for every attempt.
void Configure(CURL* easy, const TLSMaterial& tls) {
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  ApplyTLS(easy, tls);
  curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(Client::kConnectTimeout.count() * 1000));
  curl_easy_setopt(easy, CURLOPT_MAXAGE_CONN, Client::kMaxIdleSeconds);
  curl_easy_setopt(easy, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(easy, CURLOPT_POST, 1L);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, OnBody);
  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, OnHeader);
}

}  // namespace

Client::Client(ClientSettings settings, std::unique_ptr<Http> http)
    : settings_(std::move(settings)), http_(std::move(http)) {}

Client::~Client() = default;

base::Result<std::unique_ptr<Client>> Client::New(ClientSettings settings) {
  if (!CurlInit()) return base::Fail("curl: global initialisation failed");
  auto http = std::make_unique<Http>();
  auto tls = LoadTLSMaterial(settings.TLS);
  if (!tls) return std::unexpected(tls.error());
  http->tls = std::move(*tls);
  http->easy = curl_easy_init();
  http->multi = std::shared_ptr<CURLM>(curl_multi_init(), [](CURLM* m) {
    if (m) curl_multi_cleanup(m);
  });
  if (!http->easy || !http->multi) return base::Fail("curl: cannot create a transfer handle");
  Configure(http->easy, http->tls);
  return std::unique_ptr<Client>(new Client(std::move(settings), std::move(http)));
}

base::Result<records::Desired> Client::Send(const base::Context& ctx, const records::Request& req) {
  auto body = records::EncodeRequest(req);
  if (!body) return std::unexpected(body.error());
  return SendEncoded(ctx, *body);
}

base::Result<records::Desired> Client::SendEncoded(const base::Context& ctx, const std::string& body,
                                                   const std::function<void()>& between) {
  std::lock_guard<std::mutex> lock(http_->mu);
  std::vector<std::string> errors;
  for (std::string base : settings_.Controllers) {
    while (!base.empty() && base.back() == '/') base.pop_back();
    auto desired = send(ctx, base + std::string(kReportPath), body, between);
    if (desired) return desired;
    errors.push_back(desired.error().message());
  }
  return base::Fail("all controllers failed: " + Joined(errors, "; "));
}

namespace {

// Runs the transfer on the multi handle so that a cancellation wakes the
// wait at once, calling `between` (when set) at each wake. Returns
// libcurl's result, or nullopt when ctx ended it.
std::optional<CURLcode> Perform(const base::Context& ctx, const std::shared_ptr<CURLM>& multi, CURL* easy,
                                const std::function<void()>& between) {
  CURLM* m = multi.get();
  if (curl_multi_add_handle(m, easy) != CURLM_OK) return CURLE_FAILED_INIT;
  std::weak_ptr<CURLM> weak = multi;
  auto wake = ctx.OnCancel([weak] {
    if (auto mm = weak.lock()) curl_multi_wakeup(mm.get());
  });
  std::optional<CURLcode> result = CURLE_OK;
  for (;;) {
    int running = 0;
    if (curl_multi_perform(m, &running) != CURLM_OK) {
      result = CURLE_FAILED_INIT;
      break;
    }
    if (running == 0) break;
    if (ctx.Done()) {
      result = std::nullopt;
      break;
    }
    // Bounded wait: a deadline does not run OnCancel callbacks.
    curl_multi_poll(m, nullptr, 0, 200, nullptr);
    if (between) between();
  }
  wake.Reset();
  if (result) {
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(m, &left))
      if (msg->msg == CURLMSG_DONE && msg->easy_handle == easy) result = msg->data.result;
  }
  curl_multi_remove_handle(m, easy);
  return result;
}

}  // namespace

base::Result<records::Desired> Client::send(const base::Context& ctx, const std::string& url, const std::string& body,
                                            const std::function<void()>& between) {
  auto transport = [&](const std::string& cause) { return base::Fail("Post " + base::Quote(url) + ": " + cause); };
  if (ctx.Done()) return transport(ctx.Err());
  std::string auth = "Authorization: Bearer " + settings_.NodeToken;
  std::string agent = "User-Agent: varnholt-lve/" + Version;
  if (!ValidHeaderValue(settings_.NodeToken))
    return transport("net/http: invalid header field value for \"Authorization\"");
  if (!ValidHeaderValue(Version)) return transport("net/http: invalid header field value for \"User-Agent\"");
  curl_slist* list = nullptr;
  for (const std::string& h : {std::string("Content-Type: application/json"), std::string("Accept: application/json"),
                               auth, agent, std::string("Expect:")}) {
    curl_slist* next = curl_slist_append(list, h.c_str());
    if (next == nullptr) {
      curl_slist_free_all(list);
      return transport("out of memory");
    }
    list = next;
  }
  Slist headers(list);

  // The attempt ends at 30 s or at the caller's deadline, whichever is first.
  auto limit = std::chrono::duration_cast<std::chrono::milliseconds>(kAttemptTimeout);
  bool deadline_bound = false;
  if (auto d = ctx.Deadline()) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*d - base::Clock::now());
    if (left < limit) limit = std::max(left, std::chrono::milliseconds(1)), deadline_bound = true;
  }

  CURL* easy = http_->easy;
  Answer answer;
  char errbuf[CURL_ERROR_SIZE] = "";
  curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
  curl_easy_setopt(easy, CURLOPT_POSTFIELDS, body.data());
  curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &answer);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, &answer);
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(limit.count()));
  std::optional<CURLcode> rc = Perform(ctx, http_->multi, easy, between);
  long status = 0;
  curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
  // Nothing of this attempt may outlive it inside the handle.
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, static_cast<curl_slist*>(nullptr));
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, static_cast<char*>(nullptr));
  curl_easy_setopt(easy, CURLOPT_POSTFIELDS, static_cast<char*>(nullptr));

  // Once the answer's headers are in, a failure while reading the body is
  // ignored and the bytes read so far are used.
  if (!answer.headers_done) {
    if (!rc) return transport(ctx.Err());
    if (*rc == CURLE_OPERATION_TIMEDOUT && deadline_bound) return transport("context deadline exceeded");
    if (*rc != CURLE_OK) return transport(errbuf[0] ? errbuf : curl_easy_strerror(*rc));
  }
  if (status >= 200 && status <= 299) {
    auto desired = records::DecodeDesired(answer.body);
    if (!desired) return base::Fail(url + ": bad response: " + desired.error().message());
    return desired;
  }
  // The text goes to the log and the status file: a controller or proxy that
  // echoes our request must not put the token there. Replaced before the cut
  // so that no part of it survives at the edge.
  std::string shown = base::Redact(answer.body, settings_.NodeToken);
  std::string_view head(shown.data(), std::min<size_t>(shown.size(), 300));
  return base::Fail(url + ": HTTP " + std::to_string(status) + ": " + std::string(base::TrimSpace(head)));
}

}  // namespace report
