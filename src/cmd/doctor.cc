// The doctor command: the checks in their order, and the command around
// them. The network and systemd checks live in doctor_remote.cc.
#include "cmd/doctor.h"

#include <sys/stat.h>

#include <algorithm>
#include <set>

#include "base/files.h"
#include "base/flags.h"
#include "base/quote.h"
#include "cgroup/cgroup.h"
#include "cmd/commands.h"
#include "cmd/daemon.h"
#include "cmd/doctor_checks.h"
#include "cmd/statusfile.h"
#include "config/config.h"
#include "placer/procconn.h"

namespace cmd {

namespace {

// The names the cgroup check asks for, in the order reported. The OK lines of CheckControllers
// spell them out in words, so a change here must be made there too.
constexpr const char* kNeeded[] = {"cpu", "memory", "io", "pids"};

// The names of kNeeded missing from a controller list, joined by ", ".
std::string Missing(const std::string& list) {
  // The list is split into whole words, so a name counts only on an exact match. For "cpu io
  // memory" the result is "pids"; for an empty list it is "cpu, memory, io, pids".
  std::set<std::string> have;
  for (auto w : base::Fields(list)) have.emplace(w);
  std::string missing;
  for (const char* c : kNeeded)
    if (!have.contains(c)) missing += (missing.empty() ? "" : ", ") + std::string(c);
  return missing;
}

// An unreadable file looks the same as an empty one, so a caller passing the result to Missing
// reports every controller as missing.
std::string ReadOrEmpty(const std::string& path) { return base::ReadFile(path).value_or(""); }

// Returns whether the hierarchy is there, which Diagnose uses to decide if looking at controllers
// makes sense.
bool CheckCgroup(const config::Config& cfg, Checks& out) {
  base::Status st = CheckCgroupV2(cfg.LVE.CgroupRoot);
  if (!st) out.Fail(st.error().message());
  else out.OK("cgroup v2 mounted at " + cfg.LVE.CgroupRoot);
  return bool(st);
}

// Looks at two levels. A controller absent at the root is a failure and ends the check, since
// nothing below could enable it; one absent from user.slice is only a warning.
void CheckControllers(const config::Config& cfg, Checks& out) {
  const std::string& root = cfg.LVE.CgroupRoot;
  if (auto m = Missing(ReadOrEmpty(base::JoinPath(root, "cgroup.controllers"))); !m.empty()) {
    out.Fail("cgroup controllers not available on cgroup v2: " + m + " (" + base::JoinPath(root, "cgroup.controllers") + ")");
    return;
  }
  out.OK("cgroup controllers cpu, memory, io and pids available");
  std::string control = base::JoinPath(root, "user.slice/cgroup.subtree_control");
  // Read directly, not through ReadOrEmpty, because the warning quotes the read error.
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

// Uses the same cgroup::DeviceNumber call as the run command, so a device refused here is one the
// daemon would start without.
void CheckIODevice(const config::Config& cfg, Checks& out) {
  if (cfg.IODevice.empty()) {
    out.OK("io_device not set: no IO limits, no IO device in reports");
    return;
  }
  auto dev = cgroup::DeviceNumber(cfg.IODevice);
  // Three outcomes: an error from the lookup, a lookup that succeeds but yields "0:0", which still
  // fails, and a usable number.
  if (!dev) out.Fail("io_device " + cfg.IODevice + " not usable: " + dev.error().message() + " (IO and IOPS limits disabled)");
  else if (*dev == "0:0") out.Fail("io_device " + cfg.IODevice + " is not a device node");
  else out.OK("io_device " + cfg.IODevice + " is device " + *dev);
}

// A directory the daemon writes into; `consequence` says what fails without it.
void CheckDir(const std::string& what, const std::string& dir, const std::string& consequence, Checks& out) {
  // stat follows symbolic links, so a link to a directory counts as a directory.
  struct stat st;
  if (::stat(dir.c_str(), &st) != 0) out.Fail(what + " " + dir + " missing: " + consequence);
  else if (!S_ISDIR(st.st_mode)) out.Fail(what + " " + dir + " is not a directory: " + consequence);
  else out.OK(what + " " + dir + " present");
}

// Reports each tool on its own line, so one missing program does not hide another.
void CheckTools(const DoctorHost& host, Checks& out) {
  for (const char* tool : {"systemctl", "busctl", "systemd-run"}) {
    auto path = host.lookPath(tool);
    if (path) out.OK(std::string(tool) + " found at " + *path);
    else out.Fail(std::string(tool) + " not found on PATH");
  }
}

void CheckEvents(const config::Config& cfg, const DoctorHost& host, Checks& out) {
  // Returns before the probe, so no subscription to process events is attempted when placement is
  // off.
  if (cfg.LVE.DisablePlacement) {
    out.OK("placement disabled (disable_placement): process events not needed");
    return;
  }
  // A failing probe is a warning, not a failure, because placement still has its sweeps.
  base::Status st = host.probeEvents();
  if (st) out.OK("process event connector available");
  else out.Warn("process events unavailable (" + st.error().message() + "): placement relies on periodic sweeps");
}

// A reading of the status file older than this means no daemon writes it:
// three sampling periods, plus the 45 s a report cycle may hold up sampling.
int64_t StaleAfter(const config::Config& cfg) { return 3 * cfg.LVE.SampleSeconds + 45; }

// Every problem found here is a warning, so a stopped daemon alone does not make the command fail.
// The first three problems end the check, as there is then no current status to describe.
void CheckDaemon(const config::Config& cfg, const DoctorHost& host, Checks& out) {
  const std::string hint = ": is varnholt-lve running? (systemctl status varnholt-lve)";
  auto data = base::ReadFile(host.statusPath);
  if (!data) return out.Warn("no status file (" + data.error().message() + ")" + hint);
  auto sf = DecodeStatus(*data);
  if (!sf) return out.Warn("status file " + host.statusPath + " unreadable: " + sf.error().message());
  // A clock stepped back since the write reads as a fresh file.
  auto age = std::max<int64_t>(0, static_cast<int64_t>(host.now().SecondsSince(sf->Updated)));
  // With a sample period of 5 s the bound is 3 * 5 + 45 = 60 s: an age of 60 still passes and 61
  // warns.
  if (age > StaleAfter(cfg)) return out.Warn("status file last updated " + std::to_string(age) + "s ago" + hint);
  // A failed report does not mean a dead daemon, so this warning is followed by the OK line as
  // well.
  if (!sf->LastError.empty()) out.Warn("last report failed: " + sf->LastError);
  out.OK("daemon alive: status updated " + std::to_string(age) + "s ago, placement " + sf->Placement + ", " +
         std::to_string(sf->Accounts.size()) + " account(s)");
}

// For two controllers, a 5 s sample and a 60 s report this gives "2 controller(s), sample 5s,
// report 60s".
std::string Summary(const config::Config& cfg) {
  return std::to_string(cfg.Controllers.size()) + " controller(s), sample " + std::to_string(cfg.LVE.SampleSeconds) +
         "s, report " + std::to_string(cfg.LVE.ReportSeconds) + "s";
}

// The directory part of a path: "/var/lib/x.prom" gives "/var/lib", "/x.prom" gives "/" and a bare
// "x.prom" gives ".".
std::string Dir(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

}  // namespace

// The three methods only append, so the order of the calls is the order of the printed lines.
void Checks::OK(std::string text) { list.push_back({Verdict::kOK, std::move(text)}); }
void Checks::Warn(std::string text) { list.push_back({Verdict::kWarn, std::move(text)}); }
void Checks::Fail(std::string text) { list.push_back({Verdict::kFail, std::move(text)}); }

// Runs all checks on one Config value, whether it was loaded or filled with defaults. Problems
// become entries in the list and are never returned as errors.
std::vector<Check> Diagnose(const std::string& configPath, const DoctorHost& host) {
  Checks out;
  auto loaded = config::Load(configPath);
  config::Config cfg;
  if (loaded) {
    cfg = **loaded;
    out.OK("configuration " + configPath + " loaded (" + Summary(cfg) + ")");
    // An unknown key does not stop the load; it becomes a warning, with the closest known key when
    // there is one.
    for (const auto& k : cfg.Unknown)
      out.Warn(config::UnknownKeyMessage(k, configPath) + (k.Closest.empty() ? "" : ": did you mean " + k.Closest + "?"));
  } else {
    // The defaults supply the cgroup root, state directory and periods that the host checks below
    // read.
    cfg.Defaults();
    out.Fail("configuration: " + loaded.error().message());
  }
  // Without a cgroup v2 root the controller files are absent too, and the second check would only
  // repeat the first failure.
  if (CheckCgroup(cfg, out)) CheckControllers(cfg, out);
  // Skipped on defaults, where a result would say nothing about the device this node is configured
  // with.
  if (loaded) CheckIODevice(cfg, out);
  CheckDir("state_dir", cfg.LVE.StateDir, "the account list and applied limits are not kept", out);
  // The metrics file is optional, and its parent directory is what has to exist for it to be
  // written.
  if (!cfg.MetricsFile.empty()) CheckDir("metrics_file directory", Dir(cfg.MetricsFile), "no metrics are written", out);
  CheckTools(host, out);
  CheckEvents(cfg, host, out);
  if (loaded) CheckControllerLinks(cfg, host, out);
  CheckDropIns(cfg, host, out);
  CheckDaemon(cfg, host, out);
  return out.list;
}

// The verdict is padded to six characters, so the findings line up whatever the outcome.
std::string FormatCheck(const Check& c) {
  switch (c.verdict) {
    case Verdict::kOK: return "ok    " + c.text;
    case Verdict::kWarn: return "warn  " + c.text;
    default: return "fail  " + c.text;
  }
}

// Binds each facility to the real system. The checks reach these only through the struct, so a
// caller of Diagnose can pass others.
DoctorHost RealDoctorHost() {
  DoctorHost h;
  h.statusPath = kStatusPath;
  h.lookPath = base::LookPath;
  h.run = base::RunCommand;
  h.probeEvents = placer::ProbeEvents;
  h.connect = ConnectOnly;
  h.now = base::Now;
  return h;
}

// Failed checks come back as an error status, which Main prints and turns into exit code 1.
// exitCode is written only when flag parsing ends the command.
base::Status Doctor(const std::vector<std::string>& args, std::ostream& out, std::ostream& err, int* exitCode,
                    const DoctorHost& host) {
  base::FlagSet fs("doctor");
  std::string configPath;
  fs.String("config", &configPath, config::kDefaultPath, "agent config file");
  if (auto code = fs.Parse(args, err)) {
    *exitCode = *code;
    return base::Ok();
  }
  int failed = 0;
  // Diagnose finishes every check before the loop starts, so the first line appears only after the
  // slowest check is done.
  for (const Check& c : Diagnose(configPath, host)) {
    out << FormatCheck(c) << "\n";
    if (c.verdict == Verdict::kFail) failed++;
  }
  // Pushes the findings out before the caller reports the failure on the error stream.
  out.flush();
  if (failed == 1) return base::Fail("1 check failed");
  if (failed > 1) return base::Fail(std::to_string(failed) + " checks failed");
  return base::Ok();
}

}  // namespace cmd
