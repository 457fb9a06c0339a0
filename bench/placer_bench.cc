// Sweep over a fixture procfs of 20,000 processes against the floor of any
// sweep: list the directory and read every process's status and cgroup
// files, nothing else. Goal: sweep <= 1.25 x floor.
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
// root and service users in the system slice.
struct Fixture {
  std::string root;
  std::vector<int64_t> uids;

  Fixture(const std::string& name, int managedShare) {
    char tmpl[] = "/tmp/lve-placer-bench-XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) std::abort();
    root = std::string(tmpl) + "/" + name;
    ::mkdir(root.c_str(), 0755);
    for (int64_t u = 1001; u <= 1200; u++) uids.push_back(u);
    fakeproc::Tree tree(root, StatusTemplate());
    for (int i = 0; i < kProcs; i++) {
      int64_t pid = 300 + i;
      if (i % 100 < managedShare) {
        int64_t uid = uids[static_cast<size_t>(i) % uids.size()];
        std::string inside =
            "/user.slice/user-" + std::to_string(uid) + ".slice/session-" + std::to_string(i % 7) + ".scope";
        tree.Add(pid, uid, uid, i % 20 == 0 ? "/system.slice/httpd.service" : inside);
      } else {
        int64_t uid = i % 3 == 0 ? 48 : 0;
        tree.Add(pid, uid, uid, "/system.slice/httpd.service");
      }
    }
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

void BM_Floor(benchmark::State& state, Fixture& (*fixture)()) {
  Fixture& f = fixture();
  for (auto _ : state) benchmark::DoNotOptimize(benchfloor::Sweep(f.root));
}

void BM_Sweep(benchmark::State& state, Fixture& (*fixture)()) {
  Fixture& f = fixture();
  NullMover mover;
  placer::Placer p(f.root, mover, base::NopLogger(), 1);
  p.SetUIDs(f.uids);
  uint64_t moved = 0;
  for (auto _ : state) moved = p.Sweep(base::Context::Background());
  state.counters["moved"] = static_cast<double>(moved);
}

BENCHMARK_CAPTURE(BM_Floor, mixed, Mixed)->Unit(benchmark::kMillisecond)->Repetitions(5);
BENCHMARK_CAPTURE(BM_Sweep, mixed, Mixed)->Unit(benchmark::kMillisecond)->Repetitions(5);
BENCHMARK_CAPTURE(BM_Floor, all_managed, AllManaged)->Unit(benchmark::kMillisecond)->Repetitions(5);
BENCHMARK_CAPTURE(BM_Sweep, all_managed, AllManaged)->Unit(benchmark::kMillisecond)->Repetitions(5);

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

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  BestOf reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  for (const char* mix : {"mixed", "all_managed"}) {
    auto floor = reporter.best.find(std::string("BM_Floor/") + mix);
    auto sweep = reporter.best.find(std::string("BM_Sweep/") + mix);
    if (floor == reporter.best.end() || sweep == reporter.best.end()) continue;
    const auto& f = floor->second;
    const auto& w = sweep->second;
    std::printf("sweep/floor %-12s wall %.3f (%.1f / %.1f ms)  cpu %.3f (%.1f / %.1f ms)  goal <= 1.25\n", mix,
                w.wall / f.wall, w.wall, f.wall, w.cpu / f.cpu, w.cpu, f.cpu);
  }
  benchmark::Shutdown();
  return 0;
}
