// What enforcement must do, apart from the daemon that does it: which
// accounts of the desired state the daemon manages, the limits key of each,
// what an application pass does with an account (set its limits, check its
// slice for drift, or leave it), and whether each account's limits are in
// force. Built once per adopted answer (Adopt), so that a tick computes no
// key; asked per account; told what came of a set or a check; asked for the
// enforcement file's record at a tick.
//
// No I/O and no lock of its own: the daemon's main loop alone uses it.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/time.h"
#include "cgroup/cgroup.h"
#include "records/records.h"
#include "store/enforcement.h"

namespace agent {

// Whether an account's limits are in force. The enforcement file's words
// for it come from StateText, where the file's record is made.
enum class Enforced {
  kPending,  // asked for and not yet set or found in place
  kApplied,  // set by a pass, or found in place by a drift check
  kFailed,   // setting them failed; the next pass tries again
};
const char* StateText(Enforced s);

// What a pass does with one account.
enum class Action {
  kCheck,  // the key is the one last set: read the slice, then ask again
  kSet,    // set the slice's properties
  kSkip,   // the limits are in force: nothing to do
};

struct Step {
  Action action = Action::kCheck;
  // Why a set: "limits changed", or the drift found (the log line's reason).
  std::string reason;
};

// What a drift check read of an account's slice.
struct Reading {
  cgroup::Counters counters;
  std::optional<std::map<std::string, uint64_t>> ioMax;  // absent: not read
  bool populated = false;                                // processes run in the slice (and it exists)
};

// What a set or a check came to.
enum class Outcome { kSet, kConfirmed, kFailed };

class Plan {
 public:
  // A managed account and the key of its properties.
  struct Account {
    int64_t uid = 0;
    std::string username;
    records::Limits limits;
    std::string key;
  };
  // An account the daemon leaves alone, and the warning that says why
  // (logged once per pass).
  struct Left {
    const char* why;
    std::string username;  // cut when it is no name an account can have
    int64_t uid = 0;
  };

  // Takes a new desired state: the managed accounts (in list order, the
  // first entry of each uid) and their keys for limits on `ioDevice`;
  // `devNum` is that device's number for drift checks. What passes set and
  // found so far is kept.
  void Adopt(const std::vector<records::Account>& accounts, bool enabled, const std::string& ioDevice,
             const std::string& devNum);
  // The keys last set per uid, as persisted.
  void Restore(std::unordered_map<int64_t, std::string> applied) { applied_ = std::move(applied); }
  const std::unordered_map<int64_t, std::string>& Applied() const { return applied_; }

  bool Enabled() const { return enabled_; }
  const std::vector<Account>& Managed() const { return managed_; }
  const std::vector<Left>& LeftOut() const { return left_; }
  std::vector<int64_t> UIDs() const;
  // The slice properties of a managed account, on the adopted device.
  std::vector<std::string> Properties(const Account& a) const;

  // The pass's step for `a`: without a reading, kSet when its key is not
  // the one last set, else kCheck; with the check's reading, kSkip when
  // nothing drifted, else kSet with the drift as the reason.
  Step Next(const Account& a, const Reading* read) const;
  // What came of the step; `err` for a failed set.
  void Told(const Account& a, Outcome o, const base::Time& now, const std::string& err = "");
  // The enforcement file's record at `now`: every managed account while
  // enabled. Accounts no pass has judged since their limits changed turn
  // pending here.
  store::EnforcementFile Snapshot(const base::Time& now);

 private:
  struct Record {
    std::string key;  // the limits key the record is about
    std::optional<Enforced> state;
    base::Time since;
    base::Time checked;
    std::string error;
  };

  bool enabled_ = false;
  std::string ioDevice_;
  std::string devNum_;
  std::vector<Account> managed_;
  std::vector<Left> left_;
  std::unordered_map<int64_t, std::string> applied_;
  std::unordered_map<int64_t, Record> records_;
};

}  // namespace agent
