// Sweeps over a fixture procfs of 20,000 processes, each against its floor
// (listing the directory and making exactly the reads it makes, nothing
// else: sweep_floor.h), and the listed sweep (the slices' walks handed in,
// the /proc/PID owner first) against today's sweep (every process's status,
// a managed one's cgroup, every file read to the read that returns 0) in
// the same run.
// Goals: each sweep <= 1.25 x its floor; the listed sweep <= 0.3 x today's
// where every process is a managed account's (its floor is about 0.25 x
// today's), <= 0.6 x where a third are root's and service users' (whose
// status is read either way: the floor is about 0.45 x).
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <map>
#include <string>
#include <system_error>
#include <vector>

#include "../tests/placer/fake_proc.h"
#include "cgroup/file_text.h"
#include "cgroup/membership.h"
#include "placer/placer.h"
#include "sweep_floor.h"

namespace {

constexpr int kProcs = 20000;

class NullMover : public placer::Mover {
 public:
  base::Status Move(const base::Context&, int64_t, const std::vector<int64_t>&) override { return base::Ok(); }
};

std::string StatusTemplate() {
  std::string here = __FILE__;
  return fakeproc::Slurp(here.substr(0, here.rfind('/')) + "/../tests/fixtures/placer/status");
}

// A hosting node: `managedShare` percent of the processes belong to the 200
// managed accounts (one in twenty of those outside its slice), the rest to
// root and service users in the system slice. Each pid's directory is owned
// by its effective uid, as the kernel's.
struct Fixture {
  std::string root;
  std::vector<int64_t> uids;
  cgroup::Membership members;      // what the slices' walks list
  benchfloor::Plan today, listed;  // the reads of each sweep

  Fixture(const std::string& name, int managedShare) {
    char tmpl[] = "/tmp/lve-placer-bench-XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) std::abort();
    root = std::string(tmpl) + "/" + name;
    ::mkdir(root.c_str(), 0755);
    for (int64_t u = 1001; u <= 1200; u++) uids.push_back(u);
    fakeproc::Tree tree(root, StatusTemplate());
    std::map<int64_t, std::vector<int64_t>> inSlice;
    today.assign(300 + kProcs, 0);
    listed.assign(300 + kProcs, 0);
    for (int i = 0; i < kProcs; i++) {
      int64_t pid = 300 + i;
      if (i % 100 < managedShare) {
        int64_t uid = uids[static_cast<size_t>(i) % uids.size()];
        std::string inside =
            "/user.slice/user-" + std::to_string(uid) + ".slice/session-" + std::to_string(i % 7) + ".scope";
        bool stray = i % 20 == 0;
        tree.Add(pid, uid, uid, stray ? "/system.slice/httpd.service" : inside);
        if (!stray) inSlice[uid].push_back(pid);
        today[pid] = benchfloor::kStatus | benchfloor::kCgroup;
        listed[pid] = benchfloor::kOwner | (stray ? benchfloor::kStatus | benchfloor::kCgroup : 0);
      } else {
        int64_t uid = i % 3 == 0 ? 48 : 0;
        tree.Add(pid, uid, uid, "/system.slice/httpd.service");
        today[pid] = benchfloor::kStatus;
        listed[pid] = benchfloor::kOwner | benchfloor::kStatus;
      }
    }
    for (auto& [uid, pids] : inSlice) members.Set(uid, pids, {}, 0);
    ::mkdir((root + "/self").c_str(), 0755);
    ::mkdir((root + "/sys").c_str(), 0755);
  }
  ~Fixture() {
    std::error_code ec;
    std::filesystem::remove_all(std::filesystem::path(root).parent_path(), ec);
  }
};

Fixture& Mixed() {
  static Fixture f("mixed", 65);
  return f;
}
Fixture& AllManaged() {
  static Fixture f("managed", 100);
  return f;
}

void BM_FloorToday(benchmark::State& state, Fixture& (*fixture)()) {
  Fixture& f = fixture();
  for (auto _ : state) benchmark::DoNotOptimize(benchfloor::Sweep(f.root, f.today, false));
}

void BM_FloorListed(benchmark::State& state, Fixture& (*fixture)()) {
  Fixture& f = fixture();
  for (auto _ : state) benchmark::DoNotOptimize(benchfloor::Sweep(f.root, f.listed, true));
}

uint64_t sweep(Fixture& f, bool listed) {
  static NullMover mover;
  placer::Placer p(f.root, mover, base::NopLogger(), 1);
  p.SetUIDs(f.uids);
  return p.Sweep(base::Context::Background(), listed ? &f.members : nullptr);
}

void BM_SweepToday(benchmark::State& state, Fixture& (*fixture)()) {
  Fixture& f = fixture();
  cgroup::SetOneReadPerRecord(false);
  uint64_t moved = 0;
  for (auto _ : state) moved = sweep(f, false);
  cgroup::SetOneReadPerRecord(true);
  state.counters["moved"] = static_cast<double>(moved);
}

void BM_SweepListed(benchmark::State& state, Fixture& (*fixture)()) {
  Fixture& f = fixture();
  uint64_t moved = 0;
  for (auto _ : state) moved = sweep(f, true);
  state.counters["moved"] = static_cast<double>(moved);
}

BENCHMARK_CAPTURE(BM_FloorToday, mixed, Mixed)->Unit(benchmark::kMillisecond)->Repetitions(5);
BENCHMARK_CAPTURE(BM_SweepToday, mixed, Mixed)->Unit(benchmark::kMillisecond)->Repetitions(5);
BENCHMARK_CAPTURE(BM_FloorListed, mixed, Mixed)->Unit(benchmark::kMillisecond)->Repetitions(5);
BENCHMARK_CAPTURE(BM_SweepListed, mixed, Mixed)->Unit(benchmark::kMillisecond)->Repetitions(5);
BENCHMARK_CAPTURE(BM_FloorToday, all_managed, AllManaged)->Unit(benchmark::kMillisecond)->Repetitions(5);
BENCHMARK_CAPTURE(BM_SweepToday, all_managed, AllManaged)->Unit(benchmark::kMillisecond)->Repetitions(5);
BENCHMARK_CAPTURE(BM_FloorListed, all_managed, AllManaged)->Unit(benchmark::kMillisecond)->Repetitions(5);
BENCHMARK_CAPTURE(BM_SweepListed, all_managed, AllManaged)->Unit(benchmark::kMillisecond)->Repetitions(5);

// Keeps the best (least disturbed) wall and CPU time per iteration of each
// benchmark: on a shared machine the wall time also counts waiting for a CPU.
class BestOf : public benchmark::ConsoleReporter {
 public:
  struct Best {
    double wall = 1e300;
    double cpu = 1e300;
  };
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& r : runs) {
      if (r.run_type != Run::RT_Iteration || r.error_occurred) continue;
      Best& b = best[r.run_name.function_name + (r.run_name.args.empty() ? "" : "/" + r.run_name.args)];
      b.wall = std::min(b.wall, r.GetAdjustedRealTime());
      b.cpu = std::min(b.cpu, r.GetAdjustedCPUTime());
    }
  }
  std::map<std::string, Best> best;
};

std::string Ratio(double a, double b) {
  char s[96];
  std::snprintf(s, sizeof s, "%.3f (%.2f / %.2f ms cpu)", a / b, a, b);
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  BestOf reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  std::printf("load while measuring: %s\n", benchfloor::Load().c_str());
  int missing = 0;
  for (const std::string mix : {"mixed", "all_managed"}) {
    auto get = [&](const std::string& name) {
      auto it = reporter.best.find(name + "/" + mix);
      return it == reporter.best.end() ? 0.0 : it->second.cpu;
    };
    double floorToday = get("BM_FloorToday"), today = get("BM_SweepToday"), floorListed = get("BM_FloorListed"),
           listed = get("BM_SweepListed");
    if (floorToday == 0 || today == 0 || floorListed == 0 || listed == 0) {
      missing++;
      continue;
    }
    benchfloor::Goal("today's sweep " + mix + " <= 1.25 x its floor", Ratio(today, floorToday),
                     today <= 1.25 * floorToday);
    benchfloor::Goal("listed sweep " + mix + " <= 1.25 x its floor", Ratio(listed, floorListed),
                     listed <= 1.25 * floorListed);
    double bound = mix == "mixed" ? 0.6 : 0.3;
    char what[96];
    std::snprintf(what, sizeof what, "listed sweep %s <= %.1f x today's sweep", mix.c_str(), bound);
    benchfloor::Goal(what, Ratio(listed, today), listed <= bound * today);
    std::printf("floors %s: listed %.3f x today's\n", mix.c_str(), floorListed / floorToday);
  }
  if (missing) std::printf("could not measure: %d fixtures\n", missing);
  benchmark::Shutdown();
  return missing ? 1 : 0;
}
