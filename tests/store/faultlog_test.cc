// The fault snapshot file: documents, torn lines, mode and the size bound.
#include "store/faultlog.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "snapshots.h"
#include "testutil.h"

namespace {

namespace fs = std::filesystem;
using snaptest::Alice;
using snaptest::Bob;
using snaptest::kNoon;
using snaptest::UTC;

mode_t Mode(const std::string& path) {
  struct stat st {};
  ::stat(path.c_str(), &st);
  return st.st_mode & 07777;
}
TEST(FaultLog, DocumentsReadBackAsWritten) {
  for (const auto& s : {Alice(kNoon), Bob(kNoon + 1)}) {
    std::string line = store::EncodeSnapshot(s);
    EXPECT_EQ(line.find('\n'), std::string::npos);
    auto back = store::DecodeSnapshot(line);
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_EQ(store::EncodeSnapshot(*back), line);
    EXPECT_EQ(back->Procs, s.Procs);
  }
}

TEST(FaultLog, TornLastLineIsSkippedAndTheNextAppendStartsAFreshLine) {
  testutil::TempDir dir;
  const std::string path = dir / "lve-faults.jsonl";
  std::string a = store::EncodeSnapshot(Alice(kNoon)), b = store::EncodeSnapshot(Bob(kNoon + 60));
  testutil::WriteFile(path, a + "\n" + b.substr(0, b.size() / 2));  // killed in mid-write
  auto read = store::ReadFaultLog(path);
  ASSERT_TRUE(read);
  ASSERT_EQ(read->size(), 1u);
  EXPECT_EQ((*read)[0].line, a);

  ASSERT_TRUE(store::AppendFaultLog(path, {b}));
  read = store::ReadFaultLog(path);
  ASSERT_TRUE(read);
  ASSERT_EQ(read->size(), 2u);
  EXPECT_EQ((*read)[1].line, b);
  EXPECT_EQ(testutil::ReadFileOrDie(path), a + "\n" + b.substr(0, b.size() / 2) + "\n" + b + "\n");
}

TEST(FaultLog, CreatedAndKeptPrivate) {
  testutil::TempDir dir;
  const std::string path = dir / "lve-faults.jsonl";
  mode_t old = ::umask(0);
  ASSERT_TRUE(store::AppendFaultLog(path, {store::EncodeSnapshot(Alice(kNoon))}));
  ::umask(old);
  EXPECT_EQ(Mode(path), 0600u);
  ::chmod(path.c_str(), 0644);
  ASSERT_TRUE(store::AppendFaultLog(path, {store::EncodeSnapshot(Alice(kNoon + 60))}));
  EXPECT_EQ(Mode(path), 0600u);
  // A link planted at the path is not followed.
  fs::remove(path);
  fs::create_symlink(dir / "elsewhere", path);
  EXPECT_FALSE(store::AppendFaultLog(path, {store::EncodeSnapshot(Alice(kNoon))}));
  EXPECT_FALSE(fs::exists(dir / "elsewhere"));
}

// Appends far beyond the bound, in single lines and in a batch that does not
// fit: the two files never hold more than 8 MiB, each at most half, and the
// newest snapshots are the ones kept.
TEST(FaultLog, RotatesAtTheBoundKeepingTheNewest) {
  testutil::TempDir dir;
  const std::string path = dir / "lve-faults.jsonl";
  sampler::Snapshot s = Alice(kNoon);
  s.Procs.assign(10, {.PID = 1, .Cmd = std::string(256, 'c'), .CPU = 1, .RSS = 1, .State = "R"});
  int64_t n = 0;
  auto line = [&] {
    s.At = UTC(kNoon + n++);
    return store::EncodeSnapshot(s);
  };
  const size_t lineSize = line().size() + 1;
  const size_t perHalf = store::kFaultLogHalf / lineSize;
  for (size_t i = 0; i < perHalf + 10; i++) ASSERT_TRUE(store::AppendFaultLog(path, {line()}));
  std::vector<std::string> batch;
  for (size_t i = 0; i < perHalf * 3 / 2; i++) batch.push_back(line());
  ASSERT_TRUE(store::AppendFaultLog(path, batch));
  uint64_t cur = fs::file_size(path), old = fs::file_size(path + ".1");
  EXPECT_LE(cur, store::kFaultLogHalf);
  EXPECT_LE(old, store::kFaultLogHalf);
  EXPECT_GT(cur + old, store::kFaultLogHalf);  // the older half is kept, not dropped
  auto read = store::ReadFaultLog(path);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->size() * lineSize, cur + old);
  EXPECT_EQ(read->back().snap.At, UTC(kNoon + n - 1));  // the newest is there
  for (size_t i = 1; i < read->size(); i++) ASSERT_EQ((*read)[i].snap.At.sec, (*read)[i - 1].snap.At.sec + 1);
}

}  // namespace
