#include "tasks/taskdir.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <string>

#include "testutil.h"

namespace tasks {
namespace {

namespace fs = std::filesystem;

// Between creating a task directory and writing into it, a planted link or
// file at a file's name must make the write fail, never go through it.
TEST(TaskDir, WriteNewRefusesWhatIsAlreadyThere) {
  testutil::TempDir tmp;
  const std::string victim = tmp / "victim";
  testutil::WriteFile(victim, "keep\n");
  auto dir = TaskDir::Create(tmp / "tasks", "0123abcd", true);
  ASSERT_TRUE(dir.has_value()) << dir.error().message();
  fs::create_symlink(victim, tmp / "tasks/0123abcd/install-webserver.sh");
  fs::create_symlink(tmp / "nowhere", tmp / "tasks/0123abcd/env");
  testutil::WriteFile(tmp / "tasks/0123abcd/other", "theirs\n");

  auto st = dir->WriteNew("install-webserver.sh", "#!/bin/bash\n", 0700);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(), "open " + (tmp / "tasks/0123abcd/install-webserver.sh") + ": file exists");
  EXPECT_FALSE(dir->WriteNew("env", "LSWS_SERIAL=\n", 0600).has_value());
  EXPECT_FALSE(dir->WriteNew("other", "mine\n", 0600).has_value());
  EXPECT_EQ(testutil::ReadFileOrDie(victim), "keep\n");
  EXPECT_FALSE(fs::exists(tmp / "nowhere"));
  EXPECT_EQ(testutil::ReadFileOrDie(tmp / "tasks/0123abcd/other"), "theirs\n");
  // Reads do not follow links either.
  EXPECT_EQ(dir->Read("install-webserver.sh"), std::nullopt);
  EXPECT_EQ(dir->Read("other"), "theirs\n");
}

TEST(TaskDir, DirectoryIsHeldOpen) {
  testutil::TempDir tmp;
  auto dir = TaskDir::Create(tmp / "tasks", "0123abcd", true);
  ASSERT_TRUE(dir.has_value());
  // Swapping the directory for a link after it was opened changes nothing.
  fs::rename(tmp / "tasks/0123abcd", tmp / "moved");
  fs::create_directory(tmp / "elsewhere");
  fs::create_directory_symlink(tmp / "elsewhere", tmp / "tasks/0123abcd");
  ASSERT_TRUE(dir->WriteNew("env", "LSWS_SERIAL=\n", 0600).has_value());
  EXPECT_TRUE(fs::exists(tmp / "moved/env"));
  EXPECT_TRUE(fs::is_empty(tmp / "elsewhere"));

  EXPECT_FALSE(TaskDir::Open(tmp / "tasks", "0123abcd").has_value());
  auto again = TaskDir::Create(tmp / "tasks", "0123abcd", false);
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().message(), "open " + (tmp / "tasks/0123abcd") + ": not a directory");
}

}  // namespace
}  // namespace tasks
