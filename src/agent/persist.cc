// The daemon's side of its files: the persisted state and the status file.
#include <sys/stat.h>

#include <cstdint>
#include <expected>
#include <map>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "agent/daemon.h"
#include "base/files.h"
#include "base/json_writer.h"
#include "base/quote.h"
#include "records/codec.h"
#include "records/decode.h"
#include "store/state.h"
#include "store/statusfile.h"

namespace agent {

void Daemon::loadState() {
  backlog_.Restore();
  auto data = base::ReadFile(statePath());
  if (!data) return;
  auto p = store::DecodePersisted(*data);
  if (!p) return;
  base::MutexLock lock(mu_);
  desired_ = std::move(p->Desired);
  if (p->HasApplied) applied_ = std::move(p->Applied);
}

void Daemon::saveState() {
  records::Desired desired;
  std::unordered_map<int64_t, std::string> applied;
  {
    base::MutexLock lock(mu_);
    desired = desired_;
    applied = applied_;
  }
  auto data = store::EncodePersisted(desired, applied);
  // Durable: after a power loss an empty state would leave the node with no
  // limits until the controller answers, and would apply every account again.
  base::Status st = data ? base::WriteDurable(statePath(), *data, 0600) : base::Status(std::unexpected(data.error()));
  warnOnce(stateFailing_, "state not written", statePath(), st);
}

void Daemon::writeStatus(const base::Time& now, const std::vector<records::Account>& accounts, bool enabled) {
  writeStatus(statusSnapshot(now, accounts, enabled));
}

store::StatusFile Daemon::statusSnapshot(const base::Time& now, const std::vector<records::Account>& accounts,
                                         bool enabled) {
  auto usage = sampler_->Current();
  store::StatusFile sf;
  {
    base::MutexLock lock(mu_);
    sf.Version = store::kVersion;
    sf.Updated = now.UTC();
    sf.Enabled = enabled;
    sf.Moved = placer_->MovedCount();
    sf.LastOK = lastOK_;
    sf.LastError = lastError_;
  }
  sf.Placement = placement();
  for (const auto& a : accounts) {
    store::StatusAcct& s = sf.Accounts[a.Username];
    s.UID = a.UID;
    auto it = usage.find(a.Username);
    s.Usage = it == usage.end() ? records::Usage{} : it->second;
    s.Limits = a.Limits;
  }
  return sf;
}

void Daemon::writeStatus(const store::StatusFile& sf) {
  auto data = store::EncodeStatus(sf, 0);
  std::string dir = deps_.statusPath.substr(0, deps_.statusPath.rfind('/'));
  base::Status st = data ? base::MakeDirs(dir, 0700) : base::Status(std::unexpected(data.error()));
  if (st) st = base::WriteAtomic(deps_.statusPath, *data, 0600);
  warnOnce(statusFailing_, "status file not written", deps_.statusPath, st);
}

void Daemon::warnOnce(bool& failing, std::string_view msg, const std::string& path, const base::Status& st) const {
  // One warning when writing starts to fail (a full disk), not one per
  // write; the next failure after a success warns again.
  if (!st && !failing) log_.Warn(msg, {{"path", path}, {"err", st.error()}});
  failing = !st;
}

}  // namespace agent
