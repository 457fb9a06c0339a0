#include "agent/backlog.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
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

// Puts content in place of the window file at `file`, under the name its
// digest gives: what anyone who can write the directory can do.
void Forge(const fs::path& file, const std::string& content) {
  char name[64];
  std::string seq = file.filename().string().substr(0, file.filename().string().find('-'));
  std::snprintf(name, sizeof name, "%s-%016llx.json", seq.c_str(),
                static_cast<unsigned long long>(agent::Digest(content)));
  fs::remove(file);
  testutil::WriteFile(file.parent_path() / name, content);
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
       ": not a regular file"},
      {"a FIFO in a file's place",
       [](auto&, auto& f) {
         fs::remove(f[1]);
         ASSERT_EQ(::mkfifo(f[1].c_str(), 0600), 0);
       },
       {0, 2, 3},
       ": not a regular file"},
      {"a link in a file's place",
       [](auto& d, auto& f) {
         fs::rename(f[1], d.parent_path() / "elsewhere.json");
         fs::create_symlink(d.parent_path() / "elsewhere.json", f[1]);
       },
       {0, 2, 3},
       ": a symbolic link, not followed"},
      {"a sparse file of a TiB",
       [](auto&, auto& f) { fs::resize_file(f[2], uintmax_t{1} << 40); },
       {0, 1, 3},
       ": 1099511627776 bytes, more than 16777216"},
      {"forged: a report's keys and another window spliced in, the digest to match",
       [](auto&, auto& f) {
         std::string w = *records::EncodeWindow(Win(1));
         w.pop_back();  // the window's closing brace
         Forge(f[1], w + R"(}],"tasks":[{"id":"forged","status":"done"}],"windows":[{"start":"2024-05-01T12:00:00Z")" +
                         R"(,"end":"2024-05-01T12:01:00Z","accounts":{"mallory":{"samples":1}}})");
       },
       {0, 2, 3},
       "syntax error"},
      {"forged: keys a window does not have, the digest to match",
       [](auto&, auto& f) {
         std::string w = *records::EncodeWindow(Win(1));
         w.pop_back();
         Forge(f[1], w + R"(,"tasks":[{"id":"forged","status":"done"}],"current":{"mallory":{}}})");
       },
       {0, 1, 2, 3},
       "",
       0},  // the window itself is whole: encoded again, it goes out
      {"forged: not a window, the digest to match",
       [](auto&, auto& f) { Forge(f[1], R"({"accounts":{"mallory":{"samples":1}}})"); },
       {0, 2, 3},
       "window without a start or an end"},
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

// A window stored under the last sequence number there is: the next one
// would wrap to 0, sort before the others, and never be accepted. It is
// dropped at the restore, and the numbers go on from the windows before it.
TEST(Backlog, SequenceNumberWithoutRoomAfterItIsDropped) {
  Fixture f;
  {
    agent::Backlog b(f.dir, f.log);
    for (int i = 0; i < 2; i++) b.Add(Win(i));
  }
  Forge(f.dir / "18446744073709551615-x.json", *records::EncodeWindow(Win(9)));
  agent::Backlog b(f.dir, f.log);
  b.Add(Win(2));
  EXPECT_EQ(Body(b), Want({0, 1, 2}));
  EXPECT_EQ(b.Newest(), 3u);
  auto warns = f.lines.With("level=WARN");
  ASSERT_EQ(warns.size(), 1u);
  EXPECT_NE(warns[0].find("msg=\"report window dropped\" err=\"" + f.dir.string() + "/18446744073709551615-"),
            std::string::npos)
      << warns[0];
  EXPECT_NE(warns[0].find(".json: sequence number beyond 999999999999\""), std::string::npos) << warns[0];
  b.Accept(b.Newest());
  EXPECT_EQ(Body(b), Want({}));
  EXPECT_TRUE(Files(f.dir).empty());
}

// Something else in the store directory's place: a link is not written
// through (its target gets nothing), a FIFO holds nothing up; the windows
// stay in memory with the one warning, and go out as usual.
TEST(Backlog, StoreDirectoryReplacedIsNotUsed) {
  struct Case {
    const char* name;
    std::function<void(const fs::path& dir, const fs::path& elsewhere)> plant;
    std::string err;
  } cases[] = {
      {"a link to a directory", [](auto& d, auto& e) { fs::create_symlink(e, d); }, ": a symbolic link, not followed"},
      {"a FIFO", [](auto& d, auto&) { ASSERT_EQ(::mkfifo(d.c_str(), 0600), 0); }, ": not a directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    const fs::path elsewhere = f.tmp / "elsewhere";
    fs::create_directory(elsewhere);
    c.plant(f.dir, elsewhere);
    agent::Backlog b(f.dir, f.log);
    for (int i = 0; i < 2; i++) b.Add(Win(i));
    EXPECT_EQ(Body(b), Want({0, 1}));
    auto warns = f.lines.With("level=WARN");
    ASSERT_EQ(warns.size(), 1u);
    EXPECT_NE(warns[0].find("msg=\"report backlog not kept on disk; windows stay in memory\" err=\"open " +
                            f.dir.string() + c.err + "\""),
              std::string::npos)
        << warns[0];
    EXPECT_TRUE(fs::is_empty(elsewhere));
    b.Accept(b.Newest());
    EXPECT_EQ(b.size(), 0u);
  }
}

}  // namespace
