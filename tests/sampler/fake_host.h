// A cgroup tree and a procfs in temporary directories, written the way the
// kernel shows them, for driving a Sampler through its real reader.
#pragma once

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <string>

#include "base/time.h"
#include "cgroup/cgroup.h"
#include "records/records.h"
#include "testutil.h"

namespace samplertest {

// The cumulative counters and current values of one slice.
struct Reading {
  uint64_t usec = 0, throttled = 0, mem = 0, memMax = 0, oom = 0, pids = 0, pidsMax = 0;
  uint64_t rbytes = 0, wbytes = 0, rios = 0, wios = 0;
  uint64_t periods = 9, throttledUsec = 0;  // cpu.stat nr_periods, throttled_usec
  uint64_t memHigh = 0;                     // memory.events high
};

// A time `s` seconds after a fixed instant, with a monotonic reading.
inline base::Time At(double s) {
  constexpr int64_t kBase = 1714564800;  // 2024-05-01T12:00:00Z
  double whole = std::floor(s);
  base::Time t;
  t.sec = kBase + static_cast<int64_t>(whole);
  t.nsec = static_cast<int32_t>(std::llround((s - whole) * 1e9));
  t.mono = 1000000000 + std::llround(s * 1e9);
  return t;
}

inline records::Account Acct(const std::string& name, int64_t uid, records::Limits l = {}) {
  return records::Account{name, uid, l};
}

class FakeHost {
 public:
  cgroup::Reader reader() const { return cgroup::Reader{cg_.path()}; }
  std::string procRoot() const { return proc_.path(); }
  std::string slice(int64_t uid) const { return cg_ / cgroup::SliceRel(uid); }

  void Set(int64_t uid, const Reading& r) {
    std::string s = slice(uid) + "/";
    auto n = [](uint64_t v) { return std::to_string(v); };
    testutil::WriteFile(s + "cpu.stat", "usage_usec " + n(r.usec) + "\nuser_usec 0\nsystem_usec 0\nnr_periods " +
                                            n(r.periods) + "\nnr_throttled " + n(r.throttled) + "\nthrottled_usec " +
                                            n(r.throttledUsec) + "\n");
    testutil::WriteFile(s + "memory.current", n(r.mem) + "\n");
    testutil::WriteFile(s + "memory.events", "low 0\nhigh " + n(r.memHigh) + "\nmax " + n(r.memMax) +
                                                 "\noom 0\noom_kill " + n(r.oom) + "\noom_group_kill 0\n");
    testutil::WriteFile(s + "pids.current", n(r.pids) + "\n");
    testutil::WriteFile(s + "pids.events", "max " + n(r.pidsMax) + "\n");
    testutil::WriteFile(s + "io.stat", "8:0 rbytes=" + n(r.rbytes) + " wbytes=" + n(r.wbytes) + " rios=" + n(r.rios) +
                                           " wios=" + n(r.wios) + " dbytes=0 dios=0\n");
  }

  // A process of the account's slice (in a nested scope) with its stat line.
  void Proc(int64_t uid, int64_t pid, const std::string& comm, int64_t ppid, const std::string& scope = "app.scope") {
    std::string procs = slice(uid) + "/" + scope + "/cgroup.procs";
    std::string old = std::filesystem::exists(procs) ? testutil::ReadFileOrDie(procs) : "";
    testutil::WriteFile(procs, old + std::to_string(pid) + "\n");
    Stat(pid, comm, ppid, {});
  }

  // The figures of a stat line beyond the name and the parent.
  struct Figures {
    char state = 'S';
    uint64_t utime = 1, stime = 0;  // clock ticks
    uint64_t start = 3000;          // clock ticks after boot
    uint64_t rssPages = 300;
  };

  // (Re)writes a process's stat line.
  void Stat(int64_t pid, const std::string& comm, int64_t ppid, const Figures& f) {
    auto n = [](uint64_t v) { return std::to_string(v); };
    testutil::WriteFile(proc_ / (std::to_string(pid) + "/stat"),
                        std::to_string(pid) + " (" + comm + ") " + f.state + " " + std::to_string(ppid) + " " +
                            std::to_string(pid) + " 0 0 -1 4194560 120 0 0 0 " + n(f.utime) + " " + n(f.stime) +
                            " 0 0 20 0 1 0 " + n(f.start) + " 10000000 " + n(f.rssPages) + " 18446744073709551615\n");
  }

  // /proc/PID/cmdline (arguments each ended by a NUL) and /proc/PID/comm.
  void Cmdline(int64_t pid, const std::string& raw) {
    testutil::WriteFile(proc_ / (std::to_string(pid) + "/cmdline"), raw);
  }
  void Comm(int64_t pid, const std::string& comm) {
    testutil::WriteFile(proc_ / (std::to_string(pid) + "/comm"), comm + "\n");
  }
  // /proc/uptime.
  void Uptime(double seconds) { testutil::WriteFile(proc_ / "uptime", std::to_string(seconds) + " 100.00\n"); }

  void Remove(int64_t uid) { std::filesystem::remove_all(slice(uid)); }

 private:
  testutil::TempDir cg_, proc_;
};

}  // namespace samplertest
