#include "store/state.h"

#include <expected>
#include <map>

#include "base/files.h"
#include "base/json_writer.h"
#include "base/quote.h"
#include "records/codec.h"
#include "records/decode.h"

namespace store {

base::Result<std::string> EncodePersisted(const records::Desired& desired,
                                          const std::unordered_map<int64_t, std::string>& applied) {
  std::string out;
  base::json::Writer w(&out);
  w.BeginObject();
  w.Key("desired");
  records::WriteDesired(w, desired);
  w.Key("applied");
  std::map<std::string, const std::string*> sorted;
  for (const auto& [uid, key] : applied) sorted.emplace(std::to_string(uid), &key);
  w.BeginObject();
  for (const auto& [uid, key] : sorted) {
    w.Key(uid);
    w.String(*key);
  }
  w.EndObject();
  w.EndObject();
  if (!w.ok()) return base::Fail(w.error());
  return out;
}

base::Result<Persisted> DecodePersisted(std::string_view data) {
  auto doc = base::json::ParseDocument(data);
  if (!doc) return std::unexpected(doc.error());
  Persisted p;
  if (doc->is_null()) return p;
  if (!doc->is_object()) return base::Fail("persisted state is not a JSON object");
  if (const auto* d = base::json::FindKey(*doc, "desired")) {
    if (auto st = records::DecodeDesiredValue(*d, &p.Desired); !st) return std::unexpected(st.error());
  }
  if (const auto* a = base::json::FindKey(*doc, "applied"); a && !a->is_null()) {
    if (!a->is_object()) return base::Fail("applied: not a JSON object");
    for (const auto& [k, v] : a->items()) {
      int64_t uid;
      if (!base::ParseInt64(k, &uid)) return base::Fail("applied: bad uid " + base::Quote(k));
      if (v.is_null()) continue;
      if (!v.is_string()) return base::Fail("applied: value for " + k + " is not a string");
      p.Applied[uid] = v.get<std::string>();
    }
    p.HasApplied = true;
  }
  return p;
}

base::Result<Persisted> LoadPersisted(const std::string& stateDir) {
  auto data = base::ReadFile(StatePath(stateDir));
  if (!data) return std::unexpected(data.error());
  return DecodePersisted(*data);
}

}  // namespace store
