/*
 * Converts the status record to and from JSON and tells its age. The field tables pair each key
 * with its member, and both EncodeStatus and DecodeStatus rely on them, so a key changed there
 * changes for writer and reader alike.
 */
#include "store/statusfile.h"

#include <algorithm>
#include <expected>
#include <iterator>

#include "base/json_writer.h"
#include "records/fields.h"

template <>
struct records::fields::Table<store::StatusAcct> {
  static constexpr std::string_view kType = "statusAcct";
  template <typename S, typename F>
  static void Visit(S& a, F&& f) {
    f("uid", a.UID), f("usage", a.Usage), f("limits", a.Limits);
  }
};

// `updated` is written in UTC, `last_report_ok` as it is.
template <>
struct records::fields::Table<store::StatusFile> {
  static constexpr std::string_view kType = "statusFile";
  // S is deduced, so one list takes a const record when writing and a mutable one when reading.
  template <typename S, typename F>
  static void Visit(S& s, F&& f) {
    f("version", s.Version), f("updated", InUTC{s.Updated}), f("enabled", s.Enabled), f("placement", s.Placement),
        f("moved", s.Moved), f("last_report_ok", s.LastOK), f("last_error", OmitEmpty{s.LastError}),
        f("accounts", s.Accounts);
  }
};

namespace store {

base::Result<std::string> EncodeStatus(const StatusFile& s, int indent) {
  std::string out;
  base::json::Writer w(&out, indent);
  records::fields::Write(w, s);
  // The writer's error is checked once, after the whole record; on failure the partial text is
  // dropped.
  if (!w.ok()) return base::Fail(w.error());
  return out;
}

base::Result<StatusFile> DecodeStatus(std::string_view data) {
  auto doc = base::json::ParseDocument(data);
  if (!doc) return std::unexpected(doc.error());
  StatusFile s;
  if (auto st = records::fields::ReadObject(*doc, "", s); !st) return std::unexpected(st.error());
  return s;
}

int64_t AgeSeconds(const StatusFile& s, const base::Time& now) {
  // An `Updated` 10 seconds ahead of `now` gives -10, raised to 0.
  return std::max<int64_t>(0, static_cast<int64_t>(now.SecondsSince(s.Updated)));
}

}  // namespace store
