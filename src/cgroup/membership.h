// The member processes of several slices as one pass of walks listed them.
// The sampler's pass builds it (its walks are the entry-process count's);
// the placer's sweep reads it to spare the files of processes already in
// their slice; what was moved after the walks is forgotten, so that its
// slices are walked again.
#pragma once

#include <cstddef>
#include <cstdint>
#include <unordered_map>
#include <vector>

#include "cgroup/cgroup.h"

namespace cgroup {

class Membership {
 public:
  struct Listing {
    std::vector<int64_t> pids;  // ascending, each once
    ProcsWalk walk;             // what the walk did
    size_t share = 0;           // the groups the walk was allowed
  };

  // Takes a walk's pids in any order, duplicates included.
  void Set(int64_t uid, std::vector<int64_t> pids, const ProcsWalk& walk, size_t share);
  // The slice's listing; nullptr when it was not walked or was forgotten.
  const Listing* Find(int64_t uid) const;
  // Whether the walk of uid's slice listed pid.
  bool Lists(int64_t uid, int64_t pid) const;
  // A process was moved into uid's slice: that listing and every listing
  // that held the pid are no longer what the slices hold.
  void Forget(int64_t uid, int64_t pid);
  void Clear() { by_.clear(); }
  size_t size() const { return by_.size(); }

 private:
  std::unordered_map<int64_t, Listing> by_;
};

}  // namespace cgroup
