// The enforcement file: whether each managed account's limits are in force,
// as the daemon's own application passes and drift checks found. The status
// file carries the desired limits; this file says whether the slice got
// them. Node-wide under /run beside the status file, so that `limits`,
// `status` and `doctor` find it without a configuration. One JSON object,
// compact on one line, no final newline:
//   {"updated":TIME,"enabled":BOOL,"accounts":{"NAME":{"uid":N,
//    "state":"applied|pending|failed","since":TIME,"checked":TIME,
//    "error":TEXT (failed only)},...}}
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/time.h"

namespace store {

// The slice carries the account's limits (set by this daemon, or confirmed
// by a drift check).
inline constexpr char kApplied[] = "applied";
// Limits asked for and not yet set: the pass that sets them has not run.
inline constexpr char kPending[] = "pending";
// Setting them failed; the next pass tries again.
inline constexpr char kFailed[] = "failed";

struct Enforcement {
  int64_t UID = 0;
  std::string State;   // kApplied, kPending or kFailed
  base::Time Since;    // when the account entered State
  base::Time Checked;  // the last pass that looked at the account
  std::string Error;   // the last failure while failed; empty otherwise
  bool operator==(const Enforcement&) const = default;
};

struct EnforcementFile {
  base::Time Updated;
  bool Enabled = false;                         // limits are enforced at all
  std::map<std::string, Enforcement> Accounts;  // managed accounts by username
};

base::Result<std::string> EncodeEnforcement(const EnforcementFile& f);
// Unknown keys are ignored, missing ones read as zero values.
base::Result<EnforcementFile> DecodeEnforcement(std::string_view data);
// The file at path; a missing file fails with ENOENT kept (no daemon has
// written it yet).
base::Result<EnforcementFile> LoadEnforcement(const std::string& path);

// Usernames whose limits are not in force (pending or failed), in byte
// order; none while enforcement is off.
std::vector<std::string> NotInForce(const EnforcementFile& f);
// Those of them not in force for longer than `seconds` at `now`.
std::vector<std::string> NotInForceFor(const EnforcementFile& f, const base::Time& now, int64_t seconds);

// "alice, bob, carol and 4 more": at most `shown` names, then a count.
std::string NameList(const std::vector<std::string>& names, size_t shown = 3);

}  // namespace store
