// The report side's windows: the close of the sampler's open window at a
// report cycle, the usage history it is added to, and the backlog that
// keeps it until a controller takes it. The report cycle calls this owner;
// the exchange itself stays with the daemon.
//
// Main loop only; Pending() may be read from any thread.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>

#include "agent/backlog.h"
#include "agent/output.h"
#include "agent/reserve.h"
#include "base/log.h"
#include "base/time.h"
#include "records/codec.h"
#include "records/records.h"
#include "sampler/sampler.h"
#include "store/history.h"

namespace agent {

class Windows {
 public:
  Windows(const std::string& stateDir, const base::Logger& log, sampler::Sampler* sampler);

  // Takes over the windows a previous process left unsent, and sets the
  // backlog's disk reserve aside.
  void Restore();
  // Closes the open window at `now`, adds it to the history (with each
  // account's limits by username) and to the backlog. Returns the sequence
  // number of the newest pending window: a report sends those up to it.
  uint64_t Close(const base::Time& now, const std::unordered_map<std::string, records::Limits>& limits);
  // The pending windows for a report, oldest first (Backlog::Encoded).
  records::EncodedWindows Encoded() { return backlog_.Encoded(); }
  // A controller took the windows up to and including `through`: their
  // space goes back to the reserve first.
  void Accept(uint64_t through);
  size_t Pending() const { return backlog_.size(); }
  // Windows dropped from the backlog since the daemon started.
  uint64_t Dropped() const { return backlog_.dropped(); }
  const Reserve& BacklogReserve() const { return reserve_; }
  // The history as the last write left it, and whether that write failed.
  const store::HistoryState& HistoryHealth() const { return historyState_; }
  bool HistoryFailing() const { return historyFailing_; }

 private:
  // Adds the closed window to the usage history (history.cc). A damaged
  // file is set aside and a lost one re-created; a failure is logged once
  // until a write succeeds again and never stops the cycle.
  // `extra`: what the window carries beside its record (the node's figures,
  // the accounts' throttling), kept in the history for `explain`.
  void writeHistory(const records::Window& w, const std::unordered_map<std::string, records::Limits>& limits,
                    const sampler::WindowExtra& extra);

  const std::string stateDir_;
  const base::Logger& log_;
  sampler::Sampler* const sampler_;
  Backlog backlog_;
  Reserve reserve_;
  OutputFile historyFile_;
  // The open history file and its identity, to notice a deleted or
  // replaced file.
  std::unique_ptr<store::History> history_;
  dev_t historyDev_ = 0;
  ino_t historyIno_ = 0;
  store::HistoryState historyState_;
  bool historyFailing_ = false;
};

}  // namespace agent
