#include "store/statusfile.h"

#include <algorithm>
#include <expected>
#include <iterator>

#include "base/json_writer.h"
#include "base/quote.h"
#include "records/codec.h"
#include "records/decode.h"
#include "store/json_time.h"

namespace store {

namespace {

using base::json::Json;

base::Status DecodeAcct(const Json& v, StatusAcct* a) {
  return base::json::ForEachField(v, {"uid", "usage", "limits"}, "accounts", "statusAcct",
                                  [&](size_t i, const Json& f) {
                                    switch (i) {
                                      case 0: return base::json::DecodeInt(f, "accounts.uid", &a->UID);
                                      case 1: return records::DecodeUsage(f, &a->Usage, "accounts.usage");
                                      default: return records::DecodeLimits(f, &a->Limits, "accounts.limits");
                                    }
                                  });
}

base::Status DecodeAccounts(const Json& v, std::map<std::string, StatusAcct>* out) {
  if (!v.is_object()) return std::unexpected(base::json::TypeError(v, "accounts", "map[string]statusAcct"));
  for (const auto& [name, val] : v.items()) {
    StatusAcct a;  // a repeated name replaces the earlier entry as a whole
    if (auto st = DecodeAcct(val, &a); !st) return st;
    (*out)[name] = a;
  }
  return base::Ok();
}

base::Status DecodeTop(const Json& v, StatusFile* s) {
  return base::json::ForEachField(
      v, {"version", "updated", "enabled", "placement", "moved", "last_report_ok", "last_error", "accounts"}, "",
      "statusFile", [&](size_t i, const Json& f) -> base::Status {
        switch (i) {
          case 0: return base::json::DecodeString(f, "version", &s->Version);
          case 1: return DecodeTime(f, "updated", &s->Updated);
          case 2: return base::json::DecodeBool(f, "enabled", &s->Enabled);
          case 3: return base::json::DecodeString(f, "placement", &s->Placement);
          case 4: return base::json::DecodeUint(f, "moved", &s->Moved);
          case 5: return DecodeTime(f, "last_report_ok", &s->LastOK);
          case 6: return base::json::DecodeString(f, "last_error", &s->LastError);
          default: return DecodeAccounts(f, &s->Accounts);
        }
      });
}

}  // namespace

base::Result<std::string> EncodeStatus(const StatusFile& s, int indent) {
  std::string out;
  base::json::Writer w(&out, indent);
  w.BeginObject();
  w.Key("version");
  w.String(s.Version);
  w.Key("updated");
  w.Time(s.Updated.UTC());
  w.Key("enabled");
  w.Bool(s.Enabled);
  w.Key("placement");
  w.String(s.Placement);
  w.Key("moved");
  w.Uint(s.Moved);
  w.Key("last_report_ok");
  w.Time(s.LastOK);
  if (!s.LastError.empty()) {
    w.Key("last_error");
    w.String(s.LastError);
  }
  w.Key("accounts");
  w.BeginObject();
  for (const auto& [name, a] : s.Accounts) {
    w.Key(name);
    w.BeginObject();
    w.Key("uid");
    w.Int(a.UID);
    w.Key("usage");
    records::WriteUsage(w, a.Usage);
    w.Key("limits");
    records::WriteLimits(w, a.Limits);
    w.EndObject();
  }
  w.EndObject();
  w.EndObject();
  if (!w.ok()) return base::Fail(w.error());
  return out;
}

base::Result<StatusFile> DecodeStatus(std::string_view data) {
  auto doc = base::json::ParseDocument(data);
  if (!doc) return std::unexpected(doc.error());
  StatusFile s;
  if (auto st = DecodeTop(*doc, &s); !st) return std::unexpected(st.error());
  return s;
}

int64_t AgeSeconds(const StatusFile& s, const base::Time& now) {
  return std::max<int64_t>(0, static_cast<int64_t>(now.SecondsSince(s.Updated)));
}

}  // namespace store
