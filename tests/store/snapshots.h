// Two fault snapshots that cover every field of the file's documents: a
// CPU and memory fault with a process table (one line carrying control
// characters), and an OOM kill with a short table.
#pragma once

#include <cstdint>

#include "base/time.h"
#include "sampler/snapshot.h"

namespace snaptest {

inline base::Time UTC(int64_t sec) { return base::Time{sec, 0, 0, 0}; }
inline constexpr int64_t kNoon = 1714564800;  // 2024-05-01T12:00:00Z

inline sampler::Snapshot Alice(int64_t at) {
  return {.At = UTC(at),
          .Account = "alice",
          .UID = 1001,
          .Faults = {.CPU = 1, .Mem = 3},
          .Usage = {.CPU = 98.5, .Mem = 512 << 20, .EP = 3, .NProc = 40, .IO = 1572864, .IOPS = 30},
          .Limits = {.CPUPercent = 100, .MemoryMB = 512, .Tasks = 100, .EntryProcs = 5},
          .Interval = 5,
          .Procs = {{.PID = 4242, .Cmd = "php-fpm: pool alice", .CPU = 80.1, .RSS = 120 << 20, .State = "R"},
                    {.PID = 4300,
                     .Cmd = "evil\x1b]0;title\x07 x\ty",
                     .CPU = 12,
                     .SinceStart = true,
                     .RSS = 1572864,
                     .State = "S"}}};
}

inline sampler::Snapshot Bob(int64_t at) {
  return {.At = UTC(at),
          .Account = "bob",
          .UID = 1002,
          .Faults = {.OOM = 1},
          .Interval = 2.5,
          .Procs = {{.PID = 77, .Cmd = "[kworker]", .CPU = 0.5, .RSS = 0, .State = "Z"}}};
}

}  // namespace snaptest
