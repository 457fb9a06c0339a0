// The report side's usage history.
#include "store/history.h"

#include <sys/stat.h>

#include <algorithm>
#include <expected>
#include <string>
#include <unordered_map>
#include <utility>

#include "agent/windows.h"

namespace agent {

void Windows::writeHistory(const records::Window& w, const std::unordered_map<std::string, records::Limits>& limits,
                           const sampler::WindowExtra& extra) {
  const std::string path = store::HistoryPath(stateDir_);
  struct stat st {};
  // Deleted or replaced under us: writing on would fill an unlinked file.
  if (history_ && (::stat(path.c_str(), &st) != 0 || st.st_dev != historyDev_ || st.st_ino != historyIno_))
    history_.reset();
  base::Status result;
  if (!history_) {
    bool setAside = false;
    auto h = store::History::Open(path, true, {}, &setAside);
    if (setAside) log_.Warn("history file damaged; set aside and begun anew", {{"path", path + ".broken"}});
    if (h && ::stat(path.c_str(), &st) == 0) {
      history_ = std::move(*h);
      historyDev_ = st.st_dev;
      historyIno_ = st.st_ino;
    } else if (!h) {
      result = std::unexpected(h.error());
    }
  }
  if (history_) {
    result = history_->Write(w, limits);
    if (result) result = history_->WriteExtra(w.Start.sec, std::max(w.End.sec, w.Start.sec), extra);
    if (auto state = history_->State(); state) historyState_ = *state;
    if (!result && history_->Broken()) {
      history_.reset();
      (void)store::SetAside(path);  // the next cycle begins a new file
    }
  }
  // One warning when writing starts to fail (a full disk), not one per cycle.
  historyFile_.Note(result);
  historyFailing_ = !result;
}

}  // namespace agent
