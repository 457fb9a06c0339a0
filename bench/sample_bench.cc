// One Sample over 2,000 accounts of 3 processes each, on a cgroup tree and a
// procfs in tmpfs, against a floor that opens, reads and closes the same
// files relative to directory descriptors and lists the same directories
// with no parsing or bookkeeping (account_tree.h). Prints sample/floor
// (goal: at most 1.15, in wall time and in the thread's CPU time).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <vector>

#include "account_tree.h"
#include "base/time.h"
#include "goal.h"
#include "sampler/sampler.h"

namespace {

using benchtree::CostOf;
using benchtree::Median;

benchtree::Tree* tree;

void BM_Floor(benchmark::State& state) {
  std::vector<records::Account> list = benchtree::Accounts();
  for (auto _ : state) benchtree::FloorSample(*tree, list);
}

void BM_Sample(benchmark::State& state) {
  std::vector<records::Account> list = benchtree::Accounts();
  sampler::Sampler s(cgroup::Reader{tree->cgroupRoot()}, tree->procRoot(), base::Now());
  s.Sample(base::Now(), list);  // first readings: from here on every sample computes rates
  for (auto _ : state) s.Sample(base::Now(), list);
  if (s.Current().at("user0").EP != 2) state.SkipWithError("entry processes miscounted");
}

BENCHMARK(BM_Floor)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Sample)->Unit(benchmark::kMillisecond);

// The ratio from rounds that run the floor and a sample back to back, in
// alternating order, so that both see the same load; the median round
// ignores the worst disturbances.
void printRatio() {
  std::vector<records::Account> list = benchtree::Accounts();
  sampler::Sampler s(cgroup::Reader{tree->cgroupRoot()}, tree->procRoot(), base::Now());
  s.Sample(base::Now(), list);
  std::vector<double> wall, cpu;
  for (int round = 0; round < 21; round++) {
    benchtree::Cost f, x;
    auto floor = [&] { f = CostOf([&] { benchtree::FloorSample(*tree, list); }); };
    auto sample = [&] { x = CostOf([&] { s.Sample(base::Now(), list); }); };
    if (round % 2 == 0) {
      floor();
      sample();
    } else {
      sample();
      floor();
    }
    wall.push_back(x.wall / f.wall);
    cpu.push_back(x.cpu / f.cpu);
  }
  std::printf("sample/floor = %.3f wall, %.3f thread CPU (medians of 21 interleaved rounds)\n", Median(wall),
              Median(cpu));
  benchgoal::Goal("sample/floor <= 1.15 (wall and thread CPU)",
                  benchgoal::Format("%.3f wall, %.3f CPU", Median(wall), Median(cpu)),
                  Median(wall) <= 1.15 && Median(cpu) <= 1.15);
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchtree::Tree t("sample-bench");
  tree = &t;
  benchmark::RunSpecifiedBenchmarks();
  printRatio();
  benchmark::Shutdown();
  return 0;
}
