// The daemon's own output files (the state, the status and enforcement
// files, the metrics file, the fault log, the history): where each goes,
// how it is written, and whether its last write failed. A full disk costs
// one warning per file when writing starts to fail, not one per write, and
// one line when a write of it works again. A failed write never stops the
// daemon.
//
// Main loop only.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"
#include "base/log.h"

namespace agent {

class OutputFile {
 public:
  enum class Durability {
    kAtomic,   // renamed into place: a reader sees the old or the new file
    kDurable,  // also on the disk before the rename: outlives a power loss
  };
  struct Target {
    std::string path;
    // The file in the log's words: "status file" warns "status file not
    // written" and tells "status file written again".
    std::string what;
    mode_t mode = 0600;
    Durability durability = Durability::kAtomic;
    bool makeDir = false;   // make the file's directory first (mode 0700)
    bool dirGroup = false;  // the file takes its directory's group
  };

  OutputFile(const base::Logger& log, Target target) : log_(log), target_(std::move(target)) {}

  // Writes the encoded file, or reports why it could not be encoded.
  base::Status Write(const base::Result<std::string>& data);
  // What came of a write done by the file's own writer (an append, a
  // database).
  void Note(const base::Status& st);
  const std::string& Path() const { return target_.path; }

 private:
  base::Status write(std::string_view data) const;

  const base::Logger& log_;
  const Target target_;
  bool failing_ = false;
};

}  // namespace agent
