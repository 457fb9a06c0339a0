// Builds a records::Limits in field order for the tables of this suite.
#pragma once

#include <cstdint>

#include "records/records.h"

inline records::Limits L(int64_t cpu, int64_t mem, int64_t tasks, int64_t mbps = 0, int64_t iops = 0,
                         int64_t entry = 0) {
  records::Limits l;
  l.CPUPercent = cpu;
  l.MemoryMB = mem;
  l.Tasks = tasks;
  l.IOMBps = mbps;
  l.IOPS = iops;
  l.EntryProcs = entry;
  return l;
}
