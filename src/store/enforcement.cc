#include "store/enforcement.h"

#include <expected>

#include "base/files.h"
#include "base/json_writer.h"
#include "records/decode.h"
#include "store/json_time.h"

namespace store {

namespace {

using base::json::Json;

base::Status DecodeAcct(const Json& v, Enforcement* e) {
  return base::json::ForEachField(v, {"uid", "state", "since", "checked", "error"}, "accounts", "enforcement",
                                  [&](size_t i, const Json& f) {
                                    switch (i) {
                                      case 0: return base::json::DecodeInt(f, "accounts.uid", &e->UID);
                                      case 1: return base::json::DecodeString(f, "accounts.state", &e->State);
                                      case 2: return DecodeTime(f, "accounts.since", &e->Since);
                                      case 3: return DecodeTime(f, "accounts.checked", &e->Checked);
                                      default: return base::json::DecodeString(f, "accounts.error", &e->Error);
                                    }
                                  });
}

base::Status DecodeAccounts(const Json& v, std::map<std::string, Enforcement>* out) {
  if (!v.is_object()) return std::unexpected(base::json::TypeError(v, "accounts", "map[string]enforcement"));
  for (const auto& [name, val] : v.items()) {
    Enforcement e;
    if (auto st = DecodeAcct(val, &e); !st) return st;
    (*out)[name] = e;
  }
  return base::Ok();
}

bool InForce(const Enforcement& e) { return e.State == kApplied; }

}  // namespace

base::Result<std::string> EncodeEnforcement(const EnforcementFile& f) {
  std::string out;
  base::json::Writer w(&out);
  w.BeginObject();
  w.Key("updated");
  w.Time(f.Updated.UTC());
  w.Key("enabled");
  w.Bool(f.Enabled);
  w.Key("accounts");
  w.BeginObject();
  for (const auto& [name, e] : f.Accounts) {
    w.Key(name);
    w.BeginObject();
    w.Key("uid");
    w.Int(e.UID);
    w.Key("state");
    w.String(e.State);
    w.Key("since");
    w.Time(e.Since.UTC());
    w.Key("checked");
    w.Time(e.Checked.UTC());
    if (!e.Error.empty()) {
      w.Key("error");
      w.String(e.Error);
    }
    w.EndObject();
  }
  w.EndObject();
  w.EndObject();
  if (!w.ok()) return base::Fail(w.error());
  return out;
}

base::Result<EnforcementFile> DecodeEnforcement(std::string_view data) {
  auto doc = base::json::ParseDocument(data);
  if (!doc) return std::unexpected(doc.error());
  EnforcementFile f;
  base::Status st = base::json::ForEachField(*doc, {"updated", "enabled", "accounts"}, "", "enforcementFile",
                                             [&](size_t i, const Json& v) -> base::Status {
                                               switch (i) {
                                                 case 0: return DecodeTime(v, "updated", &f.Updated);
                                                 case 1: return base::json::DecodeBool(v, "enabled", &f.Enabled);
                                                 default: return DecodeAccounts(v, &f.Accounts);
                                               }
                                             });
  if (!st) return std::unexpected(st.error());
  return f;
}

base::Result<EnforcementFile> LoadEnforcement(const std::string& path) {
  auto data = base::ReadFile(path);
  if (!data) return std::unexpected(data.error());
  return DecodeEnforcement(*data);
}

std::vector<std::string> NotInForce(const EnforcementFile& f) {
  std::vector<std::string> out;
  if (!f.Enabled) return out;
  for (const auto& [name, e] : f.Accounts)
    if (!InForce(e)) out.push_back(name);
  return out;
}

std::vector<std::string> NotInForceFor(const EnforcementFile& f, const base::Time& now, int64_t seconds) {
  std::vector<std::string> out;
  for (const auto& name : NotInForce(f))
    if (now.SecondsSince(f.Accounts.at(name).Since) > static_cast<double>(seconds)) out.push_back(name);
  return out;
}

std::string NameList(const std::vector<std::string>& names, size_t shown) {
  std::string out;
  for (size_t i = 0; i < names.size() && i < shown; i++) out += (i ? ", " : "") + names[i];
  if (names.size() > shown) out += " and " + std::to_string(names.size() - shown) + " more";
  return out;
}

}  // namespace store
