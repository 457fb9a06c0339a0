// A large node: 5,000 accounts and 50,000 processes (ten per account, one in
// twenty of them outside its slice) on a cgroup tree and a procfs in tmpfs,
// with a daemon wired as `run` wires it (null mover and systemctl, a local
// dev controller answering all 5,000 accounts with limits enabled).
//
// Measures one sweep and one sampling tick (sweep + sample + status file)
// against the floor of a tick: listing procfs and reading every file the
// tick must read, with no parsing. Prints the tick as a share of the default
// sample_seconds (5 s). Then runs LVE_LOAD_CYCLES (default 1,000) cycles of
// tick + report against the dev controller and prints the slope of resident
// memory in KiB per 100 cycles (goal: flat, within page-granular noise).
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "../tests/placer/fake_proc.h"
#include "agent/daemon.h"
#include "base/fd.h"
#include "cgroup/file_text.h"
#include "report/settings.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;

constexpr int kAccounts = 5000;
constexpr int kProcsPerAccount = 10;
constexpr int64_t kFirstUID = 10000;
constexpr double kSampleSeconds = 5;

std::string SourceDir() {
  std::string here = __FILE__;
  return here.substr(0, here.rfind('/')) + "/..";
}

void Put(const std::string& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

size_t RSSKiB() {
  std::ifstream f("/proc/self/statm");
  size_t size = 0, resident = 0;
  f >> size >> resident;
  return resident * static_cast<size_t>(::sysconf(_SC_PAGESIZE)) / 1024;
}

// The dev controller, answering every report with `desired`.
class Controller {
 public:
  Controller(const std::string& dir, const std::string& desired) {
    std::vector<std::string> args = {"python3",     SourceDir() + "/tools/devcontroller.py",
                                     "--listen",    "127.0.0.1:0",
                                     "--port-file", dir + "/port",
                                     "--cert-dir",  dir + "/certs",
                                     "--desired",   desired};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    if (posix_spawnp(&pid_, "python3", &fa, nullptr, argv.data(), environ) != 0) std::abort();
    posix_spawn_file_actions_destroy(&fa);
    for (int i = 0; i < 1000 && port_ == 0; i++) {
      std::ifstream f(dir + "/port");
      if (!(f >> port_)) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (port_ == 0) std::abort();
  }
  ~Controller() {
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
  std::string Base() const { return "https://127.0.0.1:" + std::to_string(port_); }

 private:
  pid_t pid_ = -1;
  int port_ = 0;
};

struct NullMover : placer::Mover {
  base::Status Move(const base::Context&, int64_t, const std::vector<int64_t>&) override { return base::Ok(); }
};
// A systemctl that succeeds at once.
base::CommandResult NullRun(const base::Context&, const std::string&, const std::vector<std::string>&) {
  return {"", base::Ok()};
}

// The node's files, and a daemon on them.
struct Node {
  std::string root, cg, proc;
  std::unique_ptr<Controller> controller;
  std::shared_ptr<config::Config> cfg = std::make_shared<config::Config>();
  std::unique_ptr<report::Client> client;
  std::unique_ptr<sampler::Sampler> sampler;
  NullMover mover;
  std::unique_ptr<placer::Placer> placer;
  std::unique_ptr<tasks::Runner> tasks;
  std::unique_ptr<agent::Daemon> daemon;
  base::Context ctx = base::Context::Background();

  Node() {
    const char* shm = fs::is_directory("/dev/shm") ? "/dev/shm" : "/tmp";
    root = std::string(shm) + "/lve-load-bench-" + std::to_string(::getpid());
    cg = root + "/cg";
    proc = root + "/proc";
    fs::create_directories(proc);
    fs::create_directories(root + "/state");
    Put(cg + "/cgroup.controllers", "cpu io memory pids\n");
    Build();
    controller = std::make_unique<Controller>(root, root + "/desired.json");
    Wire();
  }
  ~Node() {
    daemon.reset();
    controller.reset();
    std::error_code ec;
    fs::remove_all(root, ec);
  }

  void Build() {
    fakeproc::Tree tree(proc, fakeproc::Slurp(SourceDir() + "/tests/fixtures/placer/status"));
    std::string desired = R"({"enabled":true,"accounts":[)";
    for (int a = 0; a < kAccounts; a++) {
      int64_t uid = kFirstUID + a;
      std::string sliceRel = "/user.slice/user-" + std::to_string(uid) + ".slice";
      std::string slice = cg + sliceRel, scope = slice + "/session-" + std::to_string(a) + ".scope";
      fs::create_directories(scope);
      Put(slice + "/cpu.stat", "usage_usec 8234561\nuser_usec 6012345\nsystem_usec 2222216\nnr_periods 1520\n"
                               "nr_throttled 37\nthrottled_usec 4123456\n");
      Put(slice + "/memory.current", "157286400\n");
      Put(slice + "/memory.events", "low 0\nhigh 0\nmax 14\noom 3\noom_kill 2\noom_group_kill 0\n");
      Put(slice + "/pids.current", "10\n");
      Put(slice + "/pids.events", "max 5\n");
      Put(slice + "/io.stat", "8:16 rbytes=1459200 wbytes=314773504 rios=192 wios=353 dbytes=4096 dios=1\n");
      Put(slice + "/cpu.max", "100000 100000\n");
      Put(slice + "/memory.max", "1073741824\n");
      Put(slice + "/pids.max", "100\n");
      Put(slice + "/cgroup.events", "populated 1\nfrozen 0\n");
      Put(slice + "/cgroup.procs", "");
      std::string procs;
      for (int p = 0; p < kProcsPerAccount; p++) {
        int64_t pid = 100000 + a * kProcsPerAccount + p;
        int64_t master = 100000 + a * kProcsPerAccount;
        bool stray = (a * kProcsPerAccount + p) % 20 == 19;
        tree.Add(pid, uid, uid,
                 stray ? "/system.slice/httpd.service" : sliceRel + "/session-" + std::to_string(a) + ".scope");
        Put(proc + "/" + std::to_string(pid) + "/stat",
            std::to_string(pid) + " (php-fpm) S " + std::to_string(p == 0 ? 1 : master) +
                " 1 1 0 -1 4194560 120 0 0 0 1 0 0 0 20 0 1 0 3000 10000000 300\n");
        if (!stray) procs += std::to_string(pid) + "\n";
      }
      Put(scope + "/cgroup.procs", procs);
      if (a) desired += ",";
      desired += R"({"username":"u)" + std::to_string(uid) + R"(","uid":)" + std::to_string(uid) +
                 R"(,"limits":{"cpu_percent":100,"memory_mb":1024,"tasks":100}})";
    }
    Put(root + "/desired.json", desired + "]}");
  }

  void Wire() {
    cfg->Controllers = {controller->Base()};
    cfg->NodeToken = "bench-token";
    cfg->CAFile = root + "/certs/ca.pem";
    cfg->LVE.StateDir = root + "/state";
    cfg->LVE.CgroupRoot = cg;
    cfg->LVE.ProcRoot = proc;
    cfg->Defaults();
    auto c = report::Client::New(report::ClientSettingsOf(*cfg));
    if (!c) std::abort();
    client = std::move(*c);
    client->Version = store::kVersion;
    sampler = std::make_unique<sampler::Sampler>(cgroup::Reader{cg}, proc, base::Now());
    placer = std::make_unique<placer::Placer>(proc, mover, base::NopLogger(), 1);
    tasks = std::make_unique<tasks::Runner>(
        root + "/state/tasks", [](const base::Context&, const std::string&, const std::vector<std::string>&) {
          return base::CommandResult{"", base::Ok()};
        });
    agent::DaemonDeps deps;
    deps.systemctl = NullRun;
    deps.statusPath = root + "/run/varnholt/lve-status.json";
    deps.passwdPath = root + "/passwd";
    deps.inventoryRoot = root + "/node";
    daemon = std::make_unique<agent::Daemon>(cfg, base::NopLogger(), client.get(), sampler.get(), placer.get(),
                                             tasks.get(), std::move(deps));
    // The first answer enables limits for every account (applied once).
    daemon->Report(ctx, base::Now());
    if (!daemon->LastError().empty()) {
      std::fprintf(stderr, "first report failed: %s\n", daemon->LastError().c_str());
      std::abort();
    }
  }
};

Node& TheNode() {
  static Node n;
  return n;
}

// What any tick must do at the least: list procfs and read each process's
// status, cgroup and stat files, and each slice's counter files and the
// cgroup.procs below it. No parsing, no bookkeeping.
size_t Floor(const Node& n) {
  size_t bytes = 0;
  cgroup::FileText text;
  base::Fd pfd(::open(n.proc.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  DIR* dir = ::fdopendir(::dup(pfd.get()));
  char path[300];
  while (const dirent* e = ::readdir(dir)) {
    if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
    for (const char* f : {"status", "cgroup"}) {
      std::snprintf(path, sizeof path, "%s/%s", e->d_name, f);
      if (text.ReadAt(pfd.get(), path)) bytes += text.view().size();
    }
  }
  ::closedir(dir);
  static const char* const kSliceFiles[] = {"cpu.stat",     "memory.current", "memory.events",
                                            "pids.current", "pids.events",    "io.stat",
                                            "cpu.max",      "memory.max",     "pids.max"};
  for (int a = 0; a < kAccounts; a++) {
    std::string slice = n.cg + "/user.slice/user-" + std::to_string(kFirstUID + a) + ".slice";
    base::Fd sfd(::open(slice.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    for (const char* f : kSliceFiles)
      if (text.ReadAt(sfd.get(), f)) bytes += text.view().size();
    std::snprintf(path, sizeof path, "session-%d.scope/cgroup.procs", a);
    if (text.ReadAt(sfd.get(), path)) bytes += text.view().size();
  }
  for (int i = 0; i < kAccounts * kProcsPerAccount; i++) {
    std::snprintf(path, sizeof path, "%d/stat", 100000 + i);
    if (text.ReadAt(pfd.get(), path)) bytes += text.view().size();
  }
  return bytes;
}

void BM_TickFloor(benchmark::State& state) {
  Node& n = TheNode();
  for (auto _ : state) benchmark::DoNotOptimize(Floor(n));
}
void BM_Sweep(benchmark::State& state) {
  Node& n = TheNode();
  for (auto _ : state) benchmark::DoNotOptimize(n.placer->Sweep(n.ctx));
}
void BM_Tick(benchmark::State& state) {
  Node& n = TheNode();
  for (auto _ : state) n.daemon->Tick(n.ctx, base::Now());
}
void BM_Report(benchmark::State& state) {
  Node& n = TheNode();
  for (auto _ : state) n.daemon->Report(n.ctx, base::Now());
  if (!n.daemon->LastError().empty()) state.SkipWithError(n.daemon->LastError().c_str());
}

BENCHMARK(BM_TickFloor)->Unit(benchmark::kMillisecond)->Iterations(3)->Repetitions(3);
BENCHMARK(BM_Sweep)->Unit(benchmark::kMillisecond)->Iterations(3)->Repetitions(3);
BENCHMARK(BM_Tick)->Unit(benchmark::kMillisecond)->Iterations(3)->Repetitions(3);
BENCHMARK(BM_Report)->Unit(benchmark::kMillisecond)->Iterations(3)->Repetitions(3);

// Keeps the best (least disturbed) wall and CPU time per iteration of each
// benchmark: on a shared machine the wall time also counts waiting for a CPU.
class BestOf : public benchmark::ConsoleReporter {
 public:
  struct Best {
    double wall = 1e300, cpu = 1e300;  // milliseconds
  };
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& r : runs) {
      if (r.run_type != Run::RT_Iteration || r.error_occurred) continue;
      Best& b = best[r.run_name.function_name];
      b.wall = std::min(b.wall, r.GetAdjustedRealTime());
      b.cpu = std::min(b.cpu, r.GetAdjustedCPUTime());
    }
  }
  std::map<std::string, Best> best;
};

// Least-squares slope of y over x.
double Slope(const std::vector<double>& x, const std::vector<double>& y) {
  double n = static_cast<double>(x.size()), sx = 0, sy = 0, sxx = 0, sxy = 0;
  for (size_t i = 0; i < x.size(); i++) sx += x[i], sy += y[i], sxx += x[i] * x[i], sxy += x[i] * y[i];
  return (n * sxy - sx * sy) / (n * sxx - sx * sx);
}

void Soak(int cycles) {
  Node& n = TheNode();
  std::vector<double> at, rss;
  auto start = std::chrono::steady_clock::now();
  const size_t first = RSSKiB();
  for (int i = 1; i <= cycles; i++) {
    n.daemon->Tick(n.ctx, base::Now());
    n.daemon->Report(n.ctx, base::Now());
    if (i % 10 == 0) at.push_back(i), rss.push_back(static_cast<double>(RSSKiB()));
  }
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  // The slope over the second half, once caches and pools have settled.
  size_t half = at.size() / 2;
  std::vector<double> x(at.begin() + static_cast<long>(half), at.end()),
      y(rss.begin() + static_cast<long>(half), rss.end());
  std::printf("soak: %d cycles of tick + report in %.0f s (%.0f ms a cycle); resident %zu KiB before, %.0f KiB "
              "after; slope over the second half %.1f KiB per 100 cycles, over all %.1f KiB per 100 cycles; "
              "last error \"%s\"\n",
              cycles, secs, secs * 1000 / cycles, first, rss.empty() ? 0.0 : rss.back(),
              x.size() > 1 ? Slope(x, y) * 100 : 0.0, at.size() > 1 ? Slope(at, rss) * 100 : 0.0,
              n.daemon->LastError().c_str());
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  BestOf reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  auto get = [&](const char* name) {
    auto it = reporter.best.find(name);
    return it == reporter.best.end() ? BestOf::Best{0, 0} : it->second;
  };
  auto floor = get("BM_TickFloor"), tick = get("BM_Tick"), sweep = get("BM_Sweep"), report = get("BM_Report");
  if (floor.wall > 0 && tick.wall > 0) {
    std::printf("tick/floor wall %.2f (%.1f / %.1f ms), cpu %.2f (%.1f / %.1f ms)\n", tick.wall / floor.wall, tick.wall,
                floor.wall, tick.cpu / floor.cpu, tick.cpu, floor.cpu);
    std::printf("share of sample_seconds (%.0f s) at %d accounts and %d processes: tick %.1f%%, sweep %.1f%% "
                "(wall); report cycle %.1f ms wall\n",
                kSampleSeconds, kAccounts, kAccounts * kProcsPerAccount, tick.wall / (kSampleSeconds * 10),
                sweep.wall / (kSampleSeconds * 10), report.wall);
  }
  const char* env = std::getenv("LVE_LOAD_CYCLES");
  int cycles = env ? std::atoi(env) : 1000;
  if (cycles > 0) Soak(cycles);
  benchmark::Shutdown();
  return 0;
}
