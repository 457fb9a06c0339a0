// The sampling tick and the listener task.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "agent/daemon.h"
#include "agent/heap.h"
#include "store/faultlog.h"

namespace agent {

void Daemon::Tick(const base::Context& ctx, const base::Time& now) {
  {
    auto [accounts, enabled] = this->accounts();
    // The sampler's walks of the slices come first, so that the sweep
    // spares the files of processes they list in their own slice. Moves
    // made after the walks (by the sweep or by the listener) have their
    // slices walked again.
    placer_->TakeMoves();
    std::optional<cgroup::Membership> members = sampler_->List(now, accounts);
    if (enabled && !cfg_->LVE.DisablePlacement) placer_->Sweep(ctx, members ? &*members : nullptr);
    if (members) {
      placer::Placer::Moves moves = placer_->TakeMoves();
      if (moves.overflow) members->Clear();
      for (auto [uid, pid] : moves.pids) members->Forget(uid, pid);
    }
    sampler_->Sample(now, accounts, members ? &*members : nullptr);
    if (auto snaps = sampler_->TakeSnapshots(); !snaps.empty()) {
      notices_.Log(log_, snaps);
      writeFaults(snaps);
    }
    store::StatusFile sf = statusSnapshot(now, accounts, enabled);
    statusFile_.Write(store::EncodeStatus(sf, 0));
    store::EnforcementFile ef = writeEnforcement(now);
    if (!cfg_->MetricsFile.empty()) writeMetrics(sf, ef);
  }
  // The pass's copies are gone: between passes the daemon keeps only its
  // own state.
  ReleaseFreeHeap();
}

void Daemon::writeFaults(const std::vector<sampler::Snapshot>& snaps) {
  std::vector<std::string> lines;
  lines.reserve(snaps.size());
  for (const auto& s : snaps) lines.push_back(store::EncodeSnapshot(s));
  faultLog_.Note(store::AppendFaultLog(faultLog_.Path(), lines));
}

void Daemon::Listen(const base::Context& ctx) {
  auto onEvent = [&](int64_t pid) {
    if (enabled()) placer_->Handle(ctx, pid);
  };
  // Events may have been lost: sweep, unless placement is off (the desired
  // state is not enabled), which holds for a resync as for a tick.
  auto onResync = [&] {
    if (enabled()) placer_->Sweep(ctx);
  };
  while (!ctx.Done()) {
    setEvents(true);
    base::Status st = deps_.listenEvents(ctx, onEvent, onResync);
    setEvents(false);
    if (st || ctx.Done()) return;
    log_.Warn("process events unavailable; relying on periodic sweeps", {{"err", st.error()}});
    if (ctx.WaitFor(deps_.listenBackoff)) return;
  }
}

}  // namespace agent
