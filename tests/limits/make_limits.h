// Builds a report::Limits in field order for the tables of this suite.
#pragma once

#include <cstdint>

#include "report/records.h"

inline report::Limits L(int64_t cpu, int64_t mem, int64_t tasks, int64_t mbps = 0, int64_t iops = 0,
                        int64_t entry = 0) {
  report::Limits l;
  l.CPUPercent = cpu;
  l.MemoryMB = mem;
  l.Tasks = tasks;
  l.IOMBps = mbps;
  l.IOPS = iops;
  l.EntryProcs = entry;
  return l;
}
