// The fault snapshot file: documents, torn lines, mode and the size bound.
#include "store/faultlog.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "base/quote.h"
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
    EXPECT_EQ(back->ThrottledUsec, s.ThrottledUsec);
    EXPECT_EQ(back->ThrottledPct, s.ThrottledPct);
  }
}

TEST(FaultLog, ExactBytes) {
  EXPECT_EQ(store::EncodeSnapshot(Alice(kNoon)),
            R"({"time":"2024-05-01T12:00:00Z","account":"alice","uid":1001,)"
            R"("faults":{"cpu":1,"mem":3,"oom":0,"nproc":0,"ep":0,"io":0,"iops":0},)"
            R"("usage":{"cpu":98.5,"mem":536870912,"ep":3,"nproc":40,"io":1572864,"iops":30},)"
            R"("limits":{"cpu_percent":100,"memory_mb":512,"tasks":100,"io_mbps":0,"iops":0,"entry_procs":5},)"
            R"("interval_s":5,"throttled_usec":2415000,"throttled_pct":48.5,"procs":[)"
            R"({"pid":4242,"cmd":"php-fpm: pool alice","cpu":80.1,"rss":125829120,"state":"R"},)"
            R"({"pid":4300,"cmd":"evil\u001b]0;title\u0007 x\ty","cpu":12,"since_start":true,"rss":1572864,)"
            R"("state":"S"}]})");
  sampler::Snapshot b = Bob(kNoon + 1);
  b.At = base::Time{kNoon, 250000000, 7200, 0};  // written in UTC
  b.Procs.clear();
  EXPECT_EQ(store::EncodeSnapshot(b),
            R"({"time":"2024-05-01T12:00:00.25Z","account":"bob","uid":1002,)"
            R"("faults":{"cpu":0,"mem":0,"oom":1,"nproc":0,"ep":0,"io":0,"iops":0},)"
            R"("usage":{"cpu":0,"mem":0,"ep":0,"nproc":0,"io":0,"iops":0},)"
            R"("limits":{"cpu_percent":0,"memory_mb":0,"tasks":0,"io_mbps":0,"iops":0,"entry_procs":0},)"
            R"("interval_s":2.5,"procs":[]})");
}

// Keys in another case are read in turn: records merge, process lists add up.
TEST(FaultLog, DecodeRulesAndMessages) {
  auto s = store::DecodeSnapshot(
      R"({"TIME":"2024-05-01T12:00:00+02:00","Account":"a","faults":{"cpu":1},"Faults":{"IOPS":2},)"
      R"("procs":[{"pid":1}],"Procs":[null,{"PID":3,"Since_Start":true}],"x":{},"uid":null,)"
      R"("Throttled_Usec":5,"throttled_pct":1.5,"interval_s":1})");
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_EQ(s->At.offset, 7200);
  EXPECT_EQ(s->Account, "a");
  EXPECT_EQ(s->Faults, (records::Faults{.CPU = 1, .IOPS = 2}));
  ASSERT_EQ(s->Procs.size(), 3u);
  EXPECT_EQ(s->Procs[0].PID, 1);
  EXPECT_EQ(s->Procs[1], sampler::SnapProc{});
  EXPECT_EQ(s->Procs[2].PID, 3);
  EXPECT_TRUE(s->Procs[2].SinceStart);
  EXPECT_EQ(s->ThrottledUsec, 5u);
  EXPECT_EQ(s->ThrottledPct, 1.5);

  struct Case {
    const char* data;
    const char* message;
  } bad[] = {
      {"", "unexpected end of JSON input"},
      {"null", "snapshot without a time"},
      {"{}", "snapshot without a time"},
      {R"({"time":null,"uid":1})", "snapshot without a time"},
      {"[]", "json: cannot unmarshal array into value of type Snapshot"},
      {R"({"time":5})", "time: not an RFC 3339 time"},
      {R"({"time":"noon"})", "time: not an RFC 3339 time"},
      {R"({"time":"2024-05-01T12:00:00Z","account":1})",
       "json: cannot unmarshal number 1 into field account of type string"},
      {R"({"uid":"1"})", "json: cannot unmarshal string into field uid of type int64"},
      {R"({"faults":[]})", "json: cannot unmarshal array into field faults of type Faults"},
      {R"({"faults":{"oom":1.5}})", "json: cannot unmarshal number 1.5 into field faults.oom of type int64"},
      {R"({"usage":1})", "json: cannot unmarshal number 1 into field usage of type Usage"},
      {R"({"usage":{"io":"x"}})", "json: cannot unmarshal string into field usage.io of type float64"},
      {R"({"limits":"x"})", "json: cannot unmarshal string into field limits of type Limits"},
      {R"({"limits":{"tasks":true}})", "json: cannot unmarshal bool into field limits.tasks of type int64"},
      {R"({"interval_s":"5"})", "json: cannot unmarshal string into field interval_s of type float64"},
      {R"({"throttled_usec":-1})", "json: cannot unmarshal number -1 into field throttled_usec of type uint64"},
      {R"({"throttled_pct":[]})", "json: cannot unmarshal array into field throttled_pct of type float64"},
      {R"({"procs":{}})", "json: cannot unmarshal object into field procs of type []SnapProc"},
      {R"({"procs":[1]})", "json: cannot unmarshal number 1 into field procs of type SnapProc"},
      {R"({"procs":[{"pid":"1"}]})", "json: cannot unmarshal string into field procs.pid of type int64"},
      {R"({"procs":[{"cmd":1}]})", "json: cannot unmarshal number 1 into field procs.cmd of type string"},
      {R"({"procs":[{"cpu":"1"}]})", "json: cannot unmarshal string into field procs.cpu of type float64"},
      {R"({"procs":[{"since_start":1}]})", "json: cannot unmarshal number 1 into field procs.since_start of type bool"},
      {R"({"procs":[{"rss":-1}]})", "json: cannot unmarshal number -1 into field procs.rss of type uint64"},
      {R"({"procs":[{"state":1}]})", "json: cannot unmarshal number 1 into field procs.state of type string"},
  };
  for (const auto& c : bad) {
    auto r = store::DecodeSnapshot(c.data);
    ASSERT_FALSE(r) << c.data;
    EXPECT_EQ(r.error().message(), c.message) << c.data;
  }
}

// Throttling is written with a CPU fault only, and lines from before it was
// kept still read.
TEST(FaultLog, ThrottlingKeysWithACPUFaultOnly) {
  const struct {
    records::Faults faults;
    bool written;
  } cases[] = {{{.CPU = 1}, true}, {{.CPU = 1, .OOM = 2}, true}, {{.Mem = 1}, false}, {{.OOM = 1}, false}};
  for (const auto& c : cases) {
    sampler::Snapshot s = Alice(kNoon);
    s.Faults = c.faults;
    std::string line = store::EncodeSnapshot(s);
    EXPECT_EQ(line.find("\"throttled_usec\":2415000,\"throttled_pct\":48.5") != std::string::npos, c.written) << line;
  }
  auto old = store::DecodeSnapshot(
      R"({"time":"2024-05-01T12:00:00Z","account":"alice","uid":1001,"faults":{"cpu":1},"interval_s":5,"procs":[]})");
  ASSERT_TRUE(old) << old.error().message();
  EXPECT_EQ(old->Faults.CPU, 1);
  EXPECT_EQ(old->ThrottledUsec, 0u);
  EXPECT_EQ(old->ThrottledPct, 0);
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

// Runs fn in a child under an alarm: a call that blocks ends the child by
// the signal instead of hanging the test. The child's exit status is fn's
// answer (0 for as expected); -1 when the alarm ended it.
int InChild(const std::function<int()>& fn) {
  pid_t child = ::fork();
  if (child == 0) {
    ::alarm(5);
    ::_exit(fn());
  }
  int status = 0;
  if (child < 0 || ::waitpid(child, &status, 0) != child) return -2;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Something other than a regular file at either path of the fault log: the
// daemon's append refuses it without waiting on it (a FIFO would hold its
// main loop), and the reader of the faults command neither follows a link
// nor waits on a FIFO nor reads a device without end.
TEST(FaultLog, LinksAndFIFOsAtEitherPathAreRefusedWithoutWaiting) {
  struct Case {
    const char* what;
    const char* suffix;  // "" or ".1"
    int kind;            // 0 FIFO, 1 link to /dev/zero, 2 link to a real fault log, 3 directory
  } cases[] = {
      {"FIFO at the file", "", 0},      {"FIFO at the older half", ".1", 0},
      {"link to /dev/zero", "", 1},     {"link to /dev/zero at the older half", ".1", 1},
      {"link to a fault log", "", 2},   {"link to a fault log at the older half", ".1", 2},
      {"directory at the file", "", 3},
  };
  for (const auto& c : cases) {
    testutil::TempDir dir;
    const std::string path = dir / "lve-faults.jsonl", at = path + c.suffix, real = dir / "real.jsonl";
    testutil::WriteFile(real, store::EncodeSnapshot(Alice(kNoon)) + "\n");
    switch (c.kind) {
      case 0: ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0) << c.what; break;
      case 1: fs::create_symlink("/dev/zero", at); break;
      case 2: fs::create_symlink(real, at); break;
      default: fs::create_directory(at);
    }
    EXPECT_EQ(InChild([&] { return store::ReadFaultLog(path) ? 1 : 0; }), 0) << c.what;
    if (c.suffix[0] == 0) {
      EXPECT_EQ(InChild([&] { return store::AppendFaultLog(path, {store::EncodeSnapshot(Bob(kNoon))}) ? 1 : 0; }), 0)
          << c.what;
    }
  }
}

// A controller's account name of megabytes (and command lines of control
// characters) keeps one record within kMaxFaultRecord, so the two halves
// keep their bound; a well-formed name stays whole.
TEST(FaultLog, OneRecordIsBounded) {
  struct Case {
    std::string name;
    bool cut;
  } cases[] = {
      {std::string(5 << 20, 'm'), true},
      {std::string(300, '\x01'), true},
      {std::string(store::kSnapshotName, 'a'), false},
      {"Alice.Smith", false},
  };
  for (const auto& c : cases) {
    sampler::Snapshot s = Alice(kNoon);
    s.Account = c.name;
    s.Procs.resize(sampler::kSnapshotProcs, s.Procs[1]);
    for (auto& p : s.Procs) p.Cmd = std::string(sampler::kSnapshotCmd, '\x02');
    std::string line = store::EncodeSnapshot(s);
    EXPECT_LE(line.size(), store::kMaxFaultRecord) << c.name.size();
    auto back = store::DecodeSnapshot(line);
    ASSERT_TRUE(back);
    if (c.cut)
      EXPECT_EQ(back->Account, base::Cut(c.name, store::kSnapshotName)) << c.name.size();
    else
      EXPECT_EQ(back->Account, c.name);
  }
  testutil::TempDir dir;
  const std::string path = dir / "lve-faults.jsonl";
  sampler::Snapshot big = Alice(kNoon);
  big.Account = std::string(5 << 20, 'm');
  ASSERT_TRUE(store::AppendFaultLog(path, {store::EncodeSnapshot(big)}));
  EXPECT_LE(fs::file_size(path), store::kMaxFaultRecord);
}

}  // namespace
