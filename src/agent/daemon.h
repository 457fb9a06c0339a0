// The daemon record of the `run` command and the operations its main loop
// calls. Two threads use it: the main loop (start-up, tick, report cycle,
// limit application, every file write) and the listener task (process
// events and resync sweeps).
//
// Fixed after construction: cfg, log, reader, sampler, placer, client,
// tasks, deps, devNum (set once during start-up, before any thread starts).
// The fields mu guards are marked GUARDED_BY below, and clang checks every
// use. mu is held only for short copies and updates, never across an
// exchange with a controller or a command run. While holding mu the daemon
// may take the placer's lock (MovedCount), never the reverse.
//
// One class, one lock: the report cycle, the applier and the state writers
// share desired and applied, and a pass reads what a cycle just
// adopted, so splitting them would only add locks and an order among them.
// Its methods live by concern:
//   daemon.cc        construction, the guarded getters and setters, serviceStatus
//   tick.cc          tick (sweep, sample, limit notices, status, writeFaults)
//                    and listen (the listener task)
//   report_cycle.cc  report and exchange: backlog, exchange, adopting the
//                    answer, startTasks
//   backlog.cc       the pending windows, kept on disk (Backlog)
//   apply.cc         applyDesired, placeUsers, managedAccounts, applyAccount,
//                    resolveUIDs
//   state.cc         loadState, saveState, statusSnapshot, writeStatus
//   metrics.cc       writeMetrics
//   enforcement.cc   noteEnforcement, enforcementSnapshot, writeEnforcement
//   history.cc       writeHistory
// run.cc builds the daemon and runs start-up and the main loop.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "agent/backlog.h"
#include "agent/notices.h"
#include "base/context.h"
#include "base/log.h"
#include "base/mutex.h"
#include "base/time.h"
#include "cgroup/cgroup.h"
#include "config/config.h"
#include "limits/limits.h"
#include "placer/placer.h"
#include "report/client.h"
#include "report/records.h"
#include "report/settings.h"
#include "sampler/sampler.h"
#include "store/enforcement.h"
#include "store/history.h"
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
  std::string passwdPath = "/etc/passwd";
  std::string inventoryRoot = "/";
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

  // Device number ("MAJ:MIN") of io_device; empty when none or unusable.
  void setDevNum(std::string devNum) { devNum_ = std::move(devNum); }

  // Sampling tick: sweep (when enabled and placement is on), sample, status.
  void tick(const base::Context& ctx, const base::Time& now);
  // Listener task body; returns at cancellation.
  void listen(const base::Context& ctx);
  // One report cycle: exchange, then the application pass when an answer
  // was adopted. `between`, when set, is called between two steps of its
  // long work (task states, the wait for the answer, task starts, accounts
  // of the pass); the main loop runs a due sampling tick there.
  void report(const base::Context& ctx, const base::Time& now, const std::function<void()>& between = {});
  // The report cycle without its application pass: true when an answer was
  // adopted (persisted, its tasks started). Start-up runs the pass only
  // after telling the service manager it is ready.
  bool exchange(const base::Context& ctx, const base::Time& now, const std::function<void()>& between = {});
  // The controller's requested interval (zero when none).
  std::chrono::nanoseconds nextInterval() const EXCLUDES(mu_);
  // One application pass of the desired state; `between` as for report. A
  // cancelled ctx ends it before the next account. `applied` is persisted
  // as the pass goes (every kSaveEveryApplied accounts or kSavePeriod), so
  // a restart in the middle of a long pass resumes where it stopped.
  void applyDesired(const base::Context& ctx, const std::function<void()>& between = {});
  // The first step of a pass alone: hands the desired users to the placer.
  // Start-up does it at once, before the first sweep and the listener.
  void placeUsers();

  // Restores the persisted state and takes over the report windows that a
  // previous process left unsent.
  void loadState();
  void saveState();
  void writeStatus(const base::Time& now, const std::vector<report::Account>& accounts, bool enabled);
  // The status file's record of a tick, and its two writers: the status
  // file, and the metrics file when "metrics_file" is set (a write failure
  // is logged once until a write succeeds again).
  store::StatusFile statusSnapshot(const base::Time& now, const std::vector<report::Account>& accounts, bool enabled);
  void writeStatus(const store::StatusFile& sf);
  void writeMetrics(const store::StatusFile& sf, const store::EnforcementFile& ef = {});
  // Whether each managed account's limits are in force, as the passes found
  // (accounts no pass has looked at since their limits changed are
  // pending), and its writer: the file beside the status file.
  store::EnforcementFile enforcementSnapshot(const base::Time& now, const std::vector<report::Account>& accounts,
                                             bool enabled) EXCLUDES(mu_);
  void writeEnforcement(const store::EnforcementFile& ef);
  // Appends the sample's fault snapshots to faultLogPath(); a failure is
  // logged once until an append succeeds again and never stops the tick.
  void writeFaults(const std::vector<sampler::Snapshot>& snaps);

  // Adds the closed window to the usage history (history.cc). A damaged
  // file is set aside and a lost one re-created; a failure is logged once
  // until a write succeeds again and never stops the cycle.
  void writeHistory(const report::Window& w);

  // Copies of the desired accounts and the enabled flag, taken together.
  std::pair<std::vector<report::Account>, bool> accounts() const EXCLUDES(mu_);
  // Whether the desired state is enabled, without copying the accounts: the
  // listener asks this for every process event on the machine.
  bool enabled() const EXCLUDES(mu_);
  // "off", "events" or "sweep".
  std::string placement() const EXCLUDES(mu_);
  void setEvents(bool on) EXCLUDES(mu_);

  // For tests and the status of the report cycle.
  size_t pendingCount() const EXCLUDES(mu_);
  std::string lastError() const EXCLUDES(mu_);
  report::Desired desired() const EXCLUDES(mu_);
  // One line for the service manager's status: accounts, placement mode and
  // the last report ("3 account(s), placement events, last report ok at ...").
  std::string serviceStatus() const EXCLUDES(mu_);
  std::unordered_map<int64_t, std::string> applied() const EXCLUDES(mu_);

  // Fills uids of zero or less from the password file (by username).
  void resolveUIDs(std::vector<report::Account>& accounts) const;
  std::string statePath() const;
  std::string faultLogPath() const;
  std::string enforcementPath() const;

 private:
  std::vector<report::Status> taskStatuses(const base::Context& ctx, const std::function<void()>& between);
  void startTasks(const base::Context& ctx, const std::vector<report::Task>& tasks,
                  const std::function<void()>& between);
  void placeUsers(const std::vector<const report::Account*>& managed);
  // `warn`: log the accounts left out (once per pass).
  std::vector<const report::Account*> managedAccounts(const std::vector<report::Account>& accounts, bool warn) const;
  bool applyAccount(const base::Context& ctx, const report::Account& a);
  // What a pass found for an account under the limits key `key`: it set
  // them, a drift check found them in place, or setting them failed (err).
  enum class Found { kSet, kConfirmed, kFailed };
  void noteEnforcement(int64_t uid, const std::string& key, Found found, const std::string& err, const base::Time& now)
      EXCLUDES(mu_);
  // One INFO line for the enabled flag the last answer changed.
  void logEnforcement() EXCLUDES(mu_);
  // Logs a failed write of one of the daemon's files once, until a write of
  // it succeeds again; `failing` is that file's flag.
  void warnOnce(bool& failing, std::string_view msg, const std::string& path, const base::Status& st) const;

  const std::shared_ptr<config::Config> cfg_;
  const base::Logger& log_;
  const cgroup::Reader reader_;
  sampler::Sampler* const sampler_;
  placer::Placer* const placer_;
  report::Client* const client_;
  tasks::Runner* const tasks_;
  const DaemonDeps deps_;
  std::string devNum_;
  bool metricsFailing_ = false;  // main loop only
  bool faultsFailing_ = false;   // main loop only
  Notices notices_;              // main loop only
  bool stateFailing_ = false;    // main loop only
  bool statusFailing_ = false;   // main loop only
  size_t failedReports_ = 0;     // main loop only: failed cycles since the last success
  // The windows no controller has taken yet: main loop only, and never
  // under mu_, as it reads and writes files.
  Backlog backlog_;
  bool historyFailing_ = false;  // main loop only
  // The open history file and its identity, to notice a deleted or
  // replaced file (main loop only).
  std::unique_ptr<store::History> history_;
  dev_t historyDev_ = 0;
  ino_t historyIno_ = 0;
  store::HistoryState historyState_;  // main loop only: as the last write left it

  mutable base::Mutex mu_;
  report::Desired desired_ GUARDED_BY(mu_);
  std::unordered_map<int64_t, std::string> applied_ GUARDED_BY(mu_);
  bool events_ GUARDED_BY(mu_) = false;
  base::Time lastOK_ GUARDED_BY(mu_);
  std::string lastError_ GUARDED_BY(mu_);
  std::chrono::nanoseconds next_ GUARDED_BY(mu_){0};
  std::vector<std::string> taskIDs_ GUARDED_BY(mu_);
  // Per uid: the limits key a pass last judged and what it found.
  struct Enforced {
    std::string key;
    store::Enforcement e;
  };
  std::unordered_map<int64_t, Enforced> enforced_ GUARDED_BY(mu_);
  size_t notInForce_ GUARDED_BY(mu_) = 0;  // as of the last snapshot
};

}  // namespace agent
