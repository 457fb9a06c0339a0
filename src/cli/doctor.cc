// The doctor command: the checks in their order, and the command around
// them. The network and systemd checks live in doctor_remote.cc.
#include "cli/doctor.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <expected>
#include <set>
#include <utility>

#include "base/files.h"
#include "base/flags.h"
#include "base/json_writer.h"
#include "base/quote.h"
#include "base/tabwriter.h"
#include "cgroup/cgroup.h"
#include "cli/commands.h"
#include "cli/doctor_checks.h"
#include "cli/format.h"
#include "config/config.h"
#include "placer/procconn.h"
#include "store/enforcement.h"
#include "store/faultlog.h"
#include "store/history.h"
#include "store/paths.h"
#include "store/statusfile.h"

namespace cli {

namespace {

constexpr const char* kNeeded[] = {"cpu", "memory", "io", "pids"};

// The names of kNeeded missing from a controller list, joined by ", ".
std::string Missing(const std::string& list) {
  // Names are compared as whole words, so "cpuset" does not stand in for "cpu": the list "cpuset
  // cpu io" gives "memory, pids".
  std::set<std::string> have;
  for (auto w : base::Fields(list)) have.emplace(w);
  std::string missing;
  for (const char* c : kNeeded)
    if (!have.contains(c)) missing += (missing.empty() ? "" : ", ") + std::string(c);
  return missing;
}

// A file that cannot be read counts as empty, so CheckControllers then reports all four
// controllers as missing instead of a read error.
std::string ReadOrEmpty(const std::string& path) { return base::ReadFile(path).value_or(""); }

bool CheckCgroup(const config::Config& cfg, Checks& out) {
  out.topic = "cgroup";
  base::Status st = cgroup::CheckV2(cfg.LVE.CgroupRoot);
  if (!st)
    out.Fail(st.error().message(), "set lve.cgroup_root to the cgroup v2 mount, or boot with "
                                   "systemd.unified_cgroup_hierarchy=1");
  else
    out.OK("cgroup v2 mounted at " + cfg.LVE.CgroupRoot);
  return bool(st);
}

// Looks at two levels: what the root offers, then what user.slice passes on to its children. The
// first is a failure and ends the check, since nothing below can enable a controller the root
// lacks; the second is only a warning.
void CheckControllers(const config::Config& cfg, Checks& out) {
  const std::string& root = cfg.LVE.CgroupRoot;
  out.topic = "cgroup_controllers";
  if (auto m = Missing(ReadOrEmpty(base::JoinPath(root, "cgroup.controllers"))); !m.empty()) {
    out.Fail(
        "cgroup controllers not available on cgroup v2: " + m + " (" + base::JoinPath(root, "cgroup.controllers") + ")",
        "run a kernel with these controllers and without cgroup_disable= on its command line");
    return;
  }
  out.OK("cgroup controllers cpu, memory, io and pids available");
  out.topic = "user_slice";
  std::string control = base::JoinPath(root, "user.slice/cgroup.subtree_control");
  auto text = base::ReadFile(control);
  if (!text) {
    out.Warn("user.slice not readable: " + text.error().message());
  } else if (auto m = Missing(*text); !m.empty()) {
    // systemd enables a controller below user.slice once some slice asks for
    // it; until then the account slices have no such files to read.
    out.Warn("user.slice does not enable " + m + " for account slices yet (" + control +
             "): those figures read zero until a limit is set");
  } else {
    out.OK("user.slice enables cpu, memory, io and pids for account slices");
  }
}

void CheckIODevice(const config::Config& cfg, Checks& out) {
  out.topic = "io_device";
  const std::string fix = "set io_device to the block device that holds the accounts' files, or remove it";
  if (cfg.IODevice.empty()) {
    out.OK("io_device not set: no IO limits, no IO device in reports");
    return;
  }
  auto dev = cgroup::DeviceNumber(cfg.IODevice);
  if (!dev)
    out.Fail("io_device " + cfg.IODevice + " not usable: " + dev.error().message() + " (IO and IOPS limits disabled)",
             fix);
  else if (*dev == "0:0")
    out.Fail("io_device " + cfg.IODevice + " is not a device node", fix);
  else
    out.OK("io_device " + cfg.IODevice + " is device " + *dev);
}

// Pressure stall information lets `explain` see tasks waiting on the node;
// kernels of the EL family ship it off unless booted with psi=1.
void CheckPressure(const config::Config& cfg, Checks& out) {
  out.topic = "pressure";
  const std::string file = base::JoinPath(cfg.LVE.ProcRoot, "pressure/cpu");
  if (::access(file.c_str(), R_OK) == 0) {
    out.OK("pressure stall information is on (" + file + ")");
    return;
  }
  out.Warn("pressure stall information is off (no " + file +
           "): explain judges the node by its CPU and memory figures alone; to turn it on: "
           "grubby --update-kernel=ALL --args=psi=1, then reboot");
}

// The report backlog's disk reserve: a full state_dir spends it instead of
// report windows, so a reserve below its size means the disk is or was full.
void CheckReserve(const config::Config& cfg, Checks& out) {
  out.topic = "backlog_reserve";
  const std::string path = base::JoinPath(cfg.LVE.StateDir, store::kBacklogReserveName);
  const std::string whole = human(static_cast<double>(store::kBacklogReserveBytes));
  struct stat st {};
  if (::stat(cfg.LVE.StateDir.c_str(), &st) != 0) return;  // the state_dir check says so
  // lstat does not follow a link, so a symbolic link under this name counts as no reserve, as does
  // a directory.
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    out.Warn("no report backlog reserve at " + path +
             ": a full state_dir loses report windows while the controllers are down; the daemon makes it at "
             "start when state_dir has " +
             whole + " to spare");
    return;
  }
  // The length of the file alone is the measure, so each byte it falls short by counts as spent.
  const uint64_t held = static_cast<uint64_t>(st.st_size);
  if (held >= store::kBacklogReserveBytes)
    out.OK("report backlog reserve whole (" + whole + " in " + path + ")");
  else
    out.Warn("report backlog reserve being spent: " + human(static_cast<double>(held)) + " of " + whole + " left in " +
             path + " (state_dir is or was full): free space in state_dir");
}

// A directory the daemon writes into; `consequence` says what fails without
// it. The check is named after `what`'s first word.
void CheckDir(const std::string& what, const std::string& dir, const std::string& consequence, Checks& out) {
  // "metrics_file directory" gives the topic "metrics_file"; "state_dir" has no space, so find
  // returns npos and substr keeps the whole word.
  out.topic = what.substr(0, what.find(' '));
  struct stat st;
  if (::stat(dir.c_str(), &st) != 0)
    out.Fail(what + " " + dir + " missing: " + consequence, "mkdir -p " + dir);
  else if (!S_ISDIR(st.st_mode))
    out.Fail(what + " " + dir + " is not a directory: " + consequence, "move it away, then mkdir -p " + dir);
  else
    out.OK(what + " " + dir + " present");
}

// The fault snapshot file (and its older half): size and last write.
void CheckFaultLog(const config::Config& cfg, const DoctorHost& host, Checks& out) {
  out.topic = "fault_snapshots";
  std::string path = store::FaultLogPath(cfg.LVE.StateDir);
  struct stat cur, old;
  // Each struct is filled only when its stat succeeded, so every later use of cur and old depends
  // on its flag.
  bool hasCur = ::stat(path.c_str(), &cur) == 0, hasOld = ::stat((path + ".1").c_str(), &old) == 0;
  if (!hasCur && !hasOld) return out.OK("no fault snapshots yet (" + path + ")");
  double size = static_cast<double>((hasCur ? cur.st_size : 0) + (hasOld ? old.st_size : 0));
  // The current file decides the age; the older half does so only when it stands alone. One of the
  // two exists, or the line above would have returned.
  int64_t written = hasCur ? cur.st_mtim.tv_sec : old.st_mtim.tv_sec;
  int64_t age = std::max<int64_t>(0, host.now().sec - written);
  out.OK("fault snapshots: " + human(size) + " in " + path + (hasOld ? " and .1" : "") + ", last written " +
         FormatAge(age) + " ago (varnholt-lve faults)");
}

// The usage history: its size against its bound, its last write (a daemon
// that samples but no longer records), and rows dropped to make room (a
// history at its bound keeps less than its retention).
void CheckHistory(const config::Config& cfg, const DoctorHost& host, Checks& out) {
  out.topic = "history";
  const std::string path = store::HistoryPath(cfg.LVE.StateDir);
  auto h = store::History::Open(path, false);
  // Only a missing file is normal; any other failure to open falls through to the unreadable
  // warning.
  if (!h && h.error().code() == ENOENT) return out.OK("no history yet (" + path + ")");
  // An open error is wrapped as a failed state, so one test below covers both failing to open and
  // failing to read.
  auto state = h ? (*h)->State() : base::Result<store::HistoryState>(std::unexpected(h.error()));
  if (!state) return out.Warn("history " + path + " unreadable: " + state.error().message());
  const int64_t now = host.now().sec;
  const std::string size = human(static_cast<double>(state->bytes)) + " of " +
                           human(static_cast<double>(state->maxBytes)) + " in " + path + " (with its WAL)";
  // From here the first trouble found returns, so the history yields one entry: over the bound
  // comes before late writes, and these before dropped rows.
  if (state->bytes > state->maxBytes) return out.Warn("history over its bound: " + size);
  // Three report intervals and a minute: with reports every 60 seconds the limit is 3 * 60 + 60 =
  // 240, so a last write 240 seconds ago passes and one 241 seconds ago warns.
  const int64_t late = 3 * cfg.LVE.ReportSeconds + 60;
  // A lastWrite of 0 means nothing was written yet, which is not lateness; the closing text says
  // so.
  if (state->lastWrite > 0 && now - state->lastWrite > late)
    return out.Warn("history not written for " + FormatAge(now - state->lastWrite) + " (" + size +
                    "): journalctl -u varnholt-lve says why (\"history not written\")");
  std::string dropped = "no rows dropped to make room";
  if (state->dropped > 0) {
    dropped = std::to_string(state->dropped) + " rows dropped to make room, the last " +
              FormatAge(std::max<int64_t>(0, now - state->droppedAt)) + " ago";
    // Rows dropped within the last 86400 seconds, one day, warn; older drops are only mentioned in
    // the passing text.
    if (now - state->droppedAt < 86400)
      return out.Warn("history at its bound: " + size + ", " + dropped +
                      " (the oldest of the finest resolution first): it keeps less than its retention");
  }
  const std::string written = state->lastWrite > 0
                                  ? "last written " + FormatAge(std::max<int64_t>(0, now - state->lastWrite)) + " ago"
                                  : "nothing written yet";
  out.OK("history: " + size + ", " + written + ", " + dropped);
}

void CheckTools(const DoctorHost& host, Checks& out) {
  for (const char* tool : {"systemctl", "busctl", "systemd-run"}) {
    // The topic follows the tool, so each of the three gets an entry under its own name.
    out.topic = tool;
    auto path = host.lookPath(tool);
    if (path)
      out.OK(std::string(tool) + " found at " + *path);
    else
      out.Fail(std::string(tool) + " not found on PATH",
               "run on a systemd host (dnf install systemd) with /usr/bin on PATH");
  }
}

// A failed probe only warns, because the periodic sweeps still place processes; with placement
// disabled the probe is not run at all.
void CheckEvents(const config::Config& cfg, const DoctorHost& host, Checks& out) {
  out.topic = "process_events";
  if (cfg.LVE.DisablePlacement) {
    out.OK("placement disabled (disable_placement): process events not needed");
    return;
  }
  base::Status st = host.probeEvents();
  if (st)
    out.OK("process event connector available");
  else
    out.Warn("process events unavailable (" + st.error().message() + "): placement relies on periodic sweeps");
}

// A reading of the status file older than three sampling periods and this
// margin (for the tick's own work) means no daemon loop writes it.
constexpr int64_t kStaleMargin = 5;

// Judges the daemon by the file it writes and not by its process: no file or an old one fails, and
// a file that does not decode warns, since its age is then unknown.
void CheckDaemon(const config::Config& cfg, const DoctorHost& host, Checks& out) {
  out.topic = "daemon";
  const std::string restart = "systemctl restart varnholt-lve; journalctl -u varnholt-lve tells why it stopped";
  auto data = base::ReadOwnFile(host.statusPath, store::kMaxFileBytes);
  if (!data)
    return out.Fail("no status file (" + data.error().message() + "): varnholt-lve is not running",
                    "systemctl enable --now varnholt-lve; systemctl status varnholt-lve tells why it does not start");
  auto sf = store::DecodeStatus(*data);
  if (!sf) return out.Warn("status file " + host.statusPath + " unreadable: " + sf.error().message());
  int64_t age = store::AgeSeconds(*sf, host.now());
  if (age > store::StaleAfter(cfg.LVE.SampleSeconds) + kStaleMargin)
    return out.Fail(StaleFinding(age, cfg.LVE.SampleSeconds) + ": varnholt-lve is stopped or hung", restart);
  // An entry takes the topic current when it is added, so the topic is switched for the report's
  // error and back again. A failed last report adds a warning, but the daemon itself still passes.
  out.topic = "last_report";
  if (!sf->LastError.empty()) out.Warn("last report failed: " + sf->LastError);
  out.topic = "daemon";
  out.OK("daemon alive: status updated " + std::to_string(age) + "s ago, placement " + sf->Placement + ", " +
         std::to_string(sf->Accounts.size()) + " account(s)");
}

// A pass still setting limits for the first time: none failed, every
// account not in force is one that never was (pending since it came), and
// the pass has looked at an account within the grace period, so it moves.
bool FirstPass(const store::EnforcementFile& ef, const base::Time& now, int64_t grace) {
  // INT64_MIN marks that no account has been looked at. It is tested before the subtraction on
  // return, which would overflow with it.
  int64_t newest = INT64_MIN;
  for (const auto& [_, e] : ef.Accounts) {
    if (e.State == store::kFailed) return false;
    if (!e.Checked.IsZero()) newest = std::max(newest, e.Checked.sec);
  }
  // With a grace of 120 seconds, a newest look 100 seconds ago gives true and one 130 seconds ago
  // false, as for a pass that has stalled.
  return newest != INT64_MIN && now.sec - newest <= grace;
}

// Limits asked for but not in force: the account is unlimited, or limited
// by what was set before. A pass runs after every report, so two report
// intervals without success is trouble, not a pass still on its way.
void CheckEnforcement(const config::Config& cfg, const DoctorHost& host, Checks& out) {
  if (host.enforcementPath.empty()) return;
  out.topic = "limits";
  auto ef = store::LoadEnforcement(host.enforcementPath);
  if (!ef) return;  // no daemon has written it: the daemon check says why
  if (!ef->Enabled) return out.OK("limits not enforced: the controller's desired state is not enabled");
  // Reports every 60 seconds give a grace of 120 seconds.
  const int64_t grace = 2 * cfg.LVE.ReportSeconds;
  // late holds the accounts out of force for longer than the grace and decides between failure and
  // warning. The order matters: the first-pass test must come before the failure, or a daemon
  // still working through its accounts would be reported as broken.
  auto late = store::NotInForceFor(*ef, host.now(), grace);
  // The applied count is the total less the accounts not in force: 50 accounts with 12 outstanding
  // read as 38 of 50.
  if (!late.empty() && FirstPass(*ef, host.now(), grace))
    return out.Warn("first pass: " + std::to_string(ef->Accounts.size() - store::NotInForce(*ef).size()) + " of " +
                    std::to_string(ef->Accounts.size()) + " applied (the daemon is setting the limits account by " +
                    "account)");
  if (!late.empty())
    return out.Fail("limits not in force for over " + FormatAge(grace) + " for " + std::to_string(late.size()) +
                        " account(s): " + store::NameList(late),
                    "varnholt-lve limits ACCOUNT shows the error of setting them; mend that (journalctl -u "
                    "varnholt-lve, systemctl status user-UID.slice), the agent retries after every report");
  // Reached only when none is beyond the grace, so whatever is still pending gets time and only
  // warns.
  if (auto pending = store::NotInForce(*ef); !pending.empty())
    return out.Warn("limits of " + std::to_string(pending.size()) +
                    " account(s) not in force yet: " + store::NameList(pending));
  out.OK("limits in force for " + std::to_string(ef->Accounts.size()) + " account(s)");
}

std::string Summary(const config::Config& cfg) {
  return std::to_string(cfg.Controllers.size()) + " controller(s), sample " + std::to_string(cfg.LVE.SampleSeconds) +
         "s, report " + std::to_string(cfg.LVE.ReportSeconds) + "s";
}

// "/var/lib/a.prom" gives "/var/lib", "/a.prom" gives "/" and a bare "a.prom" gives ".", so
// CheckDir never receives an empty path from here.
std::string Dir(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

}  // namespace

// Each entry copies the current topic as its name, so a check must set topic before it adds
// anything. Only Fail carries a fix.
void Checks::OK(std::string text) { list.push_back({Verdict::kOK, topic, std::move(text), ""}); }
void Checks::Warn(std::string text) { list.push_back({Verdict::kWarn, topic, std::move(text), ""}); }
void Checks::Fail(std::string text, std::string fix) {
  list.push_back({Verdict::kFail, topic, std::move(text), std::move(fix)});
}

// Runs the checks in the order in which they are reported. Without a configuration only the tools
// can be checked, as the other checks all take it as an argument.
std::vector<Check> Diagnose(const std::string& configPath, const DoctorHost& host) {
  Checks out;
  out.topic = "configuration";
  auto loaded = config::Load(configPath);
  if (!loaded) {
    out.Fail("configuration: " + loaded.error().message(),
             "correct " + configPath + " and run doctor again (the checks that need it were skipped)");
    CheckTools(host, out);
    return out.list;
  }
  const config::Config& cfg = **loaded;
  out.OK("configuration " + configPath + " loaded (" + Summary(cfg) + ")");
  // The topic is still "configuration", so unknown keys are listed under that name, as warnings
  // that do not make the command fail.
  for (const auto& k : cfg.Unknown)
    out.Warn(config::UnknownKeyMessage(k, configPath) + (k.Closest.empty() ? "" : ": did you mean " + k.Closest + "?"));
  // The controller files exist only on a cgroup v2 mount; without one the second check would
  // repeat the same trouble.
  if (CheckCgroup(cfg, out)) CheckControllers(cfg, out);
  CheckIODevice(cfg, out);
  CheckPressure(cfg, out);
  // CheckReserve says nothing when this directory is missing, so this check has to stay to report
  // it.
  CheckDir("state_dir", cfg.LVE.StateDir, "the account list and applied limits are not kept", out);
  CheckReserve(cfg, out);
  CheckFaultLog(cfg, host, out);
  CheckHistory(cfg, host, out);
  if (!cfg.MetricsFile.empty()) CheckDir("metrics_file directory", Dir(cfg.MetricsFile), "no metrics are written", out);
  CheckTools(host, out);
  CheckEvents(cfg, host, out);
  CheckControllerLinks(cfg, host, out);
  CheckDropIns(cfg, host, out);
  CheckDaemon(cfg, host, out);
  CheckEnforcement(cfg, host, out);
  return out.list;
}

// Every verdict is padded to six characters so that the texts line up. Escaping covers the message
// and its fix, which may quote paths and error texts.
std::string FormatCheck(const Check& c) {
  std::string text = base::EscapeControls(c.fix.empty() ? c.text : c.text + "; fix: " + c.fix);
  switch (c.verdict) {
    case Verdict::kOK: return "ok    " + text;
    case Verdict::kWarn: return "warn  " + text;
    default: return "fail  " + text;
  }
}

std::string ChecksJSON(const std::vector<Check>& checks) {
  // Indexed by the verdict's number, so the words must stay in the order of the Verdict values.
  static constexpr const char* kResult[] = {"ok", "warn", "fail"};
  std::string doc;
  base::json::Writer w(&doc, 2);
  int failed = 0;
  w.BeginObject();
  w.Key("checks");
  w.BeginArray();
  for (const Check& c : checks) {
    w.BeginObject();
    w.Key("name");
    w.String(c.name);
    w.Key("result");
    w.String(kResult[static_cast<int>(c.verdict)]);
    w.Key("message");
    w.String(c.text);
    if (!c.fix.empty()) {
      w.Key("fix");
      w.String(c.fix);
    }
    w.EndObject();
    if (c.verdict == Verdict::kFail) failed++;
  }
  w.EndArray();
  w.Key("failed");
  w.Int(failed);
  w.EndObject();
  return doc + "\n";
}

// Binds to the running system the paths, clock, commands and probes that the checks reach through
// DoctorHost; a caller of Diagnose can pass other ones.
DoctorHost RealDoctorHost() {
  DoctorHost h;
  h.statusPath = store::kStatusPath;
  h.enforcementPath = store::kEnforcementPath;
  h.lookPath = base::LookPath;
  h.run = base::RunCommand;
  h.probeEvents = placer::ProbeEvents;
  h.connect = ConnectOnly;
  h.now = base::Now;
  h.isRoot = [] { return ::geteuid() == 0; };
  return h;
}

// Prints all results first and reports failures through the returned error, so that a run with a
// failed check ends with exit status 1; warnings alone do not cause that.
base::Status Doctor(const std::vector<std::string>& args, std::ostream& out, std::ostream& err, int* exitCode,
                    const DoctorHost& host) {
  base::FlagSet fs("doctor");
  std::string configPath;
  bool json = false;
  fs.String("config", &configPath, config::kDefaultPath, "agent config file");
  fs.Bool("json", &json, false, "JSON output");
  // Ok is returned with *exitCode set, so that the entry exits with that status and prints no
  // error of its own; the nullptr makes any ACCOUNT word a usage error.
  if (auto code = ParseCommand(fs, kDoctorHelp, args, err, nullptr)) {
    *exitCode = *code;
    return base::Ok();
  }
  // The state, the status file and systemd's answers are root's to read: as
  // anyone else every check would fail for that one reason.
  if (!host.isRoot()) return base::Fail("doctor must run as root");
  auto checks = Diagnose(configPath, host);
  int failed = 0;
  for (const Check& c : checks)
    if (c.verdict == Verdict::kFail) failed++;
  std::string text;
  if (json) {
    text = ChecksJSON(checks);
  } else {
    for (const Check& c : checks) text += FormatCheck(c) + "\n";
  }
  // A write error takes precedence over the count of failed checks, as the reader may not have
  // seen them.
  if (auto st = base::WriteAll(out, text); !st) return st;
  if (failed == 1) return base::Fail("1 check failed");
  if (failed > 1) return base::Fail(std::to_string(failed) + " checks failed");
  return base::Ok();
}

}  // namespace cli
