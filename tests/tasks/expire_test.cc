// Expiry of the directories of ended tasks.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "tasks/runner.h"
#include "testutil.h"

namespace {

namespace fs = std::filesystem;
// Handed to Expire as the current time, so the ages below do not depend on the clock of the
// machine.
constexpr int64_t kNow = 1800000000;
constexpr int64_t kDay = 24 * 3600;

// Sets a directory's modification time (after its files are in place).
void Age(const std::string& path, int64_t changed) {
  // Access time and modification time, in that order. Creating an entry in a directory would set
  // its modification time to the real present again.
  timespec times[2] = {{changed, 0}, {changed, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

// Each row differs from an expiring task in one respect, so a wrong result names the rule that
// broke. Ages of 6 and 8 days lie on either side of the retention.
TEST(Expire, EndedUnlistedTasksGoAfterTheRetention) {
  struct Case {
    const char* name;
    const char* file;  // "" for none
    int64_t age;       // days since the directory changed
    bool listed;
    bool kept;
    const char* what;
  } cases[] = {
      {"0000aaaa", "exit", 8, false, false, "ended"},
      {"0000bbbb", "error", 8, false, false, "refused"},
      {"0000cccc", "exit", 8, true, true, "still listed"},
      {"0000dddd", "", 8, false, true, "not ended"},
      {"0000eeee", "exit", 6, false, true, "within the retention"},
      {"not-a-task", "exit", 8, false, true, "not a task id"},
      {"0000ffff", "exit", 8, false, true, "holds a directory (not the runner's)"},
  };
  testutil::TempDir base;
  testutil::TempDir elsewhere;
  std::vector<std::string> listed;
  for (const auto& c : cases) {
    std::string dir = base / c.name;
    fs::create_directories(dir);
    testutil::WriteFile(dir + "/output.log", "log\n");
    if (*c.file) testutil::WriteFile(dir + "/" + c.file, "0\n");
    // The directory inside is what sets this row apart from the first one, which has the same end
    // marker and age.
    if (std::string(c.name) == "0000ffff") fs::create_directory(dir + "/sub");
    if (c.listed) listed.push_back(c.name);
  }
  // A link with a task's name to an ended task elsewhere: neither goes.
  testutil::WriteFile(elsewhere / "exit", "0\n");
  fs::create_directory_symlink(elsewhere.path(), base / "0000abab");
  testutil::WriteFile(base / "install-webserver.lock", "");
  // Runs after the loop that fills the directories. An age of 8 days gives 1800000000 - 8 * 86400
  // = 1799308800.
  for (const auto& c : cases) Age(base / c.name, kNow - c.age * kDay);

  tasks::Runner r(base.path());
  // The two are 0000aaaa and 0000bbbb, the rows with kept false.
  EXPECT_EQ(r.Expire(listed, kNow), 2u);
  for (const auto& c : cases) EXPECT_EQ(fs::exists(base / c.name), c.kept) << c.what;
  EXPECT_TRUE(fs::exists(elsewhere / "exit"));
  EXPECT_TRUE(fs::is_symlink(base / "0000abab"));
  EXPECT_TRUE(fs::exists(base / "install-webserver.lock"));
  // A second pass finds nothing more to remove, so the count covers what went in that call and not
  // what was gone before.
  EXPECT_EQ(r.Expire(listed, kNow), 0u);
}

// A flood of refused tasks within the retention keeps only the newest.
TEST(Expire, AtMostABoundOfEndedTasksStay) {
  testutil::TempDir base;
  const size_t n = tasks::kKeptEndedTasks + 50;
  for (size_t i = 0; i < n; i++) {
    char name[16];
    // Eight hexadecimal digits make a valid task ID: i = 10 gives 0000000a.
    std::snprintf(name, sizeof name, "%08zx", i);
    testutil::WriteFile(base / name + "/error", "refused\n");
    Age(base / name, kNow - 3600 - static_cast<int64_t>(i));  // the higher, the older
  }
  tasks::Runner r(base.path());
  // Age alone would spare these directories, so the 50 above the bound are what goes.
  EXPECT_EQ(r.Expire({}, kNow), 50u);
  size_t left = 0;
  for (const auto& e : fs::directory_iterator(base.path())) {
    left++;
    // The name is turned back into its index. Indexes from kKeptEndedTasks up belong to the 50
    // oldest, so a survivor must lie below it.
    EXPECT_LT(std::stoul(e.path().filename().string(), nullptr, 16), tasks::kKeptEndedTasks) << e.path();
  }
  EXPECT_EQ(left, tasks::kKeptEndedTasks);
}

}  // namespace
