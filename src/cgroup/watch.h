// Whether a slice's population may have changed: one inotify instance
// watching the cgroup.events of slices. The kernel signals every change of
// "populated" there; a slice with no signal since a reading found it empty
// has gained no process, no CPU time and no task since.
//
// Any doubt reads as a change: a watch that could not be added, a queue
// that overflowed (every slice then counts as changed), a watch the kernel
// dropped (the file went away), a slice directory that is not the one
// watched (removed and made again).
//
// Not thread-safe: its owner serialises the calls (the sampler's lock).
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>

#include "base/fd.h"

namespace cgroup {

class PopulationWatch {
 public:
  // root: the cgroup v2 mount, as the reader's.
  explicit PopulationWatch(std::string root);
  PopulationWatch(const PopulationWatch&) = delete;
  PopulationWatch& operator=(const PopulationWatch&) = delete;

  // Starts (or starts again) watching uid's slice: what happened before is
  // forgotten. False when the watch cannot be added; Changed then stays true.
  bool Arm(int64_t uid);
  // Whether anything may have happened to uid's slice since its Arm, the
  // signals pending now included. ino, when given: the slice directory's
  // inode number as a reading found it, which must be the one armed.
  bool Changed(int64_t uid, const uint64_t* ino = nullptr);
  // Stops watching uid's slice.
  void Drop(int64_t uid);
  size_t size() const { return byUID_.size(); }

 private:
  struct Watch {
    int wd = -1;
    uint64_t ino = 0;
    bool changed = false;
  };
  void drain();

  const std::string root_;
  base::Fd fd_;
  std::unordered_map<int64_t, Watch> byUID_;
  std::unordered_map<int, int64_t> byWD_;
};

}  // namespace cgroup
