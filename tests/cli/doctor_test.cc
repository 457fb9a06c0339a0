// The doctor command on a node tree in a temporary directory, with the
// host's programs, the event probe and the controller handshake replaced;
// and the real handshake against a dev controller.
#include "cli/doctor.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <system_error>
#include <vector>

#include "../report/devcontroller.h"
#include "cli/commands.h"
#include "cli/format.h"
#include "facility.h"
#include "report/settings.h"
#include "store/history.h"
#include "store/paths.h"
#include "store/statusfile.h"
#include "testutil.h"

namespace {

// A fixed epoch plus s seconds, so every age in the expected lines is exact arithmetic and no wall
// clock enters: a status written At(8) and read At(10) is "2s ago".
base::Time At(int64_t s) { return base::Time{1714564800 + s, 0, 0, 0}; }

// A healthy node as a fixture: a temporary tree for what doctor reads from disk, and plain fields
// for what it would ask of the host. A test changes one field or file, then calls Lines() or
// passes Host() to cli::Doctor. The closures of Host() hold this object's address, so a Node must
// stay in place and outlive the host made from it.
struct Node {
  // Declared first, so destroyed last: the tree is still there while the other members go.
  testutil::TempDir dir;
  nlohmann::json cfg;
  std::map<std::string, std::string> tools{
      {"systemctl", "/usr/bin/systemctl"}, {"busctl", "/usr/bin/busctl"}, {"systemd-run", "/usr/bin/systemd-run"}};
  // What any command prints, whatever its arguments. Both drop-ins belong here: one is a
  // set-property file of the slice itself, the other the vendor's user-.slice.d default, so the
  // healthy node reports no foreign ones.
  std::string show = "Id=user-1001.slice\nDropInPaths=/etc/systemd/system.control/user-1001.slice.d/50-CPUQuota.conf "
                     "/usr/lib/systemd/system/user-.slice.d/10-defaults.conf\n";
  // The results of the command, the event probe and the handshake. They are read when the closure
  // is called, so a test may replace one after Host() has been made.
  base::Status showStatus = base::Ok();
  base::Status probe = base::Ok();
  base::Status connect = base::Ok();
  // Every command line asked for, program name first, so that tests can also prove that no command
  // ran.
  std::vector<std::vector<std::string>> runs;
  std::vector<std::string> connects;
  // Two seconds after the At(8) that WriteStatus stamps. Tests of age move this clock and leave
  // the status file alone.
  base::Time now = At(10);
  bool root = true;

  Node() {
    // More controllers than doctor needs, in the kernel's one-line form, so the check has to look
    // for the four names and not compare the line.
    testutil::WriteFile(dir / "cgroup/cgroup.controllers", "cpuset cpu io memory hugetlb pids rdma misc\n");
    testutil::WriteFile(dir / "cgroup/user.slice/cgroup.subtree_control", "cpu io memory pids\n");
    // The file itself is not looked at; writing it makes the metrics directory, whose presence is
    // checked.
    testutil::WriteFile(dir / "metrics/.keep", "");
    testutil::WriteFile(dir / "proc/pressure/cpu", "some avg10=0.00 avg60=0.00 avg300=0.00 total=0\n");
    testutil::WriteFile(dir / "state/lve-backlog.reserve", "");
    // Grows the empty file to its full length without writing 16M of data, so the check sees a
    // whole reserve by its size.
    std::filesystem::resize_file(dir / "state/lve-backlog.reserve", store::kBacklogReserveBytes);
    // Two accounts on purpose: alice (1001) is one whose slice is asked about, sys (500) is not.
    // Hence the healthy node shows drop-ins of 1 slice but a daemon with 2 accounts.
    testutil::WriteFile(dir / "state/lve-state.json",
                        R"({"desired":{"enabled":true,"accounts":[{"username":"alice","uid":1001,"limits":{}},)"
                        R"({"username":"sys","uid":500,"limits":{}}]},"applied":{}})");
    // An empty last error produces no last_report line at all, which is why the healthy list has
    // 18 lines and the JSON test, with an error set, has 19 names.
    WriteStatus("");
    // Every path points into the temporary tree except io_device: /dev/null exists on any Linux
    // host with the fixed number 1:3, so that line can be compared in full. The controller's
    // trailing slash is there to be dropped.
    cfg = {{"controllers", {"https://c1.example:8443/"}},
           {"node_token", "t"},
           {"io_device", "/dev/null"},
           {"metrics_file", dir / "metrics/lve.prom"},
           {"lve", {{"cgroup_root", dir / "cgroup"}, {"state_dir", dir / "state"}, {"proc_root", dir / "proc"}}}};
  }

  // Rewrites the whole status file with the same time and accounts, so calling it again changes
  // nothing but the last error.
  void WriteStatus(const std::string& lastError) {
    store::StatusFile sf;
    sf.Version = "1.0.3";
    sf.Updated = At(8);
    sf.Placement = "events";
    sf.LastError = lastError;
    sf.Accounts["alice"].UID = 1001;
    sf.Accounts["sys"].UID = 500;
    testutil::WriteFile(dir / "run/lve-status.json", *store::EncodeStatus(sf, 0));
  }

  // Builds the host doctor runs against. The closures capture this and read the fields at the time
  // of the call; only statusPath is copied now. enforcementPath stays unset, so no limits line
  // appears unless a test sets it.
  cli::DoctorHost Host() {
    cli::DoctorHost h;
    h.statusPath = dir / "run/lve-status.json";
    h.lookPath = [this](const std::string& n) -> base::Result<std::string> {
      // The contains test comes first because operator[] would insert a missing name with an empty
      // path and turn "not found" into "found".
      if (!tools.contains(n)) return base::Fail("exec: \"" + n + "\": executable file not found in $PATH");
      return tools[n];
    };
    // Records the call before answering, so a failing command is logged as well. Output and status
    // travel together, because a command that fails may still have printed the reason.
    h.run = [this](const base::Context&, const std::string& n, const std::vector<std::string>& a) {
      std::vector<std::string> call = {n};
      call.insert(call.end(), a.begin(), a.end());
      runs.push_back(call);
      return base::CommandResult{show, showStatus};
    };
    h.probeEvents = [this] { return probe; };
    h.connect = [this](const std::string& url, const report::TLSMaterial&) {
      // Logged before the result is returned, so a refused connection still shows which URL was
      // tried, in the form doctor had normalised it to.
      connects.push_back(url);
      return connect;
    };
    h.now = [this] { return now; };
    h.isRoot = [this] { return root; };
    return h;
  }

  // Runs all checks and returns them as printed. The configuration is written at each call, so
  // edits to cfg made since the last one take effect; a test that calls cli::Doctor directly has
  // to write agent.json itself.
  std::vector<std::string> Lines() {
    testutil::WriteFile(dir / "agent.json", cfg.dump());
    std::vector<std::string> out;
    for (const auto& c : cli::Diagnose(dir / "agent.json", Host())) out.push_back(cli::FormatCheck(c));
    return out;
  }
};

// Compares the complete output, so a new check, a changed word or another order shows here. The
// other tests build on this: whatever they see beyond it comes from what they broke.
TEST(Doctor, HealthyNode) {
  Node n;
  std::string d = n.dir.path();
  EXPECT_EQ(n.Lines(), (std::vector<std::string>{
                           "ok    configuration " + d + "/agent.json loaded (1 controller(s), sample 5s, report 60s)",
                           "ok    cgroup v2 mounted at " + d + "/cgroup",
                           "ok    cgroup controllers cpu, memory, io and pids available",
                           "ok    user.slice enables cpu, memory, io and pids for account slices",
                           "ok    io_device /dev/null is device 1:3",
                           "ok    pressure stall information is on (" + d + "/proc/pressure/cpu)",
                           "ok    state_dir " + d + "/state present",
                           "ok    report backlog reserve whole (16M in " + d + "/state/lve-backlog.reserve)",
                           "ok    no fault snapshots yet (" + d + "/state/lve-faults.jsonl)",
                           "ok    no history yet (" + d + "/state/lve-history.db)",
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
  // One handshake for the one configured controller.
  EXPECT_EQ(n.connects, std::vector<std::string>{"https://c1.example:8443"});
}

// Shared by the two io_device cases, a missing path and a path that is no device, which must give
// the same advice.
const std::string kDeviceFix = "set io_device to the block device that holds the accounts' files, or remove it";

// The expected line for a status file that is too old. The limit is three intervals plus 5 s: with
// sample 5 that is 20 s, so 21 s is the first stale age; with sample 30 it is 95 s, and 96 s is
// spelt 1m36s.
std::string kStale(const std::string& age, int sample) {
  return "fail  status data is " + age + " old, the daemon rewrites it every " + std::to_string(sample) +
         "s: varnholt-lve is stopped or hung; fix: systemctl restart varnholt-lve; journalctl -u varnholt-lve tells "
         "why it stopped";
}

// Each case breaks one thing of the healthy node and names the line it
// must produce; a failure also makes the command fail.
TEST(Doctor, EachFault) {
  // One fault and the one line it must cause.
  struct Case {
    const char* name;
    std::function<void(Node&)> breakIt;
    // A function and not a string, because the temporary directory in the expected text is known
    // only once the Node exists.
    std::function<std::string(const std::string& dir)> line;
  } cases[] = {
      {"no cgroup v2", [](Node& n) { std::filesystem::remove(n.dir / "cgroup/cgroup.controllers"); },
       [](auto d) {
         // The controllers check would read the same removed file, yet the count at the end allows
         // no second failure or warning: one cause is reported once.
         return "fail  cgroup v2 is not mounted at " + d +
                "/cgroup (AlmaLinux 9 uses cgroup v2 by default); fix: set lve.cgroup_root to the cgroup v2 "
                "mount, or boot with systemd.unified_cgroup_hierarchy=1";
       }},
      {"kernel lacks io and pids",
       [](Node& n) { testutil::WriteFile(n.dir / "cgroup/cgroup.controllers", "cpu memory\n"); },
       [](auto d) {
         // The line names just the missing controllers. user.slice still lists all four in this
         // tree, so its own check stays quiet.
         return "fail  cgroup controllers not available on cgroup v2: io, pids (" + d +
                "/cgroup/cgroup.controllers); fix: run a kernel with these controllers and without "
                "cgroup_disable= on its command line";
       }},
      {"io not enabled below user.slice",
       [](Node& n) { testutil::WriteFile(n.dir / "cgroup/user.slice/cgroup.subtree_control", "cpu memory pids\n"); },
       [](auto d) {
         // A warning and not a failure: the controllers exist and limits can still be set; what is
         // missing until then is the figures.
         return "warn  user.slice does not enable io for account slices yet (" + d +
                "/cgroup/user.slice/cgroup.subtree_control): those figures read zero until a limit is set";
       }},
      {"io_device missing", [](Node& n) { n.cfg["io_device"] = n.dir / "sdz"; },
       [](auto d) {
         // The stat error is passed on in the text, so the reader sees which path failed and why.
         return "fail  io_device " + d + "/sdz not usable: stat " + d +
                "/sdz: no such file or directory (IO and IOPS limits disabled); fix: " + kDeviceFix;
       }},
      {"io_device not a device", [](Node& n) { n.cfg["io_device"] = n.dir / "agent.json"; },
       [](auto d) { return "fail  io_device " + d + "/agent.json is not a device node; fix: " + kDeviceFix; }},
      {"state_dir missing", [](Node& n) { n.cfg["lve"]["state_dir"] = n.dir / "nostate"; },
       [](auto d) {
         // The directory named here holds no backlog reserve, account list or history either, but
         // only the directory itself may be reported.
         return "fail  state_dir " + d +
                "/nostate missing: the account list and applied limits are not kept; fix: mkdir -p " + d + "/nostate";
       }},
      {"misspelt key", [](Node& n) { n.cfg["lve"]["sample_second"] = 2; },
       [](auto d) {
         // The misspelt key is ignored and the configuration still loads, so this warns; the full
         // dotted name and the nearest known key are both given.
         return "warn  unknown key \"lve.sample_second\" in " + d +
                "/agent.json ignored: did you mean lve.sample_seconds?";
       }},
      {"metrics directory missing", [](Node& n) { n.cfg["metrics_file"] = n.dir / "nodir/lve.prom"; },
       [](auto d) {
         // The check is on the directory of metrics_file; the file itself is absent in the healthy
         // node too.
         return "fail  metrics_file directory " + d + "/nodir missing: no metrics are written; fix: mkdir -p " + d +
                "/nodir";
       }},
      {"busctl missing", [](Node& n) { n.tools.erase("busctl"); },
       [](auto) {
         return std::string(
             "fail  busctl not found on PATH; fix: run on a systemd host (dnf install systemd) with /usr/bin on PATH");
       }},
      {"no process events", [](Node& n) { n.probe = base::Fail("netlink bind: operation not permitted"); },
       [](auto) {
         // The cause is quoted within a warning: placement goes on without events, by sweeps.
         return std::string(
             "warn  process events unavailable (netlink bind: operation not permitted): placement relies on periodic "
             "sweeps");
       }},
      {"controller unreachable", [](Node& n) { n.connect = base::Fail("Could not resolve host: c1.example"); },
       [](auto) {
         return std::string(
             "fail  controller https://c1.example:8443 not reachable: Could not resolve host: c1.example; fix: check "
             "the URL in controllers, DNS, the firewall and any proxy (curl -v https://c1.example:8443)");
       }},
      {"plain http controller", [](Node& n) { n.cfg["controllers"] = {"http://c1.example"}; },
       [](auto) {
         return std::string(
             "warn  controller http://c1.example reachable without TLS: the node token travels in clear");
       }},
      {"unreadable ca_file", [](Node& n) { n.cfg["ca_file"] = n.dir / "ca.pem"; },
       [](auto d) {
         // Unreadable TLS material takes the place of the controller's line: without it there is
         // no second complaint about the controller.
         return "fail  controller TLS material: open " + d +
                "/ca.pem: no such file or directory; fix: make ca_file, client_cert and client_key name readable PEM "
                "files, or remove them";
       }},
      {"foreign drop-in",
       [](Node& n) { n.show = "DropInPaths=/etc/systemd/system/user-1001.slice.d/99-x.conf\nId=user-1001.slice\n"; },
       [](auto) {
         // This case prints DropInPaths before Id, the other way round from the healthy node, so
         // the parser may not rely on the order of the properties.
         return std::string("warn  user-1001.slice has drop-ins of other origin that may override its limits: "
                            "/etc/systemd/system/user-1001.slice.d/99-x.conf");
       }},
      {"systemctl show fails",
       [](Node& n) {
         // Printed text together with a failing status: the warning has to join both and drop the
         // trailing newline.
         n.show = "Failed to connect to bus\n";
         n.showStatus = base::Fail("exit status 1");
       },
       [](auto) {
         return std::string("warn  cannot list slice drop-ins: systemctl: exit status 1: Failed to connect to bus");
       }},
      {"no persisted state", [](Node& n) { std::filesystem::remove(n.dir / "state/lve-state.json"); },
       [](auto) { return std::string("ok    no account list persisted yet; slice drop-ins not checked"); }},
      // Up to three sample intervals and a margin of 5 s the daemon counts
      // as alive; beyond, as stopped or hung.
      {"daemon slow but alive", [](Node& n) { n.now = At(8 + 20); },
       [](auto) { return std::string("ok    daemon alive: status updated 20s ago, placement events, 2 account(s)"); }},
      {"daemon just stale", [](Node& n) { n.now = At(8 + 21); }, [](auto) { return kStale("21s", 5); }},
      {"daemon stopped long ago", [](Node& n) { n.now = At(8 + 2 * 86400 + 3 * 3600); },
       [](auto) { return kStale("2d3h", 5); }},
      {"slow sampling configured, alive", [](Node& n) { n.cfg["lve"]["sample_seconds"] = 30, n.now = At(8 + 95); },
       [](auto) { return std::string("ok    daemon alive: status updated 95s ago, placement events, 2 account(s)"); }},
      {"slow sampling configured, stale", [](Node& n) { n.cfg["lve"]["sample_seconds"] = 30, n.now = At(8 + 96); },
       [](auto) { return kStale("1m36s", 30); }},
      {"fault snapshots kept",
       [](Node& n) {
         // Both files count towards the size: 2048 + 1536 = 3584 bytes, which is 3.5K.
         testutil::WriteFile(n.dir / "state/lve-faults.jsonl.1", std::string(2048, 'x'));
         testutil::WriteFile(n.dir / "state/lve-faults.jsonl", std::string(1536, 'x'));
         // Access and modification time, both set to 300 s before now. The test's clock is At(10),
         // so the file's real write time would give a meaningless age; this gives exactly 5m0s.
         const timespec written[2] = {{At(10 - 300).sec, 0}, {At(10 - 300).sec, 0}};
         ::utimensat(AT_FDCWD, (n.dir / "state/lve-faults.jsonl").c_str(), written, 0);
       },
       [](auto d) {
         return "ok    fault snapshots: 3.5K in " + d +
                "/state/lve-faults.jsonl and .1, last written 5m0s ago (varnholt-lve faults)";
       }},
      {"backlog reserve being spent",
       [](Node& n) { std::filesystem::resize_file(n.dir / "state/lve-backlog.reserve", 5 << 20); },
       [](auto d) {
         // 5 << 20 bytes is 5M of the 16M. The shortened file is still there, so this differs from
         // the next case, where it is gone.
         return "warn  report backlog reserve being spent: 5M of 16M left in " + d +
                "/state/lve-backlog.reserve (state_dir is or was full): free space in state_dir";
       }},
      {"no backlog reserve", [](Node& n) { std::filesystem::remove(n.dir / "state/lve-backlog.reserve"); },
       [](auto d) {
         return "warn  no report backlog reserve at " + d +
                "/state/lve-backlog.reserve: a full state_dir loses report windows while the controllers are down; "
                "the daemon makes it at start when state_dir has 16M to spare";
       }},
      {"pressure stall information off", [](Node& n) { std::filesystem::remove(n.dir / "proc/pressure/cpu"); },
       [](auto d) {
         // A node without this file is usable, so the line warns and says what explain does in its
         // place.
         return "warn  pressure stall information is off (no " + d +
                "/proc/pressure/cpu): explain judges the node by its CPU and memory figures alone; to turn it on: "
                "grubby --update-kernel=ALL --args=psi=1, then reboot";
       }},
      {"no status file", [](Node& n) { std::filesystem::remove(n.dir / "run/lve-status.json"); },
       [](auto d) {
         // A missing file means not running and names another remedy than a stale one, which means
         // stopped or hung.
         return "fail  no status file (open " + d +
                "/run/lve-status.json: no such file or directory): varnholt-lve is not running; fix: systemctl enable "
                "--now varnholt-lve; systemctl status varnholt-lve tells why it does not start";
       }},
      // The agent's own set-property drop-ins, wherever systemd (or its
      // stand-in) keeps them, are not of other origin; anything else is.
      {"the agent's eleven drop-ins under the stand-in",
       [](Node& n) {
         n.show = "Id=user-1001.slice\nDropInPaths=/usr/lib/systemd/system/user-.slice.d/10-defaults.conf";
         // The directory prefix is arbitrary; what marks these as the agent's is the ending,
         // system.control/, the slice's own .d directory and 50- with one of these eleven property
         // names.
         for (const char* p :
              {"CPUAccounting", "MemoryAccounting", "TasksAccounting", "IOAccounting", "CPUQuota", "MemoryMax",
               "TasksMax", "IOReadBandwidthMax", "IOWriteBandwidthMax", "IOReadIOPSMax", "IOWriteIOPSMax"})
           n.show += std::string(" /tmp/demo.x1/standin/system.control/user-1001.slice.d/50-") + p + ".conf";
         // The same property again under /run, where systemd keeps drop-ins that last until
         // reboot: it is the agent's as well.
         n.show += " /run/systemd/system.control/user-1001.slice.d/50-MemoryMax.conf\n";
       },
       [](auto) { return std::string("ok    no drop-ins of other origin on 1 account slice(s)"); }},
      {"set-property drop-ins that are not the agent's",
       [](Node& n) {
         // Three near misses and one match: a property the agent does not set, the directory of
         // another slice, and a suffix after .conf. The fourth path is the agent's own and must be
         // missing from the warning.
         n.show = "Id=user-1001.slice\nDropInPaths=/etc/systemd/system.control/user-1001.slice.d/50-MemoryHigh.conf "
                  "/etc/systemd/system.control/user-1002.slice.d/50-CPUQuota.conf "
                  "/etc/systemd/system.control/user-1001.slice.d/50-CPUQuota.conf.bak "
                  "/etc/systemd/system.control/user-1001.slice.d/50-CPUQuota.conf\n";
       },
       [](auto) {
         return std::string("warn  user-1001.slice has drop-ins of other origin that may override its limits: "
                            "/etc/systemd/system.control/user-1001.slice.d/50-MemoryHigh.conf "
                            "/etc/systemd/system.control/user-1002.slice.d/50-CPUQuota.conf "
                            "/etc/systemd/system.control/user-1001.slice.d/50-CPUQuota.conf.bak");
       }},
      // A controller's error body cannot drive the terminal or fake a line.
      {"last report error with control characters",
       [](Node& n) { n.WriteStatus("HTTP 500: \x1b[31mdown\x1b[0m\r\nok    all fine\x07"); },
       [](auto) {
         // Escape, carriage return, newline and bell come out as visible escapes, so the "ok
         // all fine" in the error stays inside this one line.
         return std::string("warn  last report failed: HTTP 500: \\x1b[31mdown\\x1b[0m\\r\\nok    all fine\\a");
       }},
  };
  for (const auto& c : cases) {
    // A new Node per case, so that faults do not add up and the count below can be exact.
    Node n;
    c.breakIt(n);
    auto lines = n.Lines();
    std::string want = c.line(n.dir.path());
    // The whole line must match, not a part of it.
    EXPECT_NE(std::find(lines.begin(), lines.end(), want), lines.end()) << c.name << ": no line\n" << want;
    size_t fails = std::count_if(lines.begin(), lines.end(), [](auto& l) { return l.starts_with("fail"); });
    size_t warns = std::count_if(lines.begin(), lines.end(), [](auto& l) { return l.starts_with("warn"); });
    // A fault gives exactly one line that is not ok; a case whose expected line is ok gives none.
    // This catches a check that reports the same cause a second time.
    EXPECT_EQ(fails + warns, want.starts_with("ok") ? 0u : 1u) << c.name << ": other lines changed too";
    for (const auto& l : lines) {
      // Holds for all failures: a line that says fail also says what to do.
      if (l.starts_with("fail")) {
        EXPECT_NE(l.find("; fix: "), std::string::npos) << c.name << ": no fix in " << l;
      }
      // No control characters in any output line. The cast matters where char is signed: bytes of
      // UTF-8 text from 0x80 up would be negative and fail the comparison.
      for (char ch : l) EXPECT_GE(static_cast<unsigned char>(ch), 0x20) << c.name << ": " << l;
    }
  }
}

// A configuration that does not load is the one finding: the checks that
// would read it (cgroup root, state_dir, controllers, drop-ins, the daemon's
// interval) are skipped rather than run on default paths; the systemd tools
// do not depend on it.
// Limits asked for but not in force for two report intervals (2m here) fail:
// the account is unlimited, or held at what was set before.
TEST(Doctor, LimitsNotInForce) {
  // One Node serves all cases, since they differ only in the limits file, which is overwritten for
  // each.
  Node n;
  // One member of the accounts object: the name, its state and the time since when it has been in
  // that state. Times are At() offsets, so with now at At(10) an offset of 10 - 120 is exactly 120
  // s old.
  auto acct = [](const std::string& name, const std::string& state, int64_t since) {
    return "\"" + name + R"(":{"uid":1001,"state":")" + state + R"(","since":")" + base::FormatRFC3339Nano(At(since)) +
           "\"}";
  };
  // With the time of the last pass that looked at the account.
  auto seen = [](const std::string& name, const std::string& state, int64_t since, int64_t checked) {
    // In a first pass, accounts still waiting have checked equal to since (-500), while others
    // were applied seconds ago: that is how progress is told from standstill. With the latest
    // success at -400 the pending account counts as trouble again.
    return "\"" + name + R"(":{"uid":1001,"state":")" + state + R"(","since":")" + base::FormatRFC3339Nano(At(since)) +
           R"(","checked":")" + base::FormatRFC3339Nano(At(checked)) + "\"}";
  };
  // The same advice ends every failing line, whatever the number of accounts.
  const std::string fix =
      "; fix: varnholt-lve limits ACCOUNT shows the error of setting them; mend that (journalctl -u varnholt-lve, "
      "systemctl status user-UID.slice), the agent retries after every report";
  // The bound is exclusive: 120 s warns, 121 s fails. In the six-account case a to d are over it,
  // e is applied and f failed 5 s ago, so 4 are counted, three are named and the rest becomes "1
  // more".
  struct Case {
    bool enabled;
    std::vector<std::string> accounts;
    std::string want;  // the last line
  } cases[] = {
      {true, {acct("alice", "applied", -9000)}, "ok    limits in force for 1 account(s)"},
      {true, {acct("alice", "failed", 10 - 120)}, "warn  limits of 1 account(s) not in force yet: alice"},
      {true, {acct("alice", "pending", 10 - 100)}, "warn  limits of 1 account(s) not in force yet: alice"},
      {true,
       {acct("alice", "failed", 10 - 121)},
       "fail  limits not in force for over 2m0s for 1 account(s): alice" + fix},
      {true,
       {acct("a", "failed", -500), acct("b", "pending", -500), acct("c", "failed", -500), acct("d", "failed", -500),
        acct("e", "applied", -500), acct("f", "failed", 5)},
       "fail  limits not in force for over 2m0s for 4 account(s): a, b, c and 1 more" + fix},
      // A long first pass still setting limits, account by account: said
      // as such, not as limits out of force.
      {true,
       {seen("a", "applied", -5, -5), seen("b", "applied", -3, -3), seen("c", "pending", -500, -500),
        seen("d", "pending", -500, -500), seen("e", "applied", -1, -1)},
       "warn  first pass: 3 of 5 applied (the daemon is setting the limits account by account)"},
      // One that stopped moving, or met a failure, is trouble.
      {true,
       {seen("a", "applied", -400, -400), seen("c", "pending", -500, -500)},
       "fail  limits not in force for over 2m0s for 1 account(s): c" + fix},
      {true,
       {seen("a", "applied", -5, -5), seen("b", "failed", -500, -5), seen("c", "pending", -500, -500)},
       "fail  limits not in force for over 2m0s for 2 account(s): b, c" + fix},
      {false,
       {acct("alice", "failed", -9000)},
       "ok    limits not enforced: the controller's desired state is not enabled"},
  };
  testutil::WriteFile(n.dir / "agent.json", n.cfg.dump());
  for (const auto& c : cases) {
    std::string accounts;
    // A comma before all but the first account, since JSON allows no trailing one.
    for (const auto& a : c.accounts) accounts += (accounts.empty() ? "" : ",") + a;
    testutil::WriteFile(n.dir / "run/lve-limits.json", std::string(R"({"enabled":)") + (c.enabled ? "true" : "false") +
                                                           R"(,"accounts":{)" + accounts + "}}");
    auto host = n.Host();
    // Setting this path is what adds the limits check; Host() leaves it unset.
    host.enforcementPath = n.dir / "run/lve-limits.json";
    auto checks = cli::Diagnose(n.dir / "agent.json", host);
    // Stops here if there are no checks, because back() on an empty vector is undefined.
    ASSERT_FALSE(checks.empty());
    EXPECT_EQ(cli::FormatCheck(checks.back()), c.want);
    EXPECT_EQ(checks.back().name, "limits");
  }
}

// The history: size against its bound, the age of its last write, rows
// dropped to make room in the last day, and a file that is no database.
TEST(Doctor, HistoryState) {
  // The steps below build on one database file, so their order matters: written, grown old, rows
  // dropped, the drop grown old, and last the file destroyed.
  Node n;
  const std::string d = n.dir.path(), path = d + "/state/lve-history.db";
  // Writes one window of 60 s that ends at `end`, through the real store, so the file has the
  // daemon's schema. An ASSERT in here leaves the lambda only, not the test.
  auto write = [&](int64_t end) {
    auto h = store::History::Open(path, true);
    ASSERT_TRUE(h) << h.error().message();
    records::Window w;
    w.Start = At(end - 60), w.End = At(end);
    w.Accounts["alice"].Samples = 12;
    ASSERT_TRUE((*h)->Write(w, {}));
  };
  // Changes the bookkeeping rows by plain SQL, which is far quicker than filling a history up to
  // its 256M bound.
  auto meta = [&](const std::string& sql) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(db);
  };
  auto line = [&]() {
    // Runs the whole doctor again on each call, so the line reflects the present clock and file.
    // The text returned for no match makes the comparison fail readably.
    for (const auto& l : n.Lines())
      if (l.find("history") != std::string::npos && l.find("fault") == std::string::npos) return l;
    return std::string("no history line");
  };
  auto size = [&] {
    std::error_code ec;
    // A missing WAL is normal. file_size then sets ec and returns a huge value, so ec is tested
    // and 0 is added in its place.
    auto wal = std::filesystem::file_size(path + "-wal", ec);
    return cli::human(static_cast<double>(std::filesystem::file_size(path) + (ec ? 0 : wal))) + " of 256M in " + path +
           " (with its WAL)";
  };
  // The window ends At(0) and now is At(10), hence "10s ago".
  write(0);
  EXPECT_EQ(line(), "ok    history: " + size() + ", last written 10s ago, no rows dropped to make room");
  // At(251), and the last write was At(0): 251 s is 4m11s, late enough to warn.
  n.now = At(10 + 3 * 60 + 61);
  EXPECT_EQ(line(), "warn  history not written for 4m11s (" + size() +
                        "): journalctl -u varnholt-lve says why (\"history not written\")");
  n.now = At(10);
  // 1234 rows dropped, the last At(-3600). From At(10) that is 3610 s, shown as 1h0m, and within
  // the last day, so it warns.
  meta("UPDATE meta SET v = 1234 WHERE k = 'dropped'; UPDATE meta SET v = " + std::to_string(At(-3600).sec) +
       " WHERE k = 'dropped_at'");
  EXPECT_EQ(line(), "warn  history at its bound: " + size() +
                        ", 1234 rows dropped to make room, the last 1h0m ago (the oldest of the finest resolution "
                        "first): it keeps less than its retention");
  // Two days on, the same drop is older than a day: the count is still told, but the line is ok.
  // The write time is moved along to 5 s before now, or the age of the last write would warn
  // instead.
  n.now = At(2 * 86400);
  meta("UPDATE meta SET v = " + std::to_string(At(2 * 86400 - 5).sec) + " WHERE k = 'written'");
  EXPECT_EQ(line(), "ok    history: " + size() + ", last written 5s ago, 1234 rows dropped to make room, the last " +
                        cli::FormatAge(2 * 86400 + 3600) + " ago");
  // The side files belong to the old database; with them gone, the overwritten file is all that
  // SQLite finds.
  std::filesystem::remove(path + "-wal");
  std::filesystem::remove(path + "-shm");
  testutil::WriteFile(path, std::string(8192, 'x'));
  // Only the start is compared, as the rest is the reason given for the failed reading.
  EXPECT_TRUE(line().starts_with("warn  history " + path + " unreadable: ")) << line();
}

TEST(Doctor, BrokenConfigurationSkipsWhatDependsOnIt) {
  Node n;
  // Without the token the configuration does not load; the rest of the file is still well formed.
  n.cfg.erase("node_token");
  // A second fault that does not depend on the configuration, to show that the tools are still
  // checked.
  n.tools.erase("busctl");
  std::string d = n.dir.path();
  // The complete list again: four lines, so the event probe is left out along with the checks that
  // need the configuration.
  EXPECT_EQ(
      n.Lines(),
      (std::vector<std::string>{
          "fail  configuration: " + d + "/agent.json: node is not enrolled yet (no node_token); fix: correct " + d +
              "/agent.json and run doctor again (the checks that need it were skipped)",
          "ok    systemctl found at /usr/bin/systemctl",
          "fail  busctl not found on PATH; fix: run on a systemd host (dnf install systemd) with /usr/bin on PATH",
          "ok    systemd-run found at /usr/bin/systemd-run",
      }));
  // Skipped means not attempted: no handshake and no command took place.
  EXPECT_TRUE(n.connects.empty());
  EXPECT_TRUE(n.runs.empty());

  std::ostringstream out, err;
  int exitCode = -1;
  base::Status st = cli::Doctor({"-config", n.dir / "agent.json"}, out, err, &exitCode, n.Host());
  ASSERT_FALSE(st);
  // The returned error counts the failures: the configuration and busctl.
  EXPECT_EQ(st.error().message(), "2 checks failed");
}

// The one grammar: flags in any order; doctor takes no account, so any
// other word is refused with exit 2, naming it, and no check runs.
TEST(Doctor, CommandLines) {
  Node n;
  testutil::WriteFile(n.dir / "agent.json", n.cfg.dump());
  struct Case {
    std::vector<std::string> args;
    // -1 is the value set before the call and means untouched: the checks ran and the returned
    // status tells the result. Doctor sets 2 for a bad command line and 0 for help.
    int exit;
    std::string err;  // its start
  } cases[] = {
      {{"-json", "-config", n.dir / "agent.json"}, -1, ""},
      {{"-config", n.dir / "agent.json", "-json"}, -1, ""},
      {{"-config", n.dir / "agent.json", "alice"},
       2,
       "unexpected argument \"alice\": doctor takes no ACCOUNT\nUsage of doctor:\n"},
      {{"-json", "x", "-config", n.dir / "agent.json"}, 2, "unexpected argument \"x\""},
      {{"-h"}, 0, std::string("doctor: ") + std::string(cli::kDoctorHelp.summary) + "\n"},
  };
  for (const auto& c : cases) {
    // Names the arguments in any failure reported from this round of the loop.
    SCOPED_TRACE(testing::PrintToString(c.args));
    std::ostringstream out, err;
    // Set anew in each round, so a code left by the case before cannot pass for this one's.
    int exitCode = -1;
    (void)cli::Doctor(c.args, out, err, &exitCode, n.Host());
    EXPECT_EQ(exitCode, c.exit);
    // rfind from position 0 tests the start of the text. An empty expected text matches anything,
    // so the -1 cases say nothing about stderr.
    EXPECT_EQ(err.str().rfind(c.err, 0), 0u) << err.str();
    if (c.exit == -1) {
      EXPECT_NE(out.str().find("\"checks\""), std::string::npos);
    } else {
      // Usage and refusals go to stderr alone; a script reading stdout gets nothing to misparse.
      EXPECT_EQ(out.str(), "");
    }
  }
}

// Without root every check would fail for that one reason: one line says so.
TEST(Doctor, RefusesToRunWithoutRoot) {
  Node n;
  // Everything else on the node is healthy, so the refusal has this one cause.
  n.root = false;
  testutil::WriteFile(n.dir / "agent.json", n.cfg.dump());
  std::ostringstream out, err;
  int exitCode = -1;
  base::Status st = cli::Doctor({"-config", n.dir / "agent.json"}, out, err, &exitCode, n.Host());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "doctor must run as root");
  EXPECT_EQ(out.str(), "");
  EXPECT_TRUE(n.runs.empty());
  // -h still answers.
  st = cli::Doctor({"-h"}, out, err, &exitCode, n.Host());
  EXPECT_TRUE(st);
  EXPECT_EQ(exitCode, 0);
}

// -json: one document for scripts, the same checks by name, result and
// message (raw: the JSON escapes), a fix with each failure, the count.
TEST(Doctor, JSONForScripts) {
  Node n;
  n.tools.erase("busctl");
  // Adds a warning beside the failure of busctl, to show that the two are counted apart, and puts
  // a raw escape character into a message.
  n.WriteStatus("bad\x1b[2J");
  testutil::WriteFile(n.dir / "agent.json", n.cfg.dump());
  std::ostringstream out, err;
  int exitCode = -1;
  base::Status st = cli::Doctor({"-json", "-config", n.dir / "agent.json"}, out, err, &exitCode, n.Host());
  ASSERT_FALSE(st);
  // Singular for one, and the warning is not counted.
  EXPECT_EQ(st.error().message(), "1 check failed");
  EXPECT_TRUE(out.str().ends_with("}\n")) << out.str();
  // The raw byte must not reach the output; in JSON it travels as an escape.
  EXPECT_EQ(out.str().find('\x1b'), std::string::npos);
  auto doc = nlohmann::json::parse(out.str());
  EXPECT_EQ(doc["failed"], 1);
  std::vector<std::string> names, results;
  for (const auto& c : doc["checks"]) {
    names.push_back(c["name"]);
    results.push_back(c["result"]);
    // Tests both directions: a failure has a fix, and anything else has no such key.
    EXPECT_EQ(c.contains("fix"), c["result"] == "fail") << c.dump();
  }
  // The names and their order as scripts see them. last_report is present because an error was
  // set; the indexes 12 and 17 below count in this list from 0.
  EXPECT_EQ(names, (std::vector<std::string>{"configuration", "cgroup", "cgroup_controllers", "user_slice", "io_device",
                                             "pressure", "state_dir", "backlog_reserve", "fault_snapshots", "history",
                                             "metrics_file", "systemctl", "busctl", "systemd-run", "process_events",
                                             "controller", "drop_ins", "last_report", "daemon"}));
  EXPECT_EQ(results[12], "fail");
  EXPECT_EQ(results[17], "warn");
  // The fix has its own key here, whereas the text form joins both with "; fix: ".
  EXPECT_EQ(doc["checks"][12]["message"], "busctl not found on PATH");
  EXPECT_EQ(doc["checks"][12]["fix"], "run on a systemd host (dnf install systemd) with /usr/bin on PATH");
  // Parsed back, the message holds the original character, not the visible \x1b that the text form
  // prints.
  EXPECT_EQ(doc["checks"][17]["message"], "last report failed: bad\x1b[2J");
}

TEST(Doctor, CommandPrintsEveryLineAndFailsOnFailures) {
  Node n;
  // Three failures for three programs: the drop-ins check adds none of its own although systemctl
  // is missing.
  n.tools.clear();
  testutil::WriteFile(n.dir / "agent.json", n.cfg.dump());
  std::ostringstream out, err;
  int exitCode = -1;
  base::Status st = cli::Doctor({"-config", n.dir / "agent.json"}, out, err, &exitCode, n.Host());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "3 checks failed");
  // The match begins with the newline before the line and runs into the next check, so it proves
  // the order and that each check has a line to itself.
  EXPECT_NE(out.str().find("\nfail  systemd-run not found on PATH; fix: run on a systemd host (dnf install systemd) "
                           "with /usr/bin on PATH\nok    process event"),
            std::string::npos)
      << out.str();
  // One program found again leaves two failures; the path is not opened, so any text will do.
  n.tools = {{"systemctl", "/bin/x"}};
  st = cli::Doctor({"-config", n.dir / "agent.json"}, out, err, &exitCode, n.Host());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "2 checks failed");
  n.tools = {{"systemctl", "/a"}, {"busctl", "/b"}, {"systemd-run", "/c"}};
  EXPECT_TRUE(cli::Doctor({"-config", n.dir / "agent.json"}, out, err, &exitCode, n.Host()));
  // Neither failing nor passing checks touch the exit code here; the returned status carries the
  // result.
  EXPECT_EQ(exitCode, -1);
}

TEST(Doctor, EntryDispatchesTheWordAndKeepsTheUsageLine) {
  LVE_NEEDS(geteuid() == 0, "doctor runs as root only");
  testutil::TempDir dir;
  std::ostringstream out, err;
  // A configuration that cannot be opened is a failed check: exit 1, its line on stdout and the
  // closing error, with the program's name, on stderr.
  EXPECT_EQ(cli::Main({"doctor", "-config", dir / "none.json"}, out, err), 1);
  EXPECT_EQ(
      out.str().rfind("fail  configuration: open " + (dir / "none.json") + ": no such file or directory; fix: ", 0), 0u)
      << out.str();
  EXPECT_EQ(err.str().rfind("varnholt-lve: ", 0), 0u) << err.str();
  std::ostringstream out2, err2;
  EXPECT_EQ(cli::Main({"doctor", "-h"}, out2, err2), 0);
  EXPECT_NE(err2.str().find("-config"), std::string::npos);
  std::ostringstream out3, err3;
  // The command word has to match in full: a longer word gets the program's usage and exit 2.
  EXPECT_EQ(cli::Main({"doctors"}, out3, err3), 2);
  EXPECT_EQ(err3.str(), cli::ProgramUsage());
}

// The real handshake: verified against the configured roots, nothing posted.
TEST(Doctor, ConnectOnlyShakesHandsWithoutPosting) {
  devtest::DevController c({});
  ASSERT_TRUE(c.ok());
  config::Config cfg;
  // The CA that signed the dev controller's certificate, loaded the way a configured ca_file is.
  cfg.CAFile = devtest::CertDir() + "/ca.pem";
  auto tls = report::LoadTLSMaterial(report::TLSFilesOf(cfg));
  ASSERT_TRUE(tls) << tls.error().message();
  base::Status st = cli::ConnectOnly(c.Base(), *tls);
  EXPECT_TRUE(st) << st.error().message();

  report::TLSMaterial system;  // the system's roots do not know the dev CA
  st = cli::ConnectOnly(c.Base(), system);
  // Proves that the certificate is really verified: the same server that was accepted a moment ago
  // is refused without its CA.
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().message().find("certificate"), std::string::npos) << st.error().message();

  // Nothing listens on this port, so the failure comes before any TLS.
  st = cli::ConnectOnly("https://127.0.0.1:" + std::to_string(devtest::ClosedPort()), *tls);
  ASSERT_FALSE(st);
  // Without its first letter the word matches both "Connect" and "connect".
  EXPECT_NE(st.error().message().find("onnect"), std::string::npos) << st.error().message();
  // Checked after all attempts, the successful one included: a handshake alone is no request.
  EXPECT_EQ(c.Requests(), 0);
}

}  // namespace
