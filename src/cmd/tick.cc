// The sampling tick and the listener task.
#include "cmd/daemon.h"

namespace cmd {

void Daemon::tick(const base::Context& ctx, const base::Time& now) {
  {
    auto [accounts, enabled] = this->accounts();
    if (enabled && !cfg_->LVE.DisablePlacement) placer_->Sweep(ctx);
    sampler_->Sample(now, accounts);
    StatusFile sf = statusSnapshot(now, accounts, enabled);
    writeStatus(sf);
    if (!cfg_->MetricsFile.empty()) writeMetrics(sf);
  }
  // The pass's copies are gone: between passes the daemon keeps only its
  // own state.
  ReleaseFreeHeap();
}

void Daemon::listen(const base::Context& ctx) {
  auto onEvent = [&](int64_t pid) {
    if (enabled()) placer_->Handle(ctx, pid);
  };
  // A resync looks at no setting: events may have been lost either way.
  auto onResync = [&] { placer_->Sweep(ctx); };
  while (!ctx.Done()) {
    setEvents(true);
    base::Status st = deps_.listenEvents(ctx, onEvent, onResync);
    setEvents(false);
    if (st || ctx.Done()) return;
    log_.Warn("process events unavailable; relying on periodic sweeps", {{"err", st.error()}});
    if (ctx.WaitFor(deps_.listenBackoff)) return;
  }
}

}  // namespace cmd
