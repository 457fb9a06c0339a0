// The status file: a snapshot of live usage that the daemon rewrites at every
// sampling tick and the status command prints. One JSON object, keys in the
// order of the fields below; written compact on one line without a final
// newline, or indented for `status -json`.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/time.h"
#include "records/records.h"

namespace store {

struct StatusAcct {
  int64_t UID = 0;
  records::Usage Usage;    // all zero when the sampler has no figures yet
  records::Limits Limits;  // the desired limits
  bool operator==(const StatusAcct&) const = default;
};

struct StatusFile {
  std::string Version;
  base::Time Updated;  // written in UTC whatever its offset
  bool Enabled = false;
  std::string Placement;  // "off", "events" or "sweep"
  uint64_t Moved = 0;
  base::Time LastOK;                           // zero time until a report succeeds
  std::string LastError;                       // left out when empty
  std::map<std::string, StatusAcct> Accounts;  // by username; {} when none
};

// Encodes the record: compact with indent 0, else `indent` spaces per level.
// Fails only on a usage figure that is not finite.
base::Result<std::string> EncodeStatus(const StatusFile& s, int indent);

// Decodes a status file. Keys are matched without regard to case, unknown
// keys are ignored, missing or null keys leave zero values. Errors carry the
// decoder's message: a syntax error, or "cannot unmarshal string into field
// accounts.usage.cpu of type float64" and the like for a value of the wrong
// type.
base::Result<StatusFile> DecodeStatus(std::string_view data);

// How old the data is at `now`, in whole seconds. A clock stepped back
// since the write reads as fresh (0).
int64_t AgeSeconds(const StatusFile& s, const base::Time& now);

// The age beyond which the data is stale: three sample intervals without a
// tick rewriting the file mean the daemon is stopped or its loop is stuck.
inline int64_t StaleAfter(int64_t sampleSeconds) { return 3 * sampleSeconds; }

}  // namespace store
