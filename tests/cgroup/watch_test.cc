// Reading single-record files in one read, the walks' listing, and the
// watch on slices' cgroup.events.
#include "cgroup/watch.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "cgroup/cgroup.h"
#include "cgroup/file_text.h"
#include "cgroup/membership.h"
#include "testutil.h"

namespace {

namespace fs = std::filesystem;

// A FIFO whose writer writes one short record and holds the pipe open until
// told (or 5 s): a reading that waits for end of file returns only then.
class HeldRecord {
 public:
  HeldRecord(const std::string& path, std::string text) : path_(path) {
    ::mkfifo(path.c_str(), 0600);
    writer_ = std::thread([this, text] {
      int fd = ::open(path_.c_str(), O_WRONLY | O_CLOEXEC);
      (void)!::write(fd, text.data(), text.size());
      std::unique_lock lock(mu_);
      cv_.wait_for(lock, std::chrono::seconds(5), [this] { return released_; });
      closed_ = true;
      ::close(fd);
    });
  }
  ~HeldRecord() {
    Release();
    writer_.join();
  }
  void Release() {
    std::lock_guard lock(mu_);
    released_ = true;
    cv_.notify_all();
  }
  bool closed() {
    std::lock_guard lock(mu_);
    return closed_;
  }

 private:
  std::string path_;
  std::thread writer_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool released_ = false, closed_ = false;
};

TEST(FileText, ShortFirstReadOfARecordIsTheWholeFile) {
  testutil::TempDir dir;
  int d = ::open(dir.path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  {
    HeldRecord held(dir / "cgroup.events", "populated 0\nfrozen 0\n");
    cgroup::FileText t;
    ASSERT_TRUE(t.ReadRecordAt(d, "cgroup.events"));
    EXPECT_FALSE(held.closed()) << "waited for the end of file";
    EXPECT_EQ(t.view(), "populated 0\nfrozen 0\n");
  }
  {
    // The peer that measures the reads as they were reads to the end.
    cgroup::SetOneReadPerRecord(false);
    HeldRecord held(dir / "pids.current", "7\n");
    std::thread release([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      held.Release();
    });
    cgroup::FileText t;
    EXPECT_TRUE(t.ReadRecordAt(d, "pids.current"));
    cgroup::SetOneReadPerRecord(true);
    EXPECT_TRUE(held.closed());
    EXPECT_EQ(t.view(), "7\n");
    release.join();
  }
  // A full buffer reads on, past the stack and on the heap.
  for (size_t n : {4095u, 4096u, 4097u, 12289u}) {
    std::string text(n, 'x');
    testutil::WriteFile(dir / "io.stat", text);
    cgroup::FileText t;
    ASSERT_TRUE(t.ReadRecordAt(d, "io.stat"));
    EXPECT_EQ(t.view(), text) << n;
  }
  ::close(d);
}

TEST(Membership, ListsForgetsWhatMoved) {
  cgroup::Membership m;
  m.Set(1001, {30, 10, 20, 10}, {}, 5);
  m.Set(1002, {40}, {}, 5);
  m.Set(1003, {50}, {}, 5);
  ASSERT_NE(m.Find(1001), nullptr);
  EXPECT_EQ(m.Find(1001)->pids, (std::vector<int64_t>{10, 20, 30}));
  EXPECT_TRUE(m.Lists(1001, 20));
  EXPECT_FALSE(m.Lists(1001, 40));
  EXPECT_FALSE(m.Lists(1009, 20));
  // 40 moved from 1002's slice into 1001's: both are stale, 1003's is not.
  m.Forget(1001, 40);
  EXPECT_EQ(m.Find(1001), nullptr);
  EXPECT_EQ(m.Find(1002), nullptr);
  EXPECT_NE(m.Find(1003), nullptr);
  // A process from outside every slice: only its destination.
  m.Forget(1003, 99);
  EXPECT_EQ(m.size(), 0u);
}

class WatchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (int64_t uid : {1001, 1002}) MakeSlice(uid);
  }
  std::string Slice(int64_t uid) { return dir / cgroup::SliceRel(uid); }
  void MakeSlice(int64_t uid) { testutil::WriteFile(Slice(uid) + "/cgroup.events", "populated 0\nfrozen 0\n"); }
  uint64_t Ino(int64_t uid) {
    struct stat st;
    return ::stat(Slice(uid).c_str(), &st) == 0 ? st.st_ino : 0;
  }
  void Populate(int64_t uid, bool on) {
    testutil::WriteFile(Slice(uid) + "/cgroup.events", on ? "populated 1\nfrozen 0\n" : "populated 0\nfrozen 0\n");
  }
  testutil::TempDir dir;
};

TEST_F(WatchTest, SignalsOfOneSliceOnly) {
  cgroup::PopulationWatch w(dir.path());
  EXPECT_TRUE(w.Changed(1001)) << "never armed";
  ASSERT_TRUE(w.Arm(1001));
  ASSERT_TRUE(w.Arm(1002));
  uint64_t ino = Ino(1001);
  EXPECT_FALSE(w.Changed(1001, &ino));
  // A process that lived between two readings: two signals, seen later.
  Populate(1001, true);
  Populate(1001, false);
  EXPECT_TRUE(w.Changed(1001, &ino));
  EXPECT_FALSE(w.Changed(1002));
  EXPECT_TRUE(w.Changed(1001)) << "a change stays until armed again";
  ASSERT_TRUE(w.Arm(1001));
  EXPECT_FALSE(w.Changed(1001, &ino));
  EXPECT_FALSE(w.Arm(1009)) << "no slice";
  EXPECT_TRUE(w.Changed(1009));
}

TEST_F(WatchTest, SliceMadeAgainIsAChange) {
  cgroup::PopulationWatch w(dir.path());
  ASSERT_TRUE(w.Arm(1001));
  uint64_t before = Ino(1001);
  fs::remove_all(Slice(1001));
  MakeSlice(1001);
  uint64_t after = Ino(1001);
  EXPECT_TRUE(w.Changed(1001, &after));
  EXPECT_TRUE(w.Changed(1001, &before));
  ASSERT_TRUE(w.Arm(1001));
  EXPECT_FALSE(w.Changed(1001, &after));
}

// More signals than the kernel queues (16,384 by default; alternating
// slices so that none are merged): the lost ones make every slice changed.
TEST_F(WatchTest, OverflowedQueueChangesEverySlice) {
  MakeSlice(1003);
  cgroup::PopulationWatch w(dir.path());
  for (int64_t uid : {1001, 1002, 1003}) ASSERT_TRUE(w.Arm(uid));
  int queued = 16384;
  if (FILE* f = std::fopen("/proc/sys/fs/inotify/max_queued_events", "r")) {
    if (std::fscanf(f, "%d", &queued) != 1) queued = 16384;
    std::fclose(f);
  }
  if (queued > 200000) GTEST_SKIP() << "inotify queues " << queued << " events";
  int f1 = ::open((Slice(1001) + "/cgroup.events").c_str(), O_WRONLY | O_CLOEXEC);
  int f2 = ::open((Slice(1002) + "/cgroup.events").c_str(), O_WRONLY | O_CLOEXEC);
  for (int i = 0; i <= queued; i++) ASSERT_EQ(::pwrite(i % 2 ? f1 : f2, "p", 1, 0), 1);
  ::close(f1);
  ::close(f2);
  EXPECT_TRUE(w.Changed(1003)) << "its signal was lost with the others";
}

}  // namespace
