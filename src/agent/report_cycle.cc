// The report cycle: close the window, send every pending window with live
// usage, inventory and task states, and take the answer as the new desired
// state.
#include <algorithm>
#include <iterator>
#include <utility>

#include "agent/daemon.h"
#include "agent/heap.h"
#include "agent/loop.h"
#include "report/codec.h"
#include "tasks/inventory.h"

namespace agent {

std::vector<report::Status> Daemon::taskStatuses(const base::Context& ctx, const std::function<void()>& between) {
  std::vector<std::string> ids;
  {
    base::MutexLock lock(mu_);
    ids = taskIDs_;
  }
  std::vector<report::Status> out;
  for (const auto& id : ids) {
    if (!tasks_->Known(id)) continue;
    out.push_back(tasks_->Status(ctx, id));  // may run systemctl is-active
    if (between) between();
  }
  return out;
}

// Starts the unknown tasks of the answer, at most kTaskStartsPerCycle of
// them: each start runs systemd-run, and a flood of tasks would hold the
// main loop. The others stay unknown, so a later cycle starts them.
void Daemon::startTasks(const base::Context& ctx, const std::vector<report::Task>& tasks,
                        const std::function<void()>& between) {
  size_t started = 0, deferred = 0;
  for (const auto& t : tasks) {
    if (tasks_->Known(t.ID)) continue;
    if (started == kTaskStartsPerCycle) {
      deferred++;
      continue;
    }
    started++;
    log_.Info("starting node task", {{"id", t.ID}, {"type", t.Type}, {"server", t.Payload.Server}});
    if (auto st = tasks_->Start(ctx, t); !st)
      log_.Warn("node task failed to start", {{"id", t.ID}, {"err", st.error()}});
    if (between) between();
  }
  if (deferred > 0) log_.Info("node tasks deferred to later cycles", {{"count", deferred}});
}

void Daemon::report(const base::Context& ctx, const base::Time& now, const std::function<void()>& between) {
  report::Window window = sampler_->Close(now);
  writeHistory(window);
  report::Request req;
  {
    base::MutexLock lock(mu_);
    pending_.push_back(std::move(window));
    if (pending_.size() > kBacklog) pending_.erase(pending_.begin(), pending_.end() - kBacklog);
    // Lent to the request, not copied: a copy of a full backlog costs more
    // memory than its encoded body. They come back if the exchange fails.
    req.Windows = std::move(pending_);
    pending_.clear();
  }
  const size_t sent = req.Windows.size();
  base::Context exchange = ctx.WithTimeout(deps_.exchangeTimeout);
  base::CancelGuard release(exchange);

  req.Version = store::kVersion;
  req.Current = sampler_->Current();
  req.Inventory = tasks::Detect(deps_.inventoryRoot);
  req.Tasks = taskStatuses(ctx, between);
  req.Moved = placer_->MovedCount();
  req.Placement = placement();
  req.IODevice = cfg_->IODevice;

  // Only the windows are needed again (when the exchange fails): the usage
  // copy, inventory and task states go before the wait for the answer.
  auto body = report::EncodeRequest(req);
  std::vector<report::Window> windows = std::move(req.Windows);
  req = report::Request{};
  auto answer = body ? client_->SendEncoded(exchange, *body) : std::unexpected(body.error());
  body = std::string();  // the encoded body, before the answer is applied

  std::vector<report::Task> tasks;
  {
    base::MutexLock lock(mu_);
    if (!answer) {
      // Back in front of any window closed meanwhile (none: only this loop
      // closes windows).
      std::move(pending_.begin(), pending_.end(), std::back_inserter(windows));
      pending_ = std::move(windows);
      lastError_ = answer.error().message();
    } else {
      lastOK_ = now;
      lastError_.clear();
      if (answer->Accounts) resolveUIDs(*answer->Accounts);
      desired_ = std::move(*answer);
      next_ = RequestedInterval(desired_.ReportSeconds);
      taskIDs_.clear();
      for (const auto& t : desired_.Tasks) taskIDs_.push_back(t.ID);
      tasks = desired_.Tasks;
    }
  }
  windows = {};  // the sent windows go now
  if (!answer) {
    log_.Warn("report failed", {{"err", answer.error()}, {"pending_windows", sent}});
    failedReports_++;
    ReleaseFreeHeap();
    return;
  }
  // An outage's end in the log: the warnings above have their last line.
  if (failedReports_ > 0) log_.Info("report succeeded again", {{"failed", std::exchange(failedReports_, 0)}});
  saveState();
  startTasks(ctx, tasks, between);
  applyDesired(ctx, between);
  ReleaseFreeHeap();
}

}  // namespace agent
