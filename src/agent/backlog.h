// The report windows that no controller has accepted yet, oldest first, at
// most kBacklog of them. They are kept on disk, so that a restart during a
// controller outage loses none of them and a long outage costs the daemon
// no memory: a report reads them straight into its body.
//
// The store is the directory "lve-backlog" in state_dir (mode 0700, made at
// the first window): one file per window, named "SEQ-DIGEST.json", where SEQ
// is a decimal sequence number that orders the windows and DIGEST the 16
// hexadecimal digits of the FNV-1a hash of the content, which is the window
// exactly as a report writes it. A window is written when it closes (under
// a temporary name, then renamed into place by base::WriteAtomic: a crash
// leaves the complete files of the windows before it and at most a
// temporary file, which the next start removes) and removed when a
// controller accepts it. A file whose content does not match its digest
// (damaged at rest, or changed by hand) is dropped with a warning when a
// report reads it, so one bad file never spoils the reports that follow.
// The digest finds damage, not intent (anyone who can write the directory
// can name a file to match): every stored window is decoded and encoded
// again before it goes into a report, so a file can add at most a window,
// never a key of the report or a part of another window. What is not a
// regular file within kMaxWindowBytes, and a name whose sequence number
// leaves no room for the next ones, is dropped with the same warning.
//
// On a full file system the disk reserve (reserve.h, through OnFull) makes
// room first. A store that cannot be written even so (no state_dir, a
// full disk, a read-only file system) is reported once, until a write
// succeeds again; the windows it did not take stay in memory, encoded, and
// are sent like the others.
// Reporting never stops for the store.
//
// Used by the main loop only; size() may be read from any thread.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"
#include "base/log.h"
#include "records/codec.h"
#include "records/records.h"

namespace agent {

inline constexpr size_t kBacklog = 120;
// The most one stored window may hold, some 40,000 active accounts: a larger
// file is not one the daemon wrote, and is dropped before it sizes anything
// (a window of its own that large stays in memory).
inline constexpr size_t kMaxWindowBytes = 16 << 20;

class Backlog {
 public:
  // A stored file as it was when its content was last known to be a window as
  // EncodeWindow writes it: written here, or decoded and encoded again to
  // the same text. Any change to the file (a rename over it, a write into
  // it) gives it another inode or change time.
  struct Version {
    dev_t dev = 0;
    ino_t ino = 0;
    off_t size = -1;
    timespec changed{};
    bool operator==(const Version& o) const {
      return dev == o.dev && ino == o.ino && size == o.size && changed.tv_sec == o.changed.tv_sec &&
             changed.tv_nsec == o.changed.tv_nsec;
    }
  };
  Backlog(std::string dir, const base::Logger& log, size_t bound = kBacklog);
  Backlog(const Backlog&) = delete;
  Backlog& operator=(const Backlog&) = delete;

  // Takes over the windows a previous process left in the store, oldest
  // first; beyond the bound the oldest are removed. Runs once, on the first
  // call to this or to Add.
  void Restore();
  // Adds a window that just closed; beyond the bound the oldest go.
  void Add(const records::Window& win);
  // The windows for a report, oldest first. Valid until the next change;
  // files that fail to read, to match their digest or to decode are dropped
  // by the append.
  records::EncodedWindows Encoded();
  // The sequence number of the newest window, 0 when there is none.
  uint64_t Newest() const;
  // Removes the windows up to and including sequence number `through`:
  // a controller took them.
  void Accept(uint64_t through);
  size_t size() const { return size_.load(std::memory_order_relaxed); }
  // Windows lost since the backlog was made: beyond the bound, failing to
  // encode, cut short or no file where a restart looked, or unreadable
  // when a report read them.
  uint64_t dropped() const { return dropped_; }
  // Called when a window could not be stored, with the error and the
  // window's size: true when it made room, and the store is tried once
  // more (the disk reserve).
  void OnFull(std::function<bool(const base::Error&, size_t)> makeRoom) { makeRoom_ = std::move(makeRoom); }

 private:
  struct Entry {
    uint64_t seq = 0;
    uint64_t digest = 0;
    size_t bytes = 0;
    std::string doc;  // the window itself when the store did not take it
    bool bad = false;
    Version known;  // size -1: not yet known to be a window
  };
  std::string path(const Entry& e) const;
  bool append(Entry& e, std::string& body);
  base::Status store(const Entry& e, const std::string& doc) const;
  void remove(const Entry& e);
  void trim();
  void storeFailed(const base::Error& err);

  const std::string dir_;
  const base::Logger& log_;
  const size_t bound_;
  bool restored_ = false;
  bool failing_ = false;  // the store failed; cleared by a write that works
  uint64_t next_ = 1;
  uint64_t dropped_ = 0;
  std::deque<Entry> entries_;
  std::atomic<size_t> size_{0};
  std::function<bool(const base::Error&, size_t)> makeRoom_;
};

// The FNV-1a hash (64 bits) that names a stored window's content.
uint64_t Digest(std::string_view data);

}  // namespace agent
