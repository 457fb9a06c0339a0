// The report cycle: close the window, send every pending window with live
// usage, inventory and task states, and take the answer as the new desired
// state.
#include <algorithm>
#include <cstdint>
#include <expected>
#include <functional>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include "agent/daemon.h"
#include "agent/heap.h"
#include "agent/loop.h"
#include "records/codec.h"
#include "tasks/inventory.h"

namespace agent {

std::vector<records::Status> Daemon::taskStatuses(const base::Context& ctx, const std::function<void()>& between) {
  std::vector<std::string> ids;
  {
    base::MutexLock lock(mu_);
    ids = taskIDs_;
  }
  std::vector<records::Status> out;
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
void Daemon::startTasks(const base::Context& ctx, const std::vector<records::Task>& tasks,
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

// The controller's switch in the log: while off, the slices keep the limits
// last applied and nothing is enforced anew, which an operator must be able
// to see when a limit "stops working".
void Daemon::logEnforcement() {
  bool on;
  size_t accounts;
  {
    base::MutexLock lock(mu_);
    on = desired_.Enabled;
    accounts = desired_.Accounts ? desired_.Accounts->size() : 0;
  }
  if (on)
    log_.Info("enforcement turned on by the controller", {{"accounts", accounts}});
  else
    log_.Info("enforcement turned off by the controller: slices keep the limits last applied",
              {{"accounts", accounts}});
}

void Daemon::Report(const base::Context& ctx, const base::Time& now, const std::function<void()>& between) {
  if (Exchange(ctx, now, between)) ApplyDesired(ctx, between);
  ReleaseFreeHeap();
}

void Daemon::CloseWindow(const base::Time& now) { windows_.Close(now, limitsByName()); }

bool Daemon::Exchange(const base::Context& ctx, const base::Time& now, const std::function<void()>& between) {
  const uint64_t through = windows_.Close(now, limitsByName());  // the windows of this attempt
  records::Request req;

  req.Version = store::kVersion;
  req.Current = sampler_->Current();
  req.Inventory = tasks::Detect(deps_.inventoryRoot);
  req.Tasks = taskStatuses(ctx, between);
  req.Moved = placer_->MovedCount();
  req.Placement = Placement();
  req.IODevice = cfg_->IODevice;

  // The windows go from the backlog's files straight into the body; the
  // usage copy, inventory and task states go before the wait for the answer.
  auto body = records::EncodeRequest(req, windows_.Encoded());
  const size_t sent = windows_.Pending();
  req = records::Request{};
  // The controllers' time starts with the request: local work before it
  // (task states from a slow service manager, ticks) does not use it up.
  base::Context bounded = ctx.WithTimeout(deps_.exchangeTimeout);
  base::CancelGuard release(bounded);
  auto answer = body ? client_->SendEncoded(bounded, *body, between) : std::unexpected(body.error());
  // The encoded body goes before the answer is applied. Swapped, not
  // assigned: assigning an empty string keeps the large buffer.
  if (body) std::string().swap(*body);
  // Read before the mutex is taken: the listener waits on it for every
  // process event.
  if (answer && answer->Accounts) resolveUIDs(*answer->Accounts);

  std::vector<records::Task> tasks;
  bool switched = false;  // the answer turned enforcement on or off
  {
    base::MutexLock lock(mu_);
    if (!answer) {
      lastError_ = answer.error().message();
    } else {
      lastOK_ = now;
      lastError_.clear();
      switched = desired_.Enabled != answer->Enabled;
      desired_ = std::move(*answer);
      next_ = RequestedInterval(desired_.ReportSeconds);
      taskIDs_.clear();
      for (const auto& t : desired_.Tasks) taskIDs_.push_back(t.ID);
      tasks = desired_.Tasks;
    }
  }
  if (!answer) {
    // The windows stay in the backlog for the next attempt.
    log_.Warn("report failed", {{"err", answer.error()}, {"pending_windows", sent}});
    failedReports_++;
    reportsFailed_++;
    return false;
  }
  windows_.Accept(through);
  reportsSent_++;
  adopt();
  // An outage's end in the log: the warnings above have their last line.
  if (failedReports_ > 0) log_.Info("report succeeded again", {{"failed", std::exchange(failedReports_, 0)}});
  if (switched) logEnforcement();
  SaveState();
  startTasks(ctx, tasks, between);
  if (tasks_ != nullptr) {
    std::vector<std::string> listed;
    for (const auto& t : tasks) listed.push_back(t.ID);
    tasks_->Expire(listed, now.sec);
  }
  return true;
}

}  // namespace agent
