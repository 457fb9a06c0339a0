// The enforcement plan as a table of cases, without a daemon: what a pass
// must do with an account after the answers and passes before it, and what
// the enforcement file then says.
#include "agent/plan.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/time.h"
#include "store/enforcement.h"

namespace {

using agent::Action;
using agent::Outcome;
using agent::Plan;

base::Time At(int64_t sec) {
  base::Time t;
  t.sec = 1714564800 + sec;
  return t;
}

const records::Limits kForty{.CPUPercent = 40};
const records::Limits kSixty{.CPUPercent = 60};

std::vector<records::Account> Alice(const records::Limits& l) {
  return {{"alice", 1001, l}, {"bob", 1002, {.Tasks = 20}}};
}

// A slice with processes in it, its CPU quota at `pct`.
agent::Reading Slice(int64_t pct) {
  agent::Reading r;
  r.counters.Exists = true;
  r.counters.HasCPUMax = true;
  r.counters.CPUQuotaPct = pct;
  r.populated = true;
  return r;
}

const Plan::Account* Find(const Plan& p, int64_t uid) {
  for (const auto& a : p.Managed())
    if (a.uid == uid) return &a;
  return nullptr;
}

struct Step {
  std::optional<records::Limits> limits;  // alice's limits; none: she is not in the answer
  bool enabled = true;
  Outcome told = Outcome::kSet;  // what the pass came to for her
};

struct Case {
  const char* name;
  std::vector<Step> before;  // earlier answers, one pass each
  Step now;                  // the answer under test
  int64_t live = 0;          // her slice's CPU quota as a drift check reads it
  // Expected: her state in the snapshot before the pass ("" when not
  // listed), the pass's steps, her state after it.
  std::string pending;
  Action first = Action::kSet;
  std::optional<Action> second;  // after the check's reading
  std::string reason;
  std::string after;
};

const Case kCases[] = {
    {"a new account", {}, {kForty}, 0, store::kPending, Action::kSet, {}, "limits changed", store::kApplied},
    {"unchanged limits",
     {{kForty}},
     {kForty, true, Outcome::kConfirmed},
     40,
     store::kApplied,
     Action::kCheck,
     Action::kSkip,
     "",
     store::kApplied},
    {"drift found",
     {{kForty}},
     {kForty},
     90,
     store::kApplied,
     Action::kCheck,
     Action::kSet,
     "cpu 90% != 40%",
     store::kApplied},
    {"a set that failed, then succeeded",
     {{kForty, true, Outcome::kFailed}},
     {kForty},
     0,
     store::kFailed,
     Action::kSet,
     {},
     "limits changed",
     store::kApplied},
    {"a set that failed twice",
     {{kForty, true, Outcome::kFailed}},
     {kForty, true, Outcome::kFailed},
     0,
     store::kFailed,
     Action::kSet,
     {},
     "limits changed",
     store::kFailed},
    {"changed limits", {{kForty}}, {kSixty}, 40, store::kPending, Action::kSet, {}, "limits changed", store::kApplied},
};

void Adopt(Plan& p, const Step& s) {
  std::vector<records::Account> accounts = s.limits ? Alice(*s.limits) : std::vector<records::Account>{};
  if (!s.limits) accounts.push_back({"bob", 1002, {.Tasks = 20}});
  p.Adopt(accounts, s.enabled, "", "");
}

// One pass over alice as the daemon runs it, telling `told`.
void Pass(Plan& p, const Step& s, const base::Time& at, int64_t live) {
  const Plan::Account* a = Find(p, 1001);
  ASSERT_NE(a, nullptr);
  agent::Step step = p.Next(*a, nullptr);
  if (step.action == Action::kCheck) {
    agent::Reading r = Slice(live);
    step = p.Next(*a, &r);
  }
  p.Told(*a, s.told, at, s.told == Outcome::kFailed ? "exit status 1" : "");
}

TEST(Plan, PassStepsAndStates) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Plan p;
    int64_t t = 0;
    for (const Step& s : c.before) {
      Adopt(p, s);
      p.Snapshot(At(t++));
      Pass(p, s, At(t++), s.limits ? s.limits->CPUPercent : 0);
    }
    Adopt(p, c.now);
    store::EnforcementFile ef = p.Snapshot(At(t++));
    ASSERT_EQ(ef.Accounts.count("alice"), 1u);
    EXPECT_EQ(ef.Accounts.at("alice").State, c.pending);

    const Plan::Account* a = Find(p, 1001);
    ASSERT_NE(a, nullptr);
    agent::Step step = p.Next(*a, nullptr);
    EXPECT_EQ(step.action, c.first);
    if (c.second) {
      agent::Reading r = Slice(c.live);
      step = p.Next(*a, &r);
      EXPECT_EQ(step.action, *c.second);
    }
    EXPECT_EQ(step.reason, c.reason);
    p.Told(*a, c.now.told, At(t), c.now.told == Outcome::kFailed ? "exit status 1" : "");
    ef = p.Snapshot(At(t + 1));
    EXPECT_EQ(ef.Accounts.at("alice").State, c.after);
    EXPECT_EQ(ef.Accounts.at("alice").Checked, At(t).UTC());
    EXPECT_EQ(ef.Accounts.at("alice").Error, c.after == store::kFailed ? "exit status 1" : "");
    bool set = c.after == store::kApplied;
    for (const Step& s : c.before) set |= s.told == Outcome::kSet;
    EXPECT_EQ(p.Applied().count(1001), set ? 1u : 0u) << "applied keys";
  }
}

// The key a set leaves is the one the next answer with the same limits is
// judged by: a set means "applied", a failure keeps the old key.
TEST(Plan, AppliedKeysFollowTheSets) {
  Plan p;
  Adopt(p, {kForty});
  const std::string forty = Find(p, 1001)->key;
  EXPECT_EQ(forty.size(), 16u);
  EXPECT_TRUE(p.Applied().empty());
  p.Told(*Find(p, 1001), Outcome::kSet, At(1));
  EXPECT_EQ(p.Applied().at(1001), forty);
  Adopt(p, {kSixty});
  EXPECT_NE(Find(p, 1001)->key, forty);
  p.Told(*Find(p, 1001), Outcome::kFailed, At(2), "exit status 1");
  EXPECT_EQ(p.Applied().at(1001), forty);
  Adopt(p, {kForty});
  EXPECT_EQ(Find(p, 1001)->key, forty);
  EXPECT_EQ(p.Next(*Find(p, 1001), nullptr).action, Action::kCheck);
}

// An account gone from the answer is no longer managed or listed; its key
// stays with the persisted state. Enforcement turned off lists no account
// and says so, while the managed set stays for the placer.
TEST(Plan, AccountGoneAndEnforcementOff) {
  Plan p;
  Adopt(p, {kForty});
  p.Told(*Find(p, 1001), Outcome::kSet, At(1));
  Adopt(p, {std::nullopt});
  EXPECT_EQ(Find(p, 1001), nullptr);
  store::EnforcementFile ef = p.Snapshot(At(2));
  EXPECT_TRUE(ef.Enabled);
  EXPECT_EQ(ef.Accounts.count("alice"), 0u);
  EXPECT_EQ(ef.Accounts.count("bob"), 1u);
  EXPECT_EQ(p.Applied().count(1001), 1u);

  Adopt(p, {kForty, false});
  EXPECT_FALSE(p.Enabled());
  ef = p.Snapshot(At(3));
  EXPECT_FALSE(ef.Enabled);
  EXPECT_TRUE(ef.Accounts.empty());
  EXPECT_EQ(p.UIDs(), (std::vector<int64_t>{1001, 1002}));
  EXPECT_TRUE(store::NotInForce(ef).empty());
}

// `since` is when the limits were set or first found in force, or when the
// trouble began: a failure after pending keeps the pending time, and new
// limits while failing stay in trouble since then.
TEST(Plan, SinceMarksTheStartOfEachState) {
  Plan p;
  Adopt(p, {kForty});
  EXPECT_EQ(p.Snapshot(At(10)).Accounts.at("alice").Since, At(10).UTC());
  EXPECT_EQ(p.Snapshot(At(11)).Accounts.at("alice").Since, At(10).UTC());
  p.Told(*Find(p, 1001), Outcome::kFailed, At(20), "exit status 1");
  EXPECT_EQ(p.Snapshot(At(21)).Accounts.at("alice").Since, At(10).UTC());
  Adopt(p, {kSixty});
  store::Enforcement e = p.Snapshot(At(30)).Accounts.at("alice");
  EXPECT_EQ(e.State, store::kPending);
  EXPECT_EQ(e.Since, At(10).UTC());
  EXPECT_EQ(e.Error, "");
  p.Told(*Find(p, 1001), Outcome::kSet, At(40));
  EXPECT_EQ(p.Snapshot(At(41)).Accounts.at("alice").Since, At(40).UTC());
  p.Told(*Find(p, 1001), Outcome::kConfirmed, At(50));
  EXPECT_EQ(p.Snapshot(At(51)).Accounts.at("alice").Since, At(40).UTC());
  p.Told(*Find(p, 1001), Outcome::kFailed, At(60), "exit status 1");
  EXPECT_EQ(p.Snapshot(At(61)).Accounts.at("alice").Since, At(60).UTC());
}

// Who is managed: hosting uids with a possible name, the first entry of
// each uid, in list order; the others with the warning a pass logs, except
// system uids, left out silently.
TEST(Plan, ManagedAccountsAndTheOnesLeftOut) {
  Plan p;
  p.Adopt({{"alice", 1001, kForty},
           {"nouid", 0, {}},
           {"sys", 500, {}},
           {std::string(300, 'x'), 1003, {}},
           {"alice2", 1001, kSixty},
           {"bob", 1002, {}}},
          true, "", "");
  EXPECT_EQ(p.UIDs(), (std::vector<int64_t>{1001, 1002}));
  EXPECT_EQ(Find(p, 1001)->limits, kForty);
  ASSERT_EQ(p.LeftOut().size(), 3u);
  EXPECT_STREQ(p.LeftOut()[0].why, "account not sampled: username not in /etc/passwd");
  EXPECT_STREQ(p.LeftOut()[1].why, "account not managed: username no Linux account can have");
  EXPECT_LE(p.LeftOut()[1].username.size(), 80u);
  EXPECT_STREQ(p.LeftOut()[2].why, "account not managed: uid listed before");
  EXPECT_EQ(p.LeftOut()[2].username, "alice2");
}

// The enforcement file's words for the one state enum.
TEST(Plan, StateText) {
  EXPECT_STREQ(agent::StateText(agent::Enforced::kApplied), "applied");
  EXPECT_STREQ(agent::StateText(agent::Enforced::kPending), "pending");
  EXPECT_STREQ(agent::StateText(agent::Enforced::kFailed), "failed");
}

}  // namespace
