#include "config/config.h"

#include <nlohmann/json.hpp>

#include "base/files.h"
#include "base/quote.h"

namespace config {

namespace {

using Json = nlohmann::ordered_json;

std::string TypeName(const Json& v) {
  switch (v.type()) {
    case Json::value_t::object: return "object";
    case Json::value_t::array: return "array";
    case Json::value_t::string: return "string";
    case Json::value_t::boolean: return "bool";
    case Json::value_t::number_float:
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned: return "number";
    default: return "null";
  }
}

base::Error TypeError(const Json& v, const std::string& field, const char* want) {
  return base::Error("cannot unmarshal " + TypeName(v) + " into field " + field + " of type " + want);
}

bool FoldEqual(const std::string& a, const char* b) {
  size_t n = std::char_traits<char>::length(b);
  if (a.size() != n) return false;
  for (size_t i = 0; i < n; i++)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  return true;
}

base::Status Text(const Json& v, const std::string& field, std::string* out) {
  if (v.is_null()) return base::Ok();
  if (!v.is_string()) return std::unexpected(TypeError(v, field, "string"));
  *out = v.get<std::string>();
  return base::Ok();
}

base::Status Int(const Json& v, const std::string& field, int64_t* out) {
  if (v.is_null()) return base::Ok();
  if (v.is_number_integer() && !v.is_number_unsigned()) {
    *out = v.get<int64_t>();
    return base::Ok();
  }
  if (v.is_number_unsigned() && v.get<uint64_t>() <= static_cast<uint64_t>(INT64_MAX)) {
    *out = static_cast<int64_t>(v.get<uint64_t>());
    return base::Ok();
  }
  return std::unexpected(TypeError(v, field, "int64"));
}

base::Status Bool(const Json& v, const std::string& field, bool* out) {
  if (v.is_null()) return base::Ok();
  if (!v.is_boolean()) return std::unexpected(TypeError(v, field, "bool"));
  *out = v.get<bool>();
  return base::Ok();
}

base::Status DecodeLVE(const Json& v, LVE* lve) {
  if (v.is_null()) return base::Ok();
  if (!v.is_object()) return std::unexpected(TypeError(v, "lve", "object"));
  for (const auto& [key, val] : v.items()) {
    base::Status st;
    if (FoldEqual(key, "sample_seconds")) st = Int(val, "lve.sample_seconds", &lve->SampleSeconds);
    else if (FoldEqual(key, "report_seconds")) st = Int(val, "lve.report_seconds", &lve->ReportSeconds);
    else if (FoldEqual(key, "state_dir")) st = Text(val, "lve.state_dir", &lve->StateDir);
    else if (FoldEqual(key, "cgroup_root")) st = Text(val, "lve.cgroup_root", &lve->CgroupRoot);
    else if (FoldEqual(key, "proc_root")) st = Text(val, "lve.proc_root", &lve->ProcRoot);
    else if (FoldEqual(key, "disable_placement")) st = Bool(val, "lve.disable_placement", &lve->DisablePlacement);
    if (!st) return st;
  }
  return base::Ok();
}

base::Status DecodeControllers(const Json& v, std::vector<std::string>* out) {
  if (v.is_null()) return base::Ok();
  if (!v.is_array()) return std::unexpected(TypeError(v, "controllers", "[]string"));
  std::vector<std::string> list;
  for (const auto& e : v) {
    std::string s;
    if (auto st = Text(e, "controllers", &s); !st) return st;
    list.push_back(std::move(s));
  }
  *out = std::move(list);
  return base::Ok();
}

base::Status Decode(const std::string& data, Config* cfg) {
  Json doc;
  try {
    doc = Json::parse(data);
  } catch (const Json::exception& e) {
    if (base::TrimSpace(data).empty()) return base::Fail("unexpected end of JSON input");
    std::string what = e.what();
    // nlohmann prefixes "[json.exception.parse_error.101] "; the rest says where.
    if (auto p = what.find("] "); p != std::string::npos) what = what.substr(p + 2);
    return base::Fail(what);
  }
  if (doc.is_null()) return base::Ok();
  if (!doc.is_object()) return std::unexpected(TypeError(doc, "config", "object"));
  for (const auto& [key, val] : doc.items()) {
    base::Status st;
    if (FoldEqual(key, "controllers")) st = DecodeControllers(val, &cfg->Controllers);
    else if (FoldEqual(key, "node_token")) st = Text(val, "node_token", &cfg->NodeToken);
    else if (FoldEqual(key, "ca_file")) st = Text(val, "ca_file", &cfg->CAFile);
    else if (FoldEqual(key, "client_cert")) st = Text(val, "client_cert", &cfg->ClientCert);
    else if (FoldEqual(key, "client_key")) st = Text(val, "client_key", &cfg->ClientKey);
    else if (FoldEqual(key, "io_device")) st = Text(val, "io_device", &cfg->IODevice);
    else if (FoldEqual(key, "lve")) st = DecodeLVE(val, &cfg->LVE);
    else if (FoldEqual(key, "metrics_file")) st = Text(val, "metrics_file", &cfg->MetricsFile);
    if (!st) return st;
  }
  return base::Ok();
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
