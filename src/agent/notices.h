// One log line when an account starts hitting a limit class: what an
// operator greps the journal for ("was alice throttled this morning?")
// without the fault snapshot file. Taken from the sampler's snapshots, which
// every class of fault gets at its first sample after a quiet minute.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "base/log.h"
#include "sampler/snapshot.h"

namespace agent {

// Seconds between two lines of one account and class: an account held at
// its limit all day gets a line every ten minutes, not one per sample.
inline constexpr double kNoticeSpacing = 600;

// Main loop only.
class Notices {
 public:
  // Logs one INFO line per fault class of each snapshot (oldest first)
  // unless the account had a line of that class within kNoticeSpacing.
  void Log(const base::Logger& log, const std::vector<sampler::Snapshot>& snaps);

 private:
  std::map<std::string, sampler::ClassTimes> last_;  // by username
};

}  // namespace agent
