#include "config/config.h"

#include <algorithm>
#include <cctype>
#include <expected>
#include <optional>
#include <string_view>
#include <utility>

#include "base/files.h"
#include "base/json_read.h"
#include "base/quote.h"

namespace config {

namespace {

using base::json::DecodeBool;
using base::json::DecodeInt;
using base::json::DecodeString;
using base::json::ForEachField;
using base::json::Json;

// The keys of the file and of its "lve" object, in the decoders' order.
const std::initializer_list<std::string_view> kKeys = {"controllers", "node_token",   "ca_file",
                                                       "client_cert", "client_key",   "io_device",
                                                       "lve",         "metrics_file", "metrics_accounts"};
const std::initializer_list<std::string_view> kLVEKeys = {"sample_seconds", "report_seconds", "state_dir",
                                                          "cgroup_root",    "proc_root",      "disable_placement"};

base::Status DecodeLVE(const Json& v, LVE* lve) {
  return ForEachField(v, kLVEKeys, "lve", "LVE", [&](size_t i, const Json& f) {
    switch (i) {
      case 0: return DecodeInt(f, "lve.sample_seconds", &lve->SampleSeconds);
      case 1: return DecodeInt(f, "lve.report_seconds", &lve->ReportSeconds);
      case 2: return DecodeString(f, "lve.state_dir", &lve->StateDir);
      case 3: return DecodeString(f, "lve.cgroup_root", &lve->CgroupRoot);
      case 4: return DecodeString(f, "lve.proc_root", &lve->ProcRoot);
      default: return DecodeBool(f, "lve.disable_placement", &lve->DisablePlacement);
    }
  });
}

// "all", "none" or a number of accounts. A word other than those two, or
// a number below zero, is an error of the file's content like a value of
// the wrong type.
base::Status DecodeMetricsAccounts(const Json& v, MetricsAccounts* out) {
  constexpr std::string_view kWant = " is not \"all\", \"none\" or a number of accounts";
  if (v.is_string()) {
    const std::string word = v.get<std::string>();
    if (word == "all")
      *out = {};
    else if (word == "none")
      *out = {MetricsAccounts::Mode::kNone, 0};
    else
      return base::Fail("metrics_accounts " + base::Quote(word) + std::string(kWant));
    return base::Ok();
  }
  int64_t n = 0;
  if (auto st = DecodeInt(v, "metrics_accounts", &n); !st) return st;
  if (n < 0) return base::Fail("metrics_accounts " + std::to_string(n) + std::string(kWant));
  *out = {MetricsAccounts::Mode::kBusiest, n};
  return base::Ok();
}

// Case folded, '-' read as '_': "CA-File" is "ca_file".
std::string Fold(std::string_view key) {
  std::string out(key);
  for (char& c : out) c = c == '-' ? '_' : static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

size_t EditDistance(std::string_view a, std::string_view b) {
  std::vector<size_t> row(b.size() + 1);
  for (size_t j = 0; j <= b.size(); j++) row[j] = j;
  for (size_t i = 1; i <= a.size(); i++) {
    size_t diag = row[0];
    row[0] = i;
    for (size_t j = 1; j <= b.size(); j++) {
      size_t up = row[j];
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diag + (a[i - 1] == b[j - 1] ? 0 : 1)});
      diag = up;
    }
  }
  return row[b.size()];
}

// The known key nearest to an unknown one, by edit distance after folding,
// searched at both levels (a setting put beside "lve" instead of inside it
// is found too); empty when none is within two edits and a third of the
// key's length, so that a comment field suggests nothing.
std::string Closest(std::string_view key) {
  const std::string folded = Fold(key);
  std::string best;
  size_t bestDistance = std::min<size_t>(2, folded.size() / 3) + 1;
  for (const auto& [prefix, keys] : {std::pair{"", kKeys}, std::pair{"lve.", kLVEKeys}})
    for (std::string_view known : keys)
      if (size_t d = EditDistance(folded, known); d < bestDistance) {
        bestDistance = d;
        best = std::string(prefix) + std::string(known);
      }
  return best;
}

base::Status Decode(const std::string& data, Config* cfg) {
  auto doc = base::json::ParseDocument(data);
  if (!doc) return std::unexpected(doc.error());
  base::Status st = ForEachField(*doc, kKeys, "", "Config", [&](size_t i, const Json& f) -> base::Status {
    switch (i) {
      case 0: {
        std::optional<std::vector<std::string>> list;
        auto st = base::json::DecodeStringList(f, "controllers", &list);
        if (st && list) cfg->Controllers = std::move(*list);
        return st;
      }
      case 1: return DecodeString(f, "node_token", &cfg->NodeToken);
      case 2: return DecodeString(f, "ca_file", &cfg->CAFile);
      case 3: return DecodeString(f, "client_cert", &cfg->ClientCert);
      case 4: return DecodeString(f, "client_key", &cfg->ClientKey);
      case 5: return DecodeString(f, "io_device", &cfg->IODevice);
      case 6: return DecodeLVE(f, &cfg->LVE);
      case 7: return DecodeString(f, "metrics_file", &cfg->MetricsFile);
      default: return DecodeMetricsAccounts(f, &cfg->MetricsAccounts);
    }
  });
  if (!st) return st;
  for (const auto& key : base::json::UnknownKeys(*doc, kKeys)) cfg->Unknown.push_back({key, Closest(key)});
  if (const Json* lve = base::json::FindKey(*doc, "lve"))
    for (const auto& key : base::json::UnknownKeys(*lve, kLVEKeys))
      cfg->Unknown.push_back({"lve." + key, Closest(key)});
  return base::Ok();
}

base::Status CheckController(const std::string& path, const std::string& url) {
  std::string lower = url;
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  for (std::string_view scheme : {"https://", "http://"})
    if (lower.starts_with(scheme) && lower.size() > scheme.size()) return base::Ok();
  return base::Fail(path + ": controller " + base::Quote(url) +
                    " is not a URL: write it with https:// (or http://) and the host, e.g. https://controller.example");
}

}  // namespace

void Config::Defaults() {
  if (LVE.SampleSeconds <= 0) LVE.SampleSeconds = 5;
  if (LVE.ReportSeconds <= 0) LVE.ReportSeconds = 60;
  if (LVE.ReportSeconds < LVE.SampleSeconds) LVE.ReportSeconds = LVE.SampleSeconds;
  if (LVE.StateDir.empty()) LVE.StateDir = "/var/lib/varnholt";
  if (LVE.CgroupRoot.empty()) LVE.CgroupRoot = "/sys/fs/cgroup";
  if (LVE.ProcRoot.empty()) LVE.ProcRoot = "/proc";
}

base::Result<std::shared_ptr<Config>> Load(const std::string& path) {
  auto data = base::ReadFile(path);
  if (!data) return std::unexpected(data.error());
  auto cfg = std::make_shared<Config>();
  if (auto st = Decode(*data, cfg.get()); !st) return base::FailWrap("parse " + path, st.error());
  cfg->Defaults();
  if (cfg->Controllers.empty()) return base::Fail(path + ": no controllers configured");
  if (cfg->NodeToken.empty()) return base::Fail(path + ": node is not enrolled yet (no node_token)");
  // An address without a scheme would be taken as a path on no server.
  for (const auto& url : cfg->Controllers)
    if (auto st = CheckController(path, url); !st) return std::unexpected(st.error());
  // Task paths handed to systemd are made from it: a relative one would be
  // resolved against another directory than the daemon's.
  if (cfg->LVE.StateDir[0] != '/')
    return base::Fail(path + ": lve.state_dir " + base::Quote(cfg->LVE.StateDir) + " is not an absolute path");
  // Periods become nanosecond counts in the tickers; refuse what cannot be
  // represented rather than wrap around.
  constexpr int64_t kMaxSeconds = INT64_MAX / 1000000000;
  if (cfg->LVE.SampleSeconds > kMaxSeconds || cfg->LVE.ReportSeconds > kMaxSeconds)
    return base::Fail(path + ": lve.sample_seconds or lve.report_seconds too large");
  return cfg;
}

std::string UnknownKeyMessage(const UnknownKey& k, const std::string& path) {
  return "unknown key " + base::Quote(k.Key) + " in " + path + " ignored";
}

bool IsPlainHTTP(const std::string& controller) {
  return controller.size() >= 7 && Fold(controller.substr(0, 7)) == "http://";
}

}  // namespace config
