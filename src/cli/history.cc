#include "cli/history.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <expected>
#include <sstream>
#include <utility>

#include "base/files.h"
#include "base/flags.h"
#include "base/json_writer.h"
#include "base/quote.h"
#include "base/tabwriter.h"
#include "cli/format.h"
#include "records/codec.h"

namespace cli {

namespace {

struct Options {
  std::string configPath, since, until, svg, account;
  bool json = false;
};

std::string Pair(const std::string& avg, const std::string& max) { return avg + "/" + max; }

std::string FaultText(const records::Faults& f) {
  std::string out = FaultClasses(f);
  return out.empty() ? "-" : out;
}

std::string LimitsText(const records::Limits& l) {
  return "cpu " + lim(l.CPUPercent, "%") + " · mem " + limMB(l.MemoryMB) + " · ep " + lim(l.EntryProcs, "") +
         " · nproc " + lim(l.Tasks, "") + " · io " + limIO(l.IOMBps) + "/s · iops " + lim(l.IOPS, "");
}

// Periods of the stored resolution, merged into buckets of `size` seconds
// (0: as stored).
std::vector<store::Point> Bucket(const std::vector<store::Point>& in, int64_t size) {
  std::vector<store::Point> out;
  for (const auto& p : in) {
    const int64_t b = size > 0 ? p.t - ((p.t % size) + size) % size : p.t;
    if (!out.empty() && size > 0 && out.back().t == b) {
      store::Merge(out.back(), p);
      continue;
    }
    out.push_back(p);
    if (size > 0) out.back().t = b, out.back().dur = std::max(p.dur, p.t + p.dur - b);
  }
  return out;
}

std::vector<HistoryRow> WithLimits(const std::vector<store::Point>& points,
                                   const std::vector<store::LimitsFrom>& limits) {
  std::vector<HistoryRow> rows;
  size_t i = 0;
  for (const auto& p : points) {
    while (i + 1 < limits.size() && limits[i + 1].t <= p.t) i++;
    rows.push_back({p, limits.empty() ? records::Limits{} : limits[i].limits});
  }
  return rows;
}

void Table(const Options& o, store::Res res, const std::vector<HistoryRow>& rows, int64_t from, int64_t to,
           std::ostream& text) {
  text << base::EscapeControls(o.account) << ": " << LocalTime(from) << " to " << LocalTime(to) << ", "
       << (res == store::Res::kWindow ? "report windows" : std::string(store::ResName(res)) + " periods")
       << ", avg/max\n";
  const records::Limits* shown = nullptr;
  for (const auto& r : rows) {
    if (shown && *shown == r.limits) continue;
    text << (shown ? "limits from " + LocalTime(r.point.t) : std::string("limits")) << ": " << LimitsText(r.limits)
         << "\n";
    shown = &r.limits;
  }
  base::TabWriter tw(text, {.minwidth = 0, .padding = 2, .padchar = ' ', .alignRight = false});
  tw.Write("TIME\tCPU%\tMEM\tEP\tNPROC\tIO/s\tIOPS\tFAULTS\n");
  for (const auto& r : rows) {
    const records::Usage &a = r.point.stat.Avg, &m = r.point.stat.Max;
    tw.Write(LocalTime(r.point.t) + "\t" + Pair(Fixed(a.CPU, 1), Fixed(m.CPU, 1)) + "\t" +
             Pair(human(static_cast<double>(a.Mem)), human(static_cast<double>(m.Mem))) + "\t" +
             Pair(std::to_string(a.EP), std::to_string(m.EP)) + "\t" +
             Pair(std::to_string(a.NProc), std::to_string(m.NProc)) + "\t" + Pair(human(a.IO), human(m.IO)) + "\t" +
             Pair(Fixed(a.IOPS, 0), Fixed(m.IOPS, 0)) + "\t" + FaultText(r.point.stat.Faults) + "\n");
  }
  (void)tw.Flush();  // into memory: cannot fail
}

std::string Json(const Options& o, store::Res res, const std::vector<HistoryRow>& rows, int64_t from, int64_t to) {
  std::string out;
  base::json::Writer w(&out, 2);
  w.BeginObject();
  w.Key("account"), w.String(o.account);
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
  w.EndObject();
  return out + "\n";
}

base::Status Show(const Options& o, int64_t since, int64_t until, std::ostream& out) {
  auto cfg = config::Load(o.configPath);
  if (!cfg) return std::unexpected(cfg.error());
  auto h = OpenHistory(**cfg);
  if (!h) return std::unexpected(h.error());
  auto known = (*h)->Known(o.account);
  if (!known) return base::FailWrap("read history", known.error());
  if (!*known) return base::Fail("account " + base::EscapeControls(o.account) + " has no history on this node");
  const int64_t from = until - since;
  auto res = PickRes(**h, from);
  if (!res) return base::FailWrap("read history", res.error());
  auto points = (*h)->Points(o.account, *res, from, until);
  if (!points) return base::FailWrap("read history", points.error());
  auto limits = (*h)->Limits(o.account);
  if (!limits) return base::FailWrap("read history", limits.error());
  if (points->empty())
    return base::Fail("no history for account " + base::EscapeControls(o.account) + " from " + LocalTime(from) +
                      " to " + LocalTime(until));
  auto rows = WithLimits(Bucket(*points, store::ResSeconds(*res)), *limits);
  if (!o.svg.empty()) {
    if (auto s = base::WriteAtomic(o.svg, RenderSVG(o.account, rows, from, until), 0644); !s)
      return base::FailWrap("write chart", s.error());
    return base::Ok();
  }
  if (o.json) return base::WriteAll(out, Json(o, *res, rows, from, until));
  std::ostringstream text;
  Table(o, *res, rows, from, until, text);
  return base::WriteAll(out, text.str());
}

}  // namespace

base::Result<std::unique_ptr<store::History>> OpenHistory(const config::Config& cfg) {
  const std::string path = store::HistoryPath(cfg.LVE.StateDir);
  auto h = store::History::Open(path, false);
  if (!h && h.error().code() == ENOENT)
    return base::Fail("no history yet: " + path + " does not exist (the daemon adds to it at every report)");
  if (!h) return base::FailWrap("read history", h.error());
  return h;
}

base::Result<store::Res> PickRes(store::History& h, int64_t from) {
  store::Res best = store::Res::kWindow;
  int64_t oldest = INT64_MAX;
  for (auto r : {store::Res::kWindow, store::Res::kFive, store::Res::kHour}) {
    auto cov = h.Coverage(r);
    if (!cov) return std::unexpected(cov.error());
    if (cov->second == 0) continue;
    if (cov->first <= from) return r;
    if (cov->first < oldest) oldest = cov->first, best = r;
  }
  return best;
}

base::Status History(const std::vector<std::string>& args, std::ostream& out, std::ostream& err, int* exitCode,
                     const FaultsEnv& env) {
  base::FlagSet fs("history");
  Options o;
  fs.String("config", &o.configPath, config::kDefaultPath, "agent config file");
  fs.String("since", &o.since, "24h", "the span back from -until: DURATION (e.g. 3h, 7d, 30d)");
  fs.String("until", &o.until, "", "the span's end: TIME (14:02, 2026-12-17 14:02, RFC 3339, or 2h ago as 2h)");
  fs.Bool("json", &o.json, false, "print the rows as one JSON document");
  fs.String("svg", &o.svg, "", "write a chart of the span to FILE (SVG, for a browser)");
  // The account may come first, as people write it: history alice -since 7d.
  std::vector<std::string> rest = args;
  if (!rest.empty() && !rest[0].starts_with("-")) {
    o.account = rest[0];
    rest.erase(rest.begin());
  }
  if (auto code = fs.Parse(rest, err)) {
    *exitCode = *code;
    return base::Ok();
  }
  if (o.account.empty() && !fs.Args().empty()) o.account = fs.Args()[0];
  const base::Time now = env.now ? env.now() : base::Now();
  int64_t since = 0, until = now.sec;
  std::string bad;
  if (o.account.empty())
    bad = "an ACCOUNT is needed\n";
  else if (!ParseSince(o.since, &since))
    bad = "invalid value " + base::Quote(o.since) + " for flag -since: a duration such as 90s, 30m, 2h or 1d\n";
  else if (!o.until.empty() && !ParseWhen(o.until, now, &until))
    bad = "invalid value " + base::Quote(o.until) + " for flag -until: a time such as 14:02, 2026-12-17 14:02 or 2h\n";
  if (!bad.empty()) {
    err << bad << fs.Usage();
    *exitCode = 2;
    return base::Ok();
  }
  if ((env.euid ? env.euid() : ::geteuid()) != 0)
    return base::Fail("history must be run as root: it names the node's accounts and their usage");
  return Show(o, since, until, out);
}

}  // namespace cli
