#include "agent/backlog.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "daemon_harness.h"
#include "testutil.h"

namespace {

namespace fs = std::filesystem;
using samplertest::At;

records::Window Win(int i) {
  records::Stat st{records::Usage{i + 0.125, static_cast<uint64_t>(i) * 4096, i, i, 1.0 / 3, 0}, {}, {}, i};
  return records::Window{At(i * 60).UTC(), At(i * 60 + 60).UTC(), {{"user" + std::to_string(i), st}}};
}

// The body a report gets from the backlog, and the one it should get: the
// windows `want` of Win encoded with the rest of a report.
std::string Body(agent::Backlog& b) {
  return records::EncodeRequest(records::Request{}, b.Encoded()).value_or("failed");
}
std::string Want(const std::vector<int>& want) {
  records::Request r;
  for (int i : want) r.Windows.push_back(Win(i));
  return records::EncodeRequest(r).value_or("failed");
}

// The window files, oldest first.
std::vector<fs::path> Files(const fs::path& dir) {
  std::vector<fs::path> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path());
  std::sort(out.begin(), out.end());
  return out;
}

struct Fixture {
  testutil::TempDir tmp;
  fs::path dir = tmp / "lve-backlog";
  daemontest::Lines lines;
  base::Logger log{base::Level::kDebug, lines.Sink(), [] { return At(0); }};
};

// Four windows stored, the store spoilt, the agent restarted: the windows
// that are whole go out in order, a spoilt one is dropped with a warning
// (and its file removed) instead of spoiling the report.
TEST(Backlog, SpoiltStoreAfterARestart) {
  struct Case {
    const char* name;
    std::function<void(const fs::path& dir, const std::vector<fs::path>& files)> spoil;
    std::vector<int> kept;
    std::string warning;   // part of the one warning expected, if any
    uint64_t dropped = 1;  // windows counted as lost
  } cases[] = {
      {"untouched", [](auto&, auto&) {}, {0, 1, 2, 3}, "", 0},
      {"content replaced by another window",
       [](auto&, auto& f) { testutil::WriteFile(f[1], *records::EncodeWindow(Win(7))); },
       {0, 2, 3},
       ": content does not match its digest"},
      {"truncated", [](auto&, auto& f) { fs::resize_file(f[2], fs::file_size(f[2]) / 2); }, {0, 1, 3}, "digest"},
      {"emptied", [](auto&, auto& f) { testutil::WriteFile(f[0], ""); }, {1, 2, 3}, "digest"},
      {"zeros appended",
       [](auto&, auto& f) { fs::resize_file(f[3], fs::file_size(f[3]) + 4096); },
       {0, 1, 2},
       "digest"},
      {"a directory in a file's place",
       [](auto&, auto& f) {
         fs::remove(f[1]);
         fs::create_directory(f[1]);
       },
       {0, 2, 3},
       ""},
      {"foreign files and a torn write",
       [](auto& d, auto& f) {
         testutil::WriteFile(d / "notes.txt", "x");
         testutil::WriteFile(d / "12-nothex.json", "{");
         testutil::WriteFile(d / "000000000009-0123456789abcdef.json.tmp", "{\"start\":");
         fs::rename(f[3], f[3].string() + ".tmp");
       },
       {0, 1, 2},
       "",
       2},  // the torn write was a window too
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    {
      agent::Backlog b(f.dir, f.log);
      for (int i = 0; i < 4; i++) b.Add(Win(i));
      ASSERT_EQ(Files(f.dir).size(), 4u);
    }
    c.spoil(f.dir, Files(f.dir));
    agent::Backlog b(f.dir, f.log);
    b.Restore();
    EXPECT_EQ(Body(b), Want(c.kept));
    EXPECT_EQ(b.size(), c.kept.size());
    EXPECT_EQ(b.dropped(), c.dropped);
    auto warns = f.lines.With("level=WARN");
    if (c.warning.empty()) {
      EXPECT_TRUE(warns.empty()) << warns[0];
    } else {
      ASSERT_EQ(warns.size(), 1u);
      EXPECT_NE(warns[0].find("msg=\"report window dropped\" err="), std::string::npos) << warns[0];
      EXPECT_NE(warns[0].find(c.warning), std::string::npos) << warns[0];
    }
    // What was dropped stays dropped; foreign files are left alone.
    EXPECT_EQ(Body(b), Want(c.kept));
    EXPECT_EQ(f.lines.With("level=WARN").size(), warns.size());
    EXPECT_FALSE(fs::exists(f.dir / "000000000009-0123456789abcdef.json.tmp"));
    b.Accept(b.Newest());
    EXPECT_EQ(Body(b), Want({}));
    for (const auto& p : Files(f.dir))
      EXPECT_TRUE(p.filename() == "notes.txt" || p.filename() == "12-nothex.json" || fs::is_directory(p)) << p;
  }
}

// A store that cannot be written warns once and keeps the windows in
// memory; once it works again new windows go to disk, and only those
// survive a restart.
TEST(Backlog, BrokenStoreFallsBackToMemory) {
  Fixture f;
  testutil::WriteFile(f.dir, "in the way");
  agent::Backlog b(f.dir, f.log);
  for (int i = 0; i < 3; i++) b.Add(Win(i));
  EXPECT_EQ(Body(b), Want({0, 1, 2}));
  auto warns = f.lines.With("level=WARN");
  ASSERT_EQ(warns.size(), 1u);
  EXPECT_NE(warns[0].find("msg=\"report backlog not kept on disk; windows stay in memory\" err="), std::string::npos)
      << warns[0];
  EXPECT_NE(warns[0].find("not a directory"), std::string::npos) << warns[0];

  fs::remove(f.dir);
  b.Add(Win(3));
  EXPECT_EQ(Body(b), Want({0, 1, 2, 3}));
  EXPECT_EQ(Files(f.dir).size(), 1u);
  EXPECT_EQ(daemontest::Mode(f.dir), 0700u);
  EXPECT_EQ(daemontest::Mode(Files(f.dir)[0]), 0600u);

  agent::Backlog after(f.dir, f.log);
  after.Restore();
  EXPECT_EQ(Body(after), Want({3}));
  // A failure after a success is reported again.
  fs::remove_all(f.dir);
  testutil::WriteFile(f.dir, "in the way");
  b.Add(Win(4));
  EXPECT_EQ(f.lines.With("level=WARN").size(), 2u);
  b.Accept(b.Newest());
  EXPECT_EQ(b.size(), 0u);
}

// The bound holds for what a restart finds: a store of more windows than
// the bound (say, from a build that kept more) gives the newest ones.
TEST(Backlog, RestoreKeepsTheNewestWithinTheBound) {
  Fixture f;
  {
    agent::Backlog b(f.dir, f.log, 8);
    for (int i = 0; i < 8; i++) b.Add(Win(i));
  }
  agent::Backlog b(f.dir, f.log, 5);
  b.Restore();
  EXPECT_EQ(Body(b), Want({3, 4, 5, 6, 7}));
  EXPECT_EQ(Files(f.dir).size(), 5u);
  EXPECT_EQ(f.lines.With("msg=\"report windows restored\" windows=5 dir=" + f.dir.string() + "\n").size(), 1u);
  b.Add(Win(8));
  EXPECT_EQ(Body(b), Want({4, 5, 6, 7, 8}));
  EXPECT_EQ(b.dropped(), 4u);
  // Accepting up to a window keeps the later ones.
  b.Accept(b.Newest() - 2);
  EXPECT_EQ(Body(b), Want({7, 8}));
  EXPECT_EQ(Files(f.dir).size(), 2u);
}

}  // namespace
