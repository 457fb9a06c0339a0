// An account's limits as systemd properties of its slice "user-<uid>.slice":
// the ordered property list, a short key that tells whether the list changed
// since the last successful application, and the `systemctl set-property`
// call that applies it. Nothing here keeps state.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "report/records.h"

namespace limits {

// The properties for `l`, in a fixed order: four accounting switches, CPU,
// memory and tasks (7 entries), then the four IO limits on `device` when a
// device is given (11). A limit of zero or less clears what an earlier
// application set. EntryProcs plays no part.
std::vector<std::string> Properties(const report::Limits& l, const std::string& device);

// 16 lower-case hex digits of the SHA-256 of the entries sorted and joined
// by line feeds: the same set of entries in any order gives the same key.
std::string Key(const std::vector<std::string>& props);

// The slice unit of an account: "user-<uid>.slice".
std::string Slice(int64_t uid);

// Runs a program and reports its failure.
class Runner {
 public:
  virtual ~Runner();
  // Success means the program ran and exited with status 0.
  virtual base::Status Run(const base::Context& ctx, const std::string& name,
                           const std::vector<std::string>& args) = 0;
};

// The daemon's runner: no shell, bound to ctx, output captured and added to
// the error: "<name> <args...>: <run error>: <trimmed output>".
class Exec : public Runner {
 public:
  base::Status Run(const base::Context& ctx, const std::string& name,
                   const std::vector<std::string>& args) override;
};

// `systemctl set-property user-<uid>.slice <props...>`. Not limited to the
// running system, so systemd keeps the limits across reboots. The runner's
// error is returned unchanged.
base::Status Apply(const base::Context& ctx, Runner& runner, int64_t uid, const std::vector<std::string>& props);

}  // namespace limits
