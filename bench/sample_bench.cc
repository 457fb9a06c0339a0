// One Sample over 2,000 accounts of 3 processes each, on a cgroup tree and a
// procfs in tmpfs, against a floor that opens, reads and closes the same
// files relative to directory descriptors and lists the same directories
// with no parsing or bookkeeping. Prints sample/floor (goal: at most 1.15).
// The tree lives in /dev/shm (tmpfs) so that the disk does not blur the
// comparison.
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <fcntl.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <time.h>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "base/time.h"
#include "cgroup/cgroup.h"
#include "sampler/sampler.h"

namespace {

namespace fs = std::filesystem;

constexpr int kAccounts = 2000;
constexpr int kProcsPerAccount = 3;
constexpr int64_t kFirstUID = 10000;

// Files the counters come from, in reading order.
const char* const kCounterFiles[] = {"cpu.stat",  "memory.current", "memory.events", "pids.current", "pids.events",
                                     "io.stat",   "cpu.max",        "memory.max",    "pids.max"};
// Other files a real slice or scope directory lists.
const char* const kOtherFiles[] = {"cgroup.controllers", "cgroup.events",   "cgroup.freeze",  "cgroup.kill",
                                   "cgroup.max.depth",   "cgroup.stat",     "cgroup.subtree_control",
                                   "cgroup.threads",     "cgroup.type",     "cpu.pressure",   "cpu.weight",
                                   "io.max",             "io.pressure",     "memory.high",    "memory.low",
                                   "memory.min",         "memory.pressure", "memory.stat",    "memory.swap.max",
                                   "pids.peak"};

void put(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// The tree under a fresh directory in tmpfs, removed at exit.
class Tree {
 public:
  Tree() {
    const char* shm = fs::is_directory("/dev/shm") ? "/dev/shm" : "/tmp";
    root_ = std::string(shm) + "/lve-sample-bench-" + std::to_string(getpid());
    std::string pidText;
    for (int a = 0; a < kAccounts; a++) {
      int64_t uid = kFirstUID + a;
      std::string slice = cgroupRoot() + "/" + cgroup::SliceRel(uid);
      std::string scope = slice + "/session-" + std::to_string(a) + ".scope";
      fs::create_directories(scope);
      put(slice + "/cpu.stat", "usage_usec 8234561\nuser_usec 6012345\nsystem_usec 2222216\nnice_usec 0\n"
                                "core_sched.force_idle_usec 0\nnr_periods 1520\nnr_throttled 37\n"
                                "throttled_usec 4123456\nnr_bursts 0\nburst_usec 0\n");
      put(slice + "/memory.current", "157286400\n");
      put(slice + "/memory.events", "low 0\nhigh 0\nmax 14\noom 3\noom_kill 2\noom_group_kill 0\n");
      put(slice + "/pids.current", "23\n");
      put(slice + "/pids.events", "max 5\n");
      put(slice + "/io.stat", "8:16 rbytes=1459200 wbytes=314773504 rios=192 wios=353 dbytes=4096 dios=1\n"
                              "259:0 rbytes=90112 wbytes=8192 rios=22 wios=2 dbytes=0 dios=0\n");
      put(slice + "/cpu.max", "150000 100000\n");
      put(slice + "/memory.max", "536870912\n");
      put(slice + "/pids.max", "200\n");
      for (const char* f : kOtherFiles) put(slice + "/" + f, "0\n"), put(scope + "/" + f, "0\n");
      put(slice + "/cgroup.procs", "");
      pidText.clear();
      for (int p = 0; p < kProcsPerAccount; p++) {
        int64_t pid = 100000 + a * kProcsPerAccount + p;
        int64_t ppid = p == 0 ? 1 : pid - p;  // a php-fpm master and its workers
        pidText += std::to_string(pid) + "\n";
        std::string dir = procRoot() + "/" + std::to_string(pid);
        fs::create_directories(dir);
        put(dir + "/stat", std::to_string(pid) + (p == 0 ? " (php-fpm) S " : " (php-fpm: pool www) S ") +
                               std::to_string(ppid) +
                               " 100 100 0 -1 4194624 2157 0 0 0 3 2 0 0 20 0 1 0 3000 10000000 300 "
                               "18446744073709551615 1 1 0 0 0 0 0 4096 0 0 0 0 17 1 0 0 0 0 0\n");
      }
      put(scope + "/cgroup.procs", pidText);
    }
  }
  ~Tree() {
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  std::string cgroupRoot() const { return root_ + "/cg"; }
  std::string procRoot() const { return root_ + "/proc"; }

 private:
  std::string root_;
};

Tree* tree;

std::vector<report::Account> accounts() {
  std::vector<report::Account> out;
  for (int a = 0; a < kAccounts; a++)
    out.push_back({"user" + std::to_string(a), kFirstUID + a, {.IOMBps = 10, .IOPS = 100, .EntryProcs = 5}});
  return out;
}

// ---- the floor: the same system calls, nothing else ----

char buf[65536];

size_t slurp(int dir, const char* name) {
  int fd = openat(dir, name, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  size_t n = 0;
  for (ssize_t r; (r = read(fd, buf + n, sizeof buf - n)) > 0;) n += static_cast<size_t>(r);
  close(fd);
  return n;
}

void walk(int fd, std::vector<int64_t>* pids) {
  DIR* d = fdopendir(fd);
  while (const dirent* de = readdir(d)) {
    if (de->d_name[0] == '.') continue;
    if (de->d_type == DT_DIR) {
      walk(openat(dirfd(d), de->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC), pids);
    } else if (strcmp(de->d_name, "cgroup.procs") == 0) {
      size_t n = slurp(dirfd(d), de->d_name);
      buf[n] = 0;
      for (char* p = buf; *p;) pids->push_back(strtoll(p, &p, 10)), p += *p == '\n';
    }
  }
  closedir(d);
}

void floorSample(const std::vector<report::Account>& list) {
  int proc = open(tree->procRoot().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  std::string root = tree->cgroupRoot() + "/";
  std::vector<int64_t> pids;
  char name[32];
  for (const report::Account& a : list) {
    std::string slice = root + cgroup::SliceRel(a.UID);
    int dir = open(slice.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    for (const char* f : kCounterFiles) slurp(dir, f);
    close(dir);
    pids.clear();
    walk(open(slice.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC), &pids);
    for (int64_t pid : pids) {
      snprintf(name, sizeof name, "%lld/stat", static_cast<long long>(pid));
      slurp(proc, name);
    }
  }
  close(proc);
}

void BM_Floor(benchmark::State& state) {
  std::vector<report::Account> list = accounts();
  for (auto _ : state) floorSample(list);
}

void BM_Sample(benchmark::State& state) {
  std::vector<report::Account> list = accounts();
  sampler::Sampler s(cgroup::Reader{tree->cgroupRoot()}, tree->procRoot(), base::Now());
  s.Sample(base::Now(), list);  // first readings: from here on every sample computes rates
  for (auto _ : state) s.Sample(base::Now(), list);
  if (s.Current().at("user0").EP != 2) state.SkipWithError("entry processes miscounted");
}

BENCHMARK(BM_Floor)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Sample)->Unit(benchmark::kMillisecond);

double millis(clockid_t clock) {
  timespec ts;
  clock_gettime(clock, &ts);
  return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

// Wall and thread CPU time of one call. CPU time is the steadier figure on
// a machine shared with other work: being preempted is no cost of the code.
struct Cost {
  double wall, cpu;
};
Cost costOf(const std::function<void()>& fn) {
  double w0 = millis(CLOCK_MONOTONIC), c0 = millis(CLOCK_THREAD_CPUTIME_ID);
  fn();
  return {millis(CLOCK_MONOTONIC) - w0, millis(CLOCK_THREAD_CPUTIME_ID) - c0};
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// The ratio from rounds that run the floor and a sample back to back, in
// alternating order, so that both see the same load; the median round
// ignores the worst disturbances.
void printRatio() {
  std::vector<report::Account> list = accounts();
  sampler::Sampler s(cgroup::Reader{tree->cgroupRoot()}, tree->procRoot(), base::Now());
  s.Sample(base::Now(), list);
  std::vector<double> wall, cpu;
  for (int round = 0; round < 21; round++) {
    Cost f, x;
    if (round % 2 == 0) {
      f = costOf([&] { floorSample(list); });
      x = costOf([&] { s.Sample(base::Now(), list); });
    } else {
      x = costOf([&] { s.Sample(base::Now(), list); });
      f = costOf([&] { floorSample(list); });
    }
    wall.push_back(x.wall / f.wall);
    cpu.push_back(x.cpu / f.cpu);
  }
  std::printf("sample/floor = %.3f wall, %.3f thread CPU (medians of 21 interleaved rounds; goal <= 1.15)\n",
              median(wall), median(cpu));
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  Tree t;
  tree = &t;
  benchmark::RunSpecifiedBenchmarks();
  printRatio();
  benchmark::Shutdown();
  return 0;
}
