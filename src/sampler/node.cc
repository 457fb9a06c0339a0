/*
 * Parses procfs text into cumulative counters and subtracts two readings to get a window.
 * ReadNodeCounters and ReadMemInfo hand the files' text to the parsers; ReadStall does the same
 * for the pressure files of the node or of a slice. NodeBetween and StallBetween take the earlier
 * reading first. Missing data travels as a false flag or nullopt, so stat and pressure can fail
 * separately.
 */
#include "sampler/node.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <utility>

#include "base/fd.h"
#include "base/lines.h"
#include "base/quote.h"
#include "cgroup/file_text.h"
#include "cgroup/text.h"

namespace sampler {

bool ParseNodeStat(std::string_view text, NodeCounters* c) {
  bool found = false;
  // Zeroed because the per-CPU lines below add to it.
  c->cpus = 0;
  for (std::string_view line : base::Lines(text)) {
    std::string_view rest = line;
    std::string_view key = cgroup::NextField(&rest);
    // "cpu0" is longer than three characters and counts a CPU; the bare "cpu" line falls through
    // to be summed.
    if (key.size() > 3 && key.starts_with("cpu")) {
      c->cpus++;
      continue;
    }
    if (key != "cpu") continue;
    // user nice system idle iowait irq softirq steal (guest time is
    // already inside user and nice).
    uint64_t v[8] = {};
    for (uint64_t& x : v) {
      std::string_view f = cgroup::NextField(&rest);
      // A line with fewer fields leaves the rest at zero.
      if (f.empty()) break;
      if (!base::ParseUint64(f, &x)) return false;
    }
    // Idle, iowait and steal are left out of busy: for 10 2 8 70 5 1 1 3, busy is 22, steal 3 and
    // total 100.
    c->busyTicks = v[0] + v[1] + v[2] + v[5] + v[6];
    c->stealTicks = v[7];
    c->totalTicks = v[0] + v[1] + v[2] + v[3] + v[4] + v[5] + v[6] + v[7];
    found = true;
  }
  c->hasStat = found && c->totalTicks > 0;
  return c->hasStat;
}

bool ParseMemInfo(std::string_view text, uint64_t* avail, uint64_t* total) {
  bool a = false, t = false;
  for (std::string_view line : base::Lines(text)) {
    std::string_view rest = line;
    std::string_view key = cgroup::NextField(&rest);
    uint64_t* out = key == "MemAvailable:" ? avail : key == "MemTotal:" ? total : nullptr;
    if (out == nullptr) continue;
    uint64_t kb = 0;
    if (!base::ParseUint64(cgroup::NextField(&rest), &kb)) return false;
    *out = kb * 1024;
    (out == avail ? a : t) = true;
  }
  return a && t;
}

bool ParsePressure(std::string_view text, uint64_t* some, uint64_t* full) {
  bool hasSome = false;
  for (std::string_view line : base::Lines(text)) {
    std::string_view rest = line;
    std::string_view kind = cgroup::NextField(&rest);
    uint64_t* out = kind == "some" ? some : kind == "full" ? full : nullptr;
    if (out == nullptr) continue;
    // From "some avg10=0.00 total=1234" this stores 1234. A missing "full" line leaves *full as
    // the caller set it.
    for (std::string_view f = cgroup::NextField(&rest); !f.empty(); f = cgroup::NextField(&rest))
      if (f.starts_with("total=") && base::ParseUint64(f.substr(6), out) && out == some) hasSome = true;
  }
  return hasSome;
}

std::optional<Stall> ReadStall(int dir, const char* prefix, const char* suffix) {
  cgroup::FileText text;
  Stall st;
  // Takes the cpu file's "full" total, which Stall has no field for.
  uint64_t unused = 0;
  struct File {
    const char* name;
    uint64_t *some, *full;
  };
  for (const File& f : {File{"cpu", &st.cpuSome, &unused}, File{"memory", &st.memSome, &st.memFull},
                        File{"io", &st.ioSome, &st.ioFull}}) {
    const std::string name = std::string(prefix) + f.name + suffix;
    if (!text.ReadAt(dir, name.c_str()) || !ParsePressure(text.view(), f.some, f.full)) return std::nullopt;
  }
  return st;
}

NodeCounters ReadNodeCounters(const std::string& procRoot) {
  NodeCounters c;
  base::Fd dir(::open(procRoot.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  // Both flags are still false here, so NodeBetween makes no figures from this reading.
  if (!dir.valid()) return c;
  cgroup::FileText text;
  if (text.ReadAt(dir.get(), "stat")) ParseNodeStat(text.view(), &c);
  if (auto st = ReadStall(dir.get(), "pressure/", "")) {
    c.hasPSI = true;
    c.cpuSome = st->cpuSome, c.memSome = st->memSome, c.memFull = st->memFull;
    c.ioSome = st->ioSome, c.ioFull = st->ioFull;
  }
  return c;
}

std::optional<std::pair<uint64_t, uint64_t>> ReadMemInfo(int procDir) {
  cgroup::FileText text;
  uint64_t avail = 0, total = 0;
  if (!text.ReadAt(procDir, "meminfo") || !ParseMemInfo(text.view(), &avail, &total)) return std::nullopt;
  return std::pair{avail, total};
}

namespace {

// The later value comes first: Delta(100, 40) is 60, Delta(10, 40) is 0.
uint64_t Delta(uint64_t b, uint64_t a) { return b >= a ? b - a : 0; }  // a reset reads as none

}  // namespace

Stall StallBetween(const Stall& a, const Stall& b) {
  return {Delta(b.cpuSome, a.cpuSome), Delta(b.memSome, a.memSome), Delta(b.memFull, a.memFull),
          Delta(b.ioSome, a.ioSome), Delta(b.ioFull, a.ioFull)};
}

NodeWindow NodeBetween(const NodeCounters& a, const NodeCounters& b, double ticksPerSecond) {
  NodeWindow w;
  // The rate check guards the division and also rejects the -1 that sysconf returns on failure.
  if (a.hasStat && b.hasStat && ticksPerSecond > 0) {
    w.hasStat = true;
    // Summed over CPUs: 6000 ticks at 100 per second are 60 seconds, which four CPUs reach in 15.
    w.cpuSeconds = static_cast<double>(Delta(b.totalTicks, a.totalTicks)) / ticksPerSecond;
    w.busySeconds = static_cast<double>(Delta(b.busyTicks, a.busyTicks)) / ticksPerSecond;
    w.stealSeconds = static_cast<double>(Delta(b.stealTicks, a.stealTicks)) / ticksPerSecond;
    w.cpus = b.cpus;
  }
  if (a.hasPSI && b.hasPSI) {
    w.hasPSI = true;
    w.cpuSome = Delta(b.cpuSome, a.cpuSome);
    w.memSome = Delta(b.memSome, a.memSome);
    w.memFull = Delta(b.memFull, a.memFull);
    w.ioSome = Delta(b.ioSome, a.ioSome);
    w.ioFull = Delta(b.ioFull, a.ioFull);
  }
  // hasMem stays false here; Sampler::Close fills in the memory figures.
  return w;
}

}  // namespace sampler
