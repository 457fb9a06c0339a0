/*
 * Reads stored usage periods for one account, or for every account with CSV, and writes them as a
 * table, JSON, CSV or an SVG chart. History parses and checks the flags; Show then loads the
 * config, opens the store, settles the resolution and has Rows join the points to their limits.
 * Each output form takes those same rows. Usage mistakes end with an Ok status and a code in
 * exitCode, while failures at run time come back as an error status. Output is built whole in
 * memory before it is written, so a failed read leaves no partial result.
 */
#include "cli/history.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <expected>
#include <iterator>
#include <sstream>
#include <utility>

#include "base/files.h"
#include "base/flags.h"
#include "base/json_writer.h"
#include "base/quote.h"
#include "base/tabwriter.h"
#include "cli/format.h"
#include "cli/when.h"
#include "records/codec.h"
#include "store/history_export.h"

namespace cli {

namespace {

struct Options {
  // Empty strings carry meaning here: no res lets PickRes choose, no svg means no chart, and no
  // account is accepted with csv alone.
  std::string configPath, since, until, svg, res, account;
  bool json = false, csv = false;
};

std::string Pair(const std::string& avg, const std::string& max) { return avg + "/" + max; }

std::string FaultText(const records::Faults& f) {
  std::string out = FaultClasses(f);
  return out.empty() ? "-" : out;
}

std::string LimitsText(const records::Limits& l) {
  return "cpu " + lim(l.CPUPercent, "%") + " · mem " + limMB(l.MemoryMB) + " · ep " + lim(l.EntryProcs, "") +
         " · nproc " + lim(l.Tasks, "") + " · io " + limIOPanel(l.IOMBps) + " · iops " + lim(l.IOPS, "");
}

// Periods of the stored resolution, merged into buckets of `size` seconds
// (0: as stored).
std::vector<store::Point> Bucket(const std::vector<store::Point>& in, int64_t size) {
  std::vector<store::Point> out;
  for (const auto& p : in) {
    // Rounds p.t down to a multiple of size: with size 300, 1000 gives 900. In C++ the remainder
    // takes the sign of p.t, so size is added and the remainder taken again; that way -100 goes
    // down to -300 and not up to 0.
    const int64_t b = size > 0 ? p.t - ((p.t % size) + size) % size : p.t;
    // Looks at the last bucket alone, so the points must come in time order; otherwise one bucket
    // would appear twice.
    if (!out.empty() && size > 0 && out.back().t == b) {
      store::Merge(out.back(), p);
      continue;
    }
    out.push_back(p);
    // Moving the start back to b must not move the end: a point at 1000 lasting 60 becomes 900
    // lasting 160, which still ends at 1060.
    if (size > 0) out.back().t = b, out.back().dur = std::max(p.dur, p.t + p.dur - b);
  }
  return out;
}

std::vector<HistoryRow> WithLimits(const std::vector<store::Point>& points,
                                   const std::vector<store::LimitsFrom>& limits) {
  std::vector<HistoryRow> rows;
  // Both lists are taken in time order, so i moves forward only and one pass is enough. With
  // limits from 100 and 500, points at 200, 500 and 900 get the first, second and second entry. A
  // point older than the first entry gets that entry too, as nothing earlier is known.
  size_t i = 0;
  for (const auto& p : points) {
    while (i + 1 < limits.size() && limits[i + 1].t <= p.t) i++;
    rows.push_back({p, limits.empty() ? records::Limits{} : limits[i].limits});
  }
  return rows;
}

// A resource's figures over the rows, for the summary.
struct Summary {
  double first = 0, last = 0, min = 0, max = 0;
};

Summary Summarise(const HistoryResource& r, const std::vector<HistoryRow>& rows) {
  Summary s;
  if (rows.empty()) return s;
  s.first = r.value(rows.front().point.stat.Avg), s.last = r.value(rows.back().point.stat.Avg);
  // The minimum is taken over averages and the maximum over maxima. Averages 10, 30, 20 with
  // maxima 50, 40, 60 give first 10, last 20, min 10 and max 60. Both start from the first row,
  // since a start at 0 would hold every positive minimum at 0.
  s.min = s.first, s.max = r.value(rows.front().point.stat.Max);
  for (const auto& row : rows) {
    s.min = std::min(s.min, r.value(row.point.stat.Avg));
    s.max = std::max(s.max, r.value(row.point.stat.Max));
  }
  return s;
}

// "+1.5M", "-25.0", "+0": a change in the resource's own form.
std::string Change(const HistoryResource& r, double d) {
  // The cell gets the magnitude, with the sign put in front, because human scales only values of
  // 1024 and up: -1572864 reads "-1.5M" and not a long count of bytes.
  return std::string(d < 0 ? "-" : "+") + r.cell(d < 0 ? -d : d);
}

void SummaryTable(const std::vector<HistoryRow>& rows, std::ostream& text) {
  text << "summary: FIRST and LAST are the first and last period's average, MIN the lowest average, MAX the "
          "highest maximum\n";
  base::TabWriter tw(text, {.minwidth = 0, .padding = 2, .padchar = ' ', .alignRight = false});
  tw.Write("RESOURCE\tFIRST\tLAST\tMIN\tMAX\tCHANGE\n");
  for (const auto& r : HistoryResources()) {
    Summary s = Summarise(r, rows);
    tw.Write(std::string(r.column) + "\t" + r.cell(s.first) + "\t" + r.cell(s.last) + "\t" + r.cell(s.min) + "\t" +
             r.cell(s.max) + "\t" + Change(r, s.last - s.first) + "\n");
  }
  (void)tw.Flush();  // into memory: cannot fail
}

void Table(const Options& o, store::Res res, const std::vector<HistoryRow>& rows, int64_t from, int64_t to,
           std::ostream& text) {
  text << base::EscapeControls(o.account) << ": " << LocalTime(from) << " to " << LocalTime(to) << ", "
       << (res == store::Res::kWindow ? "report windows" : std::string(store::ResName(res)) + " periods")
       << ", avg/max, START is a period's start\n";
  // Points into rows at the limits printed last. A line is printed for the first row and at each
  // change, so limits that go from A to B and back to A give three lines.
  const records::Limits* shown = nullptr;
  for (const auto& r : rows) {
    if (shown && *shown == r.limits) continue;
    text << (shown ? "limits from " + LocalTime(r.point.t) : std::string("limits")) << ": " << LimitsText(r.limits)
         << "\n";
    shown = &r.limits;
  }
  base::TabWriter tw(text, {.minwidth = 0, .padding = 2, .padchar = ' ', .alignRight = false});
  tw.Write("START\tCPU%\tMEM\tEP\tNPROC\tIO/s\tIOPS\tFAULTS\n");
  for (const auto& r : rows) {
    const records::Usage &a = r.point.stat.Avg, &m = r.point.stat.Max;
    tw.Write(LocalTime(r.point.t) + "\t" + Pair(Fixed(a.CPU, 1), Fixed(m.CPU, 1)) + "\t" +
             Pair(human(static_cast<double>(a.Mem)), human(static_cast<double>(m.Mem))) + "\t" +
             Pair(std::to_string(a.EP), std::to_string(m.EP)) + "\t" +
             Pair(std::to_string(a.NProc), std::to_string(m.NProc)) + "\t" + Pair(human(a.IO), human(m.IO)) + "\t" +
             Pair(Fixed(a.IOPS, 0), Fixed(m.IOPS, 0)) + "\t" + FaultText(r.point.stat.Faults) + "\n");
  }
  (void)tw.Flush();  // into memory: cannot fail
  // Comes after the flush so that the summary follows the period rows in text; it has its own
  // writer and so its own column widths.
  SummaryTable(rows, text);
}

std::string Json(const Options& o, store::Res res, const std::vector<HistoryRow>& rows, int64_t from, int64_t to) {
  std::string out;
  base::json::Writer w(&out, 2);
  w.BeginObject();
  w.Key("account"), w.String(o.account);
  // Times here are built without Local(), so the JSON does not depend on the host's zone as the
  // table does.
  w.Key("since"), w.Time(base::Time{from, 0, 0, 0});
  w.Key("until"), w.Time(base::Time{to, 0, 0, 0});
  w.Key("resolution"), w.String(store::ResName(res));
  w.Key("rows"), w.BeginArray();
  for (const auto& r : rows) {
    w.BeginObject();
    w.Key("time"), w.Time(base::Time{r.point.t, 0, 0, 0});
    w.Key("seconds"), w.Int(r.point.dur);
    w.Key("samples"), w.Int(r.point.stat.Samples);
    w.Key("avg"), records::WriteUsage(w, r.point.stat.Avg);
    w.Key("max"), records::WriteUsage(w, r.point.stat.Max);
    w.Key("faults"), records::WriteFaults(w, r.point.stat.Faults);
    w.Key("limits"), records::WriteLimits(w, r.limits);
    w.EndObject();
  }
  w.EndArray();
  w.Key("summary"), w.BeginObject();
  for (const auto& r : HistoryResources()) {
    Summary s = Summarise(r, rows);
    w.Key(r.key), w.BeginObject();
    // Plain numbers in the usage's own unit, not the table's cells: 1572864 stays a number where
    // the table has "1.5M".
    w.Key("first"), w.Double(s.first);
    w.Key("last"), w.Double(s.last);
    w.Key("min"), w.Double(s.min);
    w.Key("max"), w.Double(s.max);
    w.Key("change"), w.Double(s.last - s.first);
    w.EndObject();
  }
  w.EndObject();
  w.EndObject();
  return out + "\n";
}

// The resolution asked for with -res, or the finest that holds data for
// the span.
base::Result<store::Res> Resolution(const Options& o, store::History& h, int64_t from) {
  // History has already refused unknown names, so a mistyped -res does not slip through this loop
  // to PickRes.
  for (auto r : {store::Res::kWindow, store::Res::kFive, store::Res::kHour})
    if (o.res == store::ResName(r)) return r;
  return PickRes(h, from);
}

// The account's rows in the span, with the limits in effect at each.
base::Result<std::vector<HistoryRow>> Rows(store::History& h, const std::string& account, store::Res res,
                                           const Span& span) {
  auto points = h.Points(account, res, span.from, span.to);
  if (!points) return base::FailWrap("read history", points.error());
  // Read without the span, because the limits in effect at span.from may have been set long before
  // it.
  auto limits = h.Limits(account);
  if (!limits) return base::FailWrap("read history", limits.error());
  return WithLimits(Bucket(*points, store::ResSeconds(res)), *limits);
}

base::Status Show(const Options& o, const Span& span, std::ostream& out) {
  auto cfg = config::Load(o.configPath);
  if (!cfg) return std::unexpected(cfg.error());
  auto h = OpenHistory(**cfg);
  if (!h) return std::unexpected(h.error());
  if (!o.account.empty()) {
    // Asked first so that an unknown account gets a different error from a known one with no rows
    // in this span.
    auto known = (*h)->Known(o.account);
    if (!known) return base::FailWrap("read history", known.error());
    if (!*known) return base::Fail("account " + base::EscapeControls(o.account) + " has no history on this node");
  }
  auto res = Resolution(o, **h, span.from);
  if (!res) return base::FailWrap("read history", res.error());
  const std::string none = " from " + LocalTime(span.from) + " to " + LocalTime(span.to);
  if (o.csv) {
    std::vector<std::string> accounts = {o.account};
    if (o.account.empty()) {
      auto all = store::HistoryAccounts(store::HistoryPath((*cfg)->LVE.StateDir));
      if (!all) return base::FailWrap("read history", all.error());
      accounts = std::move(*all);
    }
    std::string text = CsvHeader();
    // An account without rows adds nothing, so CSV can succeed with the header alone, whereas the
    // other forms report an empty span as an error.
    for (const auto& a : accounts) {
      auto rows = Rows(**h, a, *res, span);
      if (!rows) return std::unexpected(rows.error());
      text += CsvRows(a, *rows);
    }
    return base::WriteAll(out, text);
  }
  auto rows = Rows(**h, o.account, *res, span);
  if (!rows) return std::unexpected(rows.error());
  if (rows->empty()) return base::Fail("no history for account " + base::EscapeControls(o.account) + none);
  if (!o.svg.empty()) {
    if (auto s = base::WriteAtomic(o.svg, RenderSVG(o.account, *rows, span.from, span.to), 0644); !s)
      return base::FailWrap("write chart", s.error());
    return base::Ok();
  }
  if (o.json) return base::WriteAll(out, Json(o, *res, *rows, span.from, span.to));
  std::ostringstream text;
  Table(o, *res, *rows, span.from, span.to, text);
  return base::WriteAll(out, text.str());
}

}  // namespace

base::Result<std::unique_ptr<store::History>> OpenHistory(const config::Config& cfg) {
  const std::string path = store::HistoryPath(cfg.LVE.StateDir);
  auto h = store::History::Open(path, false);
  // A missing file is the normal state before the first report, so it gets its own message; other
  // errors keep their cause.
  if (!h && h.error().code() == ENOENT)
    return base::Fail("no history yet: " + path + " does not exist (the daemon adds to it at every report)");
  if (!h) return base::FailWrap("read history", h.error());
  return h;
}

base::Result<store::Res> PickRes(store::History& h, int64_t from) {
  constexpr store::Res kAll[] = {store::Res::kWindow, store::Res::kFive, store::Res::kHour};
  std::pair<int64_t, int64_t> cov[std::size(kAll)];
  // All coverages are read first, since judging one table below means looking ahead at the coarser
  // ones. A second value of 0 marks a table as empty.
  for (size_t i = 0; i < std::size(kAll); i++) {
    auto c = h.Coverage(kAll[i]);
    if (!c) return std::unexpected(c.error());
    cov[i] = *c;
  }
  for (size_t i = 0; i < std::size(kAll); i++) {
    if (cov[i].second == 0) continue;
    if (cov[i].first <= from) return kAll[i];
    // A young node: the coarser tables' first periods began before the
    // node did, and hold nothing from before this table's start. Only a
    // coarser table with a whole period before it has more to show.
    bool older = false;
    // Say from is 1000 and windows start at 5000. An hour table starting at 3600 completes its
    // first period at 7200, too late to count as older, so windows stay the choice. One starting
    // at 0 completes it at 3600, so windows are passed over.
    for (size_t j = i + 1; j < std::size(kAll); j++)
      older = older || (cov[j].second != 0 && cov[j].first + store::ResSeconds(kAll[j]) <= cov[i].first);
    if (!older) return kAll[i];
  }
  // Reached only when all tables are empty: the coarsest table with data has nothing older after
  // it and is returned above.
  return store::Res::kWindow;
}

base::Status History(const std::vector<std::string>& args, std::ostream& out, std::ostream& err, int* exitCode,
                     const FaultsEnv& env) {
  base::FlagSet fs("history");
  Options o;
  fs.String("config", &o.configPath, config::kDefaultPath, "agent config file");
  fs.String("since", &o.since, "24h", "the span's start: a DURATION back from -until (3h, 7d) or a TIME (today)");
  fs.String("until", &o.until, "", "the span's end: a TIME (default now)");
  fs.String("res", &o.res, "", "the periods shown: window|5m|1h (default: the finest that holds the span)");
  fs.Bool("json", &o.json, false, "print the rows and the summary as one JSON document");
  fs.Bool("csv", &o.csv, false, "print CSV, one row per account and period (every account without ACCOUNT)");
  fs.String("svg", &o.svg, "", "write a chart of the span to FILE (SVG, for a browser)");
  if (auto code = ParseCommand(fs, kHistoryHelp, args, err, &o.account)) {
    *exitCode = *code;
    return base::Ok();
  }
  const base::Time now = env.now ? env.now() : base::Now();
  Span span;
  // An empty text means the span is good. Each later check runs only while bad is empty, so the
  // first mistake is the one reported.
  std::string bad = ParseSpan(o.since, o.until, now, 86400, &span);
  if (bad.empty() && o.account.empty() && !o.csv) bad = "an ACCOUNT is needed (or -csv for every account)";
  // Each term counts as 0 or 1: -json with -svg adds up to 2 and is refused.
  if (bad.empty() && (o.json + o.csv + !o.svg.empty()) > 1) bad = "-json, -csv and -svg are one at a time";
  if (bad.empty() && !o.res.empty() && o.res != "window" && o.res != "5m" && o.res != "1h")
    bad = "invalid value " + base::Quote(o.res) + " for flag -res: window, 5m or 1h";
  if (!bad.empty()) {
    *exitCode = UsageError(fs, err, bad);
    return base::Ok();
  }
  // Checked after the flags, so help and usage errors work for any user, but before the config or
  // the history is opened.
  if ((env.euid ? env.euid() : ::geteuid()) != 0)
    return base::Fail("history must be run as root: it names the node's accounts and their usage");
  return Show(o, span, out);
}

}  // namespace cli
