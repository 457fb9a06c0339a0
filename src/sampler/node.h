// What the node as a whole went through in a report window: CPU busy and
// stolen, memory available, pressure stall time. Read under the configured
// procfs root: `stat` and `pressure/` at the window's ends, `meminfo` once
// per sample. These let the history tell a slow site on a saturated node
// apart from one held back by its own limits.
//
// Also the per-account figures of a window that the report leaves out:
// throttled time and periods, reclaim at memory.high. They come from the
// cpu.stat and memory.events the sample reads anyway.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace sampler {

// Cumulative node counters at one instant.
struct NodeCounters {
  bool hasStat = false;
  uint64_t totalTicks = 0;  // all CPU time of the "cpu" line, clock ticks
  uint64_t busyTicks = 0;   // user, nice, system, irq, softirq
  uint64_t stealTicks = 0;  // taken by the hypervisor
  int64_t cpus = 0;         // "cpuN" lines
  // Pressure stall totals in microseconds; hasPSI false when the kernel
  // does not report pressure (EL kernels boot with it off unless psi=1).
  bool hasPSI = false;
  uint64_t cpuSome = 0, memSome = 0, memFull = 0, ioSome = 0, ioFull = 0;
};

// The node over one window. Time figures are sums (seconds of CPU time,
// microseconds of stall) so that periods add up exactly when rolled up.
struct NodeWindow {
  bool hasStat = false;
  double cpuSeconds = 0;    // all CPU time of all CPUs in the window
  double busySeconds = 0;   // of which busy
  double stealSeconds = 0;  // of which stolen
  int64_t cpus = 0;
  bool hasMem = false;
  uint64_t memAvailMin = 0;  // bytes, the least any sample saw
  uint64_t memTotal = 0;     // bytes
  bool hasPSI = false;
  uint64_t cpuSome = 0, memSome = 0, memFull = 0, ioSome = 0, ioFull = 0;  // stall, microseconds
  bool operator==(const NodeWindow&) const = default;
};

// Cumulative pressure stall totals, microseconds: a slice's
// cpu/memory/io.pressure or the node's pressure/ files.
struct Stall {
  uint64_t cpuSome = 0, memSome = 0, memFull = 0, ioSome = 0, ioFull = 0;
  bool operator==(const Stall&) const = default;
};

// One account's window figures beside its report record.
struct AccountDetail {
  uint64_t throttledUsec = 0;  // time waiting for CPU quota
  uint64_t periods = 0;        // enforcement periods with the group runnable
  uint64_t throttled = 0;      // of which throttled
  uint64_t memHigh = 0;        // reclaim events at memory.high
  // Stall of the slice's tasks over the window, where the kernel reports
  // pressure per group (read at the window's ends, not at every sample).
  bool hasPSI = false;
  Stall stall = {};
  bool operator==(const AccountDetail&) const = default;
};

// What a window carries beside the report's own record.
struct WindowExtra {
  NodeWindow node;
  std::map<std::string, AccountDetail> accounts;  // accounts with any figure
};

// Parsers of the node files; pure, over the file's text.
// "stat": fills the tick counts and the CPU count; false when malformed.
bool ParseNodeStat(std::string_view text, NodeCounters* c);
// "meminfo": MemAvailable and MemTotal in bytes; false when missing.
bool ParseMemInfo(std::string_view text, uint64_t* avail, uint64_t* total);
// A "pressure/*" file: the total= of its "some" and "full" lines, in
// microseconds; false when there is no "some" line.
bool ParsePressure(std::string_view text, uint64_t* some, uint64_t* full);

// The pressure totals of the files cpu, memory and io named by `prefix`
// ("pressure/" or "cpu." style: "{prefix}cpu{suffix}") below the directory
// descriptor dir; nullopt when any is missing.
std::optional<Stall> ReadStall(int dir, const char* prefix, const char* suffix);
// A's stall between two readings (a counter that went back reads as none).
Stall StallBetween(const Stall& a, const Stall& b);

// Reads stat and pressure/{cpu,memory,io} below procRoot.
NodeCounters ReadNodeCounters(const std::string& procRoot);
// Reads meminfo below the procfs descriptor procDir.
std::optional<std::pair<uint64_t, uint64_t>> ReadMemInfo(int procDir);

// The window between two readings; ticksPerSecond converts clock ticks.
NodeWindow NodeBetween(const NodeCounters& a, const NodeCounters& b, double ticksPerSecond);

}  // namespace sampler
