// The doctor's checks that talk to other programs: the controllers (a TLS
// handshake, nothing posted) and systemd (the drop-ins of account slices).
#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/files.h"
#include "base/lines.h"
#include "base/quote.h"
#include "cli/doctor_checks.h"
#include "limits/limits.h"
#include "placer/placer.h"
#include "report/client.h"
#include "report/settings.h"
#include "store/state.h"

namespace cli {

namespace {

struct EasyFree {
  void operator()(CURL* e) const { curl_easy_cleanup(e); }
};

// systemd's own default for user slices: TasksMax=33%, named to sort (and
// so apply) before the agent's "50-" files.
constexpr std::string_view kVendorDefaults[] = {"/usr/lib/systemd/system/user-.slice.d/10-defaults.conf",
                                                "/lib/systemd/system/user-.slice.d/10-defaults.conf"};
constexpr size_t kUnitsPerCall = 100;

// The properties the agent sets on a slice, by name.
const std::set<std::string>& AgentProperties() {
  static const std::set<std::string> names = [] {
    std::set<std::string> out;
    for (const auto& p : limits::Properties(records::Limits{}, "/dev/null")) out.insert(p.substr(0, p.find('=')));
    return out;
  }();
  return names;
}

// `systemctl set-property UNIT NAME=...` keeps each property in a drop-in
// "system.control/UNIT.d/50-NAME.conf": under /etc/systemd, /run/systemd
// with --runtime, or the state directory of the systemd stand-in. Such a
// file of a property the agent sets is the agent's own.
bool Ours(std::string_view path, const std::string& unit) {
  const std::string dir = "/system.control/" + unit + ".d/50-";
  size_t at = path.rfind(dir);
  if (at == std::string_view::npos) return false;
  std::string_view file = path.substr(at + dir.size());
  if (!file.ends_with(".conf")) return false;
  return AgentProperties().contains(std::string(file.substr(0, file.size() - 5)));
}

bool Foreign(std::string_view path, const std::string& unit) {
  if (Ours(path, unit)) return false;
  for (auto v : kVendorDefaults)
    if (path == v) return false;
  return true;
}

// The accounts of the persisted state that get limits (uid 1000 or more);
// nullopt when there is no state yet.
base::Result<std::optional<std::vector<int64_t>>> PersistedUIDs(const config::Config& cfg) {
  auto state = store::LoadPersisted(cfg.LVE.StateDir);
  if (!state && state.error().code() != 0) return std::optional<std::vector<int64_t>>{};
  if (!state) return std::unexpected(state.error());
  std::vector<int64_t> uids;
  for (const auto& a : state->Desired.Accounts.value_or(std::vector<records::Account>{}))
    if (placer::HostingUID(a.UID)) uids.push_back(a.UID);
  return std::optional<std::vector<int64_t>>{std::move(uids)};
}

// `systemctl show` prints one block per unit, blocks split by an empty
// line; each block's Id and DropInPaths, in whatever order they come.
std::vector<std::pair<std::string, std::vector<std::string>>> ParseShow(const std::string& text) {
  std::vector<std::pair<std::string, std::vector<std::string>>> units(1);
  for (std::string_view line : base::Lines(text)) {
    if (line.empty() && (!units.back().first.empty() || !units.back().second.empty())) units.emplace_back();
    if (line.starts_with("Id=")) units.back().first = line.substr(3);
    if (line.starts_with("DropInPaths="))
      for (auto p : base::Fields(line.substr(12))) units.back().second.emplace_back(p);
  }
  if (units.back().first.empty()) units.pop_back();
  return units;
}

}  // namespace

base::Status ConnectOnly(const std::string& url, const report::TLSMaterial& tls) {
  if (!report::CurlInit()) return base::Fail("curl: global initialisation failed");
  std::unique_ptr<CURL, EasyFree> easy(curl_easy_init());
  if (!easy) return base::Fail("curl: cannot create a transfer handle");
  char errbuf[CURL_ERROR_SIZE] = "";
  CURL* e = easy.get();
  curl_easy_setopt(e, CURLOPT_URL, url.c_str());
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  report::ApplyTLS(e, tls);
  auto ms = static_cast<long>(report::Client::kConnectTimeout.count() * 1000);
  curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, ms);
  curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, ms);
  curl_easy_setopt(e, CURLOPT_CONNECT_ONLY, 1L);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, errbuf);
  CURLcode rc = curl_easy_perform(e);
  if (rc != CURLE_OK) return base::Fail(errbuf[0] ? errbuf : curl_easy_strerror(rc));
  return base::Ok();
}

void CheckControllerLinks(const config::Config& cfg, const DoctorHost& host, Checks& out) {
  out.topic = "controller_tls";
  auto tls = report::LoadTLSMaterial(report::TLSFilesOf(cfg));
  if (!tls)
    return out.Fail("controller TLS material: " + tls.error().message(),
                    "make ca_file, client_cert and client_key name readable PEM files, or remove them");
  out.topic = "controller";
  for (std::string base : cfg.Controllers) {
    while (!base.empty() && base.back() == '/') base.pop_back();
    base::Status st = host.connect(base, *tls);
    if (!st)
      out.Fail("controller " + base + " not reachable: " + st.error().message(),
               "check the URL in controllers, DNS, the firewall and any proxy (curl -v " + base + ")");
    else if (base.starts_with("https://"))
      out.OK("controller " + base + " reachable, TLS verified");
    else
      out.Warn("controller " + base + " reachable without TLS: the node token travels in clear");
  }
}

void CheckDropIns(const config::Config& cfg, const DoctorHost& host, Checks& out) {
  out.topic = "drop_ins";
  auto uids = PersistedUIDs(cfg);
  if (!uids) return out.Warn("persisted state unreadable: " + uids.error().message() + "; slice drop-ins not checked");
  if (!*uids) return out.OK("no account list persisted yet; slice drop-ins not checked");
  size_t foreign = 0, slices = (*uids)->size();
  for (size_t i = 0; i < slices; i += kUnitsPerCall) {
    std::vector<std::string> args = {"show", "-p", "Id", "-p", "DropInPaths"};
    for (size_t j = i; j < std::min(slices, i + kUnitsPerCall); j++)
      args.push_back("user-" + std::to_string((**uids)[j]) + ".slice");
    auto ctx = base::Context::Background().WithTimeout(std::chrono::seconds(10));
    auto r = host.run(ctx, "systemctl", args);
    if (!r.status)
      return out.Warn("cannot list slice drop-ins: systemctl: " + r.status.error().message() + ": " +
                      std::string(base::TrimSpace(r.output)));
    for (const auto& [unit, paths] : ParseShow(r.output)) {
      std::string others;
      for (const auto& p : paths)
        if (Foreign(p, unit)) others += (others.empty() ? "" : " ") + p;
      if (others.empty()) continue;
      foreign++;
      out.Warn(unit + " has drop-ins of other origin that may override its limits: " + others);
    }
  }
  if (foreign == 0) out.OK("no drop-ins of other origin on " + std::to_string(slices) + " account slice(s)");
}

}  // namespace cli
