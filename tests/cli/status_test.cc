#include "cli/status.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "cli/format.h"
#include "store/statusfile.h"
#include "testutil.h"

namespace {

using testutil::ZoneGuard;

struct Outcome {
  base::Status st;
  int flagExit;
  std::string out, err;
};

// 2025-03-01T10:00:05Z, when the table fixture was written.
constexpr int64_t kFixtureTime = 1740823205;

// The fixture read one second after it was written, without a
// configuration (the default sample interval of 5 s), not on a terminal.
cli::StatusHost Host(const std::string& path, const cli::WatchWait& wait = {}) {
  cli::StatusHost h;
  h.statusPath = path;
  h.configPath = "/nonexistent/agent.json";
  h.now = [] { return base::Time{kFixtureTime + 1, 0, 0, 0}; };
  h.wait = wait;
  return h;
}

Outcome RunWith(const std::vector<std::string>& args, const cli::StatusHost& host) {
  std::ostringstream out, err;
  Outcome o;
  o.st = cli::RunStatus(args, out, err, &o.flagExit, host);
  o.out = out.str();
  o.err = err.str();
  return o;
}

Outcome RunCmd(const std::vector<std::string>& args, const std::string& path, const cli::WatchWait& wait = {}) {
  return RunWith(args, Host(path, wait));
}

std::string TableFixture() { return testutil::Fixture("status/table.json"); }

// An indented document as -watch -json writes it: on one line.
std::string OneLine(const std::string& doc) {
  auto sf = store::DecodeStatus(doc);
  if (!sf) return "undecodable: " + sf.error().message();
  auto line = store::EncodeStatus(*sf, 0);
  return line ? *line + "\n" : "unencodable";
}

const char kSummary[] =
    "varnholt-lve 1.0.3 · updated 12:00:05 · enabled=true · placement=events · moved=7\n"
    "last report error: post https://panel.example/api/agent/v1/lve/report: context deadline exceeded\n";
const char kHeader[] = "   USER   UID  CPU%  lCPU    MEM  lMEM  EP  lEP  NPROC  lNPROC   IO/s   lIO  IOPS  lIOPS\n";
const char kAlice[] = "  alice  1001  12.3  150%   1.5M  512M   3   20     10     100  1024B  9.5M     4   1000\n";
const char kBobUpper[] = "    Bob  1002   5.0  100%     0B    1G   1    ∞      2       ∞   512B     ∞     0      ∞\n";
const char kBob[] = "    bob  1003   5.0     ∞     1K     ∞   0    ∞      1       ∞     2K     ∞     0      ∞\n";
const char kCarol[] = "  carol  1004   5.0     ∞   512M     ∞   5    ∞      0       ∞     0B     ∞     7      ∞\n";
const char kDave[] = "   dave   990   0.0     ∞  2048T     ∞   0    ∞     50       ∞     0B     ∞     0      ∞\n";

TEST(StatusTable, SortedByCPUWithTiesInByteOrderAndLocalTime) {
  // The file says 10:00:05 UTC; a host in UTC+2 shows 12:00:05.
  ZoneGuard zone("EET-2");
  auto o = RunCmd({}, TableFixture());
  ASSERT_TRUE(o.st) << o.st.error().message();
  EXPECT_EQ(o.flagExit, -1);
  EXPECT_EQ(o.out, std::string(kSummary) + kHeader + kAlice + kBobUpper + kBob + kCarol + kDave);
  EXPECT_EQ(o.err, "");
  // A sort word outside the list sorts by CPU; the table keeps its bytes
  // and standard error says so.
  auto odd = RunCmd({"-sort", "bogus"}, TableFixture());
  ASSERT_TRUE(odd.st);
  EXPECT_EQ(odd.out, o.out);
  EXPECT_EQ(odd.err, "varnholt-lve: warning: sorted by cpu: \"bogus\" is not one of cpu|mem|ep|nproc|io|iops\n");
}

TEST(StatusTable, SortByOtherFigures) {
  ZoneGuard zone("EET-2");
  std::string head = std::string(kSummary) + kHeader;
  struct Case {
    std::string key, rows;
  } cases[] = {
      {"mem", std::string(kDave) + kCarol + kAlice + kBob + kBobUpper},
      {"ep", std::string(kCarol) + kAlice + kBobUpper + kBob + kDave},
      {"nproc", std::string(kDave) + kAlice + kBobUpper + kBob + kCarol},
      {"io", std::string(kBob) + kAlice + kBobUpper + kCarol + kDave},
      {"iops", std::string(kCarol) + kAlice + kBobUpper + kBob + kDave},
  };
  for (const auto& c : cases) {
    auto o = RunCmd({"--sort=" + c.key}, TableFixture());
    ASSERT_TRUE(o.st) << c.key;
    EXPECT_EQ(o.out, head + c.rows) << c.key;
  }
}

TEST(StatusTable, NoAccountsAndNoErrorLine) {
  ZoneGuard zone("UTC0");
  auto o = RunCmd({}, testutil::Fixture("status/empty.json"));
  ASSERT_TRUE(o.st);
  EXPECT_EQ(o.out, "varnholt-lve 1.0.3 · updated 22:30:00 · enabled=false · placement=off · moved=0\n"
                   "  USER  UID  CPU%  lCPU  MEM  lMEM  EP  lEP  NPROC  lNPROC  IO/s  lIO  IOPS  lIOPS\n");
}

TEST(StatusTable, OneAccountByNameTrailingWordsIgnored) {
  ZoneGuard zone("EET-2");
  // "alice -json": flags stop at the name, so -json is a trailing word.
  auto o = RunCmd({"alice", "-json"}, TableFixture());
  ASSERT_TRUE(o.st);
  EXPECT_EQ(o.out, std::string(kSummary) +
                       "   USER   UID  CPU%  lCPU   MEM  lMEM  EP  lEP  NPROC  lNPROC   IO/s   lIO  IOPS  lIOPS\n"
                       "  alice  1001  12.3  150%  1.5M  512M   3   20     10     100  1024B  9.5M     4   1000\n");
}

TEST(StatusJSON, OneAccountIndented) {
  auto o = RunCmd({"-json", "alice"}, TableFixture());
  ASSERT_TRUE(o.st);
  EXPECT_EQ(o.out, R"({
  "version": "1.0.3",
  "updated": "2025-03-01T10:00:05Z",
  "enabled": true,
  "placement": "events",
  "moved": 7,
  "last_report_ok": "2025-03-01T11:59:00+02:00",
  "last_error": "post https://panel.example/api/agent/v1/lve/report: context deadline exceeded",
  "accounts": {
    "alice": {
      "uid": 1001,
      "usage": {
        "cpu": 12.34,
        "mem": 1572864,
        "ep": 3,
        "nproc": 10,
        "io": 1023.99,
        "iops": 4.4
      },
      "limits": {
        "cpu_percent": 150,
        "memory_mb": 512,
        "tasks": 100,
        "io_mbps": 10,
        "iops": 1000,
        "entry_procs": 20
      }
    }
  }
}
)");
}

TEST(StatusJSON, EmptyAccountsAndNoError) {
  auto o = RunCmd({"-json"}, testutil::Fixture("status/empty.json"));
  ASSERT_TRUE(o.st);
  EXPECT_EQ(o.out, R"({
  "version": "1.0.3",
  "updated": "2025-03-01T22:30:00Z",
  "enabled": false,
  "placement": "off",
  "moved": 0,
  "last_report_ok": "0001-01-01T00:00:00Z",
  "accounts": {}
}
)");
}

TEST(StatusErrors, MessagesAndNothingOnStandardOutput) {
  testutil::TempDir dir;
  testutil::WriteFile(dir / "bad.json", "{\"version\":");
  testutil::WriteFile(dir / "badtype.json", "{\"accounts\":{\"x\":{\"usage\":{\"cpu\":\"high\"}}}}");
  struct Case {
    std::vector<std::string> args;
    std::string path, message;
  } cases[] = {
      {{}, dir / "missing.json", "no live data: is varnholt-lve running? (systemctl status varnholt-lve)"},
      {{}, dir.path(), "open " + dir.path() + ": not a regular file"},
      {{"zed"}, TableFixture(), "account zed is not managed on this node"},
      {{"-json", "zed"}, TableFixture(), "account zed is not managed on this node"},
      {{},
       dir / "bad.json",
       "parse error at line 1, column 12: syntax error while parsing value - unexpected end of input; expected '[', "
       "'{', or a literal"},
      {{}, dir / "badtype.json", "json: cannot unmarshal string into field accounts.usage.cpu of type float64"},
  };
  for (const auto& c : cases) {
    auto o = RunCmd(c.args, c.path);
    ASSERT_FALSE(o.st) << c.path;
    EXPECT_EQ(o.st.error().message(), c.message);
    EXPECT_EQ(o.out, "") << c.message;
    EXPECT_EQ(o.err, "") << c.message;
    EXPECT_EQ(o.flagExit, -1);
  }
}

TEST(StatusErrors, FlagsEndTheCommand) {
  auto bad = RunCmd({"-bogus"}, TableFixture());
  ASSERT_TRUE(bad.st);
  EXPECT_EQ(bad.flagExit, 2);
  EXPECT_EQ(bad.out, "");
  EXPECT_EQ(bad.err.rfind("flag provided but not defined: -bogus\nUsage of status:\n", 0), 0u) << bad.err;

  auto help = RunCmd({"-h"}, TableFixture());
  ASSERT_TRUE(help.st);
  EXPECT_EQ(help.flagExit, 0);
  EXPECT_EQ(help.out, "");
  EXPECT_NE(help.err.find("  -sort string\n    \tsort by cpu|mem|ep|nproc|io|iops (default \"cpu\")\n"),
            std::string::npos)
      << help.err;
}

TEST(StatusErrors, WriteFailureIsTheResult) {
  std::ostringstream out, err;
  out.setstate(std::ios::badbit);
  int flagExit;
  auto st = cli::RunStatus({}, out, err, &flagExit, Host(TableFixture()));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message().rfind("write: ", 0), 0u) << st.error().message();
}

TEST(StatusWatch, RedrawsUntilToldToStop) {
  ZoneGuard zone("EET-2");
  std::vector<int64_t> waits;
  auto wait = [&](int64_t s) {
    waits.push_back(s);
    return waits.size() < 2;
  };
  auto host = Host(TableFixture(), wait);
  host.terminal = true;
  auto o = RunWith({"-watch", "3", "alice"}, host);
  ASSERT_TRUE(o.st);
  auto plain = RunCmd({"alice"}, TableFixture());
  std::string frame = "\x1b[H\x1b[2J" + plain.out;
  EXPECT_EQ(o.out, frame + frame);
  EXPECT_EQ(waits, (std::vector<int64_t>{3, 3}));

  // A failure while watching ends the command with its error.
  testutil::TempDir dir;
  auto gone = RunCmd({"-watch", "1"}, dir / "missing.json", wait);
  ASSERT_FALSE(gone.st);
  EXPECT_EQ(gone.out, "");
}

TEST(StatusWatch, SignalEndsTheLoopWithSuccess) {
  testutil::TempDir dir;
  std::string outPath = dir / "out";
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    std::ofstream out(outPath);
    std::ostringstream err;
    int flagExit;
    auto host = Host(TableFixture());
    host.wait = nullptr;  // the real wait on signals
    host.terminal = true;
    auto st = cli::RunStatus({"-watch", "60"}, out, err, &flagExit, host);
    _exit(st ? 0 : 1);
  }
  // Signals are held from before the first frame, so once it is there a
  // SIGTERM must end the wait rather than the process.
  std::string seen;
  for (int i = 0; i < 500 && seen.find("lIOPS") == std::string::npos; i++) {
    usleep(10000);
    std::ifstream in(outPath);
    seen.assign(std::istreambuf_iterator<char>(in), {});
  }
  ASSERT_NE(seen.find("\x1b[H\x1b[2J"), std::string::npos);
  kill(pid, SIGTERM);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

// A pipe or a file gets no screen control: frames follow each other, tables
// split by an empty line, JSON as one document per refresh.
TEST(StatusWatch, IntoAPipeNoEscapeCodes) {
  ZoneGuard zone("EET-2");
  int frames = 0;
  auto twice = [&](int64_t) { return ++frames < 2; };
  auto plain = RunCmd({"alice"}, TableFixture());
  auto table = RunCmd({"-watch", "2", "alice"}, TableFixture(), twice);
  ASSERT_TRUE(table.st);
  EXPECT_EQ(table.out, plain.out + "\n" + plain.out);
  EXPECT_EQ(table.err, "");

  // JSON: the one-shot document, one line per refresh.
  frames = 0;
  auto doc = RunCmd({"-json", "alice"}, TableFixture());
  auto json = RunCmd({"-json", "-watch", "2", "alice"}, TableFixture(), twice);
  ASSERT_TRUE(json.st);
  const std::string line = OneLine(doc.out);
  EXPECT_EQ(line.find('\n'), line.size() - 1);
  EXPECT_EQ(json.out, line + line);

  // JSON stays plain documents on a terminal too, keyboard or not.
  frames = 0;
  auto host = Host(TableFixture(), twice);
  host.terminal = host.keyboard = true;
  auto tty = RunWith({"-json", "-watch", "2", "alice"}, host);
  EXPECT_EQ(tty.out, json.out);
  for (const auto& o : {table, json, tty}) EXPECT_EQ(o.out.find('\x1b'), std::string::npos) << o.out;
}

// A table watched on a terminal with a keyboard: the keys typed (-1: told
// to stop) and the frames they give, cut to the terminal's size.
struct Screen {
  Outcome o;
  std::vector<std::string> frames;  // each without the clearing codes
  std::vector<int64_t> waits;       // periods asked of the keyboard
};

Screen Watched(const std::vector<std::string>& args, cli::TermSize size, const std::vector<int>& keys) {
  Screen sc;
  auto host = Host(TableFixture(), [](int64_t) { return ADD_FAILURE() << "waited as a pipe does", false; });
  host.terminal = host.keyboard = true;
  size_t next = 0;
  host.keys = {[=] { return size; },
               [&](int64_t s) {
                 sc.waits.push_back(s);
                 return next < keys.size() ? keys[next++] : -1;
               }};
  sc.o = RunWith(args, host);
  const std::string clear = "\x1b[H\x1b[2J";
  for (size_t at = sc.o.out.find(clear); at != std::string::npos;) {
    size_t end = sc.o.out.find(clear, at + clear.size());
    sc.frames.push_back(sc.o.out.substr(at + clear.size(), end == std::string::npos ? end : end - at - clear.size()));
    at = end;
  }
  return sc;
}

std::string KeysLine(int secs, const std::string& sort) {
  return "every " + std::to_string(secs) + "s · sorted by " + sort +
         " · q quit · sort: c cpu m mem e ep n nproc i io o iops\n";
}

TEST(StatusScreen, KeysSortAndRowsFitTheTerminal) {
  ZoneGuard zone("EET-2");
  const std::string byCPU = std::string(kHeader) + kAlice + kBobUpper + kBob + kCarol + kDave;
  const std::string byMem = std::string(kHeader) + kDave + kCarol + kAlice + kBob + kBobUpper;
  const std::string byEP = std::string(kHeader) + kCarol + kAlice + kBobUpper + kBob + kDave;
  const std::string note = "sorted by cpu: \"rss\" is not one of cpu|mem|ep|nproc|io|iops\n";
  const struct {
    std::vector<std::string> args;
    cli::TermSize size;
    std::vector<int> keys;
    std::vector<std::string> frames;
    int64_t secs = 2;  // the refresh period
  } cases[] = {
      {{"-watch", "7"}, {50, 0}, {'q'}, {KeysLine(7, "cpu") + kSummary + byCPU}, 7},
      {{"-watch", "7"}, {0, 0}, {3}, {KeysLine(7, "cpu") + kSummary + byCPU}, 7},  // size unknown; Ctrl-C
      // A sort key redraws at once, another key keeps the sort.
      {{"-watch", "2"},
       {50, 0},
       {'m', 'x', -1},
       {KeysLine(2, "cpu") + kSummary + byCPU, KeysLine(2, "mem") + kSummary + byMem,
        KeysLine(2, "mem") + kSummary + byMem}},
      {{"-sort", "rss", "-watch", "2"},
       {50, 0},
       {'e', 0, 'Q'},
       {note + KeysLine(2, "cpu") + kSummary + byCPU, KeysLine(2, "ep") + kSummary + byEP,
        KeysLine(2, "ep") + kSummary + byEP}},
      // Four lines above the rows and the last line left empty.
      {{"-watch", "2"}, {10, 0}, {-1}, {KeysLine(2, "cpu") + kSummary + byCPU}},
      {{"-watch", "2"},
       {9, 0},
       {-1},
       {KeysLine(2, "cpu") + kSummary + kHeader + kAlice + kBobUpper + kBob + "(2 more below)\n"}},
      {{"-watch", "2"}, {7, 0}, {-1}, {KeysLine(2, "cpu") + kSummary + kHeader + kAlice + "(4 more below)\n"}},
      {{"-watch", "2"}, {6, 0}, {-1}, {KeysLine(2, "cpu") + kSummary + kHeader + "(5 more below)\n"}},
      {{"-watch", "2"}, {2, 0}, {-1}, {KeysLine(2, "cpu") + kSummary + kHeader + "(5 more below)\n"}},
      // Lines cut to the width, counted in characters.
      {{"-watch", "2", "alice"},
       {50, 16},
       {-1},
       {"every 2s · sorte\nvarnholt-lve 1.0\nlast report erro\n   USER  CPU%\n  alice  12.3\n"}},
  };
  for (const auto& c : cases) {
    std::string name = testing::PrintToString(c.args) + " rows " + std::to_string(c.size.rows);
    Screen sc = Watched(c.args, c.size, c.keys);
    ASSERT_TRUE(sc.o.st) << name;
    EXPECT_EQ(sc.frames, c.frames) << name;
    EXPECT_EQ(sc.o.err, "") << name;
    EXPECT_EQ(sc.waits, std::vector<int64_t>(c.frames.size(), c.secs)) << name;
  }
}

// At 80x20 the columns go from the right until the table fits, never the
// one sorted by: sorted by IOPS with `o`, IOPS stays in sight. Cells at or
// past their limit are marked, in reverse video under NO_COLOR.
TEST(StatusScreen, TheSortColumnStaysAndCellsAtTheLimitAreMarked) {
  ZoneGuard zone("EET-2");
  testutil::TempDir dir;
  // bob at 255.9M of 256M is not at it; EP 4 of 4 and 100 IOPS of 100 are.
  testutil::WriteFile(dir / "status.json", R"({"version":"1.0.3","updated":"2025-03-01T10:00:05Z","enabled":true,
    "placement":"events","accounts":{"bob":{"uid":1002,"usage":{"cpu":10,"mem":268330598,"ep":4,"nproc":3,
    "io":0,"iops":100},"limits":{"memory_mb":256,"entry_procs":4,"iops":100}}}})");
  for (bool colour : {true, false}) {
    SCOPED_TRACE(colour ? "colour" : "NO_COLOR");
    auto host = Host(dir / "status.json", [](int64_t) { return ADD_FAILURE() << "waited as a pipe does", false; });
    host.terminal = host.keyboard = true;
    host.colour = colour;
    std::vector<int> keys = {'o', -1};
    size_t next = 0;
    host.keys = {[] { return cli::TermSize{20, 80}; }, [&](int64_t) { return next < keys.size() ? keys[next++] : -1; }};
    auto o = RunWith({"-watch", "2"}, host);
    ASSERT_TRUE(o.st);
    const std::string last = o.out.substr(o.out.rfind("\x1b[H\x1b[2J"));
    const std::string on = colour ? "\x1b[1;31m" : "\x1b[7m", off = colour ? "\x1b[22;39m" : "\x1b[27m";
    EXPECT_NE(last.find("sorted by iops"), std::string::npos);
    EXPECT_NE(last.find("IOPS"), std::string::npos) << last;
    EXPECT_NE(last.find(on + "4" + off), std::string::npos) << last;
    EXPECT_NE(last.find(on + "100" + off), std::string::npos) << last;
    EXPECT_NE(last.find("  255.9M"), std::string::npos) << "not at the limit: unmarked";
    if (!colour) {
      EXPECT_EQ(last.find("\x1b[1;31m"), std::string::npos);
    }
    // Every line fits the width, counted without the marks.
    std::istringstream lines(last);
    for (std::string line; std::getline(lines, line);) {
      std::string plain;
      for (size_t i = 0; i < line.size(); i++) {
        if (line[i] == '\x1b') {
          i = line.find_first_of("mJH", i);
          continue;
        }
        plain += line[i];
      }
      size_t chars = 0;
      for (unsigned char c : plain) chars += (c & 0xC0) != 0x80;
      EXPECT_LE(chars, 80u) << plain;
    }
  }
  // Narrower, sorted by IOPS: the columns between go, IOPS stays.
  auto host = Host(dir / "status.json", [](int64_t) { return false; });
  host.terminal = host.keyboard = true;
  host.keys = {[] { return cli::TermSize{20, 40}; }, [](int64_t) { return -1; }};
  auto o = RunWith({"-watch", "2", "-sort", "iops"}, host);
  EXPECT_NE(o.out.find("\n  USER   UID  CPU%  lCPU     MEM  IOPS\n"), std::string::npos) << o.out;
}

// Every refresh of a table shows the key it sorts by when the word given is
// not one; the one-shot table keeps its bytes and says nothing.
TEST(StatusWatch, ShowsTheSortKeyForAWordOutsideTheList) {
  ZoneGuard zone("EET-2");
  auto once = [](int64_t) { return false; };
  auto plain = RunCmd({"-sort", "rss"}, TableFixture());
  auto o = RunCmd({"-sort", "rss", "-watch", "1"}, TableFixture(), once);
  ASSERT_TRUE(o.st);
  EXPECT_EQ(o.out, "sorted by cpu: \"rss\" is not one of cpu|mem|ep|nproc|io|iops\n" + plain.out);
  auto known = RunCmd({"-sort", "mem", "-watch", "1"}, TableFixture(), once);
  EXPECT_EQ(known.out, RunCmd({"-sort", "mem"}, TableFixture()).out);
}

TEST(StatusWatch, RefusesAPeriodBelowOneSecond) {
  for (const std::string v : {"0", "-5"}) {
    bool waited = false;
    auto o = RunCmd({"-watch=" + v}, TableFixture(), [&](int64_t) { return waited = true, false; });
    ASSERT_TRUE(o.st) << v;
    EXPECT_EQ(o.flagExit, 2) << v;
    EXPECT_EQ(o.out, "");
    EXPECT_FALSE(waited);
    EXPECT_EQ(
        o.err.rfind(
            "invalid value \"" + v + "\" for flag -watch: must be a number of seconds above 0\nUsage of status:\n", 0),
        0u)
        << o.err;
  }
  // Not given at all is the one-shot table.
  auto once = RunCmd({}, TableFixture());
  EXPECT_EQ(once.flagExit, -1);
}

// The data's age against three sample intervals: of the default
// configuration when it loads, else of the default 5 s. Standard output
// keeps the table's bytes; the warning is one line on standard error.
TEST(StatusStale, OneWarningLineOnStandardErrorOnly) {
  ZoneGuard zone("EET-2");
  testutil::TempDir dir;
  testutil::WriteFile(dir / "agent.json",
                      R"({"controllers":["https://c.example"],"node_token":"t","lve":{"sample_seconds":10}})");
  const std::string hint =
      ", the daemon rewrites it every 5s: is varnholt-lve running? (systemctl status varnholt-lve)\n";
  struct Case {
    const char* name;
    int64_t age;
    bool config;
    std::string err;
  } cases[] = {
      {"fresh", 0, false, ""},
      {"three intervals exactly", 15, false, ""},
      {"just stale", 16, false, "varnholt-lve: warning: status data is 16s old" + hint},
      {"an hour and a bit", 3725, false, "varnholt-lve: warning: status data is 1h2m old" + hint},
      {"very old", 3 * 86400 + 4 * 3600 + 59, false, "varnholt-lve: warning: status data is 3d4h old" + hint},
      {"clock stepped back", -600, false, ""},
      {"configured 10s: fresh at 30s", 30, true, ""},
      {"configured 10s: stale at 31s", 31, true,
       "varnholt-lve: warning: status data is 31s old, the daemon rewrites it every 10s: is varnholt-lve running? "
       "(systemctl status varnholt-lve)\n"},
  };
  auto fresh = RunCmd({}, TableFixture());
  for (const auto& c : cases) {
    for (const std::vector<std::string>& args : {std::vector<std::string>{}, {"-json"}}) {
      auto host = Host(TableFixture());
      host.now = [&] { return base::Time{kFixtureTime + c.age, 0, 0, 0}; };
      if (c.config) host.configPath = dir / "agent.json";
      auto o = RunWith(args, host);
      ASSERT_TRUE(o.st) << c.name;
      EXPECT_EQ(o.err, c.err) << c.name;
      if (args.empty()) {
        EXPECT_EQ(o.out, fresh.out) << c.name;
      }
    }
  }
}

// Once stale, each table frame says how old the data is, on screen; JSON
// frames keep their documents and warn on standard error.
TEST(StatusStale, WatchShowsTheAge) {
  ZoneGuard zone("EET-2");
  auto host = Host(TableFixture(), [](int64_t) { return false; });
  host.now = [] { return base::Time{kFixtureTime + 78, 0, 0, 0}; };
  host.terminal = true;
  const std::string line =
      "status data is 1m18s old, the daemon rewrites it every 5s: is varnholt-lve running? (systemctl status "
      "varnholt-lve)\n";
  auto o = RunWith({"-watch", "5", "alice"}, host);
  ASSERT_TRUE(o.st);
  EXPECT_EQ(o.out, "\x1b[H\x1b[2J" + line + RunCmd({"alice"}, TableFixture()).out);
  EXPECT_EQ(o.err, "");
  auto json = RunWith({"-json", "-watch", "5", "alice"}, host);
  EXPECT_EQ(json.out, OneLine(RunCmd({"-json", "alice"}, TableFixture()).out));
  EXPECT_EQ(json.err, "varnholt-lve: warning: " + line);
}

// What the command ignores it now says, on standard error; standard output
// keeps its bytes.
TEST(StatusWarnings, IgnoredWordsAndSortKeysAreNamed) {
  ZoneGuard zone("EET-2");
  const std::string w = "varnholt-lve: warning: ";
  const std::string after = " (flags go before the account name)\n";
  struct Case {
    std::vector<std::string> args, same;  // same: the arguments it behaves as
    std::string err;
  } cases[] = {
      {{"alice", "-json"}, {"alice"}, w + "ignored: -json" + after},
      {{"alice", "bob"}, {"alice"}, w + "ignored: bob" + after},
      {{"-sort", "mem", "alice", "-json", "bob"}, {"-sort", "mem", "alice"}, w + "ignored: -json bob" + after},
      {{"alice", "\x1b[2J"}, {"alice"}, w + "ignored: \\x1b[2J" + after},
      {{"alice"}, {"alice"}, ""},
      {{"-sort", "rss"}, {}, w + "sorted by cpu: \"rss\" is not one of cpu|mem|ep|nproc|io|iops\n"},
      {{"-json", "-sort", "rss"}, {"-json"}, ""},  // JSON is not sorted
  };
  for (const auto& c : cases) {
    auto o = RunCmd(c.args, TableFixture());
    ASSERT_TRUE(o.st) << c.err;
    EXPECT_EQ(o.err, c.err);
    EXPECT_EQ(o.out, RunCmd(c.same, TableFixture()).out) << c.err;
  }
}

// -max-age makes old data an error after the output; -config names the
// configuration whose sample interval judges the age, and must load.
TEST(StatusMaxAge, OldDataFailsAfterTheOutput) {
  ZoneGuard zone("EET-2");
  testutil::TempDir dir;
  testutil::WriteFile(dir / "agent.json",
                      R"({"controllers":["https://c.example"],"node_token":"t","lve":{"sample_seconds":20}})");
  struct Case {
    std::vector<std::string> args;
    int64_t age;
    std::string failure;  // empty: success
  } cases[] = {
      {{"-max-age", "30s"}, 30, ""},
      {{"-max-age", "30s"}, 31, "status data is 31s old, the daemon rewrites it every 5s, older than -max-age 30s"},
      {{"-max-age=1h", "-json"}, 3599, ""},
      {{"-max-age", "1m", "-config", dir / "agent.json"},
       61,
       "status data is 1m1s old, the daemon rewrites it every 20s, older than -max-age 1m"},
      {{}, 86400, ""},  // without it old data only warns
      {{"-config", dir / "missing.json"}, 0, "open " + (dir / "missing.json") + ": no such file or directory"},
  };
  for (const auto& c : cases) {
    auto host = Host(TableFixture());
    host.now = [&] { return base::Time{kFixtureTime + c.age, 0, 0, 0}; };
    auto o = RunWith(c.args, host);
    EXPECT_EQ(o.flagExit, -1);
    if (c.failure.empty()) {
      EXPECT_TRUE(o.st) << o.st.error().message();
      continue;
    }
    ASSERT_FALSE(o.st) << c.failure;
    EXPECT_EQ(o.st.error().message(), c.failure);
    if (c.age > 0) {
      EXPECT_NE(o.out, "");  // printed first: the operator sees what is old
    }
  }
  auto bad = RunCmd({"-max-age", "soon"}, TableFixture());
  EXPECT_EQ(bad.flagExit, 2);
  EXPECT_EQ(bad.err.rfind("invalid value \"soon\" for flag -max-age: a duration such as 30s, 5m or 1h\n", 0), 0u)
      << bad.err;

  // The stale warning follows the configured interval too.
  auto host = Host(TableFixture());
  host.now = [] { return base::Time{kFixtureTime + 31, 0, 0, 0}; };
  EXPECT_EQ(RunWith({"-config", dir / "agent.json"}, host).err, "");
  EXPECT_NE(RunWith({}, host).err, "");
}

// Accounts shown whose limits are not in force get one line on standard
// error; all in force, or enforcement off, nothing.
TEST(StatusWarnings, LimitsNotInForce) {
  testutil::TempDir dir;
  auto write = [&](bool enabled) {
    testutil::WriteFile(dir / "lve-limits.json",
                        std::string(R"({"enabled":)") + (enabled ? "true" : "false") +
                            R"(,"accounts":{"alice":{"uid":1001,"state":"failed","error":"denied"},)"
                            R"("bob":{"uid":1003,"state":"pending"},"carol":{"uid":1004,"state":"applied"}}})");
  };
  const std::string w = "varnholt-lve: warning: ";
  struct Case {
    std::vector<std::string> args;
    bool enabled;
    std::string err;
  } cases[] = {
      {{}, true, w + "limits of 2 account(s) not in force: alice, bob (varnholt-lve limits)\n"},
      {{"-json"}, true, w + "limits of 2 account(s) not in force: alice, bob (varnholt-lve limits)\n"},
      {{"alice"}, true, w + "limits of 1 account(s) not in force: alice (varnholt-lve limits)\n"},
      {{"carol"}, true, ""},
      {{}, false, ""},
  };
  for (const auto& c : cases) {
    write(c.enabled);
    auto host = Host(TableFixture());
    host.enforcementPath = dir / "lve-limits.json";
    auto o = RunWith(c.args, host);
    ASSERT_TRUE(o.st);
    EXPECT_EQ(o.err, c.err) << testing::PrintToString(c.args);
    EXPECT_EQ(o.out, RunCmd(c.args, TableFixture()).out);
  }
  // No file (no daemon wrote one yet): nothing to say.
  auto host = Host(TableFixture());
  host.enforcementPath = dir / "missing.json";
  EXPECT_EQ(RunWith({}, host).err, "");
}

TEST(StatusStale, AgeForPeople) {
  struct Case {
    int64_t s;
    const char* want;
  } cases[] = {{0, "0s"},         {59, "59s"},      {60, "1m0s"},
               {78, "1m18s"},     {3599, "59m59s"}, {3600, "1h0m"},
               {86399, "23h59m"}, {86400, "1d0h"},  {400 * 86400 + 7200, "400d2h"}};
  for (const auto& c : cases) EXPECT_EQ(cli::FormatAge(c.s), c.want) << c.s;
}

// Names and error texts come from the controller: their control characters
// are shown escaped, so they cannot clear the screen, retitle the window or
// draw a row of their own, and the columns still line up.
TEST(StatusTable, ControlCharactersEscaped) {
  ZoneGuard zone("UTC0");
  store::StatusFile sf;
  sf.Version = "1.0.3";
  sf.Updated = base::Time{kFixtureTime, 0, 0, 0};
  sf.Placement = "off";
  sf.LastError = "controller said: 500\r\n  root  0  99.9\x1b[2J";
  sf.Accounts["ev\x1b]0;owned\x07il"] = {1001, {}, {}};
  sf.Accounts["new\nline"] = {1002, {}, {}};
  sf.Accounts["tab\tc\xc2\x9b"] = {1003, {}, {}};
  testutil::TempDir dir;
  testutil::WriteFile(dir / "s.json", *store::EncodeStatus(sf, 0));
  const std::string want =
      "varnholt-lve 1.0.3 · updated 10:00:05 · enabled=false · placement=off · moved=0\n"
      "last report error: controller said: 500\\r\\n  root  0  99.9\\x1b[2J\n"
      "                USER   UID  CPU%  lCPU  MEM  lMEM  EP  lEP  NPROC  lNPROC  IO/s  lIO  IOPS  lIOPS\n"
      "  ev\\x1b]0;owned\\ail  1001   0.0     ∞   0B     ∞   0    ∞      0       ∞    0B    ∞     0      ∞\n"
      "           new\\nline  1002   0.0     ∞   0B     ∞   0    ∞      0       ∞    0B    ∞     0      ∞\n"
      "        tab\\tc\\u009b  1003   0.0     ∞   0B     ∞   0    ∞      0       ∞    0B    ∞     0      ∞\n";
  auto o = RunCmd({}, dir / "s.json");
  ASSERT_TRUE(o.st) << o.st.error().message();
  EXPECT_EQ(o.out, want);
  // The same in every refresh of -watch; JSON escapes on its own.
  auto w = RunCmd({"-watch", "1"}, dir / "s.json", [](int64_t) { return false; });
  EXPECT_EQ(w.out, want);
  auto j = RunCmd({"-json"}, dir / "s.json");
  EXPECT_NE(j.out.find(R"("ev\u001b]0;owned\u0007il")"), std::string::npos) << j.out;
  for (const auto& text : {o.out, j.out})
    for (char c : text) EXPECT_TRUE(static_cast<unsigned char>(c) >= 0x20 || c == '\n') << int(c);
}

TEST(Human, UnitsAndDecimals) {
  struct Case {
    double v;
    const char* want;
  } cases[] = {
      {0, "0B"},    {512, "512B"},  {1023.99, "1024B"},  // formats as 1024.0 before the unit would change
      {1024, "1K"}, {1536, "1.5K"}, {1572864, "1.5M"},  {10 * 1048576.0, "10M"}, {2048 * std::pow(1024.0, 4), "2048T"},
  };
  for (const auto& c : cases) EXPECT_EQ(cli::human(c.v), c.want) << c.v;
  EXPECT_EQ(cli::limMB(512), "512M");
  EXPECT_EQ(cli::limIO(10), "9.5M");
  EXPECT_EQ(cli::lim(150, "%"), "150%");
  for (int64_t none : {0, -1}) {
    EXPECT_EQ(cli::lim(none, "%"), "∞");
    EXPECT_EQ(cli::limMB(none), "∞");
    EXPECT_EQ(cli::limIO(none), "∞");
  }
}

}  // namespace
