/*
 * Shows the daemon's status file as a table or as JSON, once or redrawn at an interval. It works
 * from that file alone, so it needs no contact with the daemon. Render loads the file, narrows it
 * to one account if asked and builds the complete text, which RunStatus or Watch then writes. In
 * watch mode SignalWait supplies the pause between frames and turns SIGINT or SIGTERM into a
 * normal end.
 */
#include "cmd/status.h"

#include <signal.h>

#include <algorithm>
#include <cerrno>
#include <compare>
#include <cstdio>
#include <ctime>
#include <sstream>

#include "base/files.h"
#include "base/flags.h"
#include "base/tabwriter.h"
#include "cmd/statusfile.h"

namespace cmd {

namespace {

constexpr char kNoLiveData[] = "no live data: is varnholt-lve running? (systemctl status varnholt-lve)";
// Terminal sequences: cursor to the top left, then erase the screen.
constexpr char kClearScreen[] = "\x1b[H\x1b[2J";
// Fourteen cells, each ended by a tab. Row must produce the same number in the same order. The "l"
// columns are the limits of the figure to their left.
constexpr char kHeader[] = "USER\tUID\tCPU%\tlCPU\tMEM\tlMEM\tEP\tlEP\tNPROC\tlNPROC\tIO/s\tlIO\tIOPS\tlIOPS\t\n";

struct Options {
  bool json = false;
  std::string sort;
  // Seconds between redraws; zero or less prints once.
  int64_t watch = 0;
  std::string account;  // empty: every account
};

std::string Fixed(double v, int decimals) {
  char buf[400];  // room for the largest double written in full
  // snprintf returns the length it wanted to write, or a negative value on error. The clamp keeps
  // the string inside the buffer and turns an error into an empty one.
  int n = std::snprintf(buf, sizeof buf, "%.*f", decimals, v);
  return std::string(buf, static_cast<size_t>(std::clamp(n, 0, static_cast<int>(sizeof buf) - 1)));
}

// Reads and decodes the status file. A missing file gets the operator's
// hint; any other read error is returned as the file system gave it.
base::Result<StatusFile> Load(const std::string& path) {
  auto data = base::ReadFile(path);
  if (!data) {
    // Only a file that does not exist suggests a stopped daemon; a permission error, for example,
    // keeps its own message.
    if (data.error().code() == ENOENT) return base::Fail(kNoLiveData);
    return std::unexpected(data.error());
  }
  return DecodeStatus(*data);
}

// Orders usernames by the chosen usage figure, larger first, then by
// username in byte order. Unknown figures sort by CPU.
std::vector<std::string> SortedNames(const StatusFile& sf, const std::string& key) {
  // The common return type lets integer and floating-point figures share one comparison.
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
    // Ties go by name, so idle accounts keep their places from one redraw to the next.
    return x < y;
  });
  return names;
}

// The wall-clock time of t in the host's zone, "HH:MM:SS".
std::string ClockTime(const base::Time& t) {
  base::Time local = t.Local();
  // The remainder is negative when a zone offset takes the sum below zero. With sec 1000 and
  // offset -3600 it is -2600, and adding a day gives 83800, which prints as 23:16:40.
  int64_t s = (local.sec + local.offset) % 86400;
  if (s < 0) s += 86400;
  char buf[16];
  std::snprintf(buf, sizeof buf, "%02d:%02d:%02d", static_cast<int>(s / 3600), static_cast<int>(s / 60 % 60),
                static_cast<int>(s % 60));
  return buf;
}

std::string Row(const std::string& name, const StatusAcct& a) {
  const report::Usage& u = a.Usage;
  const report::Limits& l = a.Limits;
  // Same order as kHeader, each usage figure followed by its limit.
  const std::string cells[] = {
      name,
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

// A summary line, the last report error if there is one, then the aligned table. The table is
// filled even when no account exists, leaving only its header.
std::string Table(const StatusFile& sf, const std::string& sortKey) {
  std::ostringstream text;
  text << "varnholt-lve " << sf.Version << " · updated " << ClockTime(sf.Updated)
       << " · enabled=" << (sf.Enabled ? "true" : "false") << " · placement=" << sf.Placement
       << " · moved=" << sf.Moved << "\n";
  if (!sf.LastError.empty()) text << "last report error: " << sf.LastError << "\n";
  base::TabWriter tw(text, {.minwidth = 0, .padding = 2, .padchar = ' ', .alignRight = true});
  tw.Write(kHeader);
  for (const auto& name : SortedNames(sf, sortKey)) tw.Write(Row(name, sf.Accounts.at(name)));
  (void)tw.Flush();  // into memory: cannot fail
  return text.str();
}

// One complete output of the command, built before anything is printed so
// that a failure leaves standard output untouched.
base::Result<std::string> Render(const Options& o, const std::string& path) {
  auto sf = Load(path);
  if (!sf) return std::unexpected(sf.error());
  // Applies to both output forms. An unknown name is an error, not an empty table.
  if (!o.account.empty()) {
    auto it = sf->Accounts.find(o.account);
    if (it == sf->Accounts.end()) return base::Fail("account " + o.account + " is not managed on this node");
    // The entry is copied out first because the iterator points into the map that is about to be
    // replaced.
    std::map<std::string, StatusAcct> only{*it};
    sf->Accounts = std::move(only);
  }
  // The sort key affects only the table; JSON is encoded from the account map as it is.
  if (!o.json) return Table(*sf, o.sort);
  auto doc = EncodeStatus(*sf, 2);
  if (!doc) return std::unexpected(doc.error());
  return *doc + "\n";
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
    // The previous mask is saved so that the destructor can put back exactly what the caller had.
    pthread_sigmask(SIG_BLOCK, &set_, &old_);
  }
  ~SignalWait() {
    const timespec none{0, 0};
    // A zero timeout makes this a poll that takes pending signals until none is left.
    while (sigtimedwait(&set_, nullptr, &none) > 0) {
    }  // drop repeats so that unblocking does not deliver them
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }
  SignalWait(const SignalWait&) = delete;
  SignalWait& operator=(const SignalWait&) = delete;

  // Returns true when the period has passed and a redraw is due, false when one of the two signals
  // arrived.
  bool operator()(int64_t seconds) {
    const timespec period{static_cast<time_t>(seconds), 0};
    while (true) {
      if (sigtimedwait(&set_, nullptr, &period) > 0) return false;
      // EAGAIN is the timeout. An interruption by some other signal goes round again and waits a
      // full period anew.
      if (errno == EAGAIN) return true;
    }
  }

 private:
  sigset_t set_;
  sigset_t old_;
};

// Ends with success when wait returns false, and with an error as soon as a frame cannot be
// rendered or written, so a status file that vanishes stops the display.
base::Status Watch(const Options& o, const std::string& path, std::ostream& out, const WatchWait& wait) {
  while (true) {
    auto frame = Render(o, path);
    if (!frame) return std::unexpected(frame.error());
    // The clear goes out together with a finished frame, so a failed render leaves the previous
    // one on the screen.
    if (auto st = base::WriteAll(out, kClearScreen + *frame); !st) return st;
    if (!wait(o.watch)) return base::Ok();
  }
}

}  // namespace

// Scales by 1024 and shows at most one decimal: 1536 gives "1.5K" and 10 gives "10B". T is the
// largest unit, so bigger values just get more digits.
std::string human(double v) {
  static constexpr char kUnits[] = "BKMGT";
  size_t unit = 0;
  while (v >= 1024 && unit + 1 < sizeof kUnits - 1) {
    v *= 1.0 / 1024;
    unit++;
  }
  std::string s = Fixed(v, 1);
  // Drops a single zero and then the bare point, so "10.0" becomes "10" and keeps its own zero.
  if (s.ends_with('0')) s.pop_back();
  if (s.ends_with('.')) s.pop_back();
  return s + kUnits[unit];
}

// Zero and negative values mean no limit, here and in the two functions below.
std::string lim(int64_t v, std::string_view suffix) {
  if (v <= 0) return "∞";
  return std::to_string(v) + std::string(suffix);
}

// A megabyte here is 1048576 bytes, so a limit of 512 prints as "512M".
std::string limMB(int64_t mb) { return mb <= 0 ? "∞" : human(static_cast<double>(mb) * 1048576); }

// A megabyte here is 1000000 bytes while human divides by 1024, so a limit of 100 prints as
// "95.4M".
std::string limIO(int64_t mbps) { return mbps <= 0 ? "∞" : human(static_cast<double>(mbps) * 1000000); }

base::Status RunStatus(const std::vector<std::string>& args, std::ostream& out, std::ostream& err,
                       const std::string& statusPath, int* flagExit, const WatchWait& wait) {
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
  // The first argument that is not a flag names the account to show.
  if (!fs.Args().empty()) o.account = fs.Args()[0];
  if (o.watch > 0) {
    // A wait passed in by the caller replaces signal handling altogether, and the signal mask is
    // then left alone.
    if (wait) return Watch(o, statusPath, out, wait);
    SignalWait signals;
    // Passed by reference because SignalWait cannot be copied. It lives until Watch has returned,
    // which keeps the signals blocked through every redraw.
    return Watch(o, statusPath, out, std::ref(signals));
  }
  auto text = Render(o, statusPath);
  if (!text) return std::unexpected(text.error());
  return base::WriteAll(out, *text);
}

}  // namespace cmd
