// `faults -summary`: who hit their limits, from the history, with the
// times of the first and last fault from the snapshots where they hold them.
#include <algorithm>
#include <array>
#include <cstdint>
#include <expected>
#include <sstream>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/files.h"
#include "base/json_writer.h"
#include "base/quote.h"
#include "base/tabwriter.h"
#include "cli/faults.h"
#include "cli/format.h"
#include "cli/history.h"
#include "store/faultlog.h"

namespace cli {

namespace {

constexpr size_t kClassCount = std::tuple_size_v<decltype(FaultCounts({}))>;

// The first and last fault of a class or an account. The history knows
// the periods they fell in; a snapshot, taken at the sample that saw a
// fault, knows the second. `exact` tells which the times are.
struct Times {
  int64_t first = 0, last = 0;  // without a snapshot: the first period's start, the last one's end
  bool firstExact = false, lastExact = false;
  int64_t firstEnd = 0, lastStart = 0, lastEnd = 0;  // the first period's end, the last one's bounds
};

// A period [t, t + dur) with faults, oldest first.
void Note(Times& times, int64_t count, int64_t t, int64_t dur) {
  if (count == 0) times.first = t, times.firstEnd = t + dur;
  times.last = times.lastEnd = t + dur, times.lastStart = t;
}

struct ClassSum {
  int64_t count = 0;
  Times times;
};

struct AccountSum {
  std::string account;
  int64_t total = 0;
  std::array<ClassSum, kClassCount> classes{};
  Times times;
  // Seconds lost at the limits: waiting for CPU quota, and the samples at
  // the limits that count samples (entry processes, io, iops) at the sample
  // interval each. Memory reclaim, kills and refused forks are events:
  // counted, not timed.
  double throttled = 0, limited = 0;
};

// The classes whose count is samples at the limit, beside CPU.
constexpr std::string_view kSampledClasses[] = {"ep", "io", "iops"};

void TimeAtLimits(std::unordered_map<std::string, AccountSum>& by,
                  const std::unordered_map<std::string, uint64_t>& throttledUsec, double sampleSeconds) {
  const auto names = FaultCounts({});
  for (auto& [name, a] : by) {
    if (auto t = throttledUsec.find(name); t != throttledUsec.end()) a.throttled = static_cast<double>(t->second) / 1e6;
    a.limited = a.throttled;
    for (size_t i = 0; i < names.size(); i++)
      if (std::find(std::begin(kSampledClasses), std::end(kSampledClasses), names[i].first) !=
          std::end(kSampledClasses))
        a.limited += static_cast<double>(a.classes[i].count) * sampleSeconds;
  }
}

// A time lost: whole seconds, "<1s" for less, "-" for none.
std::string Lost(double s) {
  if (s <= 0) return "-";
  return s < 1 ? "<1s" : FormatAge(static_cast<int64_t>(s));
}

// Adds one period (they come oldest first).
void Add(std::unordered_map<std::string, AccountSum>& by, const store::FaultPoint& p) {
  AccountSum& a = by[p.account];
  a.account = p.account;
  auto counts = FaultCounts(p.faults);
  for (size_t i = 0; i < counts.size(); i++) {
    if (counts[i].second <= 0) continue;
    ClassSum& c = a.classes[i];
    Note(c.times, c.count, p.t, p.dur);
    c.count = store::SaturatingAdd(c.count, counts[i].second);
    Note(a.times, a.total, p.t, p.dur);
    a.total = store::SaturatingAdd(a.total, counts[i].second);
  }
}

// A snapshot at `at` of a fault: the real time where it falls in the
// first or last period.
void Refine(Times& t, int64_t at) {
  if (at >= t.first && at < t.firstEnd && (!t.firstExact || at < t.first)) t.first = at, t.firstExact = true;
  if (at >= t.lastStart && at < t.lastEnd && (!t.lastExact || at > t.last)) t.last = at, t.lastExact = true;
}

void RefineFromSnapshots(std::vector<AccountSum>& sums, const std::vector<store::StoredSnapshot>& snaps) {
  std::unordered_map<std::string, AccountSum*> index;
  for (auto& a : sums) index[a.account] = &a;
  for (const auto& s : snaps) {
    auto it = index.find(s.snap.Account);
    if (it == index.end()) continue;
    AccountSum& a = *it->second;
    auto counts = FaultCounts(s.snap.Faults);
    bool any = false;
    for (size_t i = 0; i < counts.size(); i++) {
      if (counts[i].second <= 0 || a.classes[i].count == 0) continue;
      Refine(a.classes[i].times, s.snap.At.sec);
      any = true;
    }
    if (any) Refine(a.times, s.snap.At.sec);
  }
}

// Worst first: the most time lost at the limits, then the most faults, then
// by name.
std::vector<AccountSum> Sorted(std::unordered_map<std::string, AccountSum>& by) {
  std::vector<AccountSum> out;
  for (auto& [_, a] : by)
    if (a.total > 0) out.push_back(std::move(a));
  std::sort(out.begin(), out.end(), [](const auto& x, const auto& y) {
    if (x.limited != y.limited) return x.limited > y.limited;
    return x.total != y.total ? x.total > y.total : x.account < y.account;
  });
  return out;
}

// A time of the table: "~" before it when it is a period's bound, not the
// fault's own time.
std::string Cell(int64_t t, bool exact) {
  std::string out = exact ? "" : "~";  // appended: "~" + string trips GCC 12's -Wrestrict at -O3
  out += LocalTime(t);
  return out;
}

std::string Table(const std::vector<AccountSum>& sums) {
  std::ostringstream text;
  base::TabWriter tw(text, {.minwidth = 0, .padding = 2, .padchar = ' ', .alignRight = false});
  tw.Write("ACCOUNT\tLOST\tTHROTTLED\tCPU\tMEM\tOOM\tNPROC\tEP\tIO\tIOPS\tFIRST\tLAST\n");
  bool rough = false;
  for (const auto& a : sums) {
    std::string line = base::EscapeControls(a.account);
    line += '\t';
    line += Lost(a.limited);
    line += '\t';
    line += Lost(a.throttled);
    // Appended piece by piece: "\t" + string trips GCC 12's -Wrestrict
    // false positive at -O3.
    for (const auto& c : a.classes) {
      line += '\t';
      line += c.count ? std::to_string(c.count) : std::string("-");
    }
    rough = rough || !a.times.firstExact || !a.times.lastExact;
    tw.Write(line + "\t" + Cell(a.times.first, a.times.firstExact) + "\t" + Cell(a.times.last, a.times.lastExact) +
             "\n");
  }
  (void)tw.Flush();  // into memory: cannot fail
  text << "LOST: time at the limits (THROTTLED, and the samples at the ep, io and iops limits); THROTTLED: time "
          "waiting for CPU quota; CPU, EP, IO, IOPS: samples at the limit; MEM: reclaim events at memory.max; OOM: "
          "processes killed; NPROC: forks refused\n";
  if (rough)
    text << "FIRST and LAST are the times of the first and last fault; ~: no snapshot of it is kept, the time is "
            "the start (FIRST) or end (LAST) of the period it fell in\n";
  return text.str();
}

void JsonTimes(base::json::Writer& w, const Times& t) {
  w.Key("first"), w.Time(base::Time{t.first, 0, 0, 0});
  w.Key("last"), w.Time(base::Time{t.last, 0, 0, 0});
  w.Key("first_exact"), w.Bool(t.firstExact);
  w.Key("last_exact"), w.Bool(t.lastExact);
}

std::string Json(const std::vector<AccountSum>& sums, int64_t from, int64_t to) {
  std::string out;
  base::json::Writer w(&out, 2);
  w.BeginObject();
  w.Key("since"), w.Time(base::Time{from, 0, 0, 0});
  w.Key("until"), w.Time(base::Time{to, 0, 0, 0});
  w.Key("accounts"), w.BeginArray();
  const auto names = FaultCounts({});
  for (const auto& a : sums) {
    w.BeginObject();
    w.Key("account"), w.String(a.account);
    w.Key("faults"), w.Int(a.total);
    w.Key("lost_s"), w.Double(a.limited);
    w.Key("throttled_s"), w.Double(a.throttled);
    JsonTimes(w, a.times);
    w.Key("classes"), w.BeginObject();
    for (size_t i = 0; i < kClassCount; i++) {
      if (a.classes[i].count == 0) continue;
      w.Key(names[i].first), w.BeginObject();
      w.Key("count"), w.Int(a.classes[i].count);
      JsonTimes(w, a.classes[i].times);
      w.EndObject();
    }
    w.EndObject();
    w.EndObject();
  }
  w.EndArray();
  w.EndObject();
  return out + "\n";
}

}  // namespace

base::Status FaultSummary(const std::string& configPath, const std::string& account, int64_t from, int64_t to,
                          bool json, std::ostream& out) {
  auto cfg = config::Load(configPath);
  if (!cfg) return std::unexpected(cfg.error());
  auto h = OpenHistory(**cfg);
  if (!h) return std::unexpected(h.error());
  if (!account.empty()) {
    auto known = (*h)->Known(account);
    if (!known) return base::FailWrap("read history", known.error());
    if (!*known) return base::Fail("account " + base::EscapeControls(account) + " has no history on this node");
  }
  auto res = PickRes(**h, from);
  if (!res) return base::FailWrap("read history", res.error());
  std::unordered_map<std::string, AccountSum> by;
  auto st = (*h)->Faults(*res, from, to, [&](const store::FaultPoint& p) {
    if (account.empty() || p.account == account) Add(by, p);
  });
  if (!st) return base::FailWrap("read history", st.error());
  auto throttled = (*h)->Throttled(*res, from, to);
  if (!throttled) return base::FailWrap("read history", throttled.error());
  TimeAtLimits(by, *throttled, static_cast<double>((*cfg)->LVE.SampleSeconds));
  auto sums = Sorted(by);
  if (!sums.empty()) {
    // Missing or unreadable snapshots leave the periods' bounds.
    auto snaps = store::ReadFaultLog(store::FaultLogPath((*cfg)->LVE.StateDir));
    if (snaps) RefineFromSnapshots(sums, *snaps);
  }
  if (json) return base::WriteAll(out, Json(sums, from, to));
  if (sums.empty())
    return base::WriteAll(out, "no faults" + (account.empty() ? "" : " of " + base::EscapeControls(account)) +
                                   " since " + LocalTime(from) + "\n");
  return base::WriteAll(out, Table(sums));
}

}  // namespace cli
