#include "tasks/taskdir.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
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

// Whatever was planted at a task's file is read as nothing, at once: a FIFO
// would hold the main loop in the open, a sparse file of a TiB would size
// the buffer.
TEST(TaskDir, ReadsOnlyRegularFilesWithinTheBound) {
  testutil::TempDir tmp;
  auto dir = TaskDir::Create(tmp / "tasks", "0123abcd", true);
  ASSERT_TRUE(dir.has_value()) << dir.error().message();
  const std::string in = tmp / "tasks/0123abcd/";
  testutil::WriteFile(tmp / "victim", "keep\n");
  struct Case {
    const char* name;
    std::function<void(const std::string& at)> plant;
    bool read;  // Read gives the content; Tail does whatever the size
  } cases[] = {
      {"a regular file", [](auto& at) { testutil::WriteFile(at, "0\n"); }, true},
      {"a FIFO", [](auto& at) { ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0); }, false},
      {"a link", [&](auto& at) { fs::create_symlink(tmp / "victim", at); }, false},
      {"a directory", [](auto& at) { fs::create_directory(at); }, false},
      {"a sparse file of a TiB",
       [](auto& at) {
         testutil::WriteFile(at, "");
         fs::resize_file(at, uintmax_t{1} << 40);
       },
       false},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string name = "file" + std::to_string(n++);
    c.plant(in + name);
    auto t0 = std::chrono::steady_clock::now();
    auto got = dir->Read(name);
    std::string tail = dir->Tail(name, 8);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(1));
    EXPECT_EQ(got.has_value(), c.read);
    if (c.read) {
      EXPECT_EQ(*got, "0\n");
      EXPECT_EQ(tail, "0\n");
    }
    if (std::string(c.name) != "a sparse file of a TiB") {
      EXPECT_EQ(tail.empty(), !c.read);
    }
  }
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
