// One full sampling tick of the daemon (the placer's sweep when placement is
// on, the sample, the status file written to tmpfs) over 2,000 accounts of 3
// processes each, against the accounting floor of account_tree.h measured in
// the same run. The sweep is measured both ways, as the daemon runs it with
// limits enabled and with placement off; with the sweep on, the tick is also
// set against the accounting floor plus the sweep's own floor (list procfs,
// read each process's status and cgroup files). The status file's share of
// the tick is printed on its own. Last, the tick with a hostile account (one
// whose own subtree holds 10,000 groups) among the 2,000 against the tick
// without it, and the same with 70 hostile accounts of 4,200 groups each
// (the node-wide walk budget at work).
//
// Goals (wall and thread CPU both, medians of interleaved rounds):
//   tick (sweep off)/accounting floor <= 1.2: the sample's own goal (1.15,
//     sample_bench) and the status file's share (under 0.05)
//   status file alone/accounting floor <= 0.05
//   tick (sweep on)/(accounting floor + sweep floor) <= 1.25: the sweep's
//     own goal against its floor (placer_bench) holds inside a tick
//   ticks with 100 faulting accounts, and with 100 snapshots a tick,
//     /accounting floor <= 1.2, as without faults
//   tick with the hostile account(s)/without <= 1.25, sweep off and on: one
//     account's groups cost the node at most the walk budget's share
#include <benchmark/benchmark.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "../tests/placer/fake_proc.h"
#include "account_tree.h"
#include "agent/daemon.h"
#include "base/files.h"
#include "base/time.h"
#include "goal.h"
#include "store/state.h"
#include "sweep_floor.h"

namespace {

using benchgoal::Goal;
using benchtree::CostOf;
using benchtree::Median;

benchtree::Tree* tree;

// Status and cgroup files beside each process's stat file, every process
// inside its account's slice: a sweep reads them all and moves nothing.
void addPlacerFiles() {
  std::string here = __FILE__;
  fakeproc::Tree proc(tree->procRoot(),
                      fakeproc::Slurp(here.substr(0, here.rfind('/')) + "/../tests/fixtures/placer/status"));
  for (int a = 0; a < benchtree::kAccounts; a++) {
    int64_t uid = benchtree::kFirstUID + a;
    for (int p = 0; p < benchtree::kProcsPerAccount; p++)
      proc.Add(benchtree::Pid(a, p), uid, uid, "/" + benchtree::ScopeRel(a));
  }
}

class NullMover : public placer::Mover {
 public:
  base::Status Move(const base::Context&, int64_t, const std::vector<int64_t>&) override { return base::Ok(); }
};

// A systemctl that succeeds at once.
base::CommandResult NullRun(const base::Context&, const std::string&, const std::vector<std::string>&) {
  return {"", base::Ok()};
}

// A daemon as `run` wires it, restored from a persisted state that enables
// limits for every account. The controller client and the task runner take
// no part in a tick.
struct Node {
  // faulting: how many accounts sit at their entry-process limit; leap: the
  // clock moves a minute per tick, so each of them is due a snapshot.
  explicit Node(const std::string& name, bool placement, int faulting = 0, bool leap = false,
                std::vector<records::Account> list = benchtree::Accounts())
      : dir(tree->root() + "/" + name), leap(leap), accounts(std::move(list)) {
    for (int a = 0; a < faulting; a++) accounts[static_cast<size_t>(a)].Limits.EntryProcs = 2;
    std::filesystem::create_directories(dir + "/state");
    cfg->LVE.StateDir = dir + "/state";
    cfg->LVE.CgroupRoot = tree->cgroupRoot();
    cfg->LVE.ProcRoot = tree->procRoot();
    cfg->LVE.DisablePlacement = !placement;
    cfg->Defaults();
    std::vector<int64_t> uids;
    for (const auto& a : accounts) uids.push_back(a.UID);
    placer.SetUIDs(uids);
    agent::DaemonDeps deps;
    deps.systemctl = NullRun;
    deps.statusPath = dir + "/run/varnholt/lve-status.json";
    statusPath = deps.statusPath;
    daemon =
        std::make_unique<agent::Daemon>(cfg, base::NopLogger(), nullptr, &sampler, &placer, nullptr, std::move(deps));
    records::Desired desired;
    desired.Enabled = true;
    desired.Accounts = accounts;
    if (auto data = store::EncodePersisted(desired, {}))
      (void)base::WriteAtomic(store::StatePath(cfg->LVE.StateDir), *data, 0600);
    daemon->LoadState();
    daemon->Tick(ctx, base::Now());  // first readings: from here on every sample computes rates
  }
  void tick() {
    base::Time now = base::Now();
    if (leap) {
      shift += 61;
      now.sec += shift;
      now.mono += shift * 1000000000;
    }
    daemon->Tick(ctx, now);
  }
  void status() { daemon->WriteStatus(base::Now(), accounts, true); }

  std::string dir;
  bool leap = false;
  int64_t shift = 0;  // seconds the clock has leapt
  std::string statusPath;
  std::vector<records::Account> accounts;
  std::shared_ptr<config::Config> cfg = std::make_shared<config::Config>();
  sampler::Sampler sampler{cgroup::Reader{tree->cgroupRoot()}, tree->procRoot(), base::Now()};
  NullMover mover;
  placer::Placer placer{tree->procRoot(), mover, base::NopLogger(), 1};
  std::unique_ptr<agent::Daemon> daemon;
  base::Context ctx = base::Context::Background();
};

void BM_Floor(benchmark::State& state) {
  std::vector<records::Account> list = benchtree::Accounts();
  for (auto _ : state) benchtree::FloorSample(*tree, list);
}

void BM_SweepFloor(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(benchfloor::Sweep(tree->procRoot()));
}

void BM_Tick(benchmark::State& state, bool placement) {
  Node node(placement ? "bm-on" : "bm-off", placement);
  for (auto _ : state) node.tick();
}

void BM_TickFaulting(benchmark::State& state, bool leap) {
  Node node(leap ? "bm-leap" : "bm-faulting", false, 100, leap);
  for (auto _ : state) node.tick();
}

void BM_Status(benchmark::State& state) {
  Node node("bm-status", false);
  for (auto _ : state) node.status();
}

BENCHMARK(BM_Floor)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SweepFloor)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Tick, sweep_off, false)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Tick, sweep_on, true)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_TickFaulting, faulting_100, false)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_TickFaulting, snapshots_100_per_tick, true)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Status)->Unit(benchmark::kMillisecond);

// Rounds that run each measured step back to back, the order rotating from
// round to round so that all see the same load; medians of the per-round
// ratios ignore the worst disturbances.
void printRatios() {
  std::vector<records::Account> list = benchtree::Accounts();
  Node off("ratio-off", false), on("ratio-on", true);
  Node faulting("ratio-faulting", false, 100), leaping("ratio-leap", false, 100, true);
  enum { kFloor, kSweepFloor, kOff, kOn, kStatus, kFaulting, kLeap, kSteps };
  const std::function<void()> steps[kSteps] = {[&] { benchtree::FloorSample(*tree, list); },
                                               [&] { benchmark::DoNotOptimize(benchfloor::Sweep(tree->procRoot())); },
                                               [&] { off.tick(); },
                                               [&] { on.tick(); },
                                               [&] { off.status(); },
                                               [&] { faulting.tick(); },
                                               [&] { leaping.tick(); }};
  constexpr int kRounds = 21;
  std::vector<double> wall[kSteps - 1], cpu[kSteps - 1];  // per step but the floor: step/floor
  std::vector<double> onWall, onCPU;                      // sweep on against both floors
  double floorWall = 0, floorCPU = 0;
  for (int round = 0; round < kRounds; round++) {
    benchtree::Cost c[kSteps];
    for (int i = 0; i < kSteps; i++) {
      int s = (round + i) % kSteps;
      c[s] = CostOf(steps[s]);
    }
    for (int s = 1; s < kSteps; s++) {
      wall[s - 1].push_back(c[s].wall / c[kFloor].wall);
      cpu[s - 1].push_back(c[s].cpu / c[kFloor].cpu);
    }
    onWall.push_back(c[kOn].wall / (c[kFloor].wall + c[kSweepFloor].wall));
    onCPU.push_back(c[kOn].cpu / (c[kFloor].cpu + c[kSweepFloor].cpu));
    floorWall += c[kFloor].wall / kRounds;
    floorCPU += c[kFloor].cpu / kRounds;
  }
  struct stat st {};
  ::stat(off.statusPath.c_str(), &st);
  std::printf("accounting floor: %.1f ms wall, %.1f ms thread CPU (mean of %d rounds); status file %lld bytes\n",
              floorWall, floorCPU, kRounds, static_cast<long long>(st.st_size));
  auto line = [](const char* what, const std::vector<double>& w, const std::vector<double>& c) {
    std::printf("%-44s = %.3f wall, %.3f thread CPU\n", what, Median(w), Median(c));
  };
  auto goal = [](const char* what, const std::vector<double>& w, const std::vector<double>& c, double bound) {
    Goal(benchgoal::Format("%s <= %.2f (wall and thread CPU)", what, bound),
         benchgoal::Format("%.3f wall, %.3f CPU", Median(w), Median(c)), Median(w) <= bound && Median(c) <= bound);
  };
  line("tick (sweep off)/floor", wall[kOff - 1], cpu[kOff - 1]);
  line("tick (sweep on)/floor", wall[kOn - 1], cpu[kOn - 1]);
  line("tick (sweep on)/(floor + sweep floor)", onWall, onCPU);
  line("status file alone/floor", wall[kStatus - 1], cpu[kStatus - 1]);
  line("sweep floor/floor", wall[kSweepFloor - 1], cpu[kSweepFloor - 1]);
  line("tick (sweep off, 100 faulting)/floor", wall[kFaulting - 1], cpu[kFaulting - 1]);
  line("tick (sweep off, 100 snapshots a tick)/floor", wall[kLeap - 1], cpu[kLeap - 1]);
  std::printf("(medians of %d interleaved rounds)\n", kRounds);
  goal("tick (sweep off)/accounting floor", wall[kOff - 1], cpu[kOff - 1], 1.2);
  goal("status file alone/accounting floor", wall[kStatus - 1], cpu[kStatus - 1], 0.05);
  goal("tick (sweep on)/(accounting floor + sweep floor)", onWall, onCPU, 1.25);
  goal("tick (sweep off, 100 faulting)/accounting floor", wall[kFaulting - 1], cpu[kFaulting - 1], 1.2);
  goal("tick (sweep off, 100 snapshots a tick)/accounting floor", wall[kLeap - 1], cpu[kLeap - 1], 1.2);
  struct stat snaps {};
  ::stat(store::FaultLogPath(leaping.cfg->LVE.StateDir).c_str(), &snaps);
  std::printf("fault snapshot file of the leaping node: %lld bytes after %d ticks\n",
              static_cast<long long>(snaps.st_size), kRounds + 1);
}

// A hosting account that made `groups` empty groups in its own subtree (a
// delegated user manager can): a slice like the others beside the 2,000, its
// groups holding the files of a real cgroup (links to one empty file, to
// spare the tmpfs; with allFiles false only cgroup.procs, the one file the
// walk opens in a group without subgroups, which it does not list).
records::Account addHostile(int64_t uid, int groups, bool allFiles) {
  namespace fs = std::filesystem;
  std::string model = tree->cgroupRoot() + "/" + cgroup::SliceRel(benchtree::kFirstUID);
  std::string slice = tree->cgroupRoot() + "/" + cgroup::SliceRel(uid);
  std::string own = slice + "/user@" + std::to_string(uid) + ".service";
  fs::create_directories(own);
  for (const auto& e : fs::directory_iterator(model))
    if (e.is_regular_file()) fs::copy_file(e.path(), slice + "/" + e.path().filename().string());
  std::string empty = tree->root() + "/empty";
  if (!fs::exists(empty)) benchtree::Put(empty, "");
  for (int g = 0; g < groups; g++) {
    std::string group = own + "/g" + std::to_string(g) + ".slice";
    fs::create_directory(group);
    fs::create_hard_link(empty, group + "/cgroup.procs");
    if (allFiles)
      for (const char* f : benchtree::kOtherFiles) fs::create_hard_link(empty, group + "/" + f);
  }
  return {"hostile" + std::to_string(uid), uid, benchtree::Accounts().back().Limits};
}

// One hostile account of 10,000 groups in place of the last account.
constexpr int kHostileGroups = 10000;

std::vector<records::Account> addHostile() {
  std::vector<records::Account> list = benchtree::Accounts();
  list.back() = addHostile(benchtree::kFirstUID + benchtree::kAccounts, kHostileGroups, true);
  return list;
}

// 70 hostile accounts of 4,200 groups each in place of every 28th account
// of the 2,000, so that ordinary accounts come before, between and after
// them.
constexpr int kManyHostile = 70, kManyHostileGroups = 4200;

std::vector<records::Account> addManyHostile() {
  std::vector<records::Account> list = benchtree::Accounts();
  for (int h = 0; h < kManyHostile; h++)
    list[static_cast<size_t>(h * 28 + 27)] =
        addHostile(benchtree::kFirstUID + benchtree::kAccounts + 1 + h, kManyHostileGroups, false);
  return list;
}

// The tick over the 2,000 accounts with the hostile one among them against
// the tick without it, interleaved as above.
void printHostile(const std::string& tag, const char* what, const std::vector<records::Account>& hostileList,
                  const char* note) {
  Node plain(tag + "-off", false), hostile(tag + "-on", false, 0, false, hostileList);
  Node plainSweep(tag + "-sweep-off", true), hostileSweep(tag + "-sweep-on", true, 0, false, hostileList);
  constexpr int kRounds = 21;
  std::vector<double> wall, cpu, wallSweep, cpuSweep;
  for (int round = 0; round < kRounds; round++) {
    benchtree::Cost c[4];
    Node* nodes[4] = {&plain, &hostile, &plainSweep, &hostileSweep};
    for (int i = 0; i < 4; i++) {
      int n = (round + i) % 4;
      c[n] = CostOf([&] { nodes[n]->tick(); });
    }
    wall.push_back(c[1].wall / c[0].wall);
    cpu.push_back(c[1].cpu / c[0].cpu);
    wallSweep.push_back(c[3].wall / c[2].wall);
    cpuSweep.push_back(c[3].cpu / c[2].cpu);
  }
  std::printf("tick with %s/without (sweep off) = %.3f wall, %.3f thread CPU\n", what, Median(wall), Median(cpu));
  std::printf("tick with %s/without (sweep on)  = %.3f wall, %.3f thread CPU\n", what, Median(wallSweep),
              Median(cpuSweep));
  std::printf("(%s; medians of %d interleaved rounds)\n", note, kRounds);
  Goal(benchgoal::Format("tick with %s/without <= 1.25 (sweep off and on, wall and thread CPU)", what),
       benchgoal::Format("%.3f / %.3f wall, %.3f / %.3f CPU", Median(wall), Median(wallSweep), Median(cpu),
                         Median(cpuSweep)),
       std::max({Median(wall), Median(wallSweep), Median(cpu), Median(cpuSweep)}) <= 1.25);
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchtree::Tree t("tick-bench");
  tree = &t;
  addPlacerFiles();
  benchmark::RunSpecifiedBenchmarks();
  printRatios();
  printHostile("hostile", "a hostile account", addHostile(), "hostile: 10000 groups in its own subtree");
  printHostile("hostile70", "70 hostile accounts", addManyHostile(), "70 of the 2000 accounts with 4200 groups each");
  benchmark::Shutdown();
  return 0;
}
