#include "base/files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <string_view>

#include "testutil.h"

namespace {

// Both writers: the atomic one, and the durable one that syncs the file and
// its directory on the way.
TEST(WriteAtomic, ReplacesWholeFileWithModeAndLeavesNoTemp) {
  using Writer = base::Status (*)(const std::string&, std::string_view, mode_t);
  const Writer atomic = [](const std::string& p, std::string_view d, mode_t m) { return base::WriteAtomic(p, d, m); };
  for (Writer write : {atomic, &base::WriteDurable}) {
    testutil::TempDir dir;
    std::string path = dir / "state.json";
    testutil::WriteFile(path, "old content that is longer");
    testutil::WriteFile(path + ".tmp", "leftover");
    ASSERT_EQ(chmod((path + ".tmp").c_str(), 0644), 0);
    mode_t old = umask(022);
    ASSERT_TRUE(write(path, "new", 0600));
    umask(old);
    EXPECT_EQ(testutil::ReadFileOrDie(path), "new");
    EXPECT_NE(access((path + ".tmp").c_str(), F_OK), 0);
    struct stat st;
    // The leftover's mode is not passed on.
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_TRUE(write(dir / "fresh", "x", 0600));
    ASSERT_EQ(stat((dir / "fresh").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
  }
  // A bare name lives in the working directory, which is synced then.
  testutil::TempDir dir;
  std::string cwd = std::filesystem::current_path();
  std::filesystem::current_path(dir.path());
  auto st = base::WriteDurable("bare", "x", 0600);
  std::filesystem::current_path(cwd);
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(testutil::ReadFileOrDie(dir / "bare"), "x");
}

TEST(WriteAtomic, PlantedLinkAtTheTemporaryPathDoesNotRedirect) {
  testutil::TempDir dir;
  std::string victim = dir / "victim";
  testutil::WriteFile(victim, "precious");
  std::string path = dir / "status.json";
  ASSERT_EQ(symlink(victim.c_str(), (path + ".tmp").c_str()), 0);
  // The link is replaced, not followed, and the write goes through.
  ASSERT_TRUE(base::WriteAtomic(path, "data", 0600));
  EXPECT_EQ(testutil::ReadFileOrDie(victim), "precious");
  EXPECT_EQ(testutil::ReadFileOrDie(path), "data");
}

TEST(WriteAtomic, MissingDirectoryIsAnError) {
  testutil::TempDir dir;
  auto st = base::WriteAtomic(dir / "no/such/file", "x", 0600);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "open " + (dir / "no/such/file.tmp") + ": no such file or directory");
}

TEST(MakeDirs, CreatesParentsAndRefusesFiles) {
  testutil::TempDir tmp;
  ASSERT_TRUE(base::MakeDirs(tmp / "a/b/c/", 0700).has_value());
  EXPECT_TRUE(std::filesystem::is_directory(tmp / "a/b/c"));
  ASSERT_TRUE(base::MakeDirs(tmp / "a/b/c", 0700).has_value());
  testutil::WriteFile(tmp / "file", "");
  auto st = base::MakeDirs(tmp / "file/x", 0700);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(), "mkdir " + (tmp / "file") + ": not a directory");
}

TEST(JoinPath, OneSeparator) {
  EXPECT_EQ(base::JoinPath("/var/lib/varnholt", "tasks"), "/var/lib/varnholt/tasks");
  EXPECT_EQ(base::JoinPath("/var/lib/varnholt/", "/tasks"), "/var/lib/varnholt/tasks");
  EXPECT_EQ(base::JoinPath("/", "usr/sbin/nginx"), "/usr/sbin/nginx");
}

TEST(ReadFile, MissingFileKeepsItsErrnoThroughWraps) {
  testutil::TempDir dir;
  auto got = base::ReadFile(dir / "absent");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().code(), ENOENT);
  base::Error wrapped = base::Wrap("load state", base::Wrap("outer", got.error()));
  EXPECT_EQ(wrapped.code(), ENOENT);
  EXPECT_EQ(wrapped.message(), "load state: outer: open " + (dir / "absent") + ": no such file or directory");
  // A plain message carries no cause.
  EXPECT_EQ(base::Wrap("x", base::Error("bad")).code(), 0);
}

}  // namespace
