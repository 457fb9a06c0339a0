/*
 * Joins three sources into one row per account and prints the rows as a table or as JSON. Limits
 * drives it: flags, root check and config come first, then Desired picks the accounts, and each
 * becomes a Row filled from its slice by ReadLive and from the enforcement file. A config or
 * desired state that does not load ends the command, while an enforcement file that does not load
 * costs only a warning. Table and JSON both name the state through StateOf, so the two outputs
 * agree on it.
 */
#include "cli/limits.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <sstream>
#include <utility>

#include "base/flags.h"
#include "base/json_writer.h"
#include "base/quote.h"
#include "base/tabwriter.h"
#include "cgroup/cgroup.h"
#include "cli/format.h"
#include "config/config.h"
#include "placer/placer.h"
#include "records/codec.h"
#include "store/enforcement.h"
#include "store/state.h"

namespace cli {

namespace {

// Nine cells, each closed by a tab; TableRow must emit the same nine in the same order.
constexpr char kHeader[] = "USER\tUID\tSTATE\tFOR\tCPU\tMEM\tNPROC\tIO\tIOPS\t\n";

// What the slice holds, in its own units; nullopt where a file could not
// be read (controller not enabled) or there is no device to read io.max for.
struct Live {
  bool slice = false;
  bool device = false;  // an io_device whose io.max line is read
  std::optional<int64_t> cpuPercent;
  // Zero and nullopt differ here: zero is a limit that was read and means none is set, nullopt
  // means no figure was obtained.
  std::optional<uint64_t> memoryBytes, tasks, ioBps, iops;
};

struct Row {
  std::string name;
  records::Limits want;
  int64_t uid = 0;
  store::Enforcement e;  // State empty: the daemon keeps no state for it
  Live live;
};

// Each early return leaves the remaining fields at their defaults, and LiveCell turns those into
// "-" or "?". An empty dev means there is no IO device to ask about.
Live ReadLive(const cgroup::Reader& reader, int64_t uid, const std::string& dev) {
  Live l;
  if (uid <= 0) return l;  // no slice of its own (user-0.slice is root's)
  cgroup::Counters c = reader.Read(uid);
  l.slice = c.Exists;
  if (!c.Exists) return l;
  if (c.HasCPUMax) l.cpuPercent = c.CPUQuotaPct;
  if (c.HasMemoryMax) l.memoryBytes = c.MemoryMax;
  if (c.HasPidsMax) l.tasks = c.PidsMax;
  // Set before io.max is read, so that a failed read shows as "?" and not as the "-" of a missing
  // device.
  l.device = !dev.empty();
  if (!l.device) return l;
  if (auto io = reader.IOMax(uid, dev)) {
    // A key absent from the device's line counts as 0, no limit; only the read-side keys are
    // looked at.
    l.ioBps = io->contains("rbps") ? io->at("rbps") : 0;
    l.iops = io->contains("riops") ? io->at("riops") : 0;
  }
  return l;
}

// The state shown: the daemon's, or why it keeps none for the account.
std::string StateOf(const Row& r, bool enabled) {
  // Disabled wins over a recorded state, which may be left from an earlier pass.
  if (!enabled) return "off";
  if (!r.e.State.empty()) return r.e.State;
  // Without a record, a UID below 1000 or outside the hosting range is one the daemon leaves
  // alone; any other is an account it has said nothing about yet.
  return r.uid < 1000 || !placer::HostingUID(r.uid) ? "unmanaged" : "unknown";
}

// "-" where nothing is there to read (no slice, no IO device), "?" where a
// file could not be read.
std::string LiveCell(const Live& l, const std::optional<uint64_t>& v, const std::function<std::string(uint64_t)>& f,
                     bool io = false) {
  if (!l.slice || (io && !l.device)) return "-";
  return v ? f(*v) : "?";
}

std::string TableRow(const Row& r, bool enabled, const base::Time& now) {
  const Live& l = r.live;
  auto pair = [](const std::string& want, const std::string& live) { return want + "/" + live + "\t"; };
  // LiveCell takes unsigned values, so the signed percentage is copied over, with nullopt kept as
  // nullopt.
  std::optional<uint64_t> cpu;
  if (l.cpuPercent) cpu = static_cast<uint64_t>(*l.cpuPercent);
  // A zero Since prints "-"; one ahead of this clock gives age 0 instead of a negative age.
  std::string row = base::EscapeControls(r.name) + "\t" + std::to_string(r.uid) + "\t" + StateOf(r, enabled) + "\t" +
                    (r.e.Since.IsZero() ? "-" : FormatAge(std::max<int64_t>(0, now.sec - r.e.Since.sec))) + "\t";
  auto count = [](const char* suffix) { return [suffix](uint64_t v) { return lim(static_cast<int64_t>(v), suffix); }; };
  auto bytes = [](uint64_t v) { return v == 0 ? std::string("∞") : human(static_cast<double>(v)); };
  row += pair(lim(r.want.CPUPercent, "%"), LiveCell(l, cpu, count("%")));
  row += pair(limMB(r.want.MemoryMB), LiveCell(l, l.memoryBytes, bytes));
  row += pair(lim(r.want.Tasks, ""), LiveCell(l, l.tasks, count("")));
  // IO as the panel sets it, in MB/s of 10^6 bytes.
  row += pair(limIOPanel(r.want.IOMBps), LiveCell(l, l.ioBps, IOBpsPanel, true));
  row += pair(lim(r.want.IOPS, ""), LiveCell(l, l.iops, count(""), true));
  return row + "\n";
}

std::string Table(const std::vector<Row>& rows, bool enabled, const base::Time& now) {
  std::ostringstream text;
  text << "limits asked for / in force in the slice (cpu.max, memory.max, pids.max, io.max)\n";
  base::TabWriter tw(text, {.minwidth = 0, .padding = 2, .padchar = ' ', .alignRight = false});
  tw.Write(kHeader);
  for (const Row& r : rows) tw.Write(TableRow(r, enabled, now));
  (void)tw.Flush();  // into memory: cannot fail
  // Written straight to text after the flush, so these lines follow the aligned table. The test is
  // on the recorded state, not StateOf, so a failure is listed even when the STATE column says
  // "off".
  for (const Row& r : rows)
    if (r.e.State == store::kFailed)
      text << base::EscapeControls(r.name) << ": setting the limits failed: " << base::EscapeControls(r.e.Error)
           << "\n";
  return text.str();
}

template <class T>
void OptionalNumber(base::json::Writer& w, const char* key, const std::optional<T>& v, double unit) {
  // The key is written even without a value, so a reader finds the same keys for every account.
  // Unit 1 keeps an integer; another unit divides as a double: 1610612736 bytes over 1048576 gives
  // 1536 MB.
  w.Key(key);
  if (!v)
    w.Null();
  else if (unit == 1)
    w.Int(static_cast<int64_t>(*v));
  else
    w.Double(static_cast<double>(*v) / unit);
}

void WriteRow(base::json::Writer& w, const Row& r, bool enabled) {
  w.BeginObject();
  w.Key("uid");
  w.Int(r.uid);
  w.Key("state");
  w.String(StateOf(r, enabled));
  // Without a record both times would be zero values, so the keys are left out.
  if (!r.e.State.empty()) {
    w.Key("since");
    w.Time(r.e.Since.UTC());
    w.Key("checked");
    w.Time(r.e.Checked.UTC());
  }
  if (!r.e.Error.empty()) {
    w.Key("error");
    w.String(r.e.Error);
  }
  w.Key("desired");
  records::WriteLimits(w, r.want);
  // In the panel's units, 0 meaning no limit; null where unreadable.
  w.Key("live");
  w.BeginObject();
  w.Key("slice");
  w.Bool(r.live.slice);
  OptionalNumber(w, "cpu_percent", r.live.cpuPercent, 1);
  OptionalNumber(w, "memory_mb", r.live.memoryBytes, 1048576);
  OptionalNumber(w, "tasks", r.live.tasks, 1);
  OptionalNumber(w, "io_mbps", r.live.ioBps, 1e6);
  OptionalNumber(w, "iops", r.live.iops, 1);
  w.EndObject();
  w.EndObject();
}

std::string JSON(const std::vector<Row>& rows, bool enabled) {
  std::string doc;
  base::json::Writer w(&doc, 2);
  w.BeginObject();
  w.Key("enabled");
  w.Bool(enabled);
  w.Key("accounts");
  w.BeginObject();
  for (const Row& r : rows) {
    w.Key(r.name);
    WriteRow(w, r, enabled);
  }
  w.EndObject();
  w.EndObject();
  return doc + "\n";
}

// The desired accounts, by username (a later entry replaces an earlier one,
// as in the status file), reduced to `account` when one is named.
base::Result<std::map<std::string, records::Account>> Desired(const config::Config& cfg, const std::string& account) {
  auto p = store::LoadPersisted(cfg.LVE.StateDir);
  const std::string path = store::StatePath(cfg.LVE.StateDir);
  // ENOENT gets its own message because it is the normal condition before the first answer; other
  // errors keep their cause and gain the path.
  if (!p && p.error().code() == ENOENT)
    return base::Fail("no desired limits yet: " + path + " is missing (the agent has not had an answer)");
  if (!p) return base::FailWrap("read " + path, p.error());
  std::map<std::string, records::Account> out;
  for (const auto& a : p->Desired.Accounts.value_or(std::vector<records::Account>{})) out[a.Username] = a;
  // With no account named, an absent list yields an empty map and so an output without rows, not
  // an error.
  if (account.empty()) return out;
  auto it = out.find(account);
  if (it == out.end()) return base::Fail("account " + account + " is not managed on this node");
  return std::map<std::string, records::Account>{*it};
}

struct Options {
  std::string configPath;
  bool json = false;
  std::string account;
};

// A returned value ends the command with that exit code; nullopt means the options are filled in
// and the command goes on.
std::optional<int> ParseArgs(const std::vector<std::string>& args, std::ostream& err, Options* o) {
  base::FlagSet fs("limits");
  fs.String("config", &o->configPath, config::kDefaultPath, "agent config file");
  fs.Bool("json", &o->json, false, "JSON output");
  return ParseCommand(fs, kLimitsHelp, args, err, &o->account);
}

}  // namespace

LimitsHost RealLimitsHost() {
  LimitsHost h;
  h.enforcementPath = store::kEnforcementPath;
  h.euid = ::geteuid;
  h.now = base::Now;
  return h;
}

base::Status Limits(const std::vector<std::string>& args, std::ostream& out, std::ostream& err, int* exitCode,
                    const LimitsHost& host) {
  Options o;
  if (auto code = ParseArgs(args, err, &o)) {
    *exitCode = *code;
    return base::Ok();
  }
  // Comes after the flags, so a command line that ends at parsing does so for any user.
  if (host.euid() != 0) return base::Fail("limits must be run as root: the state and the slices are root's to read");
  auto cfg = config::Load(o.configPath);
  if (!cfg) return std::unexpected(cfg.error());
  const config::Config& c = **cfg;
  auto desired = Desired(c, o.account);
  if (!desired) return std::unexpected(desired.error());
  auto ef = store::LoadEnforcement(host.enforcementPath);
  // Without the file the daemon is taken as enabled, so rows read "unknown" or "unmanaged"; "off"
  // appears only when the file says so.
  bool enabled = ef ? ef->Enabled : true;
  if (!ef)
    Warn(err, "no enforcement state (" + ef.error().message() +
                  "): is varnholt-lve running? (systemctl status "
                  "varnholt-lve)");
  std::string dev;
  // A device whose number cannot be found is treated like none configured: IO cells show "-" and
  // the JSON values are null.
  if (!c.IODevice.empty()) dev = cgroup::DeviceNumber(c.IODevice).value_or("");
  const cgroup::Reader reader{c.LVE.CgroupRoot};
  std::vector<Row> rows;
  for (const auto& [name, a] : *desired) {
    // Member by member: GCC 12 at -O3 takes the braced form's empty record
    // for uninitialized (-Wmaybe-uninitialized).
    Row r;
    r.name = name, r.want = a.Limits, r.uid = a.UID, r.live = ReadLive(reader, a.UID, dev);
    // The UID must match as well as the name. If bob is wanted with UID 1005 but recorded with
    // 1004, the record belongs to another account and the row keeps an empty state.
    if (ef)
      if (auto it = ef->Accounts.find(name); it != ef->Accounts.end() && it->second.UID == a.UID) r.e = it->second;
    rows.push_back(std::move(r));
  }
  return base::WriteAll(out, o.json ? JSON(rows, enabled) : Table(rows, enabled, host.now()));
}

}  // namespace cli
