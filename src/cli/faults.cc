/*
 * Turns the command's flags into a span of seconds, then prints the fault snapshots inside it or
 * hands the span to the summary. Faults fills Options, FaultSpan derives the bounds and the -at
 * time, and the root check passes before the config or the snapshots are read. Show filters and
 * orders the log in memory; Block renders each snapshot as text, while -json passes the stored
 * lines through. Usage mistakes end as an exit code with an Ok status, load and read failures as
 * an error status.
 */
#include "cli/faults.h"

#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <expected>
#include <sstream>
#include <utility>

#include "base/files.h"
#include "base/flags.h"
#include "base/quote.h"
#include "base/tabwriter.h"
#include "cli/format.h"
#include "cli/when.h"
#include "config/config.h"
#include "store/faultlog.h"
#include "store/state.h"

namespace cli {

namespace {

constexpr char kNone[] = "no fault snapshots";
// Seconds on either side, both ends included: -at 14:02 covers 13:57:00 to 14:07:00.
constexpr int64_t kAround = 300;  // -at: the snapshots this close to the time

// The flag set writes into these fields through pointers. FaultSpan sets atTime, so it has to run
// before Show, which reads it only when `at` is not empty.
struct Options {
  std::string configPath;
  bool json = false;
  std::string since, until, at;
  bool summary = false;
  std::string account;  // empty: every account
  int64_t atTime = 0;   // -at, when given
};

std::string Fixed1(double v) { return Fixed(v, 1); }

// Seconds with one decimal, a zero decimal dropped: "5", "2.5".
std::string Seconds(double v) {
  // The test is on the formatted text, so 5.04 prints as "5" too, not only a whole 5.
  std::string s = Fixed1(v);
  return s.ends_with(".0") ? s.substr(0, s.size() - 2) : s;
}

// Block passes the limits stored in the snapshot itself, not those of the loaded config, so usage
// is read against what was recorded with it.
std::string UsageLine(const records::Usage& u, const records::Limits& l) {
  return "cpu " + Fixed1(u.CPU) + "% of " + lim(l.CPUPercent, "%") + " · mem " + human(static_cast<double>(u.Mem)) +
         " of " + limMB(l.MemoryMB) + " · ep " + std::to_string(u.EP) + " of " + lim(l.EntryProcs, "") + " · nproc " +
         std::to_string(u.NProc) + " of " + lim(l.Tasks, "") + " · io " + human(u.IO) + "/s of " +
         limIOPanel(l.IOMBps) + " · iops " + Fixed(u.IOPS, 0) + " of " + lim(l.IOPS, "");
}

// Account names, process states and command lines are escaped, because a control character in them
// would otherwise reach the terminal.
void Block(const sampler::Snapshot& s, std::ostream& text) {
  text << LocalTime(s.At.sec) << "  " << base::EscapeControls(s.Account) << " (uid " << s.UID
       << ")  faults: " << FaultClasses(s.Faults) << "\n  " << UsageLine(s.Usage, s.Limits) << "\n";
  // What a CPU fault cost the account: the time its tasks waited for quota.
  if (s.Faults.CPU > 0)
    text << "  throttled " << Seconds(static_cast<double>(s.ThrottledUsec) / 1e6) << "s in the " << Seconds(s.Interval)
         << "s before the sample, in " << Fixed1(s.ThrottledPct) << "% of periods\n";
  if (s.Procs.empty()) {
    text << "  no processes\n\n";
    return;
  }
  // The table and the text after it share one stream, so the writer has to be flushed before the
  // footer is written.
  base::TabWriter tw(text, {.minwidth = 0, .padding = 2, .padchar = ' ', .alignRight = true});
  tw.Write("PID\tCPU%\tRSS\tS\t  COMMAND\n");
  // Remembers whether some row got a "*", so that the footnote appears only when there is a mark
  // to explain.
  bool sinceStart = false;
  for (const auto& p : s.Procs) {
    sinceStart = sinceStart || p.SinceStart;
    tw.Write(std::to_string(p.PID) + "\t" + Fixed1(p.CPU) + (p.SinceStart ? "*" : "") + "\t" +
             human(static_cast<double>(p.RSS)) + "\t" + base::EscapeControls(p.State) + "\t  " +
             base::EscapeControls(p.Cmd) + "\n");
  }
  (void)tw.Flush();  // into memory: cannot fail
  text << "  CPU% over the " << Seconds(s.Interval) << "s before the sample";
  if (sinceStart) text << "; * average since the process started (no reading before)";
  text << "\n\n";
}

// Accounts the node manages, from the persisted state; none when unreadable.
std::vector<std::string> Managed(const config::Config& cfg) {
  std::vector<std::string> names;
  auto state = store::LoadPersisted(cfg.LVE.StateDir);
  // With no names from the state, Show can recognise an account only by its snapshots.
  if (!state) return names;
  for (const auto& a : state->Desired.Accounts.value_or(std::vector<records::Account>{})) names.push_back(a.Username);
  return names;
}

// The snapshots taken in [from, to].
base::Status Show(const Options& o, int64_t from, int64_t to, std::ostream& out, std::ostream& err) {
  auto cfg = config::Load(o.configPath);
  if (!cfg) return std::unexpected(cfg.error());
  auto stored = store::ReadFaultLog(store::FaultLogPath((*cfg)->LVE.StateDir));
  if (!stored) return base::FailWrap("read fault snapshots", stored.error());
  std::vector<store::StoredSnapshot>& all = *stored;
  if (!o.account.empty()) {
    // Looked up before the span filter: an account whose snapshots all lie outside the span is
    // still known and gets the "no fault snapshots" note, not an error. One no longer managed
    // stays searchable while it has snapshots.
    bool known = std::any_of(all.begin(), all.end(), [&](const auto& s) { return s.snap.Account == o.account; });
    auto managed = Managed(**cfg);
    known = known || std::find(managed.begin(), managed.end(), o.account) != managed.end();
    if (!known)
      return base::Fail("account " + base::EscapeControls(o.account) +
                        " is not managed on this node and has no fault snapshots");
  }
  // Compares whole seconds, so a snapshot at any fraction of the second `to` is kept.
  std::erase_if(all, [&](const store::StoredSnapshot& s) {
    return (!o.account.empty() && s.snap.Account != o.account) || s.snap.At.sec < from || s.snap.At.sec > to;
  });
  // Newest first; of two at the same time the one written later.
  std::reverse(all.begin(), all.end());
  std::stable_sort(all.begin(), all.end(), [](const auto& a, const auto& b) {
    return a.snap.At.sec != b.snap.At.sec ? a.snap.At.sec > b.snap.At.sec : a.snap.At.nsec > b.snap.At.nsec;
  });
  // -at: the nearest first (of two as near, the earlier), and the bounds
  // searched said, so that an empty answer tells how far was looked.
  std::string bounds, range;
  if (!o.at.empty()) {
    range = "from " + LocalTime(from) + " to " + LocalTime(to);
    auto distance = [&](const store::StoredSnapshot& s) {
      // The fraction is added before taking the absolute value: a snapshot stamped 2 s before the
      // time with nsec 500000000 gives |-2 + 0.5| = 1.5 s.
      return std::abs(static_cast<double>(s.snap.At.sec - o.atTime) + s.snap.At.nsec / 1e9);
    };
    std::stable_sort(all.begin(), all.end(), [&](const auto& a, const auto& b) {
      const double da = distance(a), db = distance(b);
      return da != db ? da < db : a.snap.At.sec < b.snap.At.sec;
    });
    bounds = "snapshots " + range + ", nearest to " + LocalTime(o.atTime) + " first";
  }
  if (all.empty()) {
    // JSON readers get an empty output; the note goes where people look.
    (o.json ? err : out) << kNone << (range.empty() ? "" : " " + range) << "\n";
    return base::Ok();
  }
  // With -json the heading goes to err, so that out carries nothing but documents.
  if (!bounds.empty()) (o.json ? err : out) << bounds << "\n";
  std::ostringstream text;
  for (const auto& s : all) {
    // The stored line is printed as it was read, not encoded again from the parsed snapshot.
    if (o.json)
      text << s.line << "\n";
    else
      Block(s.snap, text);
  }
  return base::WriteAll(out, text.str());
}

// The span the flags ask for; an error text for a bad value. Snapshots are
// taken in [from, to].
std::string FaultSpan(Options& o, const base::Time& now, int64_t* from, int64_t* to) {
  // -at sets both ends of the span itself, which leaves nothing for the other two to say.
  if (!o.at.empty() && (!o.since.empty() || !o.until.empty())) return "-at cannot be given with -since or -until";
  if (!o.at.empty()) {
    if (!ParseWhen(o.at, now, &o.atTime)) return BadTime("at", o.at);
    *from = o.atTime - kAround, *to = o.atTime + kAround;
    return {};
  }
  // The summary looks at the last day unless told; the snapshots at all.
  Span span;
  // Without -until the listing's end becomes INT64_MAX, so a snapshot stamped later than `now`
  // still shows; the summary keeps the parsed end. The bounds are assigned even when `bad` is set,
  // so the caller must check the text first.
  std::string bad = ParseSpan(o.since, o.until, now, o.summary ? 86400 : -1, &span);
  *from = span.from, *to = o.until.empty() && !o.summary ? INT64_MAX : span.to;
  return bad;
}

}  // namespace

base::Status Faults(const std::vector<std::string>& args, std::ostream& out, std::ostream& err, int* exitCode,
                    const FaultsEnv& env) {
  base::FlagSet fs("faults");
  Options o;
  fs.String("config", &o.configPath, config::kDefaultPath, "agent config file");
  fs.Bool("json", &o.json, false, "print the stored JSON documents, one per line");
  fs.String("since", &o.since, "",
            "the span's start: a DURATION back from -until (30m, 2h, 1d) or a TIME (today); default: all, "
            "with -summary 1d");
  fs.String("until", &o.until, "", "the span's end: a TIME (default now)");
  fs.String("at", &o.at, "", "the snapshots within 5 minutes of TIME, nearest first");
  fs.Bool("summary", &o.summary, false, "accounts by the faults they had, worst first (from the history)");
  if (auto code = ParseCommand(fs, kFaultsHelp, args, err, &o.account)) {
    *exitCode = *code;
    return base::Ok();
  }
  // Read once, so that both ends of the span are measured from the same instant.
  const base::Time now = env.now ? env.now() : base::Now();
  int64_t from = 0, to = 0;
  if (std::string bad = FaultSpan(o, now, &from, &to); !bad.empty()) {
    *exitCode = UsageError(fs, err, bad);
    return base::Ok();
  }
  // Comes after parsing, so help and usage errors work without root.
  if ((env.euid ? env.euid() : ::geteuid()) != 0)
    return base::Fail("faults must be run as root: the snapshots hold command lines, which can carry secrets");
  if (o.summary) return FaultSummary(o.configPath, o.account, from, to, o.json, out);
  return Show(o, from, to, out, err);
}

}  // namespace cli
