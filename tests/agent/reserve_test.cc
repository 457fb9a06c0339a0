// The backlog's disk reserve on a file system that fills: windows go on
// being stored while the reserve lasts, and it is whole again once a
// controller took them and the space is back.
#include "agent/reserve.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <system_error>

#include "agent/backlog.h"
#include "daemon_harness.h"
#include "testutil.h"

namespace {

namespace fs = std::filesystem;
using samplertest::At;

// A window of 300 accounts: about 60 KB.
records::Window Big(int i) {
  records::Window w{At(i * 60).UTC(), At(i * 60 + 60).UTC(), {}};
  for (int a = 0; a < 300; a++)
    w.Accounts["account" + std::to_string(a)] =
        records::Stat{records::Usage{a + 0.125, static_cast<uint64_t>(a) * 4096, a, a, 1.0 / 3, 0}, {}, {}, i};
  return w;
}

size_t Stored(const std::string& dir) {
  size_t n = 0;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) n += e.path().extension() == ".json" ? 1 : 0;
  return n;
}

// Writes until the file system is full.
void Fill(const std::string& path) {
  std::FILE* f = std::fopen(path.c_str(), "w");
  if (f == nullptr) return;
  std::string block(4096, 'x');
  while (std::fwrite(block.data(), 1, block.size(), f) == block.size() && std::fflush(f) == 0) {
  }
  std::fclose(f);
}

struct Figures {
  uint64_t held = 0;          // after the first Fill
  size_t withReserve = 0;     // of 10 windows, stored on disk while full
  size_t withoutReserve = 0;  // the same, for a backlog with no reserve
  uint64_t spent = 0;         // held once the disk was full
  size_t spending = 0;        // warnings that the reserve is being spent
  uint64_t refilled = 0;      // held after the windows went and Fill ran
  size_t whole = 0;           // lines saying it is whole again
};

TEST(Reserve, SpentOnAFullDiskAndRefilledOnceTheWindowsWent) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for a private mount namespace";
  testutil::TempDir tmp;
  const std::string dir = tmp / "state", out = tmp / "figures";
  fs::create_directories(dir);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // A small tmpfs over the state directory, seen by this process only.
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("tmpfs", dir.c_str(), "tmpfs", 0, "size=2m,mode=0700") != 0)
      ::_exit(2);
    daemontest::Lines lines;
    base::Logger log{base::Level::kDebug, lines.Sink(), [] { return At(0); }};
    Figures f;
    agent::Reserve reserve(dir + "/lve-backlog.reserve", log, 512 << 10);
    reserve.Fill();
    f.held = reserve.Held();
    agent::Backlog backlog(dir + "/lve-backlog", log), bare(dir + "/bare", log);
    backlog.OnFull([&](const base::Error& err, size_t bytes) { return reserve.Release(err, bytes); });
    backlog.Add(Big(0));  // the directories, before the disk is full
    bare.Add(Big(0));
    Fill(dir + "/filler");
    for (int i = 1; i <= 10; i++) bare.Add(Big(i));  // first: the reserve's slack is not for it
    for (int i = 1; i <= 10; i++) backlog.Add(Big(i));
    f.withReserve = Stored(dir + "/lve-backlog") - 1;
    f.withoutReserve = Stored(dir + "/bare") - 1;
    f.spent = reserve.Held();
    f.spending = lines.With("level=WARN msg=\"state_dir full; report backlog spending its disk reserve\"").size();
    fs::remove(dir + "/filler");
    backlog.Accept(backlog.Newest());
    reserve.Fill();
    f.refilled = reserve.Held();
    f.whole = lines.With("level=INFO msg=\"report backlog disk reserve whole again\"").size();
    testutil::WriteFile(out, std::to_string(f.held) + " " + std::to_string(f.withReserve) + " " +
                                 std::to_string(f.withoutReserve) + " " + std::to_string(f.spent) + " " +
                                 std::to_string(f.spending) + " " + std::to_string(f.refilled) + " " +
                                 std::to_string(f.whole));
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  Figures f;
  ASSERT_EQ(std::sscanf(testutil::ReadFileOrDie(out).c_str(), "%lu %zu %zu %lu %zu %lu %zu", &f.held, &f.withReserve,
                        &f.withoutReserve, &f.spent, &f.spending, &f.refilled, &f.whole),
            7);
  EXPECT_EQ(f.held, 512u << 10);
  EXPECT_EQ(f.withoutReserve, 0u);  // the disk was full indeed
  EXPECT_GE(f.withReserve, 3u);     // 512 KiB for windows of about 60 KB and their slack
  EXPECT_LT(f.withReserve, 10u);    // until it was spent
  EXPECT_LT(f.spent, 128u << 10);
  EXPECT_EQ(f.spending, 1u);
  EXPECT_EQ(f.refilled, 512u << 10);
  EXPECT_EQ(f.whole, 1u);
}

// Anything but a regular file at the reserve's name is left alone, said
// once; a sparse file of the reserve's length holds no space and is
// allocated for real.
TEST(Reserve, PlantedFilesAreRefusedAndSparseOnesFilled) {
  testutil::TempDir tmp;
  const std::string path = tmp / "lve-backlog.reserve", victim = tmp / "victim";
  testutil::WriteFile(victim, "keep");
  fs::create_symlink(victim, path);
  daemontest::Lines lines;
  base::Logger log{base::Level::kDebug, lines.Sink(), [] { return At(0); }};
  agent::Reserve reserve(path, log, 256 << 10);
  reserve.Fill();
  reserve.Fill();
  EXPECT_EQ(reserve.Held(), 0u);
  EXPECT_EQ(testutil::ReadFileOrDie(victim), "keep");
  auto warned = lines.With("level=WARN msg=\"report backlog disk reserve not kept\" path=" + path);
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_NE(warned[0].find("a symbolic link, not followed"), std::string::npos) << warned[0];

  fs::remove(path);
  std::FILE* f = std::fopen(path.c_str(), "w");
  ASSERT_NE(f, nullptr);
  std::fclose(f);
  fs::resize_file(path, 256 << 10);  // sparse: no blocks
  reserve.Fill();
  EXPECT_EQ(reserve.Held(), 256u << 10);
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_GE(static_cast<uint64_t>(st.st_blocks) * 512, 256u << 10);
}

}  // namespace
