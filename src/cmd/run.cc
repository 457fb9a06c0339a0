// The `run` command: start-up in its fixed order, then the main loop until
// SIGINT or SIGTERM.
#include <signal.h>
#include <sys/stat.h>

#include <thread>

#include "base/files.h"
#include "base/flags.h"
#include "cmd/commands.h"
#include "cmd/daemon.h"
#include "cmd/loop.h"
#include "placer/procconn.h"
#include "placer/systemd_mover.h"

namespace cmd {

namespace {

// Everything the daemon is built from.
struct Node {
  // Members are destroyed from the last to the first, so the daemon goes before the client,
  // sampler, placer and tasks it was given as raw pointers, and the placer before its mover. Keep
  // that order when adding a member.
  std::shared_ptr<config::Config> cfg;
  std::unique_ptr<base::Logger> log;
  std::unique_ptr<report::Client> client;
  std::unique_ptr<sampler::Sampler> sampler;
  std::unique_ptr<placer::SystemdMover> mover;
  std::unique_ptr<placer::Placer> placer;
  std::unique_ptr<tasks::Runner> tasks;
  limits::Exec systemctl;
  std::unique_ptr<Daemon> daemon;
};

// Cancels ctx on the first SIGINT or SIGTERM. The two signals are blocked in
// every thread started afterwards and taken by sigwait here.
std::thread ArmSignals(const base::Context& ctx) {
  // Must run before any thread that should leave these signals alone: a new thread inherits the
  // mask of its creator, and sigwait needs the signals blocked.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  // Both captures are copies because the thread outlives this call.
  return std::thread([set, ctx] {
    int sig = 0;
    sigwait(&set, &sig);
    ctx.Cancel();
  });
}

}  // namespace

// The kernel provides cgroup.controllers in a cgroup v2 root, so its presence tells v2 from v1.
// Shared by run, which refuses to start without it, and by the doctor command.
base::Status CheckCgroupV2(const std::string& root) {
  struct stat st;
  if (::stat(base::JoinPath(root, "cgroup.controllers").c_str(), &st) != 0)
    return base::Fail("cgroup v2 is not mounted at " + root + " (AlmaLinux 9 uses cgroup v2 by default)");
  return base::Ok();
}

// Set-up errors return before any thread is started, so those paths have nothing to join. Once the
// threads run, the only way out is through the joins at the end.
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

  auto node = std::make_shared<Node>();
  node->log = std::make_unique<base::Logger>(debug ? base::Level::kDebug : base::Level::kInfo);
  const base::Logger& log = *node->log;
  auto cfg = config::Load(configPath);
  if (!cfg) return std::unexpected(cfg.error());
  node->cfg = *cfg;
  // A reference into the shared configuration, not a copy: the client and the daemon are given the
  // same object.
  config::Config& c = *node->cfg;

  if (auto v2 = CheckCgroupV2(c.LVE.CgroupRoot); !v2) return v2;

  auto client = report::Client::New(node->cfg);
  if (!client) return std::unexpected(client.error());
  node->client = std::move(*client);
  node->client->Version = kVersion;

  node->sampler = std::make_unique<sampler::Sampler>(cgroup::Reader{c.LVE.CgroupRoot}, c.LVE.ProcRoot, base::Now(), log);
  node->mover = std::make_unique<placer::SystemdMover>(c.LVE.CgroupRoot);
  node->placer = std::make_unique<placer::Placer>(c.LVE.ProcRoot, *node->mover, log);
  node->tasks = std::make_unique<tasks::Runner>(base::JoinPath(c.LVE.StateDir, "tasks"));
  DaemonDeps deps;
  // Points into node, which stays alive until this function returns.
  deps.systemctl = &node->systemctl;
  deps.listenEvents = placer::ListenEvents;
  node->daemon = std::make_unique<Daemon>(node->cfg, log, node->client.get(), node->sampler.get(),
                                          node->placer.get(), node->tasks.get(), std::move(deps));
  Daemon& d = *node->daemon;

  // Settled before the first limits are applied and the first sample is taken. An unusable device
  // is not fatal; the daemon starts without IO limits.
  if (!c.IODevice.empty()) {
    auto dev = cgroup::DeviceNumber(c.IODevice);
    if (dev) {
      d.setDevNum(*dev);
    } else {
      log.Warn("io_device not usable; IO and IOPS limits disabled", {{"device", c.IODevice}, {"err", dev.error()}});
      // Clearing the field in the shared configuration makes the device look unset from here on,
      // including in the start-up log line.
      c.IODevice.clear();
    }
  }
  // Comes before applyDesired, so the persisted desired state and applied limits are in place when
  // it runs.
  d.loadState();

  base::Context ctx = base::Context::Background().WithCancel();
  // Armed before the listener starts, so that thread inherits the blocked signals.
  std::thread signals = ArmSignals(ctx);
  log.Info("varnholt-lve started", {{"version", kVersion},
                                    {"sample_s", c.LVE.SampleSeconds},
                                    {"report_s", c.LVE.ReportSeconds},
                                    {"io_device", c.IODevice}});
  d.applyDesired(ctx);
  std::thread listener;
  // The thread holds d by reference, so it has to be joined before node goes away.
  if (!c.LVE.DisablePlacement) listener = std::thread([&d, ctx] { d.listen(ctx); });

  // Taken before the first tick and report, which run right away. The loop's grid starts here, so
  // with a 5 s sample period its first tick is due 5 s after this point, however long the first
  // report takes.
  const TimePoint tickersStart = std::chrono::steady_clock::now();
  const auto tick = [&] { d.tick(ctx, base::Now()); };
  const Duration samplePeriod = std::chrono::seconds(c.LVE.SampleSeconds);
  tick();
  d.report(ctx, base::Now(), TickWhenDue(tickersStart, samplePeriod, tick));
  LoopHooks hooks{tick, [&](const RunDueTick& between) { d.report(ctx, base::Now(), between); },
                  [&] { return d.nextInterval(); }};
  // Blocks until ctx is cancelled, which the signal thread does.
  RunLoop(ctx, tickersStart, samplePeriod, std::chrono::seconds(c.LVE.ReportSeconds), hooks);

  log.Info("varnholt-lve stopped");
  // The listener has seen the cancellation and its moves are bound to ctx,
  // so this is brief. A detached listener would tear down the node (TLS
  // objects, logger) while the process runs its exit handlers.
  if (listener.joinable()) listener.join();
  // That thread ends right after its Cancel, so there is nothing left to wait for.
  signals.join();
  return base::Ok();
}

}  // namespace cmd
