/*
 * Exercises the file helpers on real files in temporary directories: replacing a file whole,
 * creating directories, joining paths, reading, and opening with a check of kind and size. The
 * writers fill PATH.tmp first and the target changes once that has succeeded, so the tests plant
 * things at that name and look for remains there. Errors are compared by their full text, and by
 * errno where the cause has to survive. Umask, working directory, size limit and signal handler
 * belong to the whole process, so a test that changes one puts it back before going on.
 */
#include "base/files.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "testutil.h"

namespace {

// Both writers: the atomic one, and the durable one that syncs the file and
// its directory on the way.
TEST(WriteAtomic, ReplacesWholeFileWithModeAndLeavesNoTemp) {
  using Writer = base::Status (*)(const std::string&, std::string_view, mode_t);
  // A lambda without captures converts to the plain function pointer, which lets one loop run both
  // writers.
  const Writer atomic = [](const std::string& p, std::string_view d, mode_t m) { return base::WriteAtomic(p, d, m); };
  for (Writer write : {atomic, &base::WriteDurable}) {
    testutil::TempDir dir;
    std::string path = dir / "state.json";
    testutil::WriteFile(path, "old content that is longer");
    testutil::WriteFile(path + ".tmp", "leftover");
    // Opening an existing file ignores the mode argument, so a writer that reused this leftover
    // would hand 0644 on to the target.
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
    // Here neither the target nor a temporary file exists beforehand, so the mode comes from
    // creation alone.
    ASSERT_TRUE(write(dir / "fresh", "x", 0600));
    ASSERT_EQ(stat((dir / "fresh").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
  }
  // A bare name lives in the working directory, which is synced then.
  testutil::TempDir dir;
  // The old directory is restored before the result is asserted: a failed assertion returns at
  // once and would leave later tests running in the temporary directory.
  std::string cwd = std::filesystem::current_path();
  std::filesystem::current_path(dir.path());
  auto st = base::WriteDurable("bare", "x", 0600);
  std::filesystem::current_path(cwd);
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(testutil::ReadFileOrDie(dir / "bare"), "x");
}

// A writer that opened PATH.tmp through the link would truncate the victim and put the new data
// there.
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
  // The message names the temporary file, since that is the first thing the writer opens; the
  // target's own name does not appear.
  EXPECT_EQ(st.error().message(), "open " + (dir / "no/such/file.tmp") + ": no such file or directory");
}

TEST(MakeDirs, CreatesParentsAndRefusesFiles) {
  testutil::TempDir tmp;
  // The trailing slash must not count as one more, empty component.
  ASSERT_TRUE(base::MakeDirs(tmp / "a/b/c/", 0700).has_value());
  EXPECT_TRUE(std::filesystem::is_directory(tmp / "a/b/c"));
  // A second call finds the whole path in place and still succeeds, so callers need not check for
  // the directory first.
  ASSERT_TRUE(base::MakeDirs(tmp / "a/b/c", 0700).has_value());
  testutil::WriteFile(tmp / "file", "");
  auto st = base::MakeDirs(tmp / "file/x", 0700);
  ASSERT_FALSE(st.has_value());
  // The error names the component that is in the way, not the longer path that was asked for.
  EXPECT_EQ(st.error().message(), "mkdir " + (tmp / "file") + ": not a directory");
}

// The separator is added when neither side has one, and two become one. With the root as the base,
// its own slash is the separator.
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
  // Each wrap puts its text in front and passes the inner code on, so a caller can still test for
  // ENOENT after two layers.
  base::Error wrapped = base::Wrap("load state", base::Wrap("outer", got.error()));
  EXPECT_EQ(wrapped.code(), ENOENT);
  EXPECT_EQ(wrapped.message(), "load state: outer: open " + (dir / "absent") + ": no such file or directory");
  // A plain message carries no cause.
  EXPECT_EQ(base::Wrap("x", base::Error("bad")).code(), 0);
}

// Whatever was planted at a path of the program's own directories: the
// opener refuses it at once, with the path in the message, unless it is of
// the kind asked for and within the limit.
TEST(OpenOwnFile, RefusesWhatIsNotOfItsKindOrTooLarge) {
  testutil::TempDir dir;
  testutil::WriteFile(dir / "elsewhere", "precious");
  std::filesystem::create_directory(dir / "elsewhere.d");
  using Kind = base::FileKind;
  // One thing planted at a path and what the opener says of it. The limit is 16 bytes throughout,
  // so 16 opens and 17 is refused.
  struct Case {
    const char* name;
    std::function<void(const std::string& at)> plant;
    Kind kind;
    std::string error;  // after "open PATH: "; empty: opened
  } cases[] = {
      {"a regular file", [](auto& at) { testutil::WriteFile(at, "0123456789"); }, Kind::kRegular, ""},
      {"at the limit", [](auto& at) { testutil::WriteFile(at, std::string(16, 'x')); }, Kind::kRegular, ""},
      {"one byte past it", [](auto& at) { testutil::WriteFile(at, std::string(17, 'x')); }, Kind::kRegular,
       "17 bytes, more than 16"},
      {"a sparse file of a TiB",
       [](auto& at) {
         testutil::WriteFile(at, "");
         // Extending the file allocates no data blocks, so 2^40 = 1099511627776 bytes cost no disk
         // space. The size has to be checked before a buffer is made for it.
         std::filesystem::resize_file(at, uintmax_t{1} << 40);
       },
       Kind::kRegular, "1099511627776 bytes, more than 16"},
      {"missing", [](auto&) {}, Kind::kRegular, "no such file or directory"},
      {"a FIFO", [](auto& at) { ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0); }, Kind::kRegular, "not a regular file"},
      {"a link to a file", [&](auto& at) { std::filesystem::create_symlink(dir / "elsewhere", at); }, Kind::kRegular,
       "a symbolic link, not followed"},
      {"a dangling link", [&](auto& at) { std::filesystem::create_symlink(dir / "nowhere", at); }, Kind::kRegular,
       "a symbolic link, not followed"},
      {"a directory", [](auto& at) { std::filesystem::create_directory(at); }, Kind::kRegular, "not a regular file"},
      {"a directory, asked for", [](auto& at) { std::filesystem::create_directory(at); }, Kind::kDirectory, ""},
      {"a file for a directory", [](auto& at) { testutil::WriteFile(at, ""); }, Kind::kDirectory, "not a directory"},
      {"a FIFO for a directory", [](auto& at) { ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0); }, Kind::kDirectory,
       "not a directory"},
      {"a link to a directory", [&](auto& at) { std::filesystem::create_symlink(dir / "elsewhere.d", at); },
       Kind::kDirectory, "a symbolic link, not followed"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new name for each case, as what the earlier ones planted stays in the directory.
    const std::string at = dir / ("planted" + std::to_string(n++));
    c.plant(at);
    // A plain read-only open of a FIFO blocks until a writer comes, and none does here. The time
    // bound holds the opener to refusing without that wait.
    auto t0 = std::chrono::steady_clock::now();
    auto fd = base::OpenOwnFile(at, O_RDONLY, c.kind, 16);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(1));
    if (c.error.empty()) {
      ASSERT_TRUE(fd) << fd.error().message();
      EXPECT_GE(fd->get(), 0);
      // The flags passed in were just O_RDONLY, so the opener adds close-on-exec itself; without
      // it the descriptor would pass to programs started later.
      EXPECT_TRUE(::fcntl(fd->get(), F_GETFD) & FD_CLOEXEC);
    } else {
      ASSERT_FALSE(fd);
      EXPECT_EQ(fd.error().message(), "open " + at + ": " + c.error);
    }
    // The reader refuses the same, and reads what opens.
    if (c.kind == Kind::kRegular) {
      auto data = base::ReadOwnFile(at, 16);
      ASSERT_EQ(data.has_value(), c.error.empty());
      if (data) {
        EXPECT_EQ(*data, testutil::ReadFileOrDie(at));
      } else {
        EXPECT_EQ(data.error().message(), "open " + at + ": " + c.error);
      }
    }
  }
  // Some cases planted links to this file, and none of them may have altered it.
  EXPECT_EQ(testutil::ReadFileOrDie(dir / "elsewhere"), "precious");
  // The missing file keeps its cause for the callers that expect it.
  EXPECT_EQ(base::ReadOwnFile(dir / "absent", 16).error().code(), ENOENT);
}

// The first pass creates the file and the second must add to it, neither truncating nor failing
// because it exists. No mode is passed, so the 0600 checked below is the opener's default; under
// umask 022 a default of 0666 would show as 0644.
TEST(OpenOwnFile, CreatesWithTheModeAndAppends) {
  testutil::TempDir dir;
  const std::string path = dir / "log";
  mode_t old = umask(022);
  for (const char* line : {"one\n", "two\n"}) {
    auto fd = base::OpenOwnFile(path, O_WRONLY | O_APPEND | O_CREAT);
    ASSERT_TRUE(fd) << fd.error().message();
    // Both lines are four bytes long, newline included.
    ASSERT_EQ(::write(fd->get(), line, 4), 4);
  }
  umask(old);
  EXPECT_EQ(testutil::ReadFileOrDie(path), "one\ntwo\n");
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Empty, and of no limit.
  testutil::WriteFile(dir / "empty", "");
  // Zero bytes are not more than a limit of zero, so this opens. The fallback text keeps a failure
  // distinct from empty content.
  EXPECT_EQ(base::ReadOwnFile(dir / "empty", 0).value_or("failed"), "");
  // The largest limit must work as it stands: adding one to it anywhere would wrap to 0.
  EXPECT_EQ(base::ReadOwnFile(path, SIZE_MAX).value_or("failed"), "one\ntwo\n");
}

// A write that fails half-way (the file system full, here the file size
// limit) takes its temporary file with it and leaves the target as it was.
TEST(WriteAtomic, FailedWriteLeavesNoTemporaryFile) {
  using Writer = base::Status (*)(const std::string&, std::string_view, mode_t);
  const Writer atomic = [](const std::string& p, std::string_view d, mode_t m) { return base::WriteAtomic(p, d, m); };
  testutil::TempDir dir;
  const std::string path = dir / "state.json";
  testutil::WriteFile(path, "old");
  struct rlimit was;
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &was), 0);
  // Writing past the limit raises SIGXFSZ, which ends the process by default. With the signal
  // ignored, write fails with EFBIG instead, and the writer has an error to report.
  auto* oldHandler = signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = was;
  // Of the 8192 bytes, the first 4096 fit and the rest do not, so the failure comes with data
  // already in the temporary file. Lowering just the soft limit allows raising it again without
  // privilege.
  small.rlim_cur = 4096;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  // Results are collected now and checked after the limit is lifted, because it would also hit the
  // test's own output if that goes to a file.
  std::vector<base::Status> got;
  for (Writer write : {atomic, &base::WriteDurable}) got.push_back(write(path, std::string(8192, 'x'), 0600));
  setrlimit(RLIMIT_FSIZE, &was);
  signal(SIGXFSZ, oldHandler);
  for (const auto& st : got) {
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), "write " + path + ".tmp: file too large");
  }
  EXPECT_FALSE(std::filesystem::exists(path + ".tmp"));
  EXPECT_EQ(testutil::ReadFileOrDie(path), "old");
}

}  // namespace
