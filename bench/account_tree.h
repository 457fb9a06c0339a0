// The node the accounting benchmarks run on: 2,000 account slices of 3
// processes each, as a cgroup tree and a procfs in tmpfs (/dev/shm, so that
// the disk does not blur the comparison), and the accounting floor: opening,
// reading and closing the same cgroup and stat files and listing the same
// directories, with no parsing or bookkeeping. Also the timing helpers that
// turn interleaved rounds into a steady ratio on a shared machine.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <system_error>
#include <vector>

#include "cgroup/cgroup.h"
#include "records/records.h"

namespace benchtree {

constexpr int kAccounts = 2000;
constexpr int kProcsPerAccount = 3;
constexpr int64_t kFirstUID = 10000;

// Files the counters come from, in reading order.
inline const char* const kCounterFiles[] = {"cpu.stat",     "memory.current", "memory.events",
                                            "pids.current", "pids.events",    "io.stat",
                                            "cpu.max",      "memory.max",     "pids.max"};
// Other files a real slice or scope directory lists.
// clang-format off
inline const char* const kOtherFiles[] = {
    "cgroup.controllers", "cgroup.events", "cgroup.freeze", "cgroup.kill", "cgroup.max.depth", "cgroup.stat",
    "cgroup.subtree_control", "cgroup.threads", "cgroup.type", "cpu.pressure", "cpu.weight", "io.max",
    "io.pressure", "memory.high", "memory.low", "memory.min", "memory.pressure", "memory.stat", "memory.swap.max",
    "pids.peak"};
// clang-format on

inline void Put(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

inline int64_t Pid(int account, int proc) { return 100000 + account * kProcsPerAccount + proc; }
inline std::string ScopeRel(int account) {
  return cgroup::SliceRel(kFirstUID + account) + "/session-" + std::to_string(account) + ".scope";
}

// The tree under a fresh directory in tmpfs, removed at destruction.
class Tree {
 public:
  explicit Tree(const std::string& name) {
    namespace fs = std::filesystem;
    const char* shm = fs::is_directory("/dev/shm") ? "/dev/shm" : "/tmp";
    root_ = std::string(shm) + "/lve-" + name + "-" + std::to_string(getpid());
    std::string pidText;
    for (int a = 0; a < kAccounts; a++) {
      std::string slice = cgroupRoot() + "/" + cgroup::SliceRel(kFirstUID + a);
      std::string scope = cgroupRoot() + "/" + ScopeRel(a);
      fs::create_directories(scope);
      Put(slice + "/cpu.stat", "usage_usec 8234561\nuser_usec 6012345\nsystem_usec 2222216\nnice_usec 0\n"
                               "core_sched.force_idle_usec 0\nnr_periods 1520\nnr_throttled 37\n"
                               "throttled_usec 4123456\nnr_bursts 0\nburst_usec 0\n");
      Put(slice + "/memory.current", "157286400\n");
      Put(slice + "/memory.events", "low 0\nhigh 0\nmax 14\noom 3\noom_kill 2\noom_group_kill 0\n");
      Put(slice + "/pids.current", "23\n");
      Put(slice + "/pids.events", "max 5\n");
      Put(slice + "/io.stat", "8:16 rbytes=1459200 wbytes=314773504 rios=192 wios=353 dbytes=4096 dios=1\n"
                              "259:0 rbytes=90112 wbytes=8192 rios=22 wios=2 dbytes=0 dios=0\n");
      Put(slice + "/cpu.max", "150000 100000\n");
      Put(slice + "/memory.max", "536870912\n");
      Put(slice + "/pids.max", "200\n");
      for (const char* f : kOtherFiles) Put(slice + "/" + f, "0\n"), Put(scope + "/" + f, "0\n");
      Put(slice + "/cgroup.procs", "");
      pidText.clear();
      for (int p = 0; p < kProcsPerAccount; p++) {
        int64_t pid = Pid(a, p);
        int64_t ppid = p == 0 ? 1 : pid - p;  // a php-fpm master and its workers
        pidText += std::to_string(pid) + "\n";
        std::string dir = procRoot() + "/" + std::to_string(pid);
        fs::create_directories(dir);
        Put(dir + "/stat", std::to_string(pid) + (p == 0 ? " (php-fpm) S " : " (php-fpm: pool www) S ") +
                               std::to_string(ppid) +
                               " 100 100 0 -1 4194624 2157 0 0 0 3 2 0 0 20 0 1 0 3000 10000000 300 "
                               "18446744073709551615 1 1 0 0 0 0 0 4096 0 0 0 0 17 1 0 0 0 0 0\n");
      }
      Put(scope + "/cgroup.procs", pidText);
    }
  }
  ~Tree() {
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }
  Tree(const Tree&) = delete;
  Tree& operator=(const Tree&) = delete;

  const std::string& root() const { return root_; }
  std::string cgroupRoot() const { return root_ + "/cg"; }
  std::string procRoot() const { return root_ + "/proc"; }

 private:
  std::string root_;
};

inline std::vector<records::Account> Accounts() {
  std::vector<records::Account> out;
  for (int a = 0; a < kAccounts; a++)
    out.push_back({"user" + std::to_string(a), kFirstUID + a, {.IOMBps = 10, .IOPS = 100, .EntryProcs = 5}});
  return out;
}

// ---- the floor: the same system calls, nothing else ----

namespace detail {

inline char buf[65536];

inline size_t Slurp(int dir, const char* name) {
  int fd = openat(dir, name, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  size_t n = 0;
  for (ssize_t r; (r = read(fd, buf + n, sizeof buf - n)) > 0;) n += static_cast<size_t>(r);
  close(fd);
  return n;
}

inline void Walk(int fd, std::vector<int64_t>* pids) {
  DIR* d = fdopendir(fd);
  while (const dirent* de = readdir(d)) {
    if (de->d_name[0] == '.') continue;
    if (de->d_type == DT_DIR) {
      Walk(openat(dirfd(d), de->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC), pids);
    } else if (strcmp(de->d_name, "cgroup.procs") == 0) {
      size_t n = Slurp(dirfd(d), de->d_name);
      buf[n] = 0;
      for (char* p = buf; *p;) pids->push_back(strtoll(p, &p, 10)), p += *p == '\n';
    }
  }
  closedir(d);
}

}  // namespace detail

// What any sample of these accounts has to do at the least.
inline void FloorSample(const Tree& tree, const std::vector<records::Account>& list) {
  int proc = open(tree.procRoot().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  std::string root = tree.cgroupRoot() + "/";
  std::vector<int64_t> pids;
  char name[32];
  for (const records::Account& a : list) {
    std::string slice = root + cgroup::SliceRel(a.UID);
    int dir = open(slice.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    for (const char* f : kCounterFiles) detail::Slurp(dir, f);
    close(dir);
    pids.clear();
    detail::Walk(open(slice.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC), &pids);
    for (int64_t pid : pids) {
      snprintf(name, sizeof name, "%lld/stat", static_cast<long long>(pid));
      detail::Slurp(proc, name);
    }
  }
  close(proc);
}

// ---- timing ----

inline double Millis(clockid_t clock) {
  timespec ts;
  clock_gettime(clock, &ts);
  return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

// Wall and thread CPU time of one call. CPU time is the steadier figure on
// a machine shared with other work: being preempted is no cost of the code.
struct Cost {
  double wall = 0, cpu = 0;
};
inline Cost CostOf(const std::function<void()>& fn) {
  double w0 = Millis(CLOCK_MONOTONIC), c0 = Millis(CLOCK_THREAD_CPUTIME_ID);
  fn();
  return {Millis(CLOCK_MONOTONIC) - w0, Millis(CLOCK_THREAD_CPUTIME_ID) - c0};
}

inline double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace benchtree
