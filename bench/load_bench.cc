// A large node: 5,000 accounts and 50,000 processes on a cgroup tree and a
// procfs in tmpfs, with daemons wired as `run` wires them (null mover and
// systemctl, a local dev controller answering all 5,000 accounts with limits
// enabled). Two nodes, one after the other: every account active (ten
// processes each), and 80 % of the accounts idle (slices without a task;
// the 1,000 active accounts run fifty processes each). One process in 1,000
// runs outside its slice (the null mover leaves it there: every tick finds
// it again).
//
// On each node, two daemons: today's (every file read to the read that
// returns 0, every process's status and cgroup read by the sweep, every
// slice read in full and walked by the sampler) and the new one (the
// sweep's shortcut over the sampler's walks, quiet readings of slices
// without a task, single reads of single-record files), each against its
// floor: listing procfs and making exactly the reads the tick makes, with
// no parsing. Goals: the new tick <= 0.3 x today's on the idle node and
// <= 0.6 x on the active one, in the same run; each tick <= 1.5 x its floor
// (the status, enforcement and metrics files are beyond the floor). Then
// runs LVE_LOAD_CYCLES (default 1,000) cycles of tick + report on the
// active node and prints the slope of resident memory in KiB per 100 cycles
// (goal: flat, within page-granular noise).
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/syscall.h>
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
#include "sweep_floor.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;

constexpr int kAccounts = 5000;
constexpr int kProcs = 50000;
constexpr int64_t kFirstUID = 10000;
constexpr double kSampleSeconds = 5;
constexpr int kStrayEvery = 1000;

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

// One daemon on the node's files, with a sampler and placer of its own.
struct Daemon {
  std::shared_ptr<config::Config> cfg = std::make_shared<config::Config>();
  std::unique_ptr<report::Client> client;
  std::unique_ptr<sampler::Sampler> sampler;
  NullMover mover;
  std::unique_ptr<placer::Placer> placer;
  std::unique_ptr<tasks::Runner> tasks;
  std::unique_ptr<agent::Daemon> daemon;
  bool today = false;  // the reads as they were
  base::Context ctx = base::Context::Background();

  Daemon(const std::string& root, const std::string& cg, const std::string& proc, const std::string& base, bool today_)
      : today(today_) {
    std::string state = root + (today ? "/state-today" : "/state");
    fs::create_directories(state);
    cfg->Controllers = {base};
    cfg->NodeToken = "bench-token";
    cfg->CAFile = root + "/certs/ca.pem";
    cfg->LVE.StateDir = state;
    cfg->LVE.CgroupRoot = cg;
    cfg->LVE.ProcRoot = proc;
    cfg->Defaults();
    auto c = report::Client::New(report::ClientSettingsOf(*cfg));
    if (!c) std::abort();
    client = std::move(*c);
    client->Version = store::kVersion;
    sampler = std::make_unique<sampler::Sampler>(cgroup::Reader{cg}, proc, base::Now());
    if (today) sampler->SetReadings({.listing = false, .quiet = false});
    placer = std::make_unique<placer::Placer>(proc, mover, base::NopLogger(), 1);
    tasks = std::make_unique<tasks::Runner>(
        state + "/tasks", [](const base::Context&, const std::string&, const std::vector<std::string>&) {
          return base::CommandResult{"", base::Ok()};
        });
    agent::DaemonDeps deps;
    deps.systemctl = NullRun;
    deps.statusPath = state + "/run/varnholt/lve-status.json";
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
  void Tick() {
    cgroup::SetOneReadPerRecord(!today);
    daemon->Tick(ctx, base::Now());
    cgroup::SetOneReadPerRecord(true);
  }
};

// The node's files, and two daemons on them.
struct Node {
  std::string root, cg, proc;
  bool idle;  // 80 % of the accounts without a task
  // Per account: its processes in the slice's scope (empty for an idle one).
  std::vector<std::vector<int64_t>> inSlice;
  std::vector<int64_t> strays;
  std::unique_ptr<Controller> controller;
  std::unique_ptr<Daemon> today, spared;

  explicit Node(bool idle_) : idle(idle_) {
    const char* shm = fs::is_directory("/dev/shm") ? "/dev/shm" : "/tmp";
    root = std::string(shm) + "/lve-load-bench-" + std::to_string(::getpid());
    cg = root + "/cg";
    proc = root + "/proc";
    fs::create_directories(proc);
    Put(cg + "/cgroup.controllers", "cpu io memory pids\n");
    Build();
    controller = std::make_unique<Controller>(root, root + "/desired.json");
    today = std::make_unique<Daemon>(root, cg, proc, controller->Base(), true);
    spared = std::make_unique<Daemon>(root, cg, proc, controller->Base(), false);
    // Quiet readings begin once two full readings found a slice empty.
    for (int i = 0; i < 3; i++) today->Tick(), spared->Tick();
  }
  ~Node() {
    today.reset();
    spared.reset();
    controller.reset();
    std::error_code ec;
    fs::remove_all(root, ec);
  }

  static bool Active(int a, bool idle) { return !idle || a % 5 == 0; }

  void Build() {
    fakeproc::Tree tree(proc, fakeproc::Slurp(SourceDir() + "/tests/fixtures/placer/status"));
    std::string desired = R"({"enabled":true,"accounts":[)";
    const int active = idle ? kAccounts / 5 : kAccounts;
    const int perAccount = kProcs / active;
    inSlice.assign(kAccounts, {});
    int64_t pid = 100000;
    for (int a = 0; a < kAccounts; a++) {
      int64_t uid = kFirstUID + a;
      bool busy = Active(a, idle);
      std::string sliceRel = "/user.slice/user-" + std::to_string(uid) + ".slice";
      std::string slice = cg + sliceRel, scope = slice + "/session-" + std::to_string(a) + ".scope";
      fs::create_directories(scope);
      Put(slice + "/cpu.stat", "usage_usec 8234561\nuser_usec 6012345\nsystem_usec 2222216\nnr_periods 1520\n"
                               "nr_throttled 37\nthrottled_usec 4123456\n");
      Put(slice + "/memory.current", "157286400\n");
      Put(slice + "/memory.events", "low 0\nhigh 0\nmax 14\noom 3\noom_kill 2\noom_group_kill 0\n");
      Put(slice + "/pids.current", busy ? std::to_string(perAccount) + "\n" : "0\n");
      Put(slice + "/pids.events", "max 5\n");
      Put(slice + "/io.stat", "8:16 rbytes=1459200 wbytes=314773504 rios=192 wios=353 dbytes=4096 dios=1\n");
      Put(slice + "/cpu.max", "100000 100000\n");
      Put(slice + "/memory.max", "1073741824\n");
      Put(slice + "/pids.max", "100\n");
      Put(slice + "/cgroup.events", busy ? "populated 1\nfrozen 0\n" : "populated 0\nfrozen 0\n");
      Put(slice + "/cgroup.procs", "");
      std::string procs;
      int64_t master = pid;
      for (int p = 0; busy && p < perAccount; p++, pid++) {
        bool stray = (pid - 100000) % kStrayEvery == kStrayEvery - 1;
        tree.Add(pid, uid, uid,
                 stray ? "/system.slice/httpd.service" : sliceRel + "/session-" + std::to_string(a) + ".scope");
        Put(proc + "/" + std::to_string(pid) + "/stat",
            std::to_string(pid) + " (php-fpm) S " + std::to_string(p == 0 ? 1 : master) +
                " 1 1 0 -1 4194560 120 0 0 0 1 0 0 0 20 0 1 0 3000 10000000 300\n");
        if (stray) {
          strays.push_back(pid);
        } else {
          procs += std::to_string(pid) + "\n";
          inSlice[static_cast<size_t>(a)].push_back(pid);
        }
      }
      Put(scope + "/cgroup.procs", procs);
      if (a) desired += ",";
      desired += R"({"username":"u)" + std::to_string(uid) + R"(","uid":)" + std::to_string(uid) +
                 R"(,"limits":{"cpu_percent":100,"memory_mb":1024,"tasks":100}})";
    }
    Put(root + "/desired.json", desired + "]}");
  }
};

std::unique_ptr<Node> node;
Node& TheNode(bool idle) {
  if (!node || node->idle != idle) {
    node.reset();
    node = std::make_unique<Node>(idle);
  }
  return *node;
}

// ---- the floors: the tick's reads, nothing else ----

const char* const kSliceFiles[] = {"cpu.stat", "memory.current", "memory.events", "pids.current", "pids.events",
                                   "io.stat",  "cpu.max",        "memory.max",    "pids.max"};

// One slice's walk as the sampler makes it: the slice listed, its own
// cgroup.procs read, the scope found a leaf and its cgroup.procs read.
size_t Walk(const Node& n, int a, char* path, size_t size) {
  size_t bytes = 0;
  std::string slice = n.cg + "/user.slice/user-" + std::to_string(kFirstUID + a) + ".slice";
  base::Fd dir(::open(slice.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  alignas(8) static char buf[16384];
  (void)!::syscall(SYS_getdents64, dir.get(), buf, sizeof buf);
  bytes += benchfloor::Slurp(dir.get(), "cgroup.procs", false);
  std::snprintf(path, size, "session-%d.scope", a);
  struct stat st;
  (void)!::fstatat(dir.get(), path, &st, AT_SYMLINK_NOFOLLOW);
  std::snprintf(path, size, "session-%d.scope/cgroup.procs", a);
  bytes += benchfloor::Slurp(dir.get(), path, false);
  return bytes;
}

// Today's tick: the sweep reads every process's status and (all being
// managed) its cgroup; the sample reads each slice's nine files, walks it
// and reads the stat of every process listed; every read to the one that
// returns 0.
size_t FloorToday(const Node& n) {
  benchfloor::Plan plan(100000 + kProcs, benchfloor::kStatus | benchfloor::kCgroup);
  size_t bytes = benchfloor::Sweep(n.proc, plan, false);
  base::Fd pfd(::open(n.proc.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  char path[300];
  for (int a = 0; a < kAccounts; a++) {
    std::string slice = n.cg + "/user.slice/user-" + std::to_string(kFirstUID + a) + ".slice";
    base::Fd sfd(::open(slice.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    for (const char* f : kSliceFiles) bytes += benchfloor::Slurp(sfd.get(), f, false);
    bytes += Walk(n, a, path, sizeof path);
    for (int64_t pid : n.inSlice[static_cast<size_t>(a)]) {
      std::snprintf(path, sizeof path, "%lld/stat", static_cast<long long>(pid));
      bytes += benchfloor::Slurp(pfd.get(), path, false);
    }
  }
  return bytes;
}

// The new tick: the walks of the slices with tasks; the sweep stats every
// process's directory and reads the files of the strays alone; active
// slices read in full, quiet ones for memory and IO (and their inotify
// queue); single reads where a read comes back short.
size_t FloorSpared(const Node& n, bool stats = true) {
  static base::Fd inotify(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
  size_t bytes = 0;
  char path[300];
  for (int a = 0; a < kAccounts; a++)
    if (Node::Active(a, n.idle)) bytes += Walk(n, a, path, sizeof path);
  benchfloor::Plan plan(100000 + kProcs, benchfloor::kOwner);
  for (int64_t pid : n.strays) plan[static_cast<size_t>(pid)] |= benchfloor::kStatus | benchfloor::kCgroup;
  bytes += benchfloor::Sweep(n.proc, plan, true);
  base::Fd pfd(::open(n.proc.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  for (int a = 0; a < kAccounts; a++) {
    std::string slice = n.cg + "/user.slice/user-" + std::to_string(kFirstUID + a) + ".slice";
    base::Fd sfd(::open(slice.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!Node::Active(a, n.idle)) {
      struct stat st;
      (void)!::fstat(sfd.get(), &st);
      for (const char* f : {"memory.current", "memory.events", "io.stat"})
        bytes += benchfloor::Slurp(sfd.get(), f, true);
      char buf[64];
      (void)!::read(inotify.get(), buf, sizeof buf);
      continue;
    }
    for (const char* f : kSliceFiles) bytes += benchfloor::Slurp(sfd.get(), f, true);
    for (int64_t pid : n.inSlice[static_cast<size_t>(a)]) {
      if (!stats) break;
      std::snprintf(path, sizeof path, "%lld/stat", static_cast<long long>(pid));
      bytes += benchfloor::Slurp(pfd.get(), path, true);
    }
  }
  return bytes;
}

void BM_FloorToday(benchmark::State& state) {
  Node& n = TheNode(state.range(0));
  for (auto _ : state) benchmark::DoNotOptimize(FloorToday(n));
}
void BM_FloorSpared(benchmark::State& state) {
  Node& n = TheNode(state.range(0));
  for (auto _ : state) benchmark::DoNotOptimize(FloorSpared(n));
}
// The same without the entry-process stat reads: what an entry-process
// cache kept by process events could save at most.
void BM_FloorNoStat(benchmark::State& state) {
  Node& n = TheNode(state.range(0));
  for (auto _ : state) benchmark::DoNotOptimize(FloorSpared(n, false));
}
void BM_TickToday(benchmark::State& state) {
  Node& n = TheNode(state.range(0));
  for (auto _ : state) n.today->Tick();
}
void BM_TickSpared(benchmark::State& state) {
  Node& n = TheNode(state.range(0));
  for (auto _ : state) n.spared->Tick();
}
void BM_Report(benchmark::State& state) {
  Node& n = TheNode(state.range(0));
  for (auto _ : state) n.spared->daemon->Report(n.spared->ctx, base::Now());
  if (!n.spared->daemon->LastError().empty()) state.SkipWithError(n.spared->daemon->LastError().c_str());
}

// The active node first (its soak follows), then the idle one; within a
// node, the peers interleaved.
#define LOAD_BENCH(fn, idle) BENCHMARK(fn)->Arg(idle)->Unit(benchmark::kMillisecond)->Iterations(3)->Repetitions(3)
LOAD_BENCH(BM_FloorToday, 0);
LOAD_BENCH(BM_TickToday, 0);
LOAD_BENCH(BM_FloorSpared, 0);
LOAD_BENCH(BM_TickSpared, 0);
LOAD_BENCH(BM_FloorNoStat, 0);
LOAD_BENCH(BM_Report, 0);
LOAD_BENCH(BM_FloorToday, 1);
LOAD_BENCH(BM_TickToday, 1);
LOAD_BENCH(BM_FloorSpared, 1);
LOAD_BENCH(BM_TickSpared, 1);
LOAD_BENCH(BM_FloorNoStat, 1);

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
      Best& b = best[r.run_name.function_name + "/" + r.run_name.args];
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
  Node& n = TheNode(false);
  Daemon& d = *n.spared;
  std::vector<double> at, rss;
  auto start = std::chrono::steady_clock::now();
  const size_t first = RSSKiB();
  for (int i = 1; i <= cycles; i++) {
    d.Tick();
    d.daemon->Report(d.ctx, base::Now());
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
              d.daemon->LastError().c_str());
}

std::string Ratio(double a, double b) {
  char s[96];
  std::snprintf(s, sizeof s, "%.3f (%.1f / %.1f ms cpu)", a / b, a, b);
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  BestOf reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  std::printf("load while measuring: %s\n", benchfloor::Load().c_str());
  auto get = [&](const char* name, int idle) {
    auto it = reporter.best.find(std::string(name) + "/" + std::to_string(idle));
    return it == reporter.best.end() ? BestOf::Best{0, 0} : it->second;
  };
  int measured = 0;
  for (int idle : {0, 1}) {
    auto floorToday = get("BM_FloorToday", idle), today = get("BM_TickToday", idle),
         floorSpared = get("BM_FloorSpared", idle), spared = get("BM_TickSpared", idle);
    if (floorToday.cpu == 0 || today.cpu == 0 || floorSpared.cpu == 0 || spared.cpu == 0) continue;
    measured++;
    std::string node = idle ? "80 % idle" : "all active";
    double bound = idle ? 0.3 : 0.6;
    char what[128];
    std::snprintf(what, sizeof what, "tick, %s, <= %.1f x today's tick", node.c_str(), bound);
    benchfloor::Goal(what, Ratio(spared.cpu, today.cpu), spared.cpu <= bound * today.cpu);
    benchfloor::Goal("today's tick, " + node + ", <= 1.5 x its floor", Ratio(today.cpu, floorToday.cpu),
                     today.cpu <= 1.5 * floorToday.cpu);
    benchfloor::Goal("tick, " + node + ", <= 1.5 x its floor", Ratio(spared.cpu, floorSpared.cpu),
                     spared.cpu <= 1.5 * floorSpared.cpu);
    std::printf("%s: floor %.3f x today's floor; tick %.1f %% of sample_seconds (%.0f s) wall, today's %.1f %%\n",
                node.c_str(), floorSpared.cpu / floorToday.cpu, spared.wall / (kSampleSeconds * 10), kSampleSeconds,
                today.wall / (kSampleSeconds * 10));
    if (auto noStat = get("BM_FloorNoStat", idle); noStat.cpu > 0)
      std::printf("%s: the entry-process stat reads are %.0f %% of the floor; without them it would be %.3f x "
                  "today's floor\n",
                  node.c_str(), 100 * (1 - noStat.cpu / floorSpared.cpu), noStat.cpu / floorToday.cpu);
  }
  auto report = get("BM_Report", 0);
  if (report.wall > 0) std::printf("report cycle %.1f ms wall at %d accounts\n", report.wall, kAccounts);
  const char* env = std::getenv("LVE_LOAD_CYCLES");
  int cycles = env ? std::atoi(env) : 1000;
  if (cycles > 0) Soak(cycles);
  node.reset();
  benchmark::Shutdown();
  if (measured == 0) std::printf("could not measure: no tick\n");
  return 0;
}
