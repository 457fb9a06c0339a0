// Persisted state and status file writers.
#include "cmd/state.h"

#include <sys/stat.h>

#include <expected>
#include <map>
#include <utility>
#include <vector>

#include "base/files.h"
#include "base/json_writer.h"
#include "base/quote.h"
#include "cmd/daemon.h"
#include "cmd/statusfile.h"
#include "report/codec.h"
#include "report/decode.h"

namespace cmd {

// Writes one object with the keys "desired" and "applied", the form DecodePersisted reads back.
base::Result<std::string> EncodePersisted(const report::Desired& desired,
                                          const std::unordered_map<int64_t, std::string>& applied) {
  std::string out;
  base::json::Writer w(&out);
  w.BeginObject();
  w.Key("desired");
  report::WriteDesired(w, desired);
  w.Key("applied");
  // Sorting gives the applied entries a fixed order, which the unordered map does not. The order
  // is that of text, so "1000" comes before "999". The values are pointers into applied, which
  // outlives them.
  std::map<std::string, const std::string*> sorted;
  for (const auto& [uid, key] : applied) sorted.emplace(std::to_string(uid), &key);
  w.BeginObject();
  for (const auto& [uid, key] : sorted) {
    w.Key(uid);
    w.String(*key);
  }
  w.EndObject();
  w.EndObject();
  // Writer errors are collected and checked once here, so a partial document is never returned.
  if (!w.ok()) return base::Fail(w.error());
  return out;
}

// A null document or an absent key leaves the defaults, while a value of the wrong type rejects
// the whole document.
base::Result<Persisted> DecodePersisted(std::string_view data) {
  auto doc = report::ParseDocument(data);
  if (!doc) return std::unexpected(doc.error());
  Persisted p;
  if (doc->is_null()) return p;
  if (!doc->is_object()) return base::Fail("persisted state is not a JSON object");
  if (const auto* d = report::FindKey(*doc, "desired")) {
    if (auto st = report::DecodeDesiredValue(*d, &p.Desired); !st) return std::unexpected(st.error());
  }
  if (const auto* a = report::FindKey(*doc, "applied"); a && !a->is_null()) {
    if (!a->is_object()) return base::Fail("applied: not a JSON object");
    for (const auto& [k, v] : a->items()) {
      int64_t uid;
      if (!base::ParseInt64(k, &uid)) return base::Fail("applied: bad uid " + base::Quote(k));
      // A null entry is dropped, but only after its key has parsed, so a bad uid is an error even
      // with a null value.
      if (v.is_null()) continue;
      if (!v.is_string()) return base::Fail("applied: value for " + k + " is not a string");
      p.Applied[uid] = v.get<std::string>();
    }
    // Tells an empty "applied" object from an absent or null one; loadState replaces its map only
    // for the former.
    p.HasApplied = true;
  }
  return p;
}

// A file that is missing or does not decode leaves the daemon's state as it was, and start-up goes
// on.
void Daemon::loadState() {
  auto data = base::ReadFile(statePath());
  if (!data) return;
  auto p = DecodePersisted(*data);
  if (!p) return;
  // Taken only after reading and decoding, so the lock covers just the two moves.
  base::MutexLock lock(mu_);
  desired_ = std::move(p->Desired);
  if (p->HasApplied) applied_ = std::move(p->Applied);
}

// Copies both fields under one lock so they belong together, then encodes and writes without it,
// so disk access does not hold up other users of mu_.
void Daemon::saveState() {
  report::Desired desired;
  std::unordered_map<int64_t, std::string> applied;
  {
    base::MutexLock lock(mu_);
    desired = desired_;
    applied = applied_;
  }
  auto data = EncodePersisted(desired, applied);
  // Readable by the owner only. A failed write is ignored and the caller is not told.
  if (data) (void)base::WriteAtomic(statePath(), *data, 0600);
}

void Daemon::writeStatus(const base::Time& now, const std::vector<report::Account>& accounts, bool enabled) {
  writeStatus(statusSnapshot(now, accounts, enabled));
}

// Builds the status in memory without touching the disk; writeStatus stores it. The accounts
// passed in decide who is listed, not the sampler.
StatusFile Daemon::statusSnapshot(const base::Time& now, const std::vector<report::Account>& accounts, bool enabled) {
  auto usage = sampler_->Current();
  StatusFile sf;
  {
    base::MutexLock lock(mu_);
    sf.Version = kVersion;
    // Stored in UTC; the status command converts it to local time for display.
    sf.Updated = now.UTC();
    sf.Enabled = enabled;
    sf.Moved = placer_->MovedCount();
    sf.LastOK = lastOK_;
    sf.LastError = lastError_;
  }
  sf.Placement = placement();
  for (const auto& a : accounts) {
    StatusAcct& s = sf.Accounts[a.Username];
    s.UID = a.UID;
    auto it = usage.find(a.Username);
    // An account the sampler has no figures for is still listed, with zero usage.
    s.Usage = it == usage.end() ? report::Usage{} : it->second;
    s.Limits = a.Limits;
  }
  return sf;
}

void Daemon::writeStatus(const StatusFile& sf) {
  auto data = EncodeStatus(sf, 0);
  // The previous file stays in place, and its age then shows that updates have stopped.
  if (!data) return;
  std::string dir = deps_.statusPath.substr(0, deps_.statusPath.rfind('/'));
  (void)base::MakeDirs(dir, 0700);
  (void)base::WriteAtomic(deps_.statusPath, *data, 0600);
}

}  // namespace cmd
