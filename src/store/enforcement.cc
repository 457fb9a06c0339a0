/*
 * Stores the enforcement state of the accounts as JSON and answers which accounts are not in
 * force. The two field tables drive both directions, so encoding and decoding share one list of
 * keys. LoadEnforcement reads the file and hands its text to DecodeEnforcement; the queries work
 * on the decoded value alone.
 */
#include "store/enforcement.h"

#include <expected>

#include "base/files.h"
#include "base/json_writer.h"
#include "records/fields.h"
#include "store/paths.h"

// Every time is written in UTC; `error` only while failed.
template <>
struct records::fields::Table<store::Enforcement> {
  static constexpr std::string_view kType = "enforcement";
  template <typename S, typename F>
  static void Visit(S& e, F&& f) {
    // S is a template parameter so that the same visit can serve a const record being written and
    // a mutable one being read. Renaming a key changes the stored format.
    f("uid", e.UID), f("state", e.State), f("since", InUTC{e.Since}), f("checked", InUTC{e.Checked}),
        f("error", OmitEmpty{e.Error});
  }
};

template <>
struct records::fields::Table<store::EnforcementFile> {
  static constexpr std::string_view kType = "enforcementFile";
  template <typename S, typename F>
  static void Visit(S& x, F&& f) {
    f("updated", InUTC{x.Updated}), f("enabled", x.Enabled), f("accounts", x.Accounts);
  }
};

namespace store {

namespace {

// Any state other than kApplied counts as not in force.
bool InForce(const Enforcement& e) { return e.State == kApplied; }

}  // namespace

base::Result<std::string> EncodeEnforcement(const EnforcementFile& f) {
  std::string out;
  base::json::Writer w(&out);
  records::fields::Write(w, f);
  // Writer errors are checked once after the whole record; on failure the partial text is dropped.
  if (!w.ok()) return base::Fail(w.error());
  return out;
}

base::Result<EnforcementFile> DecodeEnforcement(std::string_view data) {
  auto doc = base::json::ParseDocument(data);
  if (!doc) return std::unexpected(doc.error());
  EnforcementFile f;
  if (auto st = records::fields::ReadObject(*doc, "", f); !st) return std::unexpected(st.error());
  return f;
}

base::Result<EnforcementFile> LoadEnforcement(const std::string& path) {
  auto data = base::ReadOwnFile(path, kMaxFileBytes);
  if (!data) return std::unexpected(data.error());
  return DecodeEnforcement(*data);
}

std::vector<std::string> NotInForce(const EnforcementFile& f) {
  std::vector<std::string> out;
  // With enforcement switched off no account is reported, whatever its state; NotInForceFor
  // inherits this.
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

// Five names with shown 2 give "a, b and 3 more".
std::string NameList(const std::vector<std::string>& names, size_t shown) {
  std::string out;
  for (size_t i = 0; i < names.size() && i < shown; i++) out += (i ? ", " : "") + names[i];
  if (names.size() > shown) out += " and " + std::to_string(names.size() - shown) + " more";
  return out;
}

}  // namespace store
