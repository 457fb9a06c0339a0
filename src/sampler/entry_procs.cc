// Entry processes: the PHP workers of an account, found through the slice's
// member processes and their procfs stat lines.
#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string_view>
#include <vector>

#include "base/quote.h"
#include "cgroup/file_text.h"
#include "cgroup/text.h"
#include "sampler/sampler.h"

namespace sampler {

namespace {

// The split behind ReadStat, without copying the name. With fig, also the
// figures a fault snapshot uses; a line cut short leaves them zero.
bool splitStat(std::string_view text, std::string_view* comm, int64_t* ppid, ProcFigures* fig = nullptr) {
  size_t open = text.find('('), close = text.rfind(')');
  if (open == std::string_view::npos || close == std::string_view::npos || close < open) return false;
  *comm = text.substr(open + 1, close - open - 1);
  std::string_view rest = text.substr(close + 1);
  std::string_view state = cgroup::NextField(&rest);
  std::string_view parent = cgroup::NextField(&rest);
  if (parent.empty() || !base::ParseInt64(parent, ppid)) return false;
  if (fig == nullptr) return true;
  fig->state = state.empty() ? '?' : state[0];
  // Fields after the parent, counted from 1: utime 10, stime 11,
  // starttime 18, rss 20.
  uint64_t utime = 0, stime = 0;
  for (int i = 1; i <= 20; i++) {
    std::string_view f = cgroup::NextField(&rest);
    if (i == 10)
      base::ParseUint64(f, &utime);
    else if (i == 11)
      base::ParseUint64(f, &stime);
    else if (i == 18)
      base::ParseUint64(f, &fig->start);
    else if (i == 20)
      base::ParseUint64(f, &fig->rssPages);
  }
  fig->ticks = utime + stime;
  return true;
}

}  // namespace

std::optional<ProcStat> ReadStat(std::string_view text) {
  std::string_view comm;
  ProcStat st;
  if (!splitStat(text, &comm, &st.PPid)) return std::nullopt;
  st.Comm = comm;
  return st;
}

bool IsPHP(std::string_view name) {
  static constexpr std::array<std::string_view, 3> kNames = {"php-fpm", "lsphp", "php-cgi"};
  return std::find(kNames.begin(), kNames.end(), name) != kNames.end() || name.starts_with("php-fpm") ||
         name.starts_with("lsphp");
}

// PHP processes of the slice that are not the parent of another PHP process
// of the slice: a pool master with five workers counts 5, and a lone worker
// whose parent lives elsewhere counts 1.
int64_t Sampler::entryProcs(const records::Account& a, int procDir, size_t share,
                            const cgroup::Membership::Listing* listed, std::vector<Proc>* out) {
  std::vector<int64_t> walked;
  if (listed != nullptr) {
    noteWalk(a, listed->walk, listed->share);  // the pool was charged when it was walked
  } else {
    cgroup::ProcsWalk walk;
    walked = reader_.Procs(a.UID, &walk, share);
    chargeWalk(walk);
    noteWalk(a, walk, share);
    std::sort(walked.begin(), walked.end());
    walked.erase(std::unique(walked.begin(), walked.end()), walked.end());  // a PID listed twice counts once
  }
  const std::vector<int64_t>& pids = listed != nullptr ? listed->pids : walked;

  std::vector<Proc>& procs = *out;
  procs.reserve(pids.size());
  cgroup::FileText text;
  char name[32];
  for (int64_t pid : pids) {
    std::snprintf(name, sizeof name, "%lld/stat", static_cast<long long>(pid));
    std::string_view comm;
    Proc p;
    p.fig.pid = pid;
    if (text.ReadRecordAt(procDir, name) && splitStat(text.view(), &comm, &p.ppid, &p.fig)) {
      p.php = IsPHP(comm);
      procs.push_back(p);
    }
  }

  int64_t php = 0;
  std::vector<int64_t> parents;
  for (const Proc& p : procs) {
    if (!p.php) continue;
    php++;
    auto parent = std::lower_bound(procs.begin(), procs.end(), p.ppid,
                                   [](const Proc& q, int64_t pid) { return q.fig.pid < pid; });
    if (parent != procs.end() && parent->fig.pid == p.ppid && parent->php) parents.push_back(p.ppid);
  }
  std::sort(parents.begin(), parents.end());
  return php - (std::unique(parents.begin(), parents.end()) - parents.begin());
}

// A walk cut at a bound (its share of the node's budget among them)
// undercounts the account's entry processes, by its own doing (its groups):
// warned once, not at every sample.
void Sampler::noteWalk(const records::Account& a, const cgroup::ProcsWalk& walk, size_t share) {
  if (!walk.bounded) {
    bounded_.erase(a.UID);
    return;
  }
  if (!bounded_.insert(a.UID).second) return;
  log_.Warn("cgroup walk of the slice cut at a bound; entry processes may be undercounted",
            {{"user", a.Username},
             {"uid", a.UID},
             {"groups", walk.groups},
             {"max_groups", share},
             {"max_depth", cgroup::kMaxWalkDepth}});
}

}  // namespace sampler
