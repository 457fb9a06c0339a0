#include "config/config.h"

#include "base/files.h"
#include "base/json_read.h"

namespace config {

namespace {

using base::json::DecodeBool;
using base::json::DecodeInt;
using base::json::DecodeString;
using base::json::ForEachField;
using base::json::Json;

base::Status DecodeLVE(const Json& v, LVE* lve) {
  return ForEachField(
      v, {"sample_seconds", "report_seconds", "state_dir", "cgroup_root", "proc_root", "disable_placement"}, "lve",
      "LVE", [&](size_t i, const Json& f) {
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

base::Status Decode(const std::string& data, Config* cfg) {
  auto doc = base::json::ParseDocument(data);
  if (!doc) return std::unexpected(doc.error());
  return ForEachField(*doc,
                      {"controllers", "node_token", "ca_file", "client_cert", "client_key", "io_device", "lve",
                       "metrics_file"},
                      "", "Config", [&](size_t i, const Json& f) -> base::Status {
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
                          default: return DecodeString(f, "metrics_file", &cfg->MetricsFile);
                        }
                      });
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
  // Periods become nanosecond counts in the tickers; refuse what cannot be
  // represented rather than wrap around.
  constexpr int64_t kMaxSeconds = INT64_MAX / 1000000000;
  if (cfg->LVE.SampleSeconds > kMaxSeconds || cfg->LVE.ReportSeconds > kMaxSeconds)
    return base::Fail(path + ": lve.sample_seconds or lve.report_seconds too large");
  return cfg;
}

}  // namespace config
