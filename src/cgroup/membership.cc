/*
 * Holds one listing per walked slice, with its pids sorted and unique so that membership tests can
 * be binary searches. Replacing a listing swaps it whole, while a move erases listings outright:
 * Find then returns nullptr until Set stores a new walk.
 */
#include "cgroup/membership.h"

#include <algorithm>
#include <utility>

namespace cgroup {

void Membership::Set(int64_t uid, std::vector<int64_t> pids, const ProcsWalk& walk, size_t share) {
  std::sort(pids.begin(), pids.end());
  pids.erase(std::unique(pids.begin(), pids.end()), pids.end());
  by_[uid] = Listing{std::move(pids), walk, share};
}

const Membership::Listing* Membership::Find(int64_t uid) const {
  auto it = by_.find(uid);
  return it == by_.end() ? nullptr : &it->second;
}

bool Membership::Lists(int64_t uid, int64_t pid) const {
  const Listing* l = Find(uid);
  return l != nullptr && std::binary_search(l->pids.begin(), l->pids.end(), pid);
}

void Membership::Forget(int64_t uid, int64_t pid) {
  by_.erase(uid);
  std::erase_if(
      by_, [pid](const auto& kv) { return std::binary_search(kv.second.pids.begin(), kv.second.pids.end(), pid); });
}

}  // namespace cgroup
