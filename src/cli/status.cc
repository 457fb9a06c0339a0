#include "cli/status.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <compare>
#include <cstdio>
#include <ctime>
#include <expected>
#include <iostream>
#include <map>
#include <sstream>
#include <utility>

#include "base/files.h"
#include "base/flags.h"
#include "base/quote.h"
#include "base/tabwriter.h"
#include "cli/format.h"
#include "config/config.h"
#include "store/paths.h"
#include "store/statusfile.h"

namespace cli {

namespace {

constexpr char kNoLiveData[] = "no live data: is varnholt-lve running? (systemctl status varnholt-lve)";
constexpr char kClearScreen[] = "\x1b[H\x1b[2J";
constexpr const char* kSortKeys[] = {"cpu", "mem", "ep", "nproc", "io", "iops"};
constexpr char kHeader[] = "USER\tUID\tCPU%\tlCPU\tMEM\tlMEM\tEP\tlEP\tNPROC\tlNPROC\tIO/s\tlIO\tIOPS\tlIOPS\t\n";

struct Options {
  bool json = false;
  std::string sort;
  int64_t watch = 0;
  std::string account;  // empty: every account
  int64_t sampleSeconds = 0;
};

// Reads and decodes the status file. A missing file gets the operator's
// hint; any other read error is returned as the file system gave it.
base::Result<store::StatusFile> Load(const std::string& path) {
  auto data = base::ReadFile(path);
  if (!data) {
    if (data.error().code() == ENOENT) return base::Fail(kNoLiveData);
    return std::unexpected(data.error());
  }
  return store::DecodeStatus(*data);
}

// Orders usernames by the chosen usage figure, larger first, then by
// username in byte order. Unknown figures sort by CPU.
std::vector<std::string> SortedNames(const store::StatusFile& sf, const std::string& key) {
  auto figure = [&key](const report::Usage& a, const report::Usage& b) -> std::partial_ordering {
    if (key == "mem") return static_cast<double>(a.Mem) <=> static_cast<double>(b.Mem);
    if (key == "ep") return a.EP <=> b.EP;
    if (key == "nproc") return a.NProc <=> b.NProc;
    if (key == "io") return a.IO <=> b.IO;
    if (key == "iops") return a.IOPS <=> b.IOPS;
    return a.CPU <=> b.CPU;
  };
  std::vector<std::string> names;
  for (const auto& [name, a] : sf.Accounts) names.push_back(name);
  std::sort(names.begin(), names.end(), [&](const std::string& x, const std::string& y) {
    auto c = figure(sf.Accounts.at(x).Usage, sf.Accounts.at(y).Usage);
    if (c != 0) return c > 0;
    return x < y;
  });
  return names;
}

// The wall-clock time of t in the host's zone, "HH:MM:SS".
std::string ClockTime(const base::Time& t) {
  base::Time local = t.Local();
  int64_t s = (local.sec + local.offset) % 86400;
  if (s < 0) s += 86400;
  char buf[16];
  std::snprintf(buf, sizeof buf, "%02d:%02d:%02d", static_cast<int>(s / 3600), static_cast<int>(s / 60 % 60),
                static_cast<int>(s % 60));
  return buf;
}

std::string Row(const std::string& name, const store::StatusAcct& a) {
  const report::Usage& u = a.Usage;
  const report::Limits& l = a.Limits;
  const std::string cells[] = {
      base::EscapeControls(name),
      std::to_string(a.UID),
      Fixed(u.CPU, 1),
      lim(l.CPUPercent, "%"),
      human(static_cast<double>(u.Mem)),
      limMB(l.MemoryMB),
      std::to_string(u.EP),
      lim(l.EntryProcs, ""),
      std::to_string(u.NProc),
      lim(l.Tasks, ""),
      human(u.IO),
      limIO(l.IOMBps),
      Fixed(u.IOPS, 0),
      lim(l.IOPS, ""),
  };
  std::string row;
  for (const auto& c : cells) row += c + "\t";
  return row + "\n";
}

std::string Table(const store::StatusFile& sf, const std::string& sortKey) {
  std::ostringstream text;
  // The file's texts are shown with their control characters escaped: an
  // account name or a controller's error body must not drive the terminal.
  text << "varnholt-lve " << base::EscapeControls(sf.Version) << " · updated " << ClockTime(sf.Updated)
       << " · enabled=" << (sf.Enabled ? "true" : "false") << " · placement=" << base::EscapeControls(sf.Placement)
       << " · moved=" << sf.Moved << "\n";
  if (!sf.LastError.empty()) text << "last report error: " << base::EscapeControls(sf.LastError) << "\n";
  base::TabWriter tw(text, {.minwidth = 0, .padding = 2, .padchar = ' ', .alignRight = true});
  tw.Write(kHeader);
  for (const auto& name : SortedNames(sf, sortKey)) tw.Write(Row(name, sf.Accounts.at(name)));
  (void)tw.Flush();  // into memory: cannot fail
  return text.str();
}

// The status record, reduced to the named account when one is given.
base::Result<store::StatusFile> Select(const Options& o, const std::string& path) {
  auto sf = Load(path);
  if (!sf) return std::unexpected(sf.error());
  if (!o.account.empty()) {
    auto it = sf->Accounts.find(o.account);
    if (it == sf->Accounts.end()) return base::Fail("account " + o.account + " is not managed on this node");
    std::map<std::string, store::StatusAcct> only{*it};
    sf->Accounts = std::move(only);
  }
  return sf;
}

// One complete output of the command, built before anything is printed so
// that a failure leaves standard output untouched.
base::Result<std::string> Render(const Options& o, const store::StatusFile& sf) {
  if (!o.json) return Table(sf, o.sort);
  auto doc = store::EncodeStatus(sf, 2);
  if (!doc) return std::unexpected(doc.error());
  return *doc + "\n";
}

// The stale-data finding, or empty while the data is fresh.
std::string Staleness(const Options& o, const store::StatusFile& sf, const StatusHost& host) {
  int64_t age = store::AgeSeconds(sf, host.now());
  if (age <= store::StaleAfter(o.sampleSeconds)) return "";
  return StaleFinding(age, o.sampleSeconds) + ": is varnholt-lve running? (systemctl status varnholt-lve)";
}

bool KnownSortKey(const std::string& key) {
  return std::find(std::begin(kSortKeys), std::end(kSortKeys), key) != std::end(kSortKeys);
}

// The sample interval of the default configuration when it loads, else
// the default one.
int64_t SampleSeconds(const std::string& configPath) {
  if (auto cfg = config::Load(configPath)) return (*cfg)->LVE.SampleSeconds;
  config::Config defaults;
  defaults.Defaults();
  return defaults.LVE.SampleSeconds;
}

// Holds SIGINT and SIGTERM blocked while the watch loop runs, so that a
// signal during a redraw is not lost and ends the loop cleanly, and waits
// for them between redraws.
class SignalWait {
 public:
  SignalWait() {
    sigemptyset(&set_);
    sigaddset(&set_, SIGINT);
    sigaddset(&set_, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &set_, &old_);
  }
  ~SignalWait() {
    const timespec none{0, 0};
    while (sigtimedwait(&set_, nullptr, &none) > 0) {
    }  // drop repeats so that unblocking does not deliver them
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }
  SignalWait(const SignalWait&) = delete;
  SignalWait& operator=(const SignalWait&) = delete;

  bool operator()(int64_t seconds) {
    const timespec period{static_cast<time_t>(seconds), 0};
    while (true) {
      if (sigtimedwait(&set_, nullptr, &period) > 0) return false;
      if (errno == EAGAIN) return true;
    }
  }

 private:
  sigset_t set_;
  sigset_t old_;
};

// The lines above a table frame: what the operator must not miss while
// the screen keeps redrawing.
std::string FrameNotes(const Options& o, const std::string& stale) {
  std::string notes;
  if (!stale.empty()) notes += stale + "\n";
  if (!KnownSortKey(o.sort)) {
    notes += "sorted by cpu: " + base::Quote(o.sort) + " is not one of ";
    for (const char* k : kSortKeys) {
      // Two appends: GCC 12 at -O3 takes "|" + text for an overlapping
      // copy (a -Wrestrict false positive).
      if (k != kSortKeys[0]) notes += '|';
      notes += k;
    }
    notes += "\n";
  }
  return notes;
}

base::Status Watch(const Options& o, const StatusHost& host, std::ostream& out, std::ostream& err,
                   const WatchWait& wait) {
  // Screen control only where a screen is: a pipe or file gets the frames
  // one after another, and JSON stays a stream of plain documents.
  const bool clear = host.terminal && !o.json;
  for (bool first = true;; first = false) {
    auto sf = Select(o, host.statusPath);
    if (!sf) return std::unexpected(sf.error());
    auto body = Render(o, *sf);
    if (!body) return std::unexpected(body.error());
    std::string stale = Staleness(o, *sf, host);
    std::string frame = clear ? kClearScreen : (first || o.json ? "" : "\n");
    if (!o.json) frame += FrameNotes(o, stale);
    if (auto st = base::WriteAll(out, frame + *body); !st) return st;
    if (o.json && !stale.empty()) err << "varnholt-lve: warning: " << stale << std::endl;
    if (!wait(o.watch)) return base::Ok();
  }
}

}  // namespace

StatusHost RealStatusHost(const std::ostream& out) {
  StatusHost h;
  h.statusPath = store::kStatusPath;
  h.configPath = config::kDefaultPath;
  h.now = base::Now;
  h.terminal = &out == &std::cout && isatty(STDOUT_FILENO) == 1;
  return h;
}

base::Status RunStatus(const std::vector<std::string>& args, std::ostream& out, std::ostream& err, int* flagExit,
                       const StatusHost& host) {
  *flagExit = -1;
  Options o;
  base::FlagSet fs("status");
  fs.Bool("json", &o.json, false, "JSON output");
  fs.String("sort", &o.sort, "cpu", "sort by cpu|mem|ep|nproc|io|iops");
  fs.Int("watch", &o.watch, 0, "redraw every N seconds until interrupted");
  if (auto code = fs.Parse(args, err)) {
    *flagExit = *code;
    return base::Ok();
  }
  if (fs.Given("watch") && o.watch <= 0) {
    // Zero would redraw without pause and a negative period means nothing:
    // refused the way a malformed flag is.
    err << "invalid value \"" << o.watch << "\" for flag -watch: must be a number of seconds above 0\n" << fs.Usage();
    *flagExit = 2;
    return base::Ok();
  }
  if (!fs.Args().empty()) o.account = fs.Args()[0];
  o.sampleSeconds = SampleSeconds(host.configPath);
  if (o.watch > 0) {
    if (host.wait) return Watch(o, host, out, err, host.wait);
    SignalWait signals;
    return Watch(o, host, out, err, std::ref(signals));
  }
  auto sf = Select(o, host.statusPath);
  if (!sf) return std::unexpected(sf.error());
  auto text = Render(o, *sf);
  if (!text) return std::unexpected(text.error());
  if (auto st = base::WriteAll(out, *text); !st) return st;
  if (auto stale = Staleness(o, *sf, host); !stale.empty()) err << "varnholt-lve: warning: " << stale << std::endl;
  return base::Ok();
}

}  // namespace cli
