// The daemon record of the `run` command: it carries out what its main loop
// calls for. What enforcement must do is decided by its Plan (plan.h); the
// report windows and their history are kept by Windows (windows.h); its
// files are written through OutputFile (output.h).
//
// Two threads use it: the main loop (start-up, tick, report cycle, limit
// application, every file write) and the listener task (process events and
// resync sweeps). Fixed after construction: cfg, log, reader, sampler,
// placer, client, tasks, deps. The fields mu guards are marked GUARDED_BY
// below, and clang checks every use; the others are the main loop's alone.
// mu is held only for short copies and updates, never across an exchange
// with a controller or a command run. While holding mu the daemon may take
// the placer's lock (MovedCount), never the reverse.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "agent/metrics_accounts.h"
#include "agent/metrics_counters.h"
#include "agent/notices.h"
#include "agent/output.h"
#include "agent/plan.h"
#include "agent/windows.h"
#include "base/context.h"
#include "base/log.h"
#include "base/mutex.h"
#include "base/time.h"
#include "cgroup/cgroup.h"
#include "config/config.h"
#include "limits/limits.h"
#include "placer/placer.h"
#include "records/records.h"
#include "report/client.h"
#include "sampler/sampler.h"
#include "store/enforcement.h"
#include "store/paths.h"
#include "store/statusfile.h"
#include "tasks/runner.h"

namespace agent {

// Node tasks started by one report cycle at most; the others stay unknown
// and are started by the next cycles.
inline constexpr size_t kTaskStartsPerCycle = 32;
// How often a long application pass persists what it applied so far.
inline constexpr size_t kSaveEveryApplied = 50;
inline constexpr std::chrono::seconds kSavePeriod{5};

// The host facilities the daemon reaches through, replaceable in tests.
struct DaemonDeps {
  limits::Runner systemctl = base::RunCommand;  // runs set-property
  std::string statusPath = store::kStatusPath;
  std::string passwdPath = store::kPasswdPath;
  std::string inventoryRoot = "/";
  // Device number ("MAJ:MIN") of io_device; empty when none or unusable.
  std::string devNum;
  std::chrono::seconds exchangeTimeout{45};
  std::chrono::seconds listenBackoff{60};
  // Subscribes to process events; placer::ListenEvents in the daemon.
  std::function<base::Status(const base::Context&, const std::function<void(int64_t)>&, const std::function<void()>&)>
      listenEvents;
};

class Daemon {
 public:
  Daemon(std::shared_ptr<config::Config> cfg, const base::Logger& log, report::Client* client,
         sampler::Sampler* sampler, placer::Placer* placer, tasks::Runner* tasks, DaemonDeps deps);

  // Restores the persisted state and takes over the report windows that a
  // previous process left unsent. A state file that does not decode is
  // warned about and set aside.
  void LoadState();
  // Hands the managed users to the placer: the first step of a pass,
  // which start-up takes at once, before the first sweep and the listener.
  void PlaceUsers();
  // Sampling tick: sweep (when enabled and placement is on), sample, then
  // the status, enforcement and metrics files.
  void Tick(const base::Context& ctx, const base::Time& now);
  // The status file alone, as a tick writes it.
  void WriteStatus(const base::Time& now, const std::vector<records::Account>& accounts, bool enabled);
  // Listener task body; returns at cancellation.
  void Listen(const base::Context& ctx);
  // One report cycle: Exchange, then ApplyDesired when an answer was
  // adopted. `between`, when set, is called between two steps of its long
  // work (task states, the wait for the answer, task starts, accounts of
  // the pass); the main loop runs a due sampling tick there.
  void Report(const base::Context& ctx, const base::Time& now, const std::function<void()>& between = {});
  // Closes the open window into the backlog without an exchange: the
  // report ticker fell due inside long work, and the window keeps its time.
  void CloseWindow(const base::Time& now);
  // The report cycle without its application pass: true when an answer was
  // adopted (persisted, its tasks started). Start-up runs the pass only
  // after telling the service manager it is ready.
  bool Exchange(const base::Context& ctx, const base::Time& now, const std::function<void()>& between = {});
  // One application pass of the desired state; `between` as for Report. A
  // cancelled ctx ends it before the next account. What was applied is
  // persisted as the pass goes (every kSaveEveryApplied accounts or
  // kSavePeriod), so a restart in the middle of a long pass resumes where
  // it stopped.
  void ApplyDesired(const base::Context& ctx, const std::function<void()>& between = {});
  // Persists the desired state and the keys applied.
  void SaveState();
  // The controller's requested interval (zero when none).
  std::chrono::nanoseconds NextInterval() const EXCLUDES(mu_);
  // One line for the service manager's status: accounts, placement mode and
  // the last report ("3 account(s), placement events, last report ok at ...").
  std::string ServiceStatus() const EXCLUDES(mu_);

  // What the status and tests read.
  size_t PendingCount() const { return windows_.Pending(); }
  std::string LastError() const EXCLUDES(mu_);
  records::Desired Desired() const EXCLUDES(mu_);
  // The limits key last set per uid (main loop only).
  const std::unordered_map<int64_t, std::string>& Applied() const { return plan_.Applied(); }
  // "off", "events" or "sweep".
  std::string Placement() const EXCLUDES(mu_);

 private:
  // Copies of the desired accounts and the enabled flag, taken together.
  std::pair<std::vector<records::Account>, bool> accounts() const EXCLUDES(mu_);
  // Whether the desired state is enabled, without copying the accounts: the
  // listener asks this for every process event on the machine.
  bool enabled() const EXCLUDES(mu_);
  void setEvents(bool on) EXCLUDES(mu_);
  // Builds the plan for the desired state now held.
  void adopt() EXCLUDES(mu_);
  // One account of a pass: true when its limits were set. `between` runs
  // while systemctl does.
  bool applyAccount(const base::Context& ctx, const Plan::Account& a, const std::function<void()>& between);
  Reading read(int64_t uid) const;
  // Whether each managed account's limits are in force, as the passes
  // found, written to the file beside the status file; returned for the
  // metrics.
  store::EnforcementFile writeEnforcement(const base::Time& now) EXCLUDES(mu_);
  void writeMetrics(const store::StatusFile& sf, const store::EnforcementFile& ef);
  // The node's counts for the metrics file: reports, the backlog.
  NodeCounters nodeCounters() const;
  // Appends the sample's fault snapshots to the fault log.
  void writeFaults(const std::vector<sampler::Snapshot>& snaps);
  store::StatusFile statusSnapshot(const base::Time& now, const std::vector<records::Account>& accounts, bool enabled)
      EXCLUDES(mu_);
  std::vector<records::Status> taskStatuses(const base::Context& ctx, const std::function<void()>& between);
  void startTasks(const base::Context& ctx, const std::vector<records::Task>& tasks,
                  const std::function<void()>& between);
  // Fills uids of zero or less from the password file (by username).
  void resolveUIDs(std::vector<records::Account>& accounts) const;
  // The limits of every desired account by username, for the history.
  std::unordered_map<std::string, records::Limits> limitsByName() const EXCLUDES(mu_);
  // One INFO line for the enabled flag the last answer changed.
  void logEnforcement() EXCLUDES(mu_);

  const std::shared_ptr<config::Config> cfg_;
  const base::Logger& log_;
  const cgroup::Reader reader_;
  sampler::Sampler* const sampler_;
  placer::Placer* const placer_;
  report::Client* const client_;
  tasks::Runner* const tasks_;
  const DaemonDeps deps_;
  Notices notices_;
  size_t failedReports_ = 0;  // failed cycles since the last success
  Plan plan_;
  // Never under mu_: they read and write files.
  Windows windows_;
  OutputFile stateFile_, statusFile_, enforcementFile_, faultLog_;
  // Made at the first write: "metrics_file" is read when a tick writes it.
  std::optional<OutputFile> metricsFile_;

  // The metrics file's own state (main loop only): which accounts get
  // series, made at its first write, and the report cycles since the start.
  std::optional<AccountSelection> metricsSelection_;
  uint64_t reportsSent_ = 0;
  uint64_t reportsFailed_ = 0;

  mutable base::Mutex mu_;
  records::Desired desired_ GUARDED_BY(mu_);
  bool events_ GUARDED_BY(mu_) = false;
  base::Time lastOK_ GUARDED_BY(mu_);
  std::string lastError_ GUARDED_BY(mu_);
  std::chrono::nanoseconds next_ GUARDED_BY(mu_){0};
  std::vector<std::string> taskIDs_ GUARDED_BY(mu_);
  size_t notInForce_ GUARDED_BY(mu_) = 0;  // as of the last snapshot
};

}  // namespace agent
