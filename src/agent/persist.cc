// The daemon's side of its files: the persisted state and the status file.
#include <cerrno>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "agent/daemon.h"
#include "base/files.h"
#include "store/paths.h"
#include "store/state.h"
#include "store/statusfile.h"

namespace agent {

void Daemon::LoadState() {
  windows_.Restore();
  const std::string& path = stateFile_.Path();
  auto data = base::ReadOwnFile(path, store::kMaxFileBytes);
  if (!data) {
    // Missing before the first answer; anything else was planted or left by
    // a bad restore, and the start goes on without it, but not unsaid.
    if (data.error().code() != ENOENT) log_.Warn("state not read", {{"path", path}, {"err", data.error()}});
    return;
  }
  auto p = store::DecodePersisted(*data);
  if (!p) {
    // Set aside, not dropped: what it held may explain a node that started
    // without limits, and the next save would overwrite it.
    const std::string aside = store::BrokenPath(path);
    if (::rename(path.c_str(), aside.c_str()) != 0)
      log_.Warn("state file damaged; ignored", {{"path", path}, {"err", base::PathError("rename", path, errno)}});
    else
      log_.Warn("state file damaged; set aside", {{"path", aside}, {"err", p.error()}});
    return;
  }
  {
    base::MutexLock lock(mu_);
    desired_ = std::move(p->Desired);
  }
  if (p->HasApplied) plan_.Restore(std::move(p->Applied));
  adopt();
}

void Daemon::SaveState() {
  records::Desired desired = Desired();
  stateFile_.Write(store::EncodePersisted(desired, plan_.Applied()));
}

void Daemon::WriteStatus(const base::Time& now, const std::vector<records::Account>& accounts, bool enabled) {
  statusFile_.Write(store::EncodeStatus(statusSnapshot(now, accounts, enabled), 0));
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
  sf.Placement = Placement();
  for (const auto& a : accounts) {
    store::StatusAcct& s = sf.Accounts[a.Username];
    s.UID = a.UID;
    auto it = usage.find(a.Username);
    s.Usage = it == usage.end() ? records::Usage{} : it->second;
    s.Limits = a.Limits;
  }
  return sf;
}

}  // namespace agent
