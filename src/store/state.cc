#include "store/state.h"

#include <expected>
#include <map>

#include "base/files.h"
#include "base/json_writer.h"
#include "base/quote.h"
#include "records/fields.h"

namespace store {

namespace {

using AppliedKeys = std::unordered_map<int64_t, std::string>;

// Uid keys, written in byte order of their decimal text.
struct AppliedCodec {
  static void Write(base::json::Writer& w, const AppliedKeys& applied) {
    std::map<std::string, const std::string*> sorted;
    for (const auto& [uid, key] : applied) sorted.emplace(std::to_string(uid), &key);
    w.BeginObject();
    for (const auto& [uid, key] : sorted) {
      w.Key(uid);
      w.String(*key);
    }
    w.EndObject();
  }

  static base::Status Read(const base::json::Json& v, std::string_view path, AppliedKeys* out) {
    const std::string at(path);
    if (!v.is_object()) return base::Fail(at + ": not a JSON object");
    for (const auto& [k, key] : v.items()) {
      int64_t uid;
      if (!base::ParseInt64(k, &uid)) return base::Fail(at + ": bad uid " + base::Quote(k));
      if (key.is_null()) continue;
      if (!key.is_string()) return base::Fail(at + ": value for " + k + " is not a string");
      (*out)[uid] = key.get<std::string>();
    }
    return base::Ok();
  }
};

// What the writer is handed: the two values where the daemon keeps them.
struct PersistedView {
  const records::Desired& Desired;
  const AppliedKeys& Applied;
};

}  // namespace

}  // namespace store

// The desired state reads as a document of its own, as a controller's
// answer does.
template <>
struct records::fields::Table<store::Persisted> {
  static constexpr std::string_view kType = "Persisted";
  static constexpr uint64_t kAppliedSeen = uint64_t{1} << 1;  // the second field
  template <typename S, typename F>
  static void Visit(S& p, F&& f) {
    f("desired", Document{p.Desired}), f("applied", Use<store::AppliedCodec>(p.Applied));
  }
};

namespace store {

base::Result<std::string> EncodePersisted(const records::Desired& desired, const AppliedKeys& applied) {
  std::string out;
  base::json::Writer w(&out);
  records::fields::WriteFields<Persisted>(w, PersistedView{desired, applied});
  if (!w.ok()) return base::Fail(w.error());
  return out;
}

base::Result<Persisted> DecodePersisted(std::string_view data) {
  auto doc = base::json::ParseDocument(data);
  if (!doc) return std::unexpected(doc.error());
  Persisted p;
  if (doc->is_null()) return p;
  if (!doc->is_object()) return base::Fail("persisted state is not a JSON object");
  // By name: the exact key, else the first in another case.
  uint64_t seen = 0;
  if (auto st = records::fields::ReadByName(*doc, p, &seen); !st) return std::unexpected(st.error());
  p.HasApplied = (seen & records::fields::Table<Persisted>::kAppliedSeen) != 0;
  return p;
}

base::Result<Persisted> LoadPersisted(const std::string& stateDir) {
  auto data = base::ReadOwnFile(StatePath(stateDir), kMaxFileBytes);
  if (!data) return std::unexpected(data.error());
  return DecodePersisted(*data);
}

}  // namespace store
