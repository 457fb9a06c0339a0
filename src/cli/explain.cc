/*
 * Judges why an account was slow at a given moment: its own limits, a node short of resources,
 * neither, or unknown. The command settles the account and the time, gathers one period's records
 * from the history, passes them to the judgement and prints the result as text or JSON. The
 * judgement works only on the gathered input and the thresholds, so it needs no history to run.
 * Limit hits are weighed first, and the node's shortages decide only when there are none. Each
 * finding carries the source of its figures, and both output forms print the same evidence in the
 * same order.
 */
#include "cli/explain.h"

#include <unistd.h>

#include <algorithm>
#include <expected>
#include <sstream>
#include <utility>

#include "base/flags.h"
#include "base/json_writer.h"
#include "base/quote.h"
#include "base/tabwriter.h"
#include "cli/args.h"
#include "cli/format.h"
#include "cli/history.h"
#include "cli/when.h"
#include "config/config.h"

namespace cli {

namespace {

std::string Pct(double v) { return Fixed(v, 1) + "%"; }

// One decimal below ten seconds and none from there on: 2.5 gives "2.5s", 42 gives "42s".
std::string Seconds(double s) { return Fixed(s, s < 10 ? 1 : 0) + "s"; }

// Part of whole in percent, 0 when whole is not positive, so an account without scheduler periods
// counts as not throttled instead of dividing by zero.
double Share(double part, double whole) { return whole > 0 ? 100 * part / whole : 0; }

std::string OfSamples(int64_t n, int64_t samples) {
  return std::to_string(n) + " of " + std::to_string(samples) + " sample(s)";
}

// One class of limit hit, with what it cost: the share of the window spent
// at the limit.
struct Hit {
  const char* key;
  double cost;
  std::vector<Evidence> evidence;
};

// Builds one entry per kind of limit that was hit and orders them by cost, a fraction of the
// period where 1 is all of it. An account without usage records is treated as all zeros, but its
// scheduler and memory.high counters can still produce a hit.
std::vector<Hit> LimitHits(const ExplainInput& in, const Thresholds& th) {
  const records::Stat s = in.stat.value_or(records::Stat{});
  const records::Faults& f = s.Faults;
  const records::Limits& l = in.limits;
  // Both divisors are kept at 1 or more, as a missing record has no samples and a period may have
  // no length.
  const int64_t n = std::max<int64_t>(s.Samples, 1);
  const double dur = static_cast<double>(std::max<int64_t>(in.dur, 1));
  auto at = [&](int64_t k) { return static_cast<double>(k) / static_cast<double>(n); };
  std::vector<Hit> hits;
  const sampler::AccountDetail& d = in.detail;
  const double periods = Share(static_cast<double>(d.throttled), static_cast<double>(d.periods));
  const double waited = static_cast<double>(d.throttledUsec) / 1e6;
  if (f.CPU > 0 || (d.periods > 0 && periods >= th.throttledPeriodsPct)) {
    // The cost is the worst of three views of the same throttling. With 300 of 1000 periods
    // throttled (0.3), 12 of 60 samples at the limit (0.2) and 30 s of waiting in a 60 s period
    // (0.5), it is 0.5. Waiting is capped at the whole period to stay comparable with the other
    // kinds.
    Hit h{"cpu", std::max({periods / 100, at(f.CPU), std::min(1.0, waited / dur)}), {}};
    h.evidence.push_back({"cpu: throttled in " + Pct(periods) + " of scheduler periods (threshold " +
                              Pct(th.throttledPeriodsPct) + "), " + Seconds(waited) + " waiting for quota in " +
                              Seconds(dur),
                          "cpu.stat nr_throttled/nr_periods, throttled_usec"});
    h.evidence.push_back(
        {"cpu: average " + Pct(s.Avg.CPU) + ", max " + Pct(s.Max.CPU) + " against its limit " + lim(l.CPUPercent, "%"),
         "history"});
    hits.push_back(std::move(h));
  }
  // Reaching memory.high alone is enough for a hit, though it costs 0 because only f.Mem is
  // counted. It then sorts behind every costlier kind but still makes the verdict "limits".
  if (f.Mem > 0 || d.memHigh > 0) {
    Hit h{"mem", std::min(1.0, at(f.Mem)), {}};  // events, not samples: at most the whole window
    h.evidence.push_back({"memory: " + std::to_string(f.Mem) + " reclaim event(s) at its limit (memory.max), " +
                              std::to_string(d.memHigh) + " at memory.high; max " +
                              human(static_cast<double>(s.Max.Mem)) + " against its limit " + limMB(l.MemoryMB),
                          "memory.events max, high"});
    hits.push_back(std::move(h));
  }
  // One kill in 60 samples would cost about 0.017; the floor of 0.5 puts it ahead of a cpu hit of
  // 0.3, yet behind one of 0.6.
  if (f.OOM > 0)
    hits.push_back(
        {"oom",
         std::max(std::min(1.0, at(f.OOM)), 0.5),  // a killed process costs its requests whatever the share
         {{"oom: " + std::to_string(f.OOM) + " process(es) killed at the memory limit", "memory.events oom_kill"}}});
  if (f.NProc > 0)
    hits.push_back({"nproc",
                    std::min(1.0, at(f.NProc)),
                    {{"tasks: " + std::to_string(f.NProc) + " fork(s) refused, max " + std::to_string(s.Max.NProc) +
                          " against its limit " + lim(l.Tasks, ""),
                      "pids.events max"}}});
  if (f.EP > 0)
    hits.push_back({"ep",
                    at(f.EP),
                    {{"entry processes: at the limit in " + OfSamples(f.EP, n) + ", max " + std::to_string(s.Max.EP) +
                          " against its limit " + lim(l.EntryProcs, ""),
                      "cgroup.procs, /proc/PID/stat"}}});
  if (f.IO > 0)
    hits.push_back({"io",
                    at(f.IO),
                    {{"io: at 95% of its limit or more in " + OfSamples(f.IO, n) + ", max " + human(s.Max.IO) +
                          "/s against its limit " + limIO(l.IOMBps) + "/s",
                      "io.stat"}}});
  if (f.IOPS > 0)
    hits.push_back({"iops",
                    at(f.IOPS),
                    {{"iops: at 95% of its limit or more in " + OfSamples(f.IOPS, n) + ", max " + Fixed(s.Max.IOPS, 0) +
                          " against its limit " + lim(l.IOPS, ""),
                      "io.stat"}}});
  // The sort is stable, so kinds of equal cost keep the order in which they were tested above, and
  // the output does not vary between runs.
  std::stable_sort(hits.begin(), hits.end(), [](const Hit& a, const Hit& b) { return a.cost > b.cost; });
  return hits;
}

// The node's figures against their thresholds; *shortOf gets what it was
// short of.
std::vector<Evidence> NodeEvidence(const sampler::NodeWindow& w, int64_t dur, const Thresholds& th,
                                   std::vector<std::string>* shortOf) {
  std::vector<Evidence> ev;
  auto judge = [&](bool over, const std::string& what) {
    if (over) shortOf->push_back(what);
  };
  // Each group of figures has its own flag. A group that was not kept adds a line saying so and
  // nothing to shortOf, so absent figures do not pass for a shortage.
  if (w.hasStat) {
    const double busy = Share(w.busySeconds, w.cpuSeconds), steal = Share(w.stealSeconds, w.cpuSeconds);
    judge(busy >= th.nodeBusyPct, "cpu");
    judge(steal >= th.nodeStealPct, "cpu stolen by the hypervisor");
    ev.push_back({"node cpu: busy " + Pct(busy) + " of " + std::to_string(w.cpus) + " CPU(s) (threshold " +
                      Pct(th.nodeBusyPct) + "), stolen " + Pct(steal) + " (threshold " + Pct(th.nodeStealPct) + ")",
                  "/proc/stat"});
  } else {
    ev.push_back({"node cpu: not kept for this period", "/proc/stat"});
  }
  if (w.hasMem) {
    const double avail = Share(static_cast<double>(w.memAvailMin), static_cast<double>(w.memTotal));
    // The comparison runs the other way from the rest: memory is short when the available share
    // falls below its threshold, while busy, stolen and pressure figures count from their
    // threshold upwards. The lowest availability in the period is used, so a brief dip counts.
    judge(avail < th.nodeMemAvailPct, "memory");
    ev.push_back({"node memory: least available " + human(static_cast<double>(w.memAvailMin)) + " of " +
                      human(static_cast<double>(w.memTotal)) + ", " + Pct(avail) + " (threshold " +
                      Pct(th.nodeMemAvailPct) + ")",
                  "/proc/meminfo MemAvailable"});
  } else {
    ev.push_back({"node memory: not kept for this period", "/proc/meminfo"});
  }
  if (w.hasPSI) {
    // Pressure totals are in microseconds, so the period is converted to match: 6,000,000 over 60
    // s is 10%.
    const double us = static_cast<double>(std::max<int64_t>(dur, 1)) * 1e6;
    const double cpu = Share(static_cast<double>(w.cpuSome), us), mem = Share(static_cast<double>(w.memSome), us),
                 io = Share(static_cast<double>(w.ioSome), us);
    // Tasks held back by their own account's quota count as waiting for a
    // CPU in the node's pressure too, so CPU pressure speaks of the node
    // only while its CPUs are busy as well.
    const bool cpusBusy = w.hasStat && Share(w.busySeconds, w.cpuSeconds) >= th.pressureBusyPct;
    judge(cpu >= th.nodePressurePct && cpusBusy, "cpu (tasks waiting)");
    judge(mem >= th.nodePressurePct, "memory (tasks stalled)");
    judge(io >= th.nodePressurePct, "io (tasks stalled)");
    ev.push_back({"node pressure: tasks waited for cpu " + Pct(cpu) + ", memory " + Pct(mem) + ", io " + Pct(io) +
                      " of the period (threshold " + Pct(th.nodePressurePct) + ")",
                  "/proc/pressure/{cpu,memory,io} some"});
  } else {
    ev.push_back({"node pressure: not reported by this kernel (boot with psi=1); the verdict rests on the cpu and "
                  "memory figures",
                  "/proc/pressure"});
  }
  return ev;
}

Evidence UsageEvidence(const ExplainInput& in) {
  if (!in.stat) return {"account: no usage in this period (idle)", "history"};
  const records::Stat& s = *in.stat;
  const records::Limits& l = in.limits;
  return {"account: cpu average " + Pct(s.Avg.CPU) + ", max " + Pct(s.Max.CPU) + " (limit " + lim(l.CPUPercent, "%") +
              "); memory max " + human(static_cast<double>(s.Max.Mem)) + " (limit " + limMB(l.MemoryMB) +
              "); entry processes max " + std::to_string(s.Max.EP) + " (limit " + lim(l.EntryProcs, "") + ")",
          "history"};
}

// The slice's own stall, where the kernel reports pressure per group.
std::optional<Evidence> StallEvidence(const ExplainInput& in, double* worst) {
  *worst = 0;
  if (!in.detail.hasPSI) return std::nullopt;
  const sampler::Stall& st = in.detail.stall;
  const double us = static_cast<double>(std::max<int64_t>(in.dur, 1)) * 1e6;
  const double cpu = Share(static_cast<double>(st.cpuSome), us), mem = Share(static_cast<double>(st.memSome), us),
               io = Share(static_cast<double>(st.ioSome), us);
  *worst = std::max({cpu, mem, io});
  return Evidence{"account pressure: its tasks waited for cpu " + Pct(cpu) + ", memory " + Pct(mem) + ", io " +
                      Pct(io) + " of the period",
                  "cpu.pressure, memory.pressure, io.pressure of the slice"};
}

std::string Joined(const std::vector<std::string>& v) {
  std::string out;
  for (const auto& s : v) out += (out.empty() ? "" : ", ") + s;
  return out;
}

}  // namespace

// Limit hits win over node shortages: an account at its limit on an overloaded node gets "limits",
// and the shortage shows only in the node lines. "node" needs both a shortage and an account that
// was active enough to feel it. Node lines come last, after the account's own evidence.
Judgement Judge(const ExplainInput& in, const Thresholds& th) {
  Judgement j;
  if (!in.found) {
    j.verdict = "unknown";
    j.evidence.push_back({"no history holds that time", "history"});
    return j;
  }
  std::vector<Hit> hits = LimitHits(in, th);
  double stalled = 0;
  std::optional<Evidence> stall = StallEvidence(in, &stalled);
  std::vector<std::string> shortOf;
  std::vector<Evidence> node;
  if (in.node) node = NodeEvidence(*in.node, in.dur, th, &shortOf);
  if (!hits.empty()) {
    j.verdict = "limits";
    // The hits arrive costliest first, so the first name in j.limits is the limit that cost the
    // most, and the evidence follows the same order.
    for (auto& h : hits) {
      j.limits.push_back(h.key);
      for (auto& e : h.evidence) j.evidence.push_back(std::move(e));
    }
    if (stall) j.evidence.push_back(*stall);
  } else if (!in.node || (!in.node->hasStat && !in.node->hasMem)) {
    j.verdict = "unknown";
    j.evidence.push_back({"the account hit none of its limits, but the node's figures are missing for this period "
                          "(kept only since the daemon began recording them)",
                          "history"});
    j.evidence.push_back(UsageEvidence(in));
    return j;
  } else {
    // Average cpu, any entry process seen, or a stall at the node's pressure threshold makes the
    // account active. One without a usage record is idle and cannot get the verdict "node".
    const bool busy =
        in.stat && (in.stat->Avg.CPU >= th.busyCPUPct || in.stat->Max.EP > 0 || stalled >= th.nodePressurePct);
    j.verdict = !shortOf.empty() && busy ? "node" : "neither";
    if (j.verdict == "node")
      j.evidence.push_back(
          {"the account hit none of its limits while the node was short of " + Joined(shortOf), "history"});
    else if (!shortOf.empty())
      j.evidence.push_back(
          {"the node was short of " + Joined(shortOf) + ", but the account used little then", "history"});
    else
      j.evidence.push_back(
          {"the account was under its limits on a calm node: the answer is in the site itself", "history"});
    j.evidence.push_back(UsageEvidence(in));
    if (stall) j.evidence.push_back(*stall);
  }
  for (auto& e : node) j.evidence.push_back(std::move(e));
  return j;
}

namespace {

struct Options {
  std::string configPath, at, account;
  bool json = false;
};

// The period that holds `at`: the node's finest one, else the account's.
base::Result<ExplainInput> Gather(store::History& h, const std::string& account, int64_t at) {
  ExplainInput in;
  auto node = h.NodeAt(at);
  if (!node) return std::unexpected(node.error());
  if (*node) {
    in.found = true;
    in.res = (*node)->res, in.t = (*node)->t, in.len = (*node)->len, in.dur = (*node)->dur;
    in.node = (*node)->node;
  } else {
    // Finest resolution first, stopping at the first that holds the moment. The search reaches
    // 3600 s back because a period starts before the moment it covers, up to almost an hour
    // earlier for hourly ones. A period of 60 s starting at 1000 covers 1000 to 1059; 1060 belongs
    // to the next.
    for (auto r : {store::Res::kWindow, store::Res::kFive, store::Res::kHour}) {
      auto pts = h.Points(account, r, at - 3600, at + 1);
      if (!pts) return std::unexpected(pts.error());
      for (const auto& p : *pts)
        if (p.t <= at && at < p.t + std::max<int64_t>(p.dur, 1))
          in.found = true, in.res = r, in.t = p.t, in.len = in.dur = std::max<int64_t>(p.dur, 1);
      if (in.found) break;
    }
    if (!in.found) return in;
  }
  auto pts = h.Points(account, in.res, in.t, in.t + in.len);
  if (!pts) return std::unexpected(pts.error());
  // Several points may fall inside the period: the first is taken as it is and the others are
  // merged into it one by one. With no points, stat stays empty, which the judgement reads as an
  // idle account.
  for (const auto& p : *pts) {
    if (!in.stat) {
      in.stat = p.stat;
      continue;
    }
    store::Point a{in.t, in.len, *in.stat};
    store::Merge(a, p);
    in.stat = a.stat;
  }
  auto limits = h.Limits(account);
  if (!limits) return std::unexpected(limits.error());
  // The last entry that is not later than the period's start wins, which relies on the list being
  // in time order. With changes at 100 and 500, a period starting at 300 gets the limits of 100; a
  // change within the period is not considered.
  for (const auto& l : *limits)
    if (l.t <= in.t) in.limits = l.limits;
  auto detail = h.DetailIn(account, in.res, in.t);
  if (!detail) return std::unexpected(detail.error());
  in.detail = *detail;
  return in;
}

std::string WindowName(store::Res r) {
  return r == store::Res::kWindow ? "report window" : std::string(store::ResName(r)) + " period";
}

// The account name comes from the command line, so its control characters are escaped before they
// reach the terminal. The period line is left out when no period was found.
std::string Text(const Options& o, int64_t at, const ExplainInput& in, const Judgement& j) {
  std::ostringstream out;
  out << base::EscapeControls(o.account) << " at " << LocalTime(at) << ": " << j.verdict;
  if (!j.limits.empty()) out << " (" << Joined(j.limits) << ")";
  out << "\n";
  if (in.found)
    out << "period: " << LocalTime(in.t) << " to " << LocalTime(in.t + in.len) << " (" << WindowName(in.res)
        << ", start to end)\n";
  for (const auto& e : j.evidence) out << "  " << e.text << "  [" << e.source << "]\n";
  return out.str();
}

// The keys are the same for every verdict, so scripts need not test for them: window is null when
// no period was found, and limits is an empty array when none was hit.
std::string Json(const Options& o, int64_t at, const ExplainInput& in, const Judgement& j) {
  std::string out;
  base::json::Writer w(&out, 2);
  w.BeginObject();
  w.Key("account"), w.String(o.account);
  w.Key("at"), w.Time(base::Time{at, 0, 0, 0});
  w.Key("window");
  if (in.found) {
    w.BeginObject();
    w.Key("start"), w.Time(base::Time{in.t, 0, 0, 0});
    w.Key("end"), w.Time(base::Time{in.t + in.len, 0, 0, 0});
    w.Key("resolution"), w.String(store::ResName(in.res));
    w.EndObject();
  } else {
    w.Null();
  }
  w.Key("verdict"), w.String(j.verdict);
  w.Key("limits"), w.BeginArray();
  for (const auto& l : j.limits) w.String(l);
  w.EndArray();
  w.Key("evidence"), w.BeginArray();
  for (const auto& e : j.evidence) {
    w.BeginObject();
    w.Key("text"), w.String(e.text);
    w.Key("source"), w.String(e.source);
    w.EndObject();
  }
  w.EndArray();
  w.EndObject();
  return out + "\n";
}

}  // namespace

base::Status Explain(const std::vector<std::string>& args, std::ostream& out, std::ostream& err, int* exitCode,
                     const FaultsEnv& env) {
  base::FlagSet fs("explain");
  Options o;
  fs.String("config", &o.configPath, config::kDefaultPath, "agent config file");
  fs.String("at", &o.at, "", "the moment to judge: a TIME (default: the last closed window)");
  fs.Bool("json", &o.json, false, "print the judgement as one JSON document");
  // A returned code means that parsing has already settled the outcome. It goes out through
  // exitCode with an Ok status, since a failed status would make the caller print an error line
  // and exit 1 instead.
  if (auto code = ParseCommand(fs, kExplainHelp, args, err, &o.account)) {
    *exitCode = *code;
    return base::Ok();
  }
  const base::Time now = env.now ? env.now() : base::Now();
  int64_t at = 0;
  std::string bad;
  if (o.account.empty())
    bad = "an ACCOUNT is needed";
  else if (!o.at.empty() && !ParseWhen(o.at, now, &at))
    bad = BadTime("at", o.at);
  if (!bad.empty()) {
    *exitCode = UsageError(fs, err, bad);
    return base::Ok();
  }
  if ((env.euid ? env.euid() : ::geteuid()) != 0)
    return base::Fail("explain must be run as root: it names the node's accounts and their usage");
  auto cfg = config::Load(o.configPath);
  if (!cfg) return std::unexpected(cfg.error());
  auto h = OpenHistory(**cfg);
  if (!h) return std::unexpected(h.error());
  // Tells a name the history has never seen from an account that was merely idle; without this
  // check a mistyped name would be judged as idle.
  auto known = (*h)->Known(o.account);
  if (!known) return base::FailWrap("read history", known.error());
  if (!*known) return base::Fail("account " + base::EscapeControls(o.account) + " has no history on this node");
  if (o.at.empty()) {
    // The last closed window.
    auto last = (*h)->LastNode();
    if (!last) return base::FailWrap("read history", last.error());
    if (*last) {
      // The start of the newest node period lies inside that period, so the lookup by time finds
      // it again.
      at = (*last)->t;
    } else {
      auto cov = (*h)->Coverage(store::Res::kWindow);
      if (!cov) return base::FailWrap("read history", cov.error());
      // Without node records, take the last second before the end of the window coverage: 1000 to
      // 1600 gives 1599. If both ends are equal, the maximum keeps the start instead of the second
      // before it.
      at = std::max<int64_t>(cov->first, cov->second - 1);
    }
  }
  auto in = Gather(**h, o.account, at);
  if (!in) return base::FailWrap("read history", in.error());
  // The verdict does not touch exitCode, so a printed judgement counts as success whatever it
  // says.
  Judgement j = Judge(*in);
  return base::WriteAll(out, o.json ? Json(o, at, *in, j) : Text(o, at, *in, j));
}

}  // namespace cli
