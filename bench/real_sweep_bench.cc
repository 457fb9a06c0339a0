// The sweep over real processes: a few thousand sleepers of hosting uids
// in real cgroup v2 slices (a private group under /sys/fs/cgroup/unified,
// seen through a cgroup namespace rooted there, so that their cgroup paths
// read as a node's "/user.slice/user-UID.slice/..."), one in twenty outside
// its slice, half of them not dumpable, some set-user-id programs and some
// root code borrowing an account's uid. Today's sweep (every process's
// status, a managed one's cgroup, reads to the one that returns 0) against
// the listed sweep (the slices' cgroup.procs as the sampler walks them,
// the /proc/PID owner first), in the same run, with the same sweeps over a
// tmpfs stand-in of the same shape beside them, and the per-file costs of
// the kernel's files against the stand-in's.
//
// Needs root (the sleepers' uids) and the kernel's cgroup v2 with cgroup
// namespaces; without them it exits 77 and says which is missing.
// Goals: the listed sweep moves exactly what today's moves; it costs <= 0.4
// x today's sweep over the real processes.
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "../tests/placer/fake_proc.h"
#include "cgroup/cgroup.h"
#include "cgroup/file_text.h"
#include "cgroup/membership.h"
#include "placer/placer.h"
#include "sweep_floor.h"

namespace {

namespace fs = std::filesystem;

constexpr const char* kMount = "/sys/fs/cgroup/unified";
constexpr long kCgroup2Magic = 0x63677270;
constexpr int kUIDs = 30;
constexpr int64_t kFirstUID = 50000;
constexpr int kSleepers = 3000;
constexpr int kRounds = 7;

[[noreturn]] void Skip(const std::string& why) {
  std::printf("skipped: %s\n", why.c_str());
  std::exit(77);
}

bool Write(const std::string& path, const std::string& text) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ::close(fd);
  return ok;
}

double CPUms() {
  timespec ts;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

// The least CPU time of fn over the rounds (a shared machine disturbs the
// others), in milliseconds.
struct Best {
  double ms = 1e300;
  void Take(const std::function<void()>& fn) {
    double t0 = CPUms();
    fn();
    ms = std::min(ms, CPUms() - t0);
  }
};

// The sleeper of index i: its uids, whether dumpable, where it runs.
struct Kind {
  uid_t real, effective, saved;
  bool dumpable, stray;
};
Kind KindOf(int i) {
  uid_t uid = static_cast<uid_t>(kFirstUID + i % kUIDs);
  Kind k{uid, uid, uid, i % 2 == 0, i % 20 == 0};
  if (i % 50 == 7) k.effective = k.saved = 0;  // a set-user-id root program run by the account
  if (i % 50 == 13) k.real = k.saved = 0;      // root code borrowing the account's uid
  return k;
}

std::string SliceScope(const std::string& base, int64_t uid) {
  return base + "/" + cgroup::SliceRel(uid) + "/app.scope";
}

class RecordingMover : public placer::Mover {
 public:
  base::Status Move(const base::Context&, int64_t uid, const std::vector<int64_t>& pids) override {
    for (int64_t p : pids) moved.insert({uid, p});
    return base::Ok();
  }
  std::set<std::pair<int64_t, int64_t>> moved;
};

// The private group, its slices and the sleepers; all undone at the end.
class RealNode {
 public:
  RealNode() : base_(std::string(kMount) + "/lve-real-bench-" + std::to_string(::getpid())) {
    if (::mkdir(base_.c_str(), 0755) != 0) Skip("cannot make a cgroup under " + std::string(kMount));
    if (!Write(base_ + "/cgroup.procs", std::to_string(::getpid()))) Skip("cannot join a cgroup v2 group");
    if (::unshare(CLONE_NEWCGROUP) != 0) {
      Undo();
      Skip(std::string("no cgroup namespaces: ") + std::strerror(errno));
    }
    for (int u = 0; u < kUIDs; u++) fs::create_directories(SliceScope(base_, kFirstUID + u));
    fs::create_directories(base_ + "/system.slice/stray.service");
    int ready[2];
    if (::pipe2(ready, O_CLOEXEC) != 0) std::abort();
    for (int i = 0; i < kSleepers; i++) {
      Kind k = KindOf(i);
      std::string to =
          k.stray ? base_ + "/system.slice/stray.service" : SliceScope(base_, k.real ? k.real : k.effective);
      pid_t pid = ::fork();
      if (pid == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (!Write(to + "/cgroup.procs", "0") || ::setresuid(k.real, k.effective, k.saved) != 0) ::_exit(1);
        ::prctl(PR_SET_DUMPABLE, k.dumpable ? 1 : 0);
        (void)!::write(ready[1], "x", 1);
        for (;;) ::pause();
      }
      if (pid < 0) break;
      pids_.push_back(pid);
    }
    ::close(ready[1]);
    char buf[256];
    size_t got = 0;
    for (ssize_t n; got < pids_.size() && (n = ::read(ready[0], buf, sizeof buf)) > 0;) got += static_cast<size_t>(n);
    ::close(ready[0]);
    if (got != static_cast<size_t>(kSleepers)) {
      Undo();
      std::printf("could not measure: %zu of %d sleepers started\n", got, kSleepers);
      std::exit(1);
    }
  }
  ~RealNode() { Undo(); }

  const std::string& base() const { return base_; }

 private:
  void Undo() {
    for (pid_t p : pids_) ::kill(p, SIGKILL);
    for (pid_t p : pids_) ::waitpid(p, nullptr, 0);
    pids_.clear();
    // Back to the group we came from (the namespace's root is ours), then
    // the groups bottom up.
    Write(std::string(kMount) + "/cgroup.procs", std::to_string(::getpid()));
    std::error_code ec;
    std::vector<std::string> dirs;
    for (auto it = fs::recursive_directory_iterator(base_, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec))
      if (it->is_directory()) dirs.push_back(it->path());
    std::sort(dirs.rbegin(), dirs.rend());
    for (const auto& d : dirs) ::rmdir(d.c_str());
    ::rmdir(base_.c_str());
  }

  std::string base_;
  std::vector<pid_t> pids_;
};

std::vector<int64_t> UIDs() {
  std::vector<int64_t> out;
  for (int u = 0; u < kUIDs; u++) out.push_back(kFirstUID + u);
  return out;
}

cgroup::Membership Walk(const cgroup::Reader& r) {
  cgroup::Membership m;
  for (int64_t uid : UIDs()) {
    cgroup::ProcsWalk w;
    m.Set(uid, r.Procs(uid, &w), w, cgroup::kMaxWalkGroups);
  }
  return m;
}

// A stand-in of the same shape in tmpfs: the sleepers with their uids and
// slices, and as many root processes as the host runs beside them.
struct StandIn {
  std::string root;
  cgroup::Membership members;
  explicit StandIn(const std::string& statusTemplate, int others) {
    root = (fs::is_directory("/dev/shm") ? std::string("/dev/shm") : std::string("/tmp")) + "/lve-real-bench-" +
           std::to_string(::getpid());
    fs::create_directories(root);
    fakeproc::Tree tree(root, statusTemplate);
    std::map<int64_t, std::vector<int64_t>> inSlice;
    for (int i = 0; i < kSleepers; i++) {
      Kind k = KindOf(i);
      int64_t pid = 200000 + i;
      int64_t slice = k.real ? k.real : k.effective;
      std::string path = k.stray ? "/system.slice/stray.service" : "/" + cgroup::SliceRel(slice) + "/app.scope";
      tree.AddRaw(pid, fakeproc::StatusWith(tree.tmpl(), fakeproc::UidLine(k.real, k.effective, k.saved)),
                  fakeproc::Cgroup(path));
      tree.Own(pid, k.effective);
      if (!k.stray) inSlice[slice].push_back(pid);
      fakeproc::Put(root + "/" + std::to_string(pid) + "/stat",
                    std::to_string(pid) + " (sleep) S 1 1 1 0 -1 4194560 120 0 0 0 1 0 0 0 20 0 1 0 3000 10000000 "
                                          "300\n");
    }
    for (int i = 0; i < others; i++) tree.Add(100 + i, 0, 0, "/system.slice/other.service");
    for (auto& [uid, pids] : inSlice) members.Set(uid, pids, {}, 0);
  }
  ~StandIn() {
    std::error_code ec;
    fs::remove_all(root, ec);
  }
};

int CountProcs() {
  int n = 0;
  for (const auto& e : fs::directory_iterator("/proc"))
    if (std::isdigit(static_cast<unsigned char>(e.path().filename().string()[0]))) n++;
  return n;
}

// Per-file cost in microseconds: n reads of `name` below each dir.
double PerFile(const std::vector<int>& dirs, const char* name, bool oneRead) {
  Best b;
  size_t n = 0;
  for (int r = 0; r < kRounds; r++) {
    n = 0;
    b.Take([&] {
      for (int d : dirs) n += benchfloor::Slurp(d, name, oneRead) > 0;
    });
  }
  return n ? b.ms * 1000 / static_cast<double>(n) : 0;
}

double PerStat(const std::vector<int>& dirs, const std::vector<std::string>& names) {
  Best b;
  for (int r = 0; r < kRounds; r++)
    b.Take([&] {
      struct stat st;
      for (size_t i = 0; i < dirs.size(); i++) (void)!::fstatat(dirs[i], names[i].c_str(), &st, AT_SYMLINK_NOFOLLOW);
    });
  return b.ms * 1000 / static_cast<double>(dirs.size());
}

std::string Fmt(const char* f, double a, double b) {
  char s[128];
  std::snprintf(s, sizeof s, f, a, b);
  return s;
}

}  // namespace

int main() {
  if (::geteuid() != 0) Skip("needs root to give the sleepers hosting uids");
  struct statfs sf;
  if (::statfs(kMount, &sf) != 0 || sf.f_type != kCgroup2Magic)
    Skip(std::string("no cgroup v2 hierarchy at ") + kMount);
  std::string here = __FILE__;
  std::string tmpl = fakeproc::Slurp(here.substr(0, here.rfind('/')) + "/../tests/fixtures/placer/status");
  int hostProcs = CountProcs();
  RealNode node;
  StandIn standIn(tmpl, hostProcs);
  int procs = CountProcs();
  cgroup::Reader reader{node.base()};
  RecordingMover todayMoves, listedMoves, standInMoves;
  placer::Placer today("/proc", todayMoves, base::NopLogger());
  placer::Placer listed("/proc", listedMoves, base::NopLogger());
  placer::Placer fakeToday(standIn.root, standInMoves, base::NopLogger());
  placer::Placer fakeListed(standIn.root, standInMoves, base::NopLogger());
  for (placer::Placer* p : {&today, &listed, &fakeToday, &fakeListed}) p->SetUIDs(UIDs());
  base::Context ctx = base::Context::Background();

  Best walk, sweepToday, sweepListed, fakeSweepToday, fakeSweepListed;
  cgroup::Membership members;
  for (int r = 0; r < kRounds; r++) {
    walk.Take([&] { members = Walk(reader); });
    cgroup::SetOneReadPerRecord(false);
    sweepToday.Take([&] { today.Sweep(ctx); });
    fakeSweepToday.Take([&] { fakeToday.Sweep(ctx); });
    cgroup::SetOneReadPerRecord(true);
    sweepListed.Take([&] { listed.Sweep(ctx, &members); });
    fakeSweepListed.Take([&] { fakeListed.Sweep(ctx, &standIn.members); });
  }

  // Per-file costs, the kernel's against the stand-in's.
  std::vector<int> realDirs, fakeDirs, realProc, fakeProc;
  std::vector<std::string> realNames, fakeNames;
  int procfd = ::open("/proc", O_PATH | O_DIRECTORY | O_CLOEXEC);
  int fakefd = ::open(standIn.root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  for (int64_t uid : UIDs()) {
    const cgroup::Membership::Listing* l = members.Find(uid);
    for (size_t i = 0; l && i < l->pids.size(); i++) {
      realDirs.push_back(::open(("/proc/" + std::to_string(l->pids[i])).c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
      realProc.push_back(procfd);
      realNames.push_back(std::to_string(l->pids[i]));
    }
  }
  for (int i = 0; i < kSleepers; i++) {
    if (KindOf(i).stray) continue;
    std::string pid = std::to_string(200000 + i);
    fakeDirs.push_back(::open((standIn.root + "/" + pid).c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    fakeProc.push_back(fakefd);
    fakeNames.push_back(pid);
  }
  std::vector<int> realSlices, fakeSlices;
  std::string fakeCg = standIn.root + "-cg";
  for (int64_t uid : UIDs()) {
    realSlices.push_back(::open((node.base() + "/" + cgroup::SliceRel(uid)).c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    std::string s = fakeCg + "/" + cgroup::SliceRel(uid);
    fs::create_directories(s);
    fakeproc::Put(s + "/cpu.stat", fakeproc::Slurp(node.base() + "/" + cgroup::SliceRel(uid) + "/cpu.stat"));
    fakeproc::Put(s + "/cgroup.events", "populated 1\nfrozen 0\n");
    fakeSlices.push_back(::open(s.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  }
  std::printf("load while measuring: %s\n", benchfloor::Load().c_str());
  std::printf("node: %d sleepers of %d hosting uids (%d outside their slice, half not dumpable) among %d processes "
              "on the host\n",
              kSleepers, kUIDs, kSleepers / 20, procs);
  std::printf("per file, real / tmpfs (us cpu, read to the end | one read):\n");
  for (const char* f : {"status", "cgroup", "stat"}) {
    double r0 = PerFile(realDirs, f, false), t0 = PerFile(fakeDirs, f, false);
    double r1 = PerFile(realDirs, f, true), t1 = PerFile(fakeDirs, f, true);
    std::printf("  /proc/PID/%-8s %.2f / %.2f = %.2fx | %.2f / %.2f = %.2fx\n", f, r0, t0, r0 / t0, r1, t1, r1 / t1);
  }
  double rs = PerStat(realProc, realNames), ts = PerStat(fakeProc, fakeNames);
  std::printf("  stat of /proc/PID  %.2f / %.2f = %.2fx\n", rs, ts, rs / ts);
  for (const char* f : {"cpu.stat", "cgroup.events"}) {
    double r0 = PerFile(realSlices, f, false), t0 = PerFile(fakeSlices, f, false);
    double r1 = PerFile(realSlices, f, true), t1 = PerFile(fakeSlices, f, true);
    std::printf("  slice %-13s %.2f / %.2f = %.2fx | %.2f / %.2f = %.2fx\n", f, r0, t0, r0 / t0, r1, t1, r1 / t1);
  }
  for (int fd : realDirs) ::close(fd);
  for (int fd : fakeDirs) ::close(fd);
  for (int fd : realSlices) ::close(fd);
  for (int fd : fakeSlices) ::close(fd);
  ::close(procfd);
  ::close(fakefd);
  std::error_code ec;
  fs::remove_all(fakeCg, ec);

  std::printf("sweep over %d processes: today's %.1f ms, listed %.1f ms (+ the sampler's walks, %.1f ms, made "
              "anyway); tmpfs stand-in: today's %.1f ms, listed %.1f ms\n",
              procs, sweepToday.ms, sweepListed.ms, walk.ms, fakeSweepToday.ms, fakeSweepListed.ms);
  std::printf("real / tmpfs: today's sweep %.2fx, listed %.2fx\n", sweepToday.ms / fakeSweepToday.ms,
              sweepListed.ms / fakeSweepListed.ms);
  // A real node: 50,000 processes, nearly all of managed accounts, a sweep
  // every 5 s sample, at the per-process costs measured here.
  double perToday = sweepToday.ms / procs, perListed = sweepListed.ms / procs;
  std::printf("scaled to a real node (50,000 processes, 5 s samples): today's sweep %.1f %% of a core, listed "
              "%.1f %%\n",
              perToday * 50000 / 5000 * 100, perListed * 50000 / 5000 * 100);
  bool same = todayMoves.moved == listedMoves.moved && !todayMoves.moved.empty();
  benchfloor::Goal("listed sweep moves exactly what today's moves (" + std::to_string(kSleepers / 20) + " strays)",
                   std::to_string(listedMoves.moved.size()) + " / " + std::to_string(todayMoves.moved.size()), same);
  benchfloor::Goal(
      "listed sweep over real processes <= 0.4 x today's",
      Fmt("%.3f (%.1f ms", sweepListed.ms / sweepToday.ms, sweepListed.ms) + Fmt(" / %.1f ms cpu)", sweepToday.ms, 0),
      sweepListed.ms <= 0.4 * sweepToday.ms);
  return 0;
}
