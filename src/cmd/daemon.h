// The daemon record of the `run` command and the operations its main loop
// calls. Two threads use it: the main loop (start-up, tick, report cycle,
// limit application, every file write) and the listener task (process
// events and resync sweeps).
//
// Fixed after construction: cfg, log, reader, sampler, placer, client,
// tasks, deps, devNum (set once during start-up, before any thread starts).
// Guarded by mu: desired, applied, pending, events, lastOK, lastError, next,
// taskIDs. mu is held only for short copies and updates, never across an
// exchange with a controller or a command run. While holding mu the daemon
// may take the placer's lock (MovedCount), never the reverse.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/log.h"
#include "base/time.h"
#include "cgroup/cgroup.h"
#include "cmd/statusfile.h"
#include "config/config.h"
#include "limits/limits.h"
#include "placer/placer.h"
#include "report/client.h"
#include "report/records.h"
#include "sampler/sampler.h"
#include "tasks/runner.h"

namespace cmd {

inline constexpr char kVersion[] = "1.0.3";
inline constexpr char kStatusPath[] = "/run/varnholt/lve-status.json";
inline constexpr size_t kBacklog = 120;
// Node tasks started by one report cycle at most; the others stay unknown
// and are started by the next cycles.
inline constexpr size_t kTaskStartsPerCycle = 32;

// The host facilities the daemon reaches through, replaceable in tests.
struct DaemonDeps {
  limits::Runner* systemctl = nullptr;  // runs set-property; required
  std::string statusPath = kStatusPath;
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
  // One report cycle. `between`, when set, is called between two steps of
  // its long work (task states, task starts, accounts of the application
  // pass); the main loop runs a due sampling tick there.
  void report(const base::Context& ctx, const base::Time& now, const std::function<void()>& between = {});
  // The controller's requested interval (zero when none).
  std::chrono::nanoseconds nextInterval() const;
  // One application pass of the desired state; `between` as for report.
  void applyDesired(const base::Context& ctx, const std::function<void()>& between = {});

  void loadState();
  void saveState();
  void writeStatus(const base::Time& now, const std::vector<report::Account>& accounts, bool enabled);
  // The status file's record of a tick, and its two writers: the status
  // file, and the metrics file when "metrics_file" is set (a write failure
  // is logged once until a write succeeds again).
  StatusFile statusSnapshot(const base::Time& now, const std::vector<report::Account>& accounts, bool enabled);
  void writeStatus(const StatusFile& sf);
  void writeMetrics(const StatusFile& sf);

  // Copies of the desired accounts and the enabled flag, taken together.
  std::pair<std::vector<report::Account>, bool> accounts() const;
  // Whether the desired state is enabled, without copying the accounts: the
  // listener asks this for every process event on the machine.
  bool enabled() const;
  // "off", "events" or "sweep".
  std::string placement() const;
  void setEvents(bool on);

  // For tests and the status of the report cycle.
  size_t pendingCount() const;
  std::string lastError() const;
  report::Desired desired() const;
  std::unordered_map<int64_t, std::string> applied() const;

  // Fills uids of zero or less from the password file (by username).
  void resolveUIDs(std::vector<report::Account>& accounts) const;
  std::string statePath() const;

 private:
  std::vector<report::Status> taskStatuses(const base::Context& ctx, const std::function<void()>& between);
  void startTasks(const base::Context& ctx, const std::vector<report::Task>& tasks,
                  const std::function<void()>& between);
  std::vector<const report::Account*> managedAccounts(const std::vector<report::Account>& accounts) const;
  bool applyAccount(const base::Context& ctx, const report::Account& a);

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
  bool programPagesReleased_ = false;  // main loop only

  mutable std::mutex mu_;
  report::Desired desired_;                          // guarded by mu_
  std::unordered_map<int64_t, std::string> applied_;  // guarded by mu_
  // Guarded by mu_. Lent to the request while a report is exchanged
  // (pendingCount() then reads 0) and given back if the exchange fails.
  std::vector<report::Window> pending_;
  bool events_ = false;                              // guarded by mu_
  base::Time lastOK_;                                // guarded by mu_
  std::string lastError_;                            // guarded by mu_
  std::chrono::nanoseconds next_{0};                 // guarded by mu_
  std::vector<std::string> taskIDs_;                 // guarded by mu_
};

}  // namespace cmd
