/*
 * Compares an account's cgroup readings with its limits and stops at the first mismatch,
 * describing it as live value, then wanted value, except for IO.
 */
#include "limits/drift.h"

namespace limits {

namespace {

// A missing key reads as 0, so an absent entry matches a limit of 0.
uint64_t Get(const std::map<std::string, uint64_t>& m, const char* key) {
  auto it = m.find(key);
  return it == m.end() ? 0 : it->second;
}

bool IODiffers(const std::map<std::string, uint64_t>& io, const records::Limits& l) {
  // Decimal megabytes: 5 gives 5000000, which both directions must equal.
  uint64_t bw = static_cast<uint64_t>(l.IOMBps) * 1000000;
  uint64_t iops = static_cast<uint64_t>(l.IOPS);
  return Get(io, "rbps") != bw || Get(io, "wbps") != bw || Get(io, "riops") != iops || Get(io, "wiops") != iops;
}

}  // namespace

std::string Drift(const std::optional<std::map<std::string, uint64_t>>& ioMax, const records::Limits& l,
                  const std::string& devNum, const cgroup::Counters& c, bool populated) {
  if (!c.Exists || !populated) return "";
  if (c.HasCPUMax && l.CPUPercent != c.CPUQuotaPct) {
    return "cpu " + std::to_string(c.CPUQuotaPct) + "% != " + std::to_string(l.CPUPercent) + "%";
  }
  // MiB to bytes, the unit of memory.max: 512 gives 536870912.
  uint64_t memWant = static_cast<uint64_t>(l.MemoryMB) << 20;
  if (c.HasMemoryMax && memWant != c.MemoryMax) {
    return "memory.max " + std::to_string(c.MemoryMax) + " != " + std::to_string(memWant);
  }
  if (c.HasPidsMax && static_cast<uint64_t>(l.Tasks) != c.PidsMax) {
    return "pids.max " + std::to_string(c.PidsMax) + " != " + std::to_string(l.Tasks);
  }
  if (!devNum.empty() && ioMax && IODiffers(*ioMax, l)) return "io.max differs";
  return "";
}

}  // namespace limits
