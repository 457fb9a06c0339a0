/*
 * Pins how the numbers of a records::Limits become systemd unit properties and how these reach a
 * user's slice. limits::Properties turns the numbers and an optional block device into an ordered
 * list of assignments, limits::Key reduces such a list to a short digest, and limits::Apply hands
 * the list to systemctl for one uid. Expected lists are spelled out in full, so both wording and
 * order count. The Apply tests pass in a FakeCommands, then check the argv and time left it
 * recorded, or feed it a failing reply.
 */
#include "limits/limits.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "fake_commands.h"
#include "make_limits.h"

namespace {

using Props = std::vector<std::string>;

// These four lead the list in each case of the table, so IOAccounting stays on even where no
// device is given and no IO limit follows.
const Props kAccounting = {"CPUAccounting=yes", "MemoryAccounting=yes", "TasksAccounting=yes", "IOAccounting=yes"};

// Appends to a copy of kAccounting. The order matters, because EXPECT_EQ compares the vectors
// element by element.
Props WithAccounting(Props rest) {
  Props p = kAccounting;
  p.insert(p.end(), rest.begin(), rest.end());
  return p;
}

// Zero or less means no limit and is written as a reset (an empty CPUQuota=, infinity for memory
// and tasks) instead of being left out, since set-property would otherwise keep an earlier limit.
// IO entries appear only with a device; one number serves both directions, so 10 gives "/dev/vda
// 10M" for reads and for writes.
TEST(Properties, Table) {
  struct Case {
    const char* name;
    records::Limits l;
    std::string device;
    Props want;
  } cases[] = {
      {"all zero, no device", L(0, 0, 0, 0, 0), "",
       WithAccounting({"CPUQuota=", "MemoryMax=infinity", "TasksMax=infinity"})},
      {"all zero with device", L(0, 0, 0, 0, 0), "/dev/vda",
       WithAccounting({"CPUQuota=", "MemoryMax=infinity", "TasksMax=infinity",
                       "IOReadBandwidthMax=", "IOWriteBandwidthMax=", "IOReadIOPSMax=", "IOWriteIOPSMax="})},
      {"negative is zero", L(-5, -1, -3, -10, -7), "/dev/vda",
       WithAccounting({"CPUQuota=", "MemoryMax=infinity", "TasksMax=infinity",
                       "IOReadBandwidthMax=", "IOWriteBandwidthMax=", "IOReadIOPSMax=", "IOWriteIOPSMax="})},
      {"all set", L(250, 1024, 100, 10, 500), "/dev/vda",
       WithAccounting({"CPUQuota=250%", "MemoryMax=1024M", "TasksMax=100", "IOReadBandwidthMax=/dev/vda 10M",
                       "IOWriteBandwidthMax=/dev/vda 10M", "IOReadIOPSMax=/dev/vda 500",
                       "IOWriteIOPSMax=/dev/vda 500"})},
      {"IO limits ignored without device", L(250, 1024, 100, 10, 500), "",
       WithAccounting({"CPUQuota=250%", "MemoryMax=1024M", "TasksMax=100"})},
      {"bandwidth only", L(0, 0, 0, 10, 0), "/dev/sdb1",
       WithAccounting({"CPUQuota=", "MemoryMax=infinity", "TasksMax=infinity", "IOReadBandwidthMax=/dev/sdb1 10M",
                       "IOWriteBandwidthMax=/dev/sdb1 10M", "IOReadIOPSMax=", "IOWriteIOPSMax="})},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(limits::Properties(c.l, c.device), c.want) << c.name;
  }
}

// The lists differ only in the sixth argument, 0 against 20. A change of EntryProcs alone must
// leave the key as it is.
TEST(Properties, EntryProcsChangesNothing) {
  auto a = limits::Properties(L(50, 512, 40, 5, 100, 0), "/dev/vda");
  auto b = limits::Properties(L(50, 512, 40, 5, 100, 20), "/dev/vda");
  EXPECT_EQ(a, b);
  EXPECT_EQ(limits::Key(a), limits::Key(b));
}

// The list {b, a} has to be sorted and joined by a line feed, with none at the end, before it is
// hashed. The key is the first 16 hex digits of the digest.
TEST(Key, KnownDigest) {
  // sha256("a\nb") computed independently (printf 'a\nb' | sha256sum).
  EXPECT_EQ(limits::Key({"b", "a"}), "7e18f737311b2dc3");
  // sha256("") of an empty list.
  EXPECT_EQ(limits::Key({}), "e3b0c44298fc1c14");
}

TEST(Key, OrderFreeButValueSensitive) {
  Props p = limits::Properties(L(50, 512, 40, 5, 100), "/dev/vda");
  Props reversed(p.rbegin(), p.rend());
  Props before = reversed;
  std::string k = limits::Key(p);
  EXPECT_EQ(limits::Key(reversed), k);
  EXPECT_EQ(reversed, before) << "the caller's list is left as it was";
  EXPECT_EQ(k.size(), 16u);
  EXPECT_TRUE(std::all_of(k.begin(), k.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }));

  // One percent more CPU, another disk or no disk at all must each give another key.
  EXPECT_NE(limits::Key(limits::Properties(L(51, 512, 40, 5, 100), "/dev/vda")), k);
  EXPECT_NE(limits::Key(limits::Properties(L(50, 512, 40, 5, 100), "/dev/vdb")), k);
  EXPECT_NE(limits::Key(limits::Properties(L(50, 512, 40, 5, 100), "")),
            limits::Key(limits::Properties(L(50, 512, 40, 5, 100), "/dev/vda")));
}

TEST(Slice, Name) {
  EXPECT_EQ(limits::Slice(1001), "user-1001.slice");
  EXPECT_EQ(limits::Slice(0), "user-0.slice");
}

// Each property is an argument of its own, so "IOReadBandwidthMax=/dev/vda 10M" keeps its space
// and needs no quoting.
TEST(Apply, WholeArgv) {
  testutil::FakeCommands r;
  Props props = limits::Properties(L(250, 1024, 0, 10, 0), "/dev/vda");
  ASSERT_TRUE(limits::Apply(base::Context::Background(), r.Fn(), 1001, props));
  std::vector<std::vector<std::string>> want = {
      {"systemctl", "set-property", "user-1001.slice", "CPUAccounting=yes", "MemoryAccounting=yes",
       "TasksAccounting=yes", "IOAccounting=yes", "CPUQuota=250%", "MemoryMax=1024M", "TasksMax=infinity",
       "IOReadBandwidthMax=/dev/vda 10M", "IOWriteBandwidthMax=/dev/vda 10M", "IOReadIOPSMax=", "IOWriteIOPSMax="}};
  EXPECT_EQ(r.Argvs(), want);
}

// A hung service manager must not hold the caller for ever: the call has a
// deadline of its own, and a nearer one of the caller's wins.
TEST(Apply, BoundedByItsOwnDeadline) {
  using namespace std::chrono_literals;
  // The time left must lie in (least, most]. With the caller's 10 s that is more than 5 and at
  // most 10 s; the 5 s of slack allow for a slow machine.
  struct Case {
    base::Context ctx;
    std::chrono::seconds most, least;
  } cases[] = {{base::Context::Background(), limits::kSetPropertyTimeout, limits::kSetPropertyTimeout - 5s},
               {base::Context::Background().WithTimeout(10s), 10s, 5s}};
  for (const auto& c : cases) {
    testutil::FakeCommands r;
    ASSERT_TRUE(limits::Apply(c.ctx, r.Fn(), 1001, {"CPUQuota="}));
    ASSERT_EQ(r.calls.size(), 1u);
    // Without a deadline left is empty, so this has to hold before it is dereferenced below.
    ASSERT_TRUE(r.calls[0].left);
    EXPECT_LE(*r.calls[0].left, c.most);
    EXPECT_GT(*r.calls[0].left, c.least);
  }
}

// The message joins the command line, the error and the command's output with ": ". The two
// leading spaces and the final line feed of the output are trimmed.
TEST(Apply, FailureNamesTheCommandLine) {
  testutil::FakeCommands r;
  r.reply = {"  Failed to set unit properties: Access denied\n", base::Fail("exit status 1")};
  auto s = limits::Apply(base::Context::Background(), r.Fn(), 7, {"CPUQuota="});
  ASSERT_FALSE(s);
  EXPECT_EQ(
      s.error().message(),
      "systemctl set-property user-7.slice CPUQuota=: exit status 1: Failed to set unit properties: Access denied");
}

}  // namespace
