// Disk space the report backlog keeps for itself: a file in state_dir
// ("lve-backlog.reserve", mode 0600) allocated at start. When a window
// cannot be stored for lack of space, the reserve gives back enough for it
// and the store is tried again, so a full state_dir costs no window (and a
// kill then loses none that was only in memory) until the reserve is spent.
// Once a controller took the windows, and their space is free again, the
// reserve is allocated anew, as far as the file system has room to spare.
//
// Spending it is told once (a warning) until it is whole again (a line);
// Held() against Target() is what the metrics show.
//
// Main loop only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>

#include "base/error.h"
#include "base/log.h"
#include "store/paths.h"

namespace agent {

inline constexpr uint64_t kBacklogReserve = store::kBacklogReserveBytes;

class Reserve {
 public:
  Reserve(std::string path, const base::Logger& log, uint64_t target = kBacklogReserve)
      : path_(std::move(path)), log_(log), target_(target) {}

  // Allocates the reserve up to its target, when the file system keeps at
  // least as much free beside it. Anything but a regular file at its name
  // (a link, a FIFO, a directory) is left alone with a warning, and no
  // reserve is kept.
  void Fill();
  // For a write of `bytes` that failed with `err`: gives back that much and
  // some room for the file's blocks when `err` is a lack of space. True
  // when it gave back anything.
  bool Release(const base::Error& err, size_t bytes);
  uint64_t Held() const { return held_; }
  uint64_t Target() const { return target_; }

 private:
  const std::string path_;
  const base::Logger& log_;
  const uint64_t target_;
  uint64_t held_ = 0;
  bool spending_ = false;  // told, until the reserve is whole again
  bool refused_ = false;   // something else at its name, told
};

}  // namespace agent
