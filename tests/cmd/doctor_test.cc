// The doctor command on a node tree in a temporary directory, with the
// host's programs, the event probe and the controller handshake replaced;
// and the real handshake against a dev controller.
#include "cmd/doctor.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>

#include "../report/devcontroller.h"
#include "cmd/commands.h"
#include "cmd/statusfile.h"
#include "testutil.h"

namespace {

// Times are offsets from one fixed moment, which makes ages exact: a status written At(8) and read
// At(10) is 2s old.
base::Time At(int64_t s) { return base::Time{1714564800 + s, 0, 0, 0}; }

// A healthy node plus the answers the host would give. A test changes files or fields first and
// then calls Lines, or writes the config itself and passes Host() to the command. The hooks from
// Host() point back into this object, so it must stay alive and in place while they are in use.
struct Node {
  testutil::TempDir dir;
  nlohmann::json cfg;
  std::map<std::string, std::string> tools{
      {"systemctl", "/usr/bin/systemctl"}, {"busctl", "/usr/bin/busctl"}, {"systemd-run", "/usr/bin/systemd-run"}};
  // Neither of these drop-ins counts as being of other origin: the healthy node gets an ok line
  // with both the system.control file and the user-.slice.d defaults present.
  std::string show =
      "Id=user-1001.slice\nDropInPaths=/etc/systemd/system.control/user-1001.slice.d/50-CPUQuota.conf "
      "/usr/lib/systemd/system/user-.slice.d/10-defaults.conf\n";
  // These three results are handed back unchanged by the hooks; a test replaces one with a failure
  // to simulate that fault.
  base::Status showStatus = base::Ok();
  base::Status probe = base::Ok();
  base::Status connect = base::Ok();
  // What the doctor asked for, in order, so that tests can check the arguments of a call and not
  // only the printed line.
  std::vector<std::vector<std::string>> runs;
  std::vector<std::string> connects;
  base::Time now = At(10);

  Node() {
    testutil::WriteFile(dir / "cgroup/cgroup.controllers", "cpuset cpu io memory hugetlb pids rdma misc\n");
    testutil::WriteFile(dir / "cgroup/user.slice/cgroup.subtree_control", "cpu io memory pids\n");
    testutil::WriteFile(dir / "metrics/.keep", "");
    // The account with uid 500 is there to be passed over: the drop-in check asks systemctl about
    // user-1001.slice alone, although the status line counts both accounts.
    testutil::WriteFile(dir / "state/lve-state.json",
                        R"({"desired":{"enabled":true,"accounts":[{"username":"alice","uid":1001,"limits":{}},)"
                        R"({"username":"sys","uid":500,"limits":{}}]},"applied":{}})");
    cmd::StatusFile sf;
    sf.Version = "1.0.3";
    sf.Updated = At(8);
    sf.Placement = "events";
    sf.Accounts["alice"].UID = 1001;
    sf.Accounts["sys"].UID = 500;
    testutil::WriteFile(dir / "run/lve-status.json", *cmd::EncodeStatus(sf, 0));
    // Kept as JSON, not text, so that a case can change or erase a single key. /dev/null serves as
    // io_device because Linux gives it the fixed number 1:3, which the expected line can spell
    // out.
    cfg = {{"controllers", {"https://c1.example:8443/"}},
           {"node_token", "t"},
           {"io_device", "/dev/null"},
           {"metrics_file", dir / "metrics/lve.prom"},
           {"lve", {{"cgroup_root", dir / "cgroup"}, {"state_dir", dir / "state"}, {"proc_root", dir / "proc"}}}};
  }

  // The hooks read the node's fields when they are called, so a change made after Host() still
  // counts. The status path is the exception: it is fixed here.
  cmd::DoctorHost Host() {
    cmd::DoctorHost h;
    h.statusPath = dir / "run/lve-status.json";
    h.lookPath = [this](const std::string& n) -> base::Result<std::string> {
      // Erasing a name from tools is how a test makes a program missing. The paths returned for
      // the others need not exist.
      if (!tools.contains(n)) return base::Fail("exec: \"" + n + "\": executable file not found in $PATH");
      return tools[n];
    };
    h.run = [this](const base::Context&, const std::string& n, const std::vector<std::string>& a) {
      // The program name goes in front of its arguments, so one recorded entry reads like a
      // command line.
      std::vector<std::string> call = {n};
      call.insert(call.end(), a.begin(), a.end());
      runs.push_back(call);
      // The answer is the same whatever command was asked for, which is enough while systemctl
      // show is the one call expected.
      return base::CommandResult{show, showStatus};
    };
    h.probeEvents = [this] { return probe; };
    h.connect = [this](const std::string& url, const report::TLSMaterial&) {
      connects.push_back(url);
      return connect;
    };
    h.now = [this] { return now; };
    return h;
  }

  // Writes the config as it stands now, then returns one formatted line per check. Writing it here
  // and not in the constructor lets changes to cfg take effect. It also means agent.json exists by
  // the time the checks run, which the "not a device" case uses by naming that file as io_device.
  std::vector<std::string> Lines() {
    testutil::WriteFile(dir / "agent.json", cfg.dump());
    std::vector<std::string> out;
    for (const auto& c : cmd::Diagnose(dir / "agent.json", Host())) out.push_back(cmd::FormatCheck(c));
    return out;
  }
};

TEST(Doctor, HealthyNode) {
  Node n;
  std::string d = n.dir.path();
  // The whole list is compared, so the order of the checks is fixed too and an extra line fails
  // the test.
  EXPECT_EQ(n.Lines(), (std::vector<std::string>{
                           "ok    configuration " + d + "/agent.json loaded (1 controller(s), sample 5s, report 60s)",
                           "ok    cgroup v2 mounted at " + d + "/cgroup",
                           "ok    cgroup controllers cpu, memory, io and pids available",
                           "ok    user.slice enables cpu, memory, io and pids for account slices",
                           "ok    io_device /dev/null is device 1:3",
                           "ok    state_dir " + d + "/state present",
                           "ok    metrics_file directory " + d + "/metrics present",
                           "ok    systemctl found at /usr/bin/systemctl",
                           "ok    busctl found at /usr/bin/busctl",
                           "ok    systemd-run found at /usr/bin/systemd-run",
                           "ok    process event connector available",
                           "ok    controller https://c1.example:8443 reachable, TLS verified",
                           "ok    no drop-ins of other origin on 1 account slice(s)",
                           "ok    daemon alive: status updated 2s ago, placement events, 2 account(s)",
                       }));
  // Only the slices that get limits are asked about; the trailing slash of
  // the controller is dropped as the report client drops it.
  EXPECT_EQ(n.runs, (std::vector<std::vector<std::string>>{
                        {"systemctl", "show", "-p", "Id", "-p", "DropInPaths", "user-1001.slice"}}));
  EXPECT_EQ(n.connects, std::vector<std::string>{"https://c1.example:8443"});
}

// Each case breaks one thing of the healthy node and names the line it
// must produce; a failure also makes the command fail.
TEST(Doctor, EachFault) {
  // breakIt runs before the config is written, so it may change files, cfg or the host's answers.
  // line builds the expected text from the directory, whose path is not known until the node
  // exists.
  struct Case {
    const char* name;
    std::function<void(Node&)> breakIt;
    std::function<std::string(const std::string& dir)> line;
  } cases[] = {
      {"no cgroup v2", [](Node& n) { std::filesystem::remove(n.dir / "cgroup/cgroup.controllers"); },
       [](auto d) { return "fail  cgroup v2 is not mounted at " + d + "/cgroup (AlmaLinux 9 uses cgroup v2 by default)"; }},
      {"kernel lacks io and pids",
       [](Node& n) { testutil::WriteFile(n.dir / "cgroup/cgroup.controllers", "cpu memory\n"); },
       [](auto d) { return "fail  cgroup controllers not available on cgroup v2: io, pids (" + d + "/cgroup/cgroup.controllers)"; }},
      {"io not enabled below user.slice",
       [](Node& n) { testutil::WriteFile(n.dir / "cgroup/user.slice/cgroup.subtree_control", "cpu memory pids\n"); },
       [](auto d) {
         // cpu, memory and pids are still listed in the file, so the line names io alone.
         return "warn  user.slice does not enable io for account slices yet (" + d +
                "/cgroup/user.slice/cgroup.subtree_control): those figures read zero until a limit is set";
       }},
      {"io_device missing", [](Node& n) { n.cfg["io_device"] = n.dir / "sdz"; },
       [](auto d) {
         return "fail  io_device " + d + "/sdz not usable: stat " + d +
                "/sdz: no such file or directory (IO and IOPS limits disabled)";
       }},
      {"io_device not a device", [](Node& n) { n.cfg["io_device"] = n.dir / "agent.json"; },
       [](auto d) { return "fail  io_device " + d + "/agent.json is not a device node"; }},
      {"state_dir missing", [](Node& n) { n.cfg["lve"]["state_dir"] = n.dir / "nostate"; },
       [](auto d) { return "fail  state_dir " + d + "/nostate missing: the account list and applied limits are not kept"; }},
      {"misspelt key", [](Node& n) { n.cfg["lve"]["sample_second"] = 2; },
       [](auto d) {
         // The warning gives the dotted path of the key along with a suggestion, and the rest of
         // the configuration still loads.
         return "warn  unknown key \"lve.sample_second\" in " + d + "/agent.json ignored: did you mean lve.sample_seconds?";
       }},
      {"metrics directory missing", [](Node& n) { n.cfg["metrics_file"] = n.dir / "nodir/lve.prom"; },
       [](auto d) { return "fail  metrics_file directory " + d + "/nodir missing: no metrics are written"; }},
      {"busctl missing", [](Node& n) { n.tools.erase("busctl"); },
       [](auto) { return std::string("fail  busctl not found on PATH"); }},
      {"no process events", [](Node& n) { n.probe = base::Fail("netlink bind: operation not permitted"); },
       [](auto) {
         // The probe's own error text goes inside the parentheses. This is a warning and not a
         // failure, since sweeps still place processes.
         return std::string(
             "warn  process events unavailable (netlink bind: operation not permitted): placement relies on periodic "
             "sweeps");
       }},
      {"controller unreachable", [](Node& n) { n.connect = base::Fail("Could not resolve host: c1.example"); },
       [](auto) {
         return std::string("fail  controller https://c1.example:8443 not reachable: Could not resolve host: c1.example");
       }},
      {"plain http controller", [](Node& n) { n.cfg["controllers"] = {"http://c1.example"}; },
       [](auto) {
         // connect still succeeds in this case; the http scheme by itself brings the warning.
         return std::string("warn  controller http://c1.example reachable without TLS: the node token travels in clear");
       }},
      {"unreadable ca_file", [](Node& n) { n.cfg["ca_file"] = n.dir / "ca.pem"; },
       [](auto d) { return "fail  controller TLS material: open " + d + "/ca.pem: no such file or directory"; }},
      {"foreign drop-in",
       [](Node& n) { n.show = "DropInPaths=/etc/systemd/system/user-1001.slice.d/99-x.conf\nId=user-1001.slice\n"; },
       [](auto) {
         // The output above has DropInPaths ahead of Id, the reverse of the healthy answer, so the
         // check must not depend on the order of the properties.
         return std::string(
             "warn  user-1001.slice has drop-ins of other origin that may override its limits: "
             "/etc/systemd/system/user-1001.slice.d/99-x.conf");
       }},
      {"systemctl show fails",
       [](Node& n) {
         // Output and status are set together because the expected line joins both: the error
         // first, then the program's output without its final newline.
         n.show = "Failed to connect to bus\n";
         n.showStatus = base::Fail("exit status 1");
       },
       [](auto) {
         return std::string("warn  cannot list slice drop-ins: systemctl: exit status 1: Failed to connect to bus");
       }},
      {"no persisted state", [](Node& n) { std::filesystem::remove(n.dir / "state/lve-state.json"); },
       [](auto) { return std::string("ok    no account list persisted yet; slice drop-ins not checked"); }},
      {"daemon stopped", [](Node& n) { n.now = At(8 + 61); },
       [](auto) {
         // The node's clock is At(69) and the status was written At(8), which gives the 61s. The
         // healthy node's age of 2s draws no warning.
         return std::string(
             "warn  status file last updated 61s ago: is varnholt-lve running? (systemctl status varnholt-lve)");
       }},
      {"no status file", [](Node& n) { std::filesystem::remove(n.dir / "run/lve-status.json"); },
       [](auto d) {
         return "warn  no status file (open " + d +
                "/run/lve-status.json: no such file or directory): is varnholt-lve running? (systemctl status "
                "varnholt-lve)";
       }},
  };
  for (const auto& c : cases) {
    // A new node for each case keeps one fault from carrying over into the next.
    Node n;
    c.breakIt(n);
    auto lines = n.Lines();
    std::string want = c.line(n.dir.path());
    EXPECT_NE(std::find(lines.begin(), lines.end(), want), lines.end()) << c.name << ": no line\n" << want;
    size_t fails = std::count_if(lines.begin(), lines.end(), [](auto& l) { return l.starts_with("fail"); });
    size_t warns = std::count_if(lines.begin(), lines.end(), [](auto& l) { return l.starts_with("warn"); });
    // Exactly one fail or warn line is allowed, so a fault must not set off other checks. Removing
    // cgroup.controllers, for example, gives the mount failure but no second line about missing
    // controllers. The case that expects an ok line, with no persisted state, allows none.
    EXPECT_EQ(fails + warns, want.starts_with("ok") ? 0u : 1u) << c.name << ": other lines changed too";
  }
}

TEST(Doctor, BrokenConfigurationStillChecksTheHost) {
  Node n;
  // The file remains valid JSON; the missing token alone makes the configuration unusable.
  n.cfg.erase("node_token");
  auto lines = n.Lines();
  std::string d = n.dir.path();
  // Stops the test on an empty list, where lines[0] below would be undefined behaviour.
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines[0], "fail  configuration: " + d + "/agent.json: node is not enrolled yet (no node_token)");
  // The defaults stand in: the host's own /var/lib/varnholt and cgroup
  // mount, which this test does not control; the controllers and io_device
  // are not looked at.
  EXPECT_TRUE(n.connects.empty());
  for (const auto& l : lines) EXPECT_EQ(l.find("io_device"), std::string::npos) << l;
}

// Three runs with three, two and then no programs missing show that the error counts the failed
// checks and that the command succeeds once none is left.
TEST(Doctor, CommandPrintsEveryLineAndFailsOnFailures) {
  Node n;
  n.tools.clear();
  // Doctor is called directly here and not through Lines, so the config has to be written by hand.
  testutil::WriteFile(n.dir / "agent.json", n.cfg.dump());
  std::ostringstream out, err;
  int exitCode = -1;
  base::Status st = cmd::Doctor({"-config", n.dir / "agent.json"}, out, err, &exitCode, n.Host());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "3 checks failed");
  // The ok line straight after the last missing program shows that the checks go on past a
  // failure. out keeps collecting over the three runs, but it is examined only after this first
  // one.
  EXPECT_NE(out.str().find("\nfail  systemd-run not found on PATH\nok    process event"), std::string::npos)
      << out.str();
  n.tools = {{"systemctl", "/bin/x"}};
  st = cmd::Doctor({"-config", n.dir / "agent.json"}, out, err, &exitCode, n.Host());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "2 checks failed");
  n.tools = {{"systemctl", "/a"}, {"busctl", "/b"}, {"systemd-run", "/c"}};
  EXPECT_TRUE(cmd::Doctor({"-config", n.dir / "agent.json"}, out, err, &exitCode, n.Host()));
  // Still the initial value: failed checks are reported through the returned status, and an
  // ordinary run leaves the exit code alone.
  EXPECT_EQ(exitCode, -1);
}

TEST(Doctor, EntryDispatchesTheWordAndKeepsTheUsageLine) {
  testutil::TempDir dir;
  std::ostringstream out, err;
  EXPECT_EQ(cmd::Main({"doctor", "-config", dir / "none.json"}, out, err), 1);
  // rfind with position 0 is a prefix test. Only the first line is compared, because the checks
  // after it look at the real host and differ between machines.
  EXPECT_EQ(out.str().rfind("fail  configuration: open " + (dir / "none.json") + ": no such file or directory\n", 0),
            0u)
      << out.str();
  // The check lines go to out, while the closing error goes to err behind the program's name.
  EXPECT_EQ(err.str().rfind("varnholt-lve: ", 0), 0u) << err.str();
  std::ostringstream out2, err2;
  EXPECT_EQ(cmd::Main({"doctor", "-h"}, out2, err2), 0);
  EXPECT_NE(err2.str().find("-config"), std::string::npos);
  std::ostringstream out3, err3;
  // A word that merely begins with doctor is not accepted: it gets the usage line and status 2,
  // like other unknown words.
  EXPECT_EQ(cmd::Main({"doctors"}, out3, err3), 2);
  EXPECT_EQ(err3.str(), "usage: varnholt-lve run|status|sweep|version [-config path]\n");
}

// The real handshake: verified against the configured roots, nothing posted.
TEST(Doctor, ConnectOnlyShakesHandsWithoutPosting) {
  devtest::DevController c({});
  ASSERT_TRUE(c.ok());
  config::Config cfg;
  // Trusting the dev CA through the configuration is what lets the first handshake pass; the same
  // server is refused below when this is left out.
  cfg.CAFile = devtest::CertDir() + "/ca.pem";
  auto tls = report::LoadTLSMaterial(cfg);
  ASSERT_TRUE(tls) << tls.error().message();
  base::Status st = cmd::ConnectOnly(c.Base(), *tls);
  EXPECT_TRUE(st) << st.error().message();

  report::TLSMaterial system;  // the system's roots do not know the dev CA
  st = cmd::ConnectOnly(c.Base(), system);
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().message().find("certificate"), std::string::npos) << st.error().message();

  // Valid TLS material is used again, so the closed port is the only reason left for the failure.
  st = cmd::ConnectOnly("https://127.0.0.1:" + std::to_string(devtest::ClosedPort()), *tls);
  ASSERT_FALSE(st);
  // The first letter is left out so that both "Connect" and "connect" match.
  EXPECT_NE(st.error().message().find("onnect"), std::string::npos) << st.error().message();
  // Checked after all the attempts, so it covers the successful handshake as well: even that one
  // must not have sent a request.
  EXPECT_EQ(c.Requests(), 0);
}

}  // namespace
