// Files planted where the daemon keeps its own (by a bad restore, an earlier
// bug, another root process): a FIFO, a link, a directory, a sparse file of
// a TiB, a window under the last sequence number, forged window content.
// The built program runs on each, in a private /run: it says what it
// refused, goes on sampling and reporting, and stops at once on SIGTERM;
// the operator's commands answer at once, naming the path.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "agent/backlog.h"
#include "fault_node.h"

namespace faults {
namespace {

namespace fs = std::filesystem;

std::string Binary() {
  const char* b = getenv("LVE_BINARY");
  return b ? b : "./varnholt-lve";
}

// The program in a private mount namespace with a fresh tmpfs over /run,
// after `plant` (shell commands, run there) has put its files in place.
std::vector<std::string> InPrivateRunAfter(const std::string& plant, const std::vector<std::string>& argv) {
  std::vector<std::string> out = {
      "/usr/bin/unshare",
      "--mount",
      "--propagation",
      "private",
      "/bin/sh",
      "-c",
      "mount -t tmpfs -o mode=0755 lve-test-run /run && mkdir -m 0700 /run/varnholt && " + plant + " && exec \"$@\"",
      "sh"};
  out.insert(out.end(), argv.begin(), argv.end());
  return out;
}

std::string Quoted(const std::string& s) { return "'" + s + "'"; }

// Shell commands that put one kind of thing at a path.
std::string Fifo(const std::string& at) { return "mkfifo " + Quoted(at); }
std::string Link(const std::string& at, const std::string& to) { return "ln -s " + Quoted(to) + " " + Quoted(at); }
std::string Dir(const std::string& at) { return "mkdir " + Quoted(at); }
std::string Sparse(const std::string& at) { return "truncate -s 1T " + Quoted(at); }

// A window file named for its content, as the backlog names its own.
std::string WindowName(uint64_t seq, const std::string& content) {
  char name[64];
  std::snprintf(name, sizeof name, "%012llu-%016llx.json", static_cast<unsigned long long>(seq),
                static_cast<unsigned long long>(agent::Digest(content)));
  return name;
}

const char kAnswer[] = R"({"enabled":false,"accounts":[{"username":"alice","uid":1001,"limits":{"cpu_percent":50}}],)"
                       R"("report_seconds":1})";

// One daemon on its own fake host and state directory.
struct Planted {
  std::string name;
  std::string warning;  // a part of the line that tells of it; empty: nothing to tell
  std::string token;
  testutil::TempDir dir;
  samplertest::FakeHost host;
  std::unique_ptr<testutil::Child> child;

  std::string State(const std::string& rel = "") const { return dir / ("state/" + rel); }
  std::string Victim() const { return dir / "victim"; }
};

// Every report the controller has recorded, by node token.
std::map<std::string, std::vector<nlohmann::json>> ReportsByToken(const devtest::DevController& c) {
  std::map<std::string, std::vector<nlohmann::json>> out;
  for (int n = 1, last = c.Requests(); n <= last; n++) {
    auto r = c.Record(n);
    out[r["headers"].value("Authorization", "")].push_back(r["body"]);
  }
  return out;
}

// A report carries a window in which alice was sampled.
bool Sampled(const std::vector<nlohmann::json>& reports) {
  for (const auto& r : reports)
    for (const auto& w : r["windows"])
      if (w["accounts"].contains("alice") && w["accounts"]["alice"]["samples"].get<int64_t>() > 0) return true;
  return false;
}

TEST(PlantedFiles, EachIsRefusedWithAWarningAndTheDaemonRunsOn) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for a private /run";
  testutil::TempDir tmp;
  testutil::WriteFile(tmp / "desired.json", kAnswer);
  devtest::DevController controller({"--desired", tmp / "desired.json"}, Certs());
  ASSERT_TRUE(controller.ok()) << controller.Log();

  const std::string window = *records::EncodeWindow(
      records::Window{samplertest::At(0).UTC(), samplertest::At(60).UTC(), {{"alice", records::Stat{{}, {}, {}, 3}}}});
  std::string forged = window;
  forged.pop_back();
  forged += R"(}],"tasks":[{"id":"forged0","status":"done"}],"windows":[{"start":"2024-05-01T12:00:00Z")"
            R"(,"end":"2024-05-01T12:01:00Z","accounts":{}})";

  struct Plant {
    const char* name;
    // Shell commands, given the case (its paths); run in the private /run.
    std::function<std::string(const Planted&)> plant;
    std::string warning;
  };
  const std::string run = "/run/varnholt/";
  const std::vector<Plant> plants = {
      {"FIFO at the state", [](auto& p) { return Fifo(p.State("lve-state.json")); },
       "msg=\"state not read\" path=%s/lve-state.json err=\"open %s/lve-state.json: not a regular file\""},
      {"link at the state", [](auto& p) { return Link(p.State("lve-state.json"), p.Victim()); },
       "msg=\"state not read\" path=%s/lve-state.json err=\"open %s/lve-state.json: a symbolic link, not followed\""},
      {"directory at the state", [](auto& p) { return Dir(p.State("lve-state.json")); },
       "msg=\"state not read\" path=%s/lve-state.json err=\"open %s/lve-state.json: not a regular file\""},
      {"sparse TiB at the state", [](auto& p) { return Sparse(p.State("lve-state.json")); },
       "err=\"open %s/lve-state.json: 1099511627776 bytes, more than 67108864\""},
      {"FIFO at the history", [](auto& p) { return Fifo(p.State("lve-history.db")); },
       "msg=\"history not written\" path=%s/lve-history.db err=\"open %s/lve-history.db: not a regular file\""},
      {"link at the history", [](auto& p) { return Link(p.State("lve-history.db"), p.Victim()); },
       "msg=\"history not written\" path=%s/lve-history.db err=\"open %s/lve-history.db: a symbolic link, not "
       "followed\""},
      {"directory at the history", [](auto& p) { return Dir(p.State("lve-history.db")); },
       "err=\"open %s/lve-history.db: not a regular file\""},
      {"FIFO at the history's log", [](auto& p) { return Fifo(p.State("lve-history.db-wal")); },
       "msg=\"history not written\" path=%s/lve-history.db err=\"open %s/lve-history.db-wal: not a regular file\""},
      {"link at the backlog",
       [](auto& p) { return Dir(p.Victim() + ".d") + " && " + Link(p.State("lve-backlog"), p.Victim() + ".d"); },
       "msg=\"report backlog not kept on disk; windows stay in memory\" err=\"open %s/lve-backlog: a symbolic link, "
       "not followed\""},
      {"FIFO at the backlog", [](auto& p) { return Fifo(p.State("lve-backlog")); },
       "err=\"open %s/lve-backlog: not a directory\""},
      {"FIFO at a backlog window",
       [](auto& p) {
         return Dir(p.State("lve-backlog")) + " && " + Fifo(p.State("lve-backlog/000000000001-0123456789abcdef.json"));
       },
       "msg=\"report window dropped\" err=\"open %s/lve-backlog/000000000001-0123456789abcdef.json: not a regular "
       "file\""},
      {"sparse TiB at a backlog window",
       [](auto& p) {
         return Dir(p.State("lve-backlog")) + " && " +
                Sparse(p.State("lve-backlog/000000000001-0123456789abcdef.json"));
       },
       "err=\"open %s/lve-backlog/000000000001-0123456789abcdef.json: 1099511627776 bytes, more than 16777216\""},
      {"backlog window under the last sequence number",
       [&](auto& p) {
         testutil::WriteFile(p.State("lve-backlog/18446744073709551615" + WindowName(1, window).substr(12)), window);
         return std::string("true");
       },
       ".json: sequence number beyond 999999999999\""},
      {"forged backlog window",
       [&](auto& p) {
         testutil::WriteFile(p.State("lve-backlog/" + WindowName(1, forged)), forged);
         return std::string("true");
       },
       "msg=\"report window dropped\" err=\"%s/lve-backlog/" + WindowName(1, forged) + ": parse error"},
      {"FIFO at the lock", [&](auto&) { return Fifo(run + "lve.lock"); },
       "msg=\"lock file replaced\" path=/run/varnholt/lve.lock err=\"open /run/varnholt/lve.lock: not a regular "
       "file\""},
      {"link at the lock", [&](auto& p) { return Link(run + "lve.lock", p.Victim()); },
       "err=\"open /run/varnholt/lve.lock: a symbolic link, not followed\""},
      {"directory at the lock", [&](auto&) { return Dir(run + "lve.lock"); },
       "msg=\"lock file replaced\" path=/run/varnholt/lve.lock err=\"open /run/varnholt/lve.lock: is a directory\""},
      // Written whole and renamed into place at every tick: what was there
      // is replaced, and only a directory (which a rename cannot replace)
      // has something to tell.
      {"FIFO at the status file", [&](auto&) { return Fifo(run + "lve-status.json"); }, ""},
      {"directory at the status file", [&](auto&) { return Dir(run + "lve-status.json"); },
       "msg=\"status file not written\" path=/run/varnholt/lve-status.json"},
      {"FIFO at the limits file", [&](auto&) { return Fifo(run + "lve-limits.json"); }, ""},
  };

  std::vector<std::unique_ptr<Planted>> cases;
  for (size_t i = 0; i < plants.size(); i++) {
    auto p = std::make_unique<Planted>();
    p->name = plants[i].name;
    p->token = "token-" + std::to_string(i);
    testutil::WriteFile(p->State(".keep"), "");
    testutil::WriteFile(p->Victim(), "precious");
    testutil::WriteFile(p->host.reader().Root + "/cgroup.controllers", "cpu memory io pids\n");
    p->host.Set(1001, {.usec = 1000, .mem = 1 << 20, .pids = 1});
    const std::string cfg = p->dir / "agent.json";
    testutil::WriteFile(cfg, R"({"controllers":[")" + controller.Base() + R"("],"node_token":")" + p->token +
                                 R"(","ca_file":")" + Certs() + R"(/ca.pem","lve":{"cgroup_root":")" +
                                 p->host.reader().Root + R"(","proc_root":")" + p->host.procRoot() +
                                 R"(","state_dir":")" + p->State() +
                                 R"(","disable_placement":true,"sample_seconds":1,"report_seconds":1}})");
    // %s in a warning stands for the state directory.
    p->warning = plants[i].warning;
    for (size_t at; (at = p->warning.find("%s")) != std::string::npos;) p->warning.replace(at, 2, p->dir / "state");
    std::string plant = plants[i].plant(*p);
    p->child = std::make_unique<testutil::Child>(
        InPrivateRunAfter(plant, {Binary(), "run", "-config", cfg}),
        std::vector<std::string>{"PATH=" + testutil::SourceDir() + "/tools/systemd:" + getenv("PATH")});
    cases.push_back(std::move(p));
  }

  // Three reports from each, one of them with a window in which alice was
  // sampled; all the daemons run at once.
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  std::map<std::string, std::vector<nlohmann::json>> reports;
  auto allRunOn = [&] {
    reports = ReportsByToken(controller);
    for (const auto& p : cases) {
      const auto& mine = reports["Bearer " + p->token];
      if (mine.size() < 3 || !Sampled(mine)) return false;
    }
    return true;
  };
  while (!allRunOn() && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(200));

  for (const auto& p : cases) {
    SCOPED_TRACE(p->name);
    const auto& mine = reports["Bearer " + p->token];
    EXPECT_GE(mine.size(), 3u) << p->child->Output();
    EXPECT_TRUE(Sampled(mine)) << p->child->Output();
    auto t0 = std::chrono::steady_clock::now();
    int ws = p->child->Stop(SIGTERM, 3);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(2));
    const std::string out = p->child->Output();
    EXPECT_TRUE(WIFEXITED(ws) && WEXITSTATUS(ws) == 0) << "wait status " << ws << "\n" << out;
    EXPECT_NE(out.find("level=INFO msg=\"varnholt-lve stopped\""), std::string::npos) << out;
    if (!p->warning.empty()) {
      size_t at = out.find(p->warning);
      ASSERT_NE(at, std::string::npos) << p->warning << "\n" << out;
      size_t line = out.rfind('\n', at) + 1;  // npos + 1: the first line
      EXPECT_NE(out.substr(line, at - line).find(" level=WARN "), std::string::npos) << out;
    }
    EXPECT_EQ(testutil::ReadFileOrDie(p->Victim()), "precious");
    if (fs::exists(p->Victim() + ".d")) {
      EXPECT_TRUE(fs::is_empty(p->Victim() + ".d"));
    }
    // Nothing a planted file held reaches the controller but a window.
    for (const auto& r : mine) EXPECT_EQ(r.dump().find("forged"), std::string::npos) << r.dump();
  }
}

// The operator's commands on FIFOs at the files they read: each answers at
// once, naming the path, where a blocking open would hang it for good. The
// limits file is read once the status file and the state have been, so it
// has a round of its own.
TEST(PlantedFiles, CommandsAnswerAtOnce) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for a private /run";
  testutil::TempDir dir;
  testutil::WriteFile(dir / "cgroup/cgroup.controllers", "cpu memory io pids\n");
  testutil::WriteFile(dir / "state/.keep", "");
  testutil::WriteFile(dir / "status.json", testutil::ReadFileOrDie(testutil::Fixture("status/table.json")));
  const std::string cfg = dir / "agent.json";
  testutil::WriteFile(cfg, R"({"controllers":["https://127.0.0.1:1"],"node_token":"t","lve":{"cgroup_root":")" +
                               (dir / "cgroup") + R"(","state_dir":")" + (dir / "state") + R"("}})");
  const std::string state = dir / "state/lve-state.json";
  struct Round {
    std::string plant;
    std::vector<std::pair<std::string, std::string>> want;  // command, a part of its output
  } rounds[] = {
      {Fifo("/run/varnholt/lve-status.json") + " && " + Fifo(state),
       {{"status", "varnholt-lve: open /run/varnholt/lve-status.json: not a regular file\nexit 1"},
        {"limits", "open " + state + ": not a regular file\nexit 1"},
        {"doctor", "no status file (open /run/varnholt/lve-status.json: not a regular file)"}}},
      {"rm -f " + Quoted(state) + " && printf '%s' " + Quoted(kOldState) + " > " + Quoted(state) + " && cp " +
           Quoted(dir / "status.json") + " /run/varnholt/lve-status.json && " + Fifo("/run/varnholt/lve-limits.json"),
       {{"status", "alice"}, {"limits", "open /run/varnholt/lve-limits.json: not a regular file"}, {"doctor", "ok"}}},
  };
  const std::string script = "for c in status limits doctor; do echo \"== $c\"; timeout 10 \"$0\" $c -config \"$1\" "
                             "2>&1; echo \"exit $?\"; done";
  for (const auto& round : rounds) {
    auto argv = InPrivateRunAfter(round.plant, {"/bin/sh", "-c", script, Binary(), cfg});
    auto t0 = std::chrono::steady_clock::now();
    auto r = base::RunCommand(base::Context::Background().WithTimeout(std::chrono::seconds(60)), argv[0],
                              std::vector<std::string>(argv.begin() + 1, argv.end()));
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(20)) << r.output;
    for (const auto& [command, part] : round.want) {
      SCOPED_TRACE(command);
      size_t at = r.output.find("== " + command + "\n");
      ASSERT_NE(at, std::string::npos) << r.output;
      size_t end = r.output.find("\n== ", at);
      std::string out = r.output.substr(at, end == std::string::npos ? std::string::npos : end - at);
      EXPECT_EQ(out.find("exit 124"), std::string::npos) << "timed out\n" << out;
      EXPECT_NE(out.find(part), std::string::npos) << part << "\n" << out;
    }
  }
}

}  // namespace
}  // namespace faults
