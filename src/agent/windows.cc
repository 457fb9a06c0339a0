#include "agent/windows.h"

#include <cstdint>
#include <string>
#include <unordered_map>
#include <utility>

#include "store/paths.h"

namespace agent {

Windows::Windows(const std::string& stateDir, const base::Logger& log, sampler::Sampler* sampler)
    : stateDir_(stateDir),
      log_(log),
      sampler_(sampler),
      backlog_(store::BacklogDir(stateDir), log),
      reserve_(store::BacklogReservePath(stateDir), log),
      historyFile_(log, {.path = store::HistoryPath(stateDir), .what = "history"}) {
  backlog_.OnFull([this](const base::Error& err, size_t bytes) { return reserve_.Release(err, bytes); });
}

void Windows::Restore() {
  backlog_.Restore();
  reserve_.Fill();
}

void Windows::Accept(uint64_t through) {
  backlog_.Accept(through);
  reserve_.Fill();
}

uint64_t Windows::Close(const base::Time& now, const std::unordered_map<std::string, records::Limits>& limits) {
  sampler::WindowExtra extra;
  records::Window window = sampler_->Close(now, &extra);
  // A window that spans no time and holds no account (the first cycle's,
  // right after a start) has nothing to keep, and in the history it would
  // take the second the next window starts in.
  if (window.End.sec > window.Start.sec || !window.Accounts.empty()) writeHistory(window, limits, extra);
  backlog_.Add(std::move(window));
  return backlog_.Newest();
}

}  // namespace agent
