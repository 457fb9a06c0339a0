// Event placement end to end, as root on a cgroup v2 hierarchy: the real
// listener, placer and scope mover moving processes of a managed uid into an
// existing scope directory.
//  1. Latency from a process's exec (the kernel's time stamp) to being
//     inside the scope, p50/p99 over 1,000 execs, against the floor measured
//     in the same run: the same path with nothing but the write, that is a
//     thread blocked on its own process-event socket that, as soon as an
//     exec event arrives, writes the pid into the scope's cgroup.procs. The
//     floor's exec-to-inside holds the kernel's event delivery, the
//     thread's wake-up and one write, as the listener's does. Goals: p50 and
//     p99 each <= 2 x the floor's, p99 < 10 ms.
//     Measured twice: on an idle node, and loaded, with a tick every second
//     beside it (a sweep of /proc by a placer of its own, managing another
//     hosting uid, on a thread of its own as the daemon's main loop runs it;
//     the floor is then measured under the same tick). A tick sharing the
//     listener's placer would sweep the bench's own spawner into the scope,
//     after which no exec needs a move and nothing would be timed.
//     The bare write alone, and a tight loop of writes between two groups,
//     are printed for reference: what one write costs depends on what the
//     cgroup core did just before.
//  2. A burst of 20,000 execs of the managed uid while the event handler is
//     blocked: the listener survives, the overflow becomes resync sweeps,
//     and no stray is left after one sweep (goals: no stray, the listener
//     alive and placing a new process after it).
// The accounts are of a hosting uid (one the placer manages, with no user of
// that number here).
// Exit status: 0 measured; 77 skipped, when this machine lacks something the
// bench needs (root, a writable cgroup v2 at /sys/fs/cgroup/unified, cgroup
// namespaces, the process-event connector), named in the message; 1 when it
// could not measure although all of that is there: a fault to look into.
#include <fcntl.h>
#include <grp.h>
#include <linux/netlink.h>
#include <pwd.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/fd.h"
#include "base/log.h"
#include "goal.h"
#include "placer/placer.h"
#include "placer/procconn.h"
#include "placer/systemd_mover.h"

namespace {

using benchgoal::Format;
using Clock = std::chrono::steady_clock;
constexpr const char* kUnified = "/sys/fs/cgroup/unified";
constexpr int kLatencyExecs = 1000;
constexpr int kBurst = 20000;
constexpr int kSleeperEvery = 100;  // one burst process in 100 stays alive
constexpr int kSkipped = 77;

int Skip(const std::string& why) {
  std::printf("listener_bench: skipped: %s\n", why.c_str());
  return kSkipped;
}

int Fail(const std::string& why) {
  std::printf("listener_bench: could not measure: %s\n", why.c_str());
  return 1;
}

int64_t NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

std::string Slurp(const std::string& path) {
  std::ifstream f(path);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

bool WritePid(const std::string& procs, pid_t pid) {
  int fd = ::open(procs.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  std::string t = std::to_string(pid);
  bool ok = ::write(fd, t.data(), t.size()) == static_cast<ssize_t>(t.size());
  ::close(fd);
  return ok;
}

// A uid of the hosting range, by the placer's own rule, that no user has
// (from `from` on).
int64_t UnusedUID(int64_t from = 30000) {
  for (int64_t u = from; u < 40000; u++)
    if (placer::HostingUID(u) && ::getpwuid(static_cast<uid_t>(u)) == nullptr) return u;
  return -1;
}

double Percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  size_t i = static_cast<size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(i, v.size() - 1)];
}

// The bench's cgroup tree: <root>/user.slice/user-U.slice/<scope>, plus two
// groups a and b for the bare write.
struct Tree {
  std::string root, scope;
  std::vector<std::string> dirs;
  bool Make(int64_t uid) {
    root = std::string(kUnified) + "/lve-listener-bench-" + std::to_string(::getpid());
    std::string slice = root + "/user.slice/user-" + std::to_string(uid) + ".slice";
    scope = slice + "/" + placer::SystemdMover::ScopeName(uid);
    for (const std::string& d : {root, root + "/a", root + "/b", root + "/user.slice", slice, scope}) {
      if (::mkdir(d.c_str(), 0755) != 0) return false;
      dirs.push_back(d);
    }
    return true;
  }
  void Remove() {
    for (const std::string& d : dirs) {
      int fd = ::open((d + "/cgroup.kill").c_str(), O_WRONLY | O_CLOEXEC);
      if (fd >= 0) {
        (void)!::write(fd, "1", 1);
        ::close(fd);
      }
    }
    for (int i = 0; i < 200; i++) {
      bool gone = true;
      for (auto it = dirs.rbegin(); it != dirs.rend(); ++it)
        if (::rmdir(it->c_str()) != 0 && errno != ENOENT) gone = false;
      if (gone) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    std::fprintf(stderr, "could not remove %s\n", root.c_str());
  }
};

// For reference: open/write/close of cgroup.procs in a tight loop, moving a
// sleeping child between two groups.
double LoopWriteUs(const Tree& t) {
  pid_t child = ::fork();
  if (child == 0) {
    for (;;) ::pause();
  }
  std::vector<double> us;
  for (int i = 0; i < kLatencyExecs; i++) {
    std::string procs = t.root + (i % 2 ? "/a" : "/b") + "/cgroup.procs";
    auto start = Clock::now();
    if (!WritePid(procs, child)) break;
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  return Percentile(us, 0.5);
}

// A process of the managed uid outside the slice that forks on command, so
// that the only event of each child is its exec. Commands: 'L' index (one
// child that waits for a byte on the go pipe, notes its exec time in the
// shared slot and executes a brief sleep),
// 'B' (the burst). Replies with the child's pid, or the number of sleepers.
struct Command {
  char op;
  int32_t index;
};

[[noreturn]] void Spawner(int64_t uid, int cmdFd, int replyFd, int goFd, int64_t* slots) {
  ::setpgid(0, 0);
  ::signal(SIGCHLD, SIG_IGN);  // children are reaped by the kernel
  if (::setgroups(0, nullptr) != 0 || ::setgid(static_cast<gid_t>(uid)) != 0 || ::setuid(static_cast<uid_t>(uid)) != 0)
    ::_exit(1);
  Command c;
  while (::read(cmdFd, &c, sizeof c) == sizeof c) {
    if (c.op == 'L') {
      pid_t p = ::fork();
      if (p == 0) {
        // Waits for the bench's go, so that nothing of the bench is running
        // or being woken when it executes.
        char go;
        if (::read(goFd, &go, 1) != 1) ::_exit(1);
        slots[c.index] = NowNs();
        ::execl("/bin/sleep", "sleep", "0.3", nullptr);
        ::_exit(127);
      }
      int64_t r = p;
      (void)!::write(replyFd, &r, sizeof r);
    } else if (c.op == 'B') {
      int64_t sleepers = 0;
      for (int i = 0; i < kBurst; i++) {
        bool sleeper = i % kSleeperEvery == 0;
        pid_t p;
        while ((p = ::fork()) < 0) ::usleep(1000);  // pid space is small here
        if (p == 0) {
          if (sleeper) ::execl("/bin/sleep", "sleep", "300", nullptr);
          ::execl("/bin/true", "true", nullptr);
          ::_exit(127);
        }
        sleepers += sleeper;
      }
      (void)!::write(replyFd, &sleepers, sizeof sleepers);
    }
  }
  ::_exit(0);
}

// Notes when each pid was moved; the listener's handler can be held.
class TimingMover : public placer::Mover {
 public:
  explicit TimingMover(placer::Mover& inner) : inner_(inner) {}
  base::Status Move(const base::Context& ctx, int64_t uid, const std::vector<int64_t>& pids) override {
    base::Status s = inner_.Move(ctx, uid, pids);
    int64_t now = NowNs();
    std::lock_guard lock(mu_);
    if (s)
      for (int64_t p : pids) moved_[p] = now;
    cv_.notify_all();
    return s;
  }
  std::optional<int64_t> WaitMoved(int64_t pid, std::chrono::milliseconds d) {
    std::unique_lock lock(mu_);
    if (!cv_.wait_for(lock, d, [&] { return moved_.contains(pid); })) return std::nullopt;
    return moved_[pid];
  }

 private:
  placer::Mover& inner_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<int64_t, int64_t> moved_;
};

struct Gate {
  std::mutex mu;
  std::condition_variable cv;
  bool closed = false;
  void Pass() {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return !closed; });
  }
  void Set(bool c) {
    {
      std::lock_guard lock(mu);
      closed = c;
    }
    cv.notify_all();
  }
};

// A time stamp per pid.
class Stamps {
 public:
  void Note(int64_t pid, int64_t at) {
    std::lock_guard lock(mu_);
    at_[pid] = at;
  }
  std::optional<int64_t> At(int64_t pid) {
    std::lock_guard lock(mu_);
    auto it = at_.find(pid);
    if (it == at_.end()) return std::nullopt;
    return it->second;
  }

 private:
  std::mutex mu_;
  std::map<int64_t, int64_t> at_;
};

// A second subscriber to process events, read by the measuring thread only
// after the fact: its datagrams wait in the socket, so no thread of the bench
// competes with the listener for a CPU at the moment of an exec. Gives the
// kernel's own time stamp of each exec (CLOCK_MONOTONIC, like steady_clock).
// A process-event socket subscribed to every event, reads cut at 200 ms;
// -1 when it cannot be made. tag tells the subscribers of this program apart:
// the port is neither our pid (the listener's) nor left to the kernel, which
// would hand out our pid first.
int SubscribeProcEvents(uint32_t tag) {
  base::Fd fd(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_CONNECTOR));
  sockaddr_nl local{};
  local.nl_family = AF_NETLINK;
  local.nl_groups = 1;
  local.nl_pid = tag | static_cast<uint32_t>(::getpid());
  socklen_t len = sizeof local;
  if (!fd.valid() || ::bind(fd.get(), reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
      ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&local), &len) != 0)
    return -1;
  int size = 4 << 20;
  ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size);
  timeval tv{0, 200000};
  ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  uint8_t m[40] = {};
  uint32_t v[] = {40, 3, 0, local.nl_pid, 1, 1, 0, 0, 4, 1};  // see procconn.cc for the layout
  std::memcpy(m, &v[0], 4);
  std::memcpy(m + 4, &v[1], 2);
  std::memcpy(m + 12, &v[3], 4);
  std::memcpy(m + 16, &v[4], 4);
  std::memcpy(m + 20, &v[5], 4);
  std::memcpy(m + 32, &v[8], 2);
  std::memcpy(m + 36, &v[9], 4);
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(fd.get(), m, sizeof m, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) != sizeof m) return -1;
  return fd.release();
}

// An exec event in a datagram of n bytes: the process's pid, or 0.
int64_t ExecOf(const uint8_t* buf, ssize_t n) {
  if (n < 76) return 0;
  uint32_t what, tgid;
  std::memcpy(&what, &buf[36], 4);
  std::memcpy(&tgid, &buf[56], 4);
  return what == 2 ? tgid : 0;
}

class ExecClock {
 public:
  bool Start() {
    fd_ = SubscribeProcEvents(0xC0000000u);
    return fd_ >= 0;
  }
  ~ExecClock() {
    if (fd_ >= 0) ::close(fd_);
  }
  // The kernel time of pid's exec, reading queued events until it shows up
  // (each read waits at most 200 ms; a few empty reads give up).
  std::optional<int64_t> WaitExec(int64_t pid) {
    for (int empty = 0; empty < 10;) {
      if (auto it = at_.find(pid); it != at_.end()) return it->second;
      ssize_t n = ::recv(fd_, buf_.data(), buf_.size(), 0);
      if (n < 0 && errno != ENOBUFS) empty++;
      if (int64_t exec = ExecOf(buf_.data(), n)) {
        uint64_t ts;
        std::memcpy(&ts, &buf_[44], 8);
        at_[exec] = static_cast<int64_t>(ts);
      }
    }
    return std::nullopt;
  }

 private:
  int fd_ = -1;
  std::vector<uint8_t> buf_ = std::vector<uint8_t>(65536);
  std::map<int64_t, int64_t> at_;
};

class NullMover : public placer::Mover {
 public:
  base::Status Move(const base::Context&, int64_t, const std::vector<int64_t>&) override { return base::Ok(); }
};

// The daemon's tick beside the listener: a sweep of /proc every second by a
// placer of its own, managing uid (not the bench's), on its own thread.
class Ticker {
 public:
  explicit Ticker(int64_t uid) : placer_("/proc", mover_, base::NopLogger()) { placer_.SetUIDs({uid}); }
  ~Ticker() { Stop(); }
  void Start() {
    {
      std::lock_guard lock(mu_);
      stop_ = false;
    }
    thread_ = std::thread([this] {
      std::unique_lock lock(mu_);
      while (!stop_) {
        lock.unlock();
        auto start = Clock::now();
        placer_.Sweep(ctx_);
        sweepMs_.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
        lock.lock();
        cv_.wait_until(lock, start + std::chrono::seconds(1), [this] { return stop_; });
      }
    });
  }
  void Stop() {
    if (!thread_.joinable()) return;
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }
  // Sweeps made so far and their median time (read when stopped).
  size_t Ticks() const { return sweepMs_.size(); }
  double MedianMs() const;

 private:
  NullMover mover_;
  placer::Placer placer_;
  base::Context ctx_ = base::Context::Background();
  std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false;
  std::thread thread_;
  std::vector<double> sweepMs_;
};

double Ticker::MedianMs() const { return Percentile(sweepMs_, 0.5); }

// The floor of the event path: a thread blocked on a process-event socket of
// its own that, for every exec on the machine, reads the process's status
// file (its uids) and, for a process of the managed uid, its cgroup file,
// then writes the pid into the scope's cgroup.procs: the reads and the write
// the listener's handler makes, and nothing else.
class FloorPlacer {
 public:
  FloorPlacer(std::string procs, int64_t uid) : procs_(std::move(procs)), uid_(uid) {}
  ~FloorPlacer() { Stop(); }
  bool Start() {
    fd_ = base::Fd(SubscribeProcEvents(0xA0000000u));
    proc_ = base::Fd(::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd_.valid() || !proc_.valid()) return false;
    thread_ = std::thread([this] {
      std::vector<uint8_t> buf(65536);
      while (!stop_.load()) {
        ssize_t n = ::recv(fd_.get(), buf.data(), buf.size(), 0);
        if (int64_t pid = ExecOf(buf.data(), n)) Place(pid);
      }
    });
    return true;
  }
  void Stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  std::optional<int64_t> WaitMoved(int64_t pid, std::chrono::milliseconds d) {
    std::unique_lock lock(mu_);
    if (!cv_.wait_for(lock, d, [&] { return moved_.contains(pid); })) return std::nullopt;
    return moved_[pid];
  }
  // The time of each write alone, in microseconds (read when stopped).
  const std::vector<double>& WriteUs() const { return writeUs_; }

 private:
  // Reads PID/name into buf; its length, or -1.
  ssize_t Read(int64_t pid, const char* name, char* buf, size_t size) const {
    char path[48];
    std::snprintf(path, sizeof path, "%lld/%s", static_cast<long long>(pid), name);
    base::Fd fd(::openat(proc_.get(), path, O_RDONLY | O_CLOEXEC));
    return fd.valid() ? ::read(fd.get(), buf, size) : -1;
  }
  void Place(int64_t pid) {
    char text[4096];
    ssize_t n = Read(pid, "status", text, sizeof text - 1);
    if (n <= 0) return;
    text[n] = '\0';
    const char* u = std::strstr(text, "\nUid:\t");
    if (u == nullptr || std::strtoll(u + 6, nullptr, 10) != uid_) return;
    if (Read(pid, "cgroup", text, sizeof text) <= 0) return;
    auto start = Clock::now();
    if (!WritePid(procs_, static_cast<pid_t>(pid))) return;
    int64_t now = NowNs();
    writeUs_.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    std::lock_guard lock(mu_);
    moved_[pid] = now;
    cv_.notify_all();
  }

  std::string procs_;
  int64_t uid_;
  base::Fd fd_, proc_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<int64_t, int64_t> moved_;
  std::vector<double> writeUs_;
};

// Processes of uid outside the scope, judged by the placer itself.
int CountStrays(const placer::Placer& p) {
  int n = 0;
  for (const auto& e : std::filesystem::directory_iterator("/proc")) {
    int64_t pid = std::atoll(e.path().filename().c_str());
    if (pid > 0 && p.Check(pid) != 0) n++;
  }
  return n;
}

int Measure(const Tree& tree, int64_t uid) {
  double loopUs = LoopWriteUs(tree);
  // procfs shows cgroup paths relative to the reader's cgroup namespace:
  // rooted at the bench tree, our slice reads "/user.slice/..." as on a host.
  if (!WritePid(tree.root + "/cgroup.procs", ::getpid())) return Fail("cannot join " + tree.root);
  if (::unshare(CLONE_NEWCGROUP) != 0) return Skip(std::string("no cgroup namespaces: ") + std::strerror(errno));
  if (!WritePid(std::string(kUnified) + "/cgroup.procs", ::getpid())) return Fail("cannot leave " + tree.root);
  ExecClock execClock;
  if (!execClock.Start()) return Skip("no process-event connector (netlink NETLINK_CONNECTOR, CONFIG_PROC_EVENTS)");

  auto* slots = static_cast<int64_t*>(
      ::mmap(nullptr, sizeof(int64_t) * kLatencyExecs, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
  int cmd[2], reply[2], go[2];
  if (slots == MAP_FAILED || ::pipe2(cmd, O_CLOEXEC) != 0 || ::pipe2(reply, O_CLOEXEC) != 0 ||
      ::pipe2(go, O_CLOEXEC) != 0)
    return Fail(std::string("no pipes: ") + std::strerror(errno));
  pid_t spawner = ::fork();
  if (spawner == 0) Spawner(uid, cmd[0], reply[1], go[0], slots);
  auto send = [&](char op, int32_t index) {
    Command c{op, index};
    (void)!::write(cmd[1], &c, sizeof c);
    int64_t r = -1;
    return ::read(reply[0], &r, sizeof r) == sizeof r ? r : -1;
  };
  // One 'L' child, let go to execute; its pid.
  auto launch = [&](int32_t index) {
    int64_t pid = send('L', index);
    if (pid > 0) (void)!::write(go[1], "g", 1);
    return pid;
  };
  // While a child executes the bench stays off the CPUs, as a daemon's
  // neighbours would: it looks at the result only after this pause.
  constexpr auto kLookLater = std::chrono::milliseconds(5);

  // The floor (FloorPlacer), driven as the listener is below, with no
  // listener running.
  struct FloorRun {
    std::vector<double> writeUs, fromExecUs;
  };
  auto floorRun = [&] {
    FloorRun f;
    FloorPlacer floor(tree.scope + "/cgroup.procs", uid);
    if (!floor.Start()) return f;
    for (int i = 0; i < kLatencyExecs; i++) {
      int64_t pid = launch(i);
      std::this_thread::sleep_for(kLookLater);
      auto at = pid > 0 ? floor.WaitMoved(pid, std::chrono::seconds(2)) : std::nullopt;
      auto exec = at ? execClock.WaitExec(pid) : std::nullopt;
      if (exec) f.fromExecUs.push_back(static_cast<double>(*at - *exec) / 1e3);
    }
    floor.Stop();
    f.writeUs = floor.WriteUs();
    return f;
  };
  int64_t tickUID = UnusedUID(uid + 1);
  if (tickUID < 0) return Fail("no second unused hosting uid for the tick's placer");
  Ticker ticker(tickUID);
  const FloorRun idleFloor = floorRun();
  ticker.Start();
  const FloorRun loadedFloor = floorRun();
  ticker.Stop();

  placer::SystemdMover scopes(tree.root, [](const base::Context&, const std::string&, const std::vector<std::string>&) {
    return base::CommandResult{"", base::Fail("busctl is not expected: the scope exists")};
  });
  TimingMover mover(scopes);
  placer::Placer placer("/proc", mover, base::NopLogger());
  placer.SetUIDs({uid});
  Gate gate;
  Stamps received;  // when the handler got each pid
  std::atomic<int> resyncs{0};
  std::atomic<int64_t> events{0};
  base::Context ctx = base::Context::Background().WithCancel();
  auto listener = std::async(std::launch::async, [&] {
    return placer::ListenEvents(
        ctx,
        [&](int64_t pid) {
          gate.Pass();
          events++;
          received.Note(pid, NowNs());
          placer.Handle(ctx, pid);
        },
        [&] {
          resyncs++;
          placer.Sweep(ctx);
        });
  });

  // The subscription has no ready signal: the first execs may precede it.
  bool up = false;
  for (int i = 0; i < 20 && !up; i++) up = mover.WaitMoved(launch(0), std::chrono::milliseconds(500)).has_value();
  int rc = 0;
  if (idleFloor.fromExecUs.empty() || loadedFloor.fromExecUs.empty()) {
    rc = Fail("the bench's own subscriber saw none of its execs: no floor");
  } else if (!up && events.load() == 0) {
    rc = Fail("no process event reached the listener, though the bench's own subscriber receives them");
  } else if (!up) {
    rc = Fail("the listener handled " + std::to_string(events.load()) + " events but moved no process of uid " +
              std::to_string(uid) + " into its scope (does the placer manage this uid?)");
  } else {
    struct LatencyRun {
      std::vector<double> ms, fromChild, handler;
      int outside = 0;
    };
    std::string rel = tree.scope.substr(tree.root.size());  // as our cgroup namespace shows it
    auto latencyRun = [&] {
      LatencyRun l;
      for (int i = 0; i < kLatencyExecs; i++) {
        int64_t pid = launch(i);
        std::this_thread::sleep_for(kLookLater);
        auto at = mover.WaitMoved(pid, std::chrono::seconds(2));
        if (!at) {
          l.outside++;
          continue;
        }
        l.fromChild.push_back(static_cast<double>(*at - slots[i]) / 1e6);
        auto exec = execClock.WaitExec(pid);
        if (exec) l.ms.push_back(static_cast<double>(*at - *exec) / 1e6);
        if (auto got = received.At(pid)) l.handler.push_back(static_cast<double>(*at - *got) / 1e6);
        if (Slurp("/proc/" + std::to_string(pid) + "/cgroup").find("0::" + rel + "\n") == std::string::npos)
          l.outside++;
      }
      return l;
    };
    const LatencyRun idle = latencyRun();
    ticker.Start();
    const LatencyRun loaded = latencyRun();
    ticker.Stop();

    std::printf("the floor's write alone, of a freshly executed process (%zu writes): p50 %.3f ms  p99 %.3f ms; "
                "in a tight loop: p50 %.3f ms\n",
                idleFloor.writeUs.size(), Percentile(idleFloor.writeUs, 0.5) / 1000,
                Percentile(idleFloor.writeUs, 0.99) / 1000, loopUs / 1000);
    std::printf("the tick beside it: a sweep of /proc every second, %zu sweeps, median %.2f ms\n", ticker.Ticks(),
                ticker.MedianMs());
    auto report = [&](const char* mode, const LatencyRun& l, const FloorRun& f) {
      const double p50 = Percentile(l.ms, 0.5), p99 = Percentile(l.ms, 0.99);
      const double f50 = Percentile(f.fromExecUs, 0.5) / 1000, f99 = Percentile(f.fromExecUs, 0.99) / 1000;
      std::printf("%s: exec (kernel time stamp) -> inside scope over %zu execs: p50 %.3f ms  p99 %.3f ms  max %.3f ms  "
                  "(not moved: %d)\n",
                  mode, l.ms.size(), p50, p99, Percentile(l.ms, 1.0), l.outside);
      std::printf("%s: the floor's exec -> inside (a thread on its own event socket: the same reads and the write): "
                  "p50 %.3f ms  p99 %.3f ms\n",
                  mode, f50, f99);
      std::printf("%s: child before execve -> inside scope: p50 %.3f ms  p99 %.3f ms; handler got the event -> "
                  "inside: p50 %.3f ms  p99 %.3f ms\n",
                  mode, Percentile(l.fromChild, 0.5), Percentile(l.fromChild, 0.99), Percentile(l.handler, 0.5),
                  Percentile(l.handler, 0.99));
      benchgoal::Goal(Format("%s: exec -> inside p50 <= 2x the floor's", mode),
                      Format("%.2fx (%.3f / %.3f ms)", p50 / f50, p50, f50), p50 <= 2 * f50);
      benchgoal::Goal(Format("%s: exec -> inside p99 <= 2x the floor's", mode),
                      Format("%.2fx (%.3f / %.3f ms)", p99 / f99, p99, f99), p99 <= 2 * f99);
      benchgoal::AtMost(Format("%s: exec -> inside p99 < 10 ms", mode), "%.3f ms", p99, 10);
      benchgoal::AtMost(Format("%s: execs left outside the scope (0)", mode), "%.0f", l.outside, 0);
    };
    report("idle", idle, idleFloor);
    report("tick every second", loaded, loadedFloor);
    if (idle.ms.empty() || loaded.ms.empty())
      rc = Fail("no exec was timed from its kernel time stamp to inside the scope");

    gate.Set(true);
    auto start = Clock::now();
    int64_t sleepers = send('B', 0);
    double burstS = std::chrono::duration<double>(Clock::now() - start).count();
    int64_t before = events.load();
    gate.Set(false);
    // Let the listener drain: quiet for a second.
    for (int64_t last = -1; last != events.load();) {
      last = events.load();
      std::this_thread::sleep_for(std::chrono::seconds(1));
    }
    int strays = CountStrays(placer);
    uint64_t swept = placer.Sweep(ctx);
    int straysAfter = CountStrays(placer);
    // A managed process started now is still placed by events.
    pid_t fresh = ::fork();
    if (fresh == 0) {
      if (::setgid(static_cast<gid_t>(uid)) != 0 || ::setuid(static_cast<uid_t>(uid)) != 0) ::_exit(1);
      ::execl("/bin/sleep", "sleep", "1", nullptr);
      ::_exit(127);
    }
    bool alive = listener.wait_for(std::chrono::seconds(0)) != std::future_status::ready;
    bool placed = mover.WaitMoved(fresh, std::chrono::seconds(5)).has_value();
    ::waitpid(fresh, nullptr, 0);
    std::printf("burst of %d execs (%lld kept alive) in %.1f s with the handler held: events handled after %lld, "
                "resync sweeps %d, strays left %d, moved by one more sweep %llu, strays then %d, listener alive %s, "
                "new process placed %s\n",
                kBurst, static_cast<long long>(sleepers), burstS, static_cast<long long>(events.load() - before),
                resyncs.load(), strays, static_cast<unsigned long long>(swept), straysAfter, alive ? "yes" : "no",
                placed ? "yes" : "no");
    benchgoal::AtMost("burst of 20000 execs with the handler held: strays left after one more sweep (0)", "%.0f",
                      straysAfter, 0);
    benchgoal::Goal("after the burst the listener is alive and places a new process",
                    Format("alive %s, placed %s", alive ? "yes" : "no", placed ? "yes" : "no"), alive && placed);
  }

  ctx.Cancel();
  base::Status s = listener.get();
  if (!s) std::printf("listener ended with: %s\n", s.error().message().c_str());
  ::close(cmd[1]);
  ::kill(-spawner, SIGKILL);
  ::waitpid(spawner, nullptr, 0);
  return rc;
}

}  // namespace

int main() {
  if (::geteuid() != 0) return Skip("needs root");
  if (::access((std::string(kUnified) + "/cgroup.procs").c_str(), W_OK) != 0)
    return Skip(std::string("no writable cgroup v2 at ") + kUnified);
  int64_t uid = UnusedUID();
  if (uid < 0) return Fail("every hosting uid from 30000 to 39999 has a user here");
  Tree tree;
  if (!tree.Make(uid)) {
    int err = errno;
    tree.Remove();
    return Fail(std::string("cannot create cgroups under ") + kUnified + ": " + std::strerror(err));
  }
  int rc = Measure(tree, uid);
  tree.Remove();
  return rc;
}
