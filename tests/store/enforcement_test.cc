// The enforcement file and the single-instance lock.
#include "store/enforcement.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <vector>

#include "store/instance_lock.h"
#include "testutil.h"

namespace {

// Uses EXPECT because gtest's ASSERT macros cannot be used in a function that returns a value.
// After a failed parse the test goes on with whatever time is in `t`.
base::Time T(const std::string& text) {
  base::Time t;
  EXPECT_TRUE(base::ParseRFC3339(text, &t)) << text;
  return t;
}

// Accounts are written in name order, so alice comes first although bob was inserted first. Times
// are converted to UTC, 12:00:05.25+02:00 becoming 10:00:05.25Z, and an empty error is left out.
TEST(Enforcement, CompactFormAndRoundTrip) {
  store::EnforcementFile f;
  f.Updated = T("2025-03-01T12:00:05.25+02:00");
  f.Enabled = true;
  f.Accounts["bob"] = {1002, store::kFailed, T("2025-03-01T09:00:00Z"), T("2025-03-01T10:00:00Z"),
                       "systemctl set-property user-1002.slice: exit status 1: \"Access denied\""};
  f.Accounts["alice"] = {1001, store::kApplied, T("2025-03-01T08:00:00Z"), T("2025-03-01T10:00:00Z"), ""};
  auto text = store::EncodeEnforcement(f);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text,
            R"({"updated":"2025-03-01T10:00:05.25Z","enabled":true,"accounts":{)"
            R"("alice":{"uid":1001,"state":"applied","since":"2025-03-01T08:00:00Z","checked":"2025-03-01T10:00:00Z"},)"
            R"("bob":{"uid":1002,"state":"failed","since":"2025-03-01T09:00:00Z","checked":"2025-03-01T10:00:00Z",)"
            R"("error":"systemctl set-property user-1002.slice: exit status 1: \"Access denied\""}}})");
  auto back = store::DecodeEnforcement(*text);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(back->Updated, f.Updated);
  EXPECT_TRUE(back->Enabled);
  EXPECT_EQ(back->Accounts, f.Accounts);

  // A value of the wrong type or a time that does not parse fails the whole decode. Unknown keys
  // are ignored and absent fields are accepted, as the next lines show.
  EXPECT_FALSE(store::DecodeEnforcement(R"({"accounts":{"a":{"uid":"x"}}})"));
  EXPECT_FALSE(store::DecodeEnforcement(R"({"updated":"yesterday"})"));
  auto lenient = store::DecodeEnforcement(R"({"future":1,"accounts":{"a":{"state":"pending"}}})");
  ASSERT_TRUE(lenient);
  EXPECT_EQ(lenient->Accounts.at("a").State, "pending");
}

TEST(Enforcement, DecodeRulesAndMessages) {
  // Keys match whatever their case, and the two spellings of "accounts" are merged, so both a and
  // b survive. A null time leaves the field at its zero value.
  auto f = store::DecodeEnforcement(
      R"({"ACCOUNTS":{"a":{"UID":1,"State":"failed","Error":"e","since":null}},"accounts":{"b":{"uid":2}},)"
      R"("Enabled":true,"updated":"2025-03-01T12:00:00+01:00"})");
  ASSERT_TRUE(f) << f.error().message();
  EXPECT_TRUE(f->Enabled);
  // Decoding keeps the offset found in the text, here +01:00 or 3600 s; only encoding converts to
  // UTC.
  EXPECT_EQ(f->Updated.offset, 3600);
  ASSERT_EQ(f->Accounts.size(), 2u);
  EXPECT_EQ(f->Accounts.at("a"), (store::Enforcement{1, store::kFailed, {}, {}, "e"}));
  EXPECT_EQ(f->Accounts.at("b").UID, 2);
  ASSERT_TRUE(store::DecodeEnforcement("null"));
  // Every time is written in UTC.
  store::EnforcementFile local;
  local.Accounts["c"] = {3, store::kPending, T("2025-03-01T12:00:00.5+01:00"), T("2025-03-01T12:00:00-00:30"), ""};
  // A time that was never set is written as the first instant of year 1, not left out.
  EXPECT_EQ(store::EncodeEnforcement(local).value_or(""),
            R"({"updated":"0001-01-01T00:00:00Z","enabled":false,"accounts":{"c":{"uid":3,"state":"pending",)"
            R"("since":"2025-03-01T11:00:00.5Z","checked":"2025-03-01T12:30:00Z"}}})");

  struct Case {
    const char* data;
    const char* message;
  } bad[] = {
      {"", "unexpected end of JSON input"},
      {"[]", "json: cannot unmarshal array into value of type enforcementFile"},
      {R"({"updated":1})", "json: cannot unmarshal number 1 into field updated of type time.Time"},
      {R"({"updated":"yesterday"})", "parsing time \"yesterday\": not an RFC 3339 time"},
      {R"({"enabled":"yes"})", "json: cannot unmarshal string into field enabled of type bool"},
      {R"({"accounts":[]})", "json: cannot unmarshal array into field accounts of type map[string]enforcement"},
      {R"({"accounts":{"a":1}})", "json: cannot unmarshal number 1 into field accounts of type enforcement"},
      {R"({"accounts":{"a":{"uid":"x"}}})", "json: cannot unmarshal string into field accounts.uid of type int64"},
      {R"({"accounts":{"a":{"state":1}}})", "json: cannot unmarshal number 1 into field accounts.state of type string"},
      {R"({"accounts":{"a":{"since":true}}})",
       "json: cannot unmarshal bool into field accounts.since of type time.Time"},
      {R"({"accounts":{"a":{"checked":"x"}}})", "parsing time \"x\": not an RFC 3339 time"},
      {R"({"accounts":{"a":{"error":[]}}})", "json: cannot unmarshal array into field accounts.error of type string"},
  };
  for (const auto& c : bad) {
    auto r = store::DecodeEnforcement(c.data);
    ASSERT_FALSE(r) << c.data;
    // Messages are compared in full, so a change of wording fails here. Nested fields are named by
    // their path without the account, as in accounts.uid.
    EXPECT_EQ(r.error().message(), c.message) << c.data;
  }
}

// Pending and failed accounts both count as not in force, and the names come back sorted. An
// account is reported for a given duration only once it has lasted longer than that.
TEST(Enforcement, NotInForceAndForHowLong) {
  store::EnforcementFile f;
  f.Enabled = true;
  f.Accounts["ok"] = {1, store::kApplied, T("2025-03-01T08:00:00Z"), {}, ""};
  f.Accounts["new"] = {2, store::kPending, T("2025-03-01T09:59:00Z"), {}, ""};
  f.Accounts["old"] = {3, store::kFailed, T("2025-03-01T09:00:00Z"), {}, "denied"};
  f.Accounts["edge"] = {4, store::kPending, T("2025-03-01T09:58:00Z"), {}, ""};
  const base::Time now = T("2025-03-01T10:00:00Z");
  EXPECT_EQ(store::NotInForce(f), (std::vector<std::string>{"edge", "new", "old"}));
  struct Case {
    int64_t seconds;
    std::vector<std::string> want;
  };
  // At 10:00 "new" has waited 60 s, "edge" 120 s and "old" 3600 s. Each drops out at exactly its
  // own age, so the comparison is strict.
  const Case cases[] = {{0, {"edge", "new", "old"}}, {60, {"edge", "old"}}, {120, {"old"}}, {3600, {}}};
  for (const auto& c : cases) EXPECT_EQ(store::NotInForceFor(f, now, c.seconds), c.want) << c.seconds;
  f.Enabled = false;  // nothing is enforced, so nothing is missing
  EXPECT_TRUE(store::NotInForce(f).empty());
}

// Three names are shown in full. With five, the first three are followed by a count of the
// remaining two.
TEST(Enforcement, NameListShowsAFewThenACount) {
  struct Case {
    std::vector<std::string> names;
    std::string want;
  };
  const Case cases[] = {
      {{}, ""}, {{"a"}, "a"}, {{"a", "b", "c"}, "a, b, c"}, {{"a", "b", "c", "d", "e"}, "a, b, c and 2 more"}};
  for (const auto& c : cases) EXPECT_EQ(store::NameList(c.names), c.want);
}

// Taking the lock creates the missing directories, with mode 0700 for the last one, and a 0600
// file holding the owner's PID. The refused caller reports that PID, which is this process's own
// because both attempts are made here.
TEST(InstanceLock, SecondHolderIsRefusedWithTheFirstsPid) {
  testutil::TempDir dir;
  const std::string path = dir / "run/varnholt/lve.lock";
  auto first = store::LockInstance(path);
  ASSERT_TRUE(first) << first.error().message();
  struct stat st;
  ASSERT_EQ(::stat((dir / "run/varnholt").c_str(), &st), 0);
  // The mask keeps the permission, setuid, setgid and sticky bits and drops the file type, so
  // stray special bits would fail the check too.
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(testutil::ReadFileOrDie(path), std::to_string(::getpid()) + "\n");

  // A lock is per open file: a second open in this process is refused as a
  // second daemon would be.
  auto second = store::LockInstance(path);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message(), "another varnholt-lve run is active (pid " + std::to_string(::getpid()) +
                                          "): stop it first (systemctl stop varnholt-lve)");

  first->Reset();  // the holder ends
  // The same path can be locked again once the holder has let go, so a file from an earlier run
  // does not block a new one.
  auto third = store::LockInstance(path);
  EXPECT_TRUE(third) << third.error().message();
}

TEST(InstanceLock, UnusableDirectoryIsAnError) {
  testutil::TempDir dir;
  testutil::WriteFile(dir / "file", "");
  // A regular file stands where the parent directory should be, so the open fails with "not a
  // directory" and the caller gets an error naming the path.
  auto lock = store::LockInstance(dir / "file/lve.lock");
  ASSERT_FALSE(lock);
  EXPECT_EQ(lock.error().message(), "lock: open " + (dir / "file/lve.lock") + ": not a directory");
}

}  // namespace
