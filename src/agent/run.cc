// The `run` command: start-up in its fixed order, then the main loop until
// SIGINT or SIGTERM.
#include <signal.h>
#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <expected>
#include <memory>
#include <string>
#include <utility>
#include <vector>
#ifdef __GLIBC__
#include <malloc.h>
#endif

#include <thread>

#include "agent/daemon.h"
#include "agent/heap.h"
#include "agent/loop.h"
#include "agent/run.h"
#include "base/files.h"
#include "base/flags.h"
#include "base/notify.h"
#include "placer/procconn.h"
#include "placer/systemd_mover.h"
#include "report/settings.h"
#include "store/instance_lock.h"
#include "store/paths.h"

namespace agent {

namespace {

// Everything the daemon is built from.
struct Node {
  std::shared_ptr<config::Config> cfg;
  std::unique_ptr<base::Logger> log;
  std::unique_ptr<report::Client> client;
  std::unique_ptr<sampler::Sampler> sampler;
  std::unique_ptr<placer::SystemdMover> mover;
  std::unique_ptr<placer::Placer> placer;
  std::unique_ptr<tasks::Runner> tasks;
  std::unique_ptr<Daemon> daemon;
};

// Cancels ctx on the first SIGINT or SIGTERM. The signals are blocked in
// every thread started afterwards and taken by sigwait here. SIGHUP, which
// would otherwise end the daemon without a word (and systemd counts that as
// a clean exit, so Restart=on-failure would not restart it), is logged and
// otherwise ignored: the configuration is read at start only.
std::thread ArmSignals(const base::Context& ctx, const base::Logger& log) {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  return std::thread([set, ctx, &log] {
    int sig = 0;
    while (sigwait(&set, &sig) == 0 && sig == SIGHUP)
      log.Warn("hangup signal ignored; the configuration is read at start only, restart to apply changes");
    ctx.Cancel();
  });
}

// Word to the service manager (a no-op outside systemd): READY once
// start-up is done, then WATCHDOG at each tick with the status line
// whenever it changed.
class ServiceNotify {
 public:
  explicit ServiceNotify(const Daemon& d) : d_(d), n_(base::Notifier::FromEnvironment()) {}
  void Ready() { Send("READY=1"); }
  void Alive() { Send("WATCHDOG=1"); }
  void Stopping() { n_.Send("STOPPING=1"); }

 private:
  void Send(std::string head) {
    if (!n_.enabled()) return;
    if (std::string st = d_.ServiceStatus(); st != status_) {
      status_ = st;
      head += "\nSTATUS=" + st;
    }
    n_.Send(head);  // nothing to do about a failure: systemd is the only reader
  }
  const Daemon& d_;
  base::Notifier n_;
  std::string status_;
};

// Start-up warnings about the configuration: keys that name no setting (a
// typo makes its setting silently default) and unencrypted controllers.
void WarnConfig(const config::Config& c, const std::string& path, const base::Logger& log) {
  for (const auto& k : c.Unknown) {
    if (k.Closest.empty())
      log.Warn(config::UnknownKeyMessage(k, path));
    else
      log.Warn(config::UnknownKeyMessage(k, path), {{"closest", k.Closest}});
  }
  for (const auto& url : c.Controllers)
    if (config::IsPlainHTTP(url))
      log.Warn("controller reached over plain http; the node token and reports travel unencrypted",
               {{"controller", url}});
}

// The persisted state and the node tasks live in state_dir; the daemon
// creates no such directory itself (systemd's StateDirectory= does).
void WarnStateDir(const std::string& dir, const base::Logger& log) {
  struct stat st;
  if (::stat(dir.c_str(), &st) != 0)
    log.Warn("state_dir missing; state will not be kept", {{"state_dir", dir}, {"err", base::ErrnoText(errno)}});
  else if (!S_ISDIR(st.st_mode))
    log.Warn("state_dir is not a directory; state will not be kept", {{"state_dir", dir}});
}

}  // namespace

base::Status Run(const std::vector<std::string>& args, std::ostream& err, int* exitCode) {
  base::FlagSet fs("run");
  std::string configPath;
  bool debug = false;
  fs.String("config", &configPath, config::kDefaultPath, "agent config file");
  fs.Bool("debug", &debug, false, "debug logging");
  if (auto code = fs.Parse(args, err)) {
    *exitCode = *code;
    return base::Ok();
  }

  // SIGHUP is never a silent exit, not even during start-up: held from here
  // on, in every thread, until the signal thread takes it.
  sigset_t hup;
  sigemptyset(&hup);
  sigaddset(&hup, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &hup, nullptr);
  auto node = std::make_shared<Node>();
  node->log = std::make_unique<base::Logger>(debug ? base::Level::kDebug : base::Level::kInfo);
  const base::Logger& log = *node->log;
  auto cfg = config::Load(configPath);
  if (!cfg) return std::unexpected(cfg.error());
  node->cfg = *cfg;
  config::Config& c = *node->cfg;
  WarnConfig(c, configPath, log);

  if (auto v2 = cgroup::CheckV2(c.LVE.CgroupRoot); !v2) return v2;
  // Before any file is written: a second daemon must not write the node's
  // status, state or fault log beside the running one. (A configuration
  // that does not load, or a host without cgroup v2, has failed above
  // having only read.)
  base::Error replaced;
  auto lock = store::LockInstance(store::kLockPath, &replaced);
  if (!lock) return std::unexpected(lock.error());
  if (!replaced.message().empty()) log.Warn("lock file replaced", {{"path", store::kLockPath}, {"err", replaced}});

  auto client = report::Client::New(report::ClientSettingsOf(*node->cfg));
  if (!client) return std::unexpected(client.error());
  node->client = std::move(*client);
  node->client->Version = store::kVersion;

  node->sampler =
      std::make_unique<sampler::Sampler>(cgroup::Reader{c.LVE.CgroupRoot}, c.LVE.ProcRoot, base::Now(), log);
  node->mover = std::make_unique<placer::SystemdMover>(c.LVE.CgroupRoot);
  node->placer = std::make_unique<placer::Placer>(c.LVE.ProcRoot, *node->mover, log);
  node->tasks = std::make_unique<tasks::Runner>(store::TasksDir(c.LVE.StateDir));
  DaemonDeps deps;
  deps.listenEvents = placer::ListenEvents;
  if (!c.IODevice.empty()) {
    auto dev = cgroup::DeviceNumber(c.IODevice);
    if (dev) {
      deps.devNum = *dev;
    } else {
      log.Warn("io_device not usable; IO and IOPS limits disabled", {{"device", c.IODevice}, {"err", dev.error()}});
      c.IODevice.clear();
    }
  }
  node->daemon = std::make_unique<Daemon>(node->cfg, log, node->client.get(), node->sampler.get(), node->placer.get(),
                                          node->tasks.get(), std::move(deps));
  Daemon& d = *node->daemon;

  WarnStateDir(c.LVE.StateDir, log);
  d.LoadState();
  d.PlaceUsers();

  base::Context ctx = base::Context::Background().WithCancel();
  std::thread signals = ArmSignals(ctx, log);
  log.Info("varnholt-lve started", {{"version", store::kVersion},
                                    {"sample_s", c.LVE.SampleSeconds},
                                    {"report_s", c.LVE.ReportSeconds},
                                    {"io_device", c.IODevice}});
  std::thread listener;
  if (!c.LVE.DisablePlacement) listener = std::thread([&d, ctx] { d.Listen(ctx); });

  const TimePoint tickersStart = std::chrono::steady_clock::now();
  const auto tick = [&] { d.Tick(ctx, base::Now()); };
  ServiceNotify notify(d);
  LoopHooks hooks;
  // Ready once the first sample and report went through: the status file
  // exists and `systemctl start` returns to a daemon at work. The pass
  // comes after: over thousands of changed accounts it can outlast the
  // start timeout, and it runs ticks and keeps the watchdog fed as the loop
  // does. It applies the controller's answer, or the restored state when
  // there was none.
  hooks.startup = [&](const RunDueTick& between) {
    tick();
    d.Exchange(ctx, base::Now(), between);
    notify.Ready();
    d.ApplyDesired(ctx, between);
    ReleaseFreeHeap();
  };
  hooks.tick = [&] {
    tick();
    notify.Alive();
  };
  hooks.report = [&](const RunDueTick& between) {
    d.Report(ctx, base::Now(), between);
    notify.Alive();
  };
  hooks.nextInterval = [&] { return d.NextInterval(); };
  hooks.closeWindow = [&] { d.CloseWindow(base::Now()); };
  // Half the watchdog period, as systemd advises, for sampling periods that
  // are longer than that.
  hooks.alive = [&] { notify.Alive(); };
  hooks.alivePeriod = base::WatchdogPeriodFromEnvironment() / 2;
  RunLoop(ctx, tickersStart, std::chrono::seconds(c.LVE.SampleSeconds), std::chrono::seconds(c.LVE.ReportSeconds),
          hooks);

  notify.Stopping();
  log.Info("varnholt-lve stopped");
  // The listener has seen the cancellation and its moves are bound to ctx,
  // so this is brief. A detached listener would tear down the node (TLS
  // objects, logger) while the process runs its exit handlers.
  if (listener.joinable()) listener.join();
  signals.join();
  return base::Ok();
}

}  // namespace agent
