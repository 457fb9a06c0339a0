// The persisted state "lve-state.json": the desired state as last received
// (uids resolved) and the limits key last applied per uid.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/error.h"
#include "records/records.h"
#include "store/paths.h"

namespace store {

struct Persisted {
  records::Desired Desired;
  // Present in the file and not null; otherwise the caller keeps its map.
  bool HasApplied = false;
  std::unordered_map<int64_t, std::string> Applied;
};

// Compact, keys "desired" then "applied" (uids in byte order of their
// decimal text), no final newline.
base::Result<std::string> EncodePersisted(const records::Desired& desired,
                                          const std::unordered_map<int64_t, std::string>& applied);
base::Result<Persisted> DecodePersisted(std::string_view data);

// The persisted state of stateDir. A file that cannot be read fails with its
// errno kept (ENOENT: the agent has not reported yet); a file that does not
// decode fails with no errno. Each command words the two its own way.
base::Result<Persisted> LoadPersisted(const std::string& stateDir);

}  // namespace store
