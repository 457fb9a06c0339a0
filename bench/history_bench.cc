// The usage history against its goals, in simulated time.
//
// Past the bound: 5,000 accounts active in every window, more than the
// 256 MiB bound holds over the full retention, run for 61 days: hourly
// windows for the first 50 (the oldest part of the hourly table comes out
// as from any windows), 5-minute windows for 7, then 60-second windows, as
// the daemon closes them, for the last 4. A reader holds a snapshot for a
// simulated minute at every hour (an operator's history command or a
// sqlite3 shell). Goals:
//   every window after the fill is written, and counted at the hour
//   the file and its WAL stay within the bound after every cycle
// At the bound's scale of a big node: 2,000 accounts over the full
// retention (as above, but 45 days, ending in 12 hours of 60-second
// windows). Goals:
//   the worst write of a 60-second cycle (the window, then the node's
//   figures beside it, as the daemon writes them) <= 20 ms of CPU
//   `history ACCOUNT -since 30d` and `faults -summary -since 30d` < 200 ms
// One account in 20 has faults in a window (every account at some time),
// and is throttled; every window carries the node's figures (explain's),
// written as the daemon writes them, after the window.
// Each goal prints one line, "goal: ... measured: ... met|MISSED"; a missed
// goal ends the program with status 1.
//
//   history_bench [DIR [scale|full]]   (DIR: where the files go, a temporary
//   one else; scale or full: that part alone)
#include <sqlite3.h>
#include <sys/stat.h>
#include <time.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "cli/faults.h"
#include "cli/history.h"
#include "sampler/node.h"
#include "store/history.h"

namespace {

constexpr int64_t kEnd = 1'800'000'000;  // the simulated now

double CpuMs() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

int64_t Size(const std::string& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 ? static_cast<int64_t>(st.st_size) : 0;
}

double MiB(int64_t b) { return static_cast<double>(b) / (1 << 20); }

bool failed = false;

void Goal(const std::string& what, const std::string& measured, bool met) {
  std::printf("goal: %s measured: %s %s\n", what.c_str(), measured.c_str(), met ? "met" : "MISSED");
  failed |= !met;
}

std::string Fmt(const char* f, double v) {
  char b[64];
  std::snprintf(b, sizeof b, f, v);
  return b;
}

struct Writer {
  int accounts;
  std::mt19937 rng{42};
  std::vector<std::string> names;

  explicit Writer(int n) : accounts(n) {
    for (int a = 0; a < n; a++) names.push_back("user" + std::to_string(a));
  }

  records::Window Make(int64_t start, int64_t dur) {
    extra = {};
    Extra(dur);
    records::Window w;
    w.Start = base::Time{start, 0, 0, 0};
    w.End = base::Time{start + dur, 0, 0, 0};
    std::uniform_real_distribution<double> u(0, 1);
    for (int a = 0; a < accounts; a++) {
      records::Stat& s = w.Accounts[names[static_cast<size_t>(a)]];
      s.Samples = std::max<int64_t>(dur / 5, 1);
      s.Avg = {u(rng) * 100,
               static_cast<uint64_t>(u(rng) * 600e6),
               static_cast<int64_t>(u(rng) * 5),
               static_cast<int64_t>(u(rng) * 40),
               u(rng) * 2e6,
               u(rng) * 200};
      s.Max = {s.Avg.CPU * 2, s.Avg.Mem + (50 << 20), s.Avg.EP + 3, s.Avg.NProc + 10, s.Avg.IO * 3, s.Avg.IOPS * 2};
      if ((start / dur + a) % 20 == 0) {
        s.Faults.Mem = 1 + a % 3, s.Faults.CPU = a % 2;
        // Throttled and reclaimed as well: the figures explain keeps.
        sampler::AccountDetail& d = extra.accounts[names[static_cast<size_t>(a)]];
        d = {.throttledUsec = 1'000'000, .periods = 600, .throttled = 12, .memHigh = 3, .hasPSI = false, .stall = {}};
      }
    }
    return w;
  }

  // The window's node figures and account details, written beside it.
  sampler::WindowExtra extra;
  void Extra(int64_t dur) {
    extra.node = {.hasStat = true,
                  .cpuSeconds = 16.0 * static_cast<double>(dur),
                  .busySeconds = 8.0 * static_cast<double>(dur),
                  .stealSeconds = 0,
                  .cpus = 16,
                  .hasMem = true,
                  .memAvailMin = 8ull << 30,
                  .memTotal = 64ull << 30,
                  .hasPSI = true,
                  .cpuSome = 1000,
                  .memSome = 10,
                  .memFull = 1,
                  .ioSome = 100,
                  .ioFull = 10};
  }
};

struct Phase {
  int64_t from, step;
};

double extraMs = 0;  // of the last cycle's CPU, the node's figures

// Runs the phases up to kEnd; fn(window start, window length, phase) after
// each write, which returns false to stop.
template <typename Fn>
bool Run(store::History& h, Writer& wr, const std::vector<Phase>& phases, Fn fn) {
  for (size_t p = 0; p < phases.size(); p++) {
    const int64_t to = p + 1 < phases.size() ? phases[p + 1].from : kEnd;
    for (int64_t t = phases[p].from; t < to; t += phases[p].step) {
      records::Window w = wr.Make(t, phases[p].step);
      const double t0 = CpuMs();
      // The daemon's cycle: the window, then the figures beside it.
      auto st = h.Write(w, {});
      const double t1 = CpuMs();
      if (st) st = h.WriteExtra(t, t + phases[p].step, wr.extra);
      const double ms = CpuMs() - t0;
      extraMs = CpuMs() - t1;
      if (!fn(t, phases[p].step, p, ms, st)) return false;
    }
  }
  return true;
}

std::unique_ptr<store::History> OpenOrDie(const std::string& path) {
  auto h = store::History::Open(path, true);
  if (!h) {
    std::fprintf(stderr, "open %s: %s\n", path.c_str(), h.error().message().c_str());
    std::exit(1);
  }
  return std::move(*h);
}

void PastTheBound(const std::string& dir) {
  constexpr int kAccounts = 5000;
  const std::string path = dir + "/full.db";
  auto h = OpenOrDie(path);
  Writer wr(kAccounts);
  const std::vector<Phase> phases = {{kEnd - 61 * 86400, 3600}, {kEnd - 11 * 86400, 300}, {kEnd - 4 * 86400, 60}};
  sqlite3* reader = nullptr;
  if (sqlite3_open_v2(path.c_str(), &reader, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    std::fprintf(stderr, "reader: %s\n", sqlite3_errmsg(reader));
    std::exit(1);
  }
  int64_t holding = -1;  // the start of the reader's snapshot
  int64_t fillAt = 0, after = 0, afterOK = 0, worst = 0, worstAt = 0, cycles = 0, afterSamples = 0;
  std::string firstError;
  const double t0 = CpuMs();
  int64_t walWorst[3] = {};
  Run(*h, wr, phases, [&](int64_t t, int64_t step, size_t phase, double, const base::Status& st) {
    cycles++;
    if (fillAt == 0) {
      auto s = h->State();
      if (s && s->dropped > 0) {
        fillAt = t;
        std::fprintf(stderr, "filled at day %.1f (%.1f MiB)\n", static_cast<double>(t - phases[0].from) / 86400,
                     MiB(Size(path)));
      }
    }
    if (fillAt > 0) {
      after++;
      if (st) {
        afterOK++;
        afterSamples += std::max<int64_t>(step / 5, 1);
      } else if (firstError.empty()) {
        firstError = st.error().message();
      }
    }
    if (!st && firstError.empty()) firstError = st.error().message();
    const int64_t disk = Size(path) + Size(path + "-wal");
    if (disk > worst) worst = disk, worstAt = t;
    const int64_t wal = Size(path + "-wal");
    if (wal > walWorst[phase]) walWorst[phase] = wal;
    // The reader: a snapshot taken at each hour, held for a minute (for
    // at least the next cycle), then let go for a cycle at least.
    bool released = false;
    if (holding >= 0 && t + step >= holding + 60) {
      (void)sqlite3_exec(reader, "COMMIT", nullptr, nullptr, nullptr);
      holding = -1;
      released = true;
    }
    if (holding < 0 && !released && (t + step) % 3600 < step) {
      if (sqlite3_exec(reader, "BEGIN; SELECT count(*) FROM periods;", nullptr, nullptr, nullptr) == SQLITE_OK)
        holding = t + step;
    }
    if (cycles % 2000 == 0)
      std::fprintf(stderr, "  day %.1f: %.1f MiB (WAL %.1f), %.0f s CPU so far\n",
                   static_cast<double>(t - phases[0].from) / 86400, MiB(Size(path)), MiB(Size(path + "-wal")),
                   (CpuMs() - t0) / 1e3);
    return true;
  });
  (void)sqlite3_exec(reader, "COMMIT", nullptr, nullptr, nullptr);
  sqlite3_close(reader);
  std::fprintf(stderr, "largest WAL: %.1f MiB with hourly windows, %.1f with 5-minute ones, %.1f with 60-second ones\n",
               MiB(walWorst[0]), MiB(walWorst[1]), MiB(walWorst[2]));
  auto state = h->State();
  for (auto r : {store::Res::kWindow, store::Res::kFive, store::Res::kHour}) {
    auto cov = h->Coverage(r);
    if (cov && cov->second > 0)
      std::fprintf(stderr, "kept at %s: %.1f days\n", store::ResName(r),
                   static_cast<double>(cov->second - cov->first) / 86400);
  }
  // What was written after the fill is all there, at the hour: one
  // account's samples since then against what was written.
  auto pts = h->Points("user7", store::Res::kHour, fillAt, kEnd);
  int64_t counted = 0;
  if (pts)
    for (const auto& p : *pts) counted += p.stat.Samples;
  std::fprintf(stderr, "past the bound: %lld cycles, %lld after the fill at %lld, %lld rows dropped%s%s\n",
               static_cast<long long>(cycles), static_cast<long long>(after), static_cast<long long>(fillAt),
               static_cast<long long>(state ? state->dropped : -1),
               firstError.empty() ? "" : "; first error: ", firstError.c_str());
  const bool filled = fillAt > 0 && after > 0;
  Goal("every window after the fill written at 5,000 accounts over 61 days (" + std::to_string(after) +
           " windows after the fill; user7's samples since then counted at the hour)",
       std::to_string(afterOK) + " written, " + std::to_string(counted) + " of " + std::to_string(afterSamples) +
           " samples" + (filled ? "" : " (never filled)"),
       filled && afterOK == after && counted == afterSamples);
  Goal("the file and its WAL within 256 MiB after every cycle, a reader holding a snapshot a minute every hour",
       Fmt("%.1f MiB", MiB(worst)) + " at day " + Fmt("%.1f", static_cast<double>(worstAt - phases[0].from) / 86400),
       worst <= store::kHistoryMaxBytes);
  h.reset();
}

double TimedCommand(const std::string& dir, const std::string& cmd, std::vector<std::string> args) {
  args.insert(args.end(), {"-config", dir + "/agent.json"});
  std::ostringstream out, err;
  int code = -1;
  cli::FaultsEnv env{[] { return 0u; }, [] { return base::Time{kEnd, 0, 0, 0}; }};
  const double t0 = CpuMs();
  auto st = cmd == "history" ? cli::History(args, out, err, &code, env) : cli::Faults(args, out, err, &code, env);
  const double ms = CpuMs() - t0;
  if (!st) {
    std::fprintf(stderr, "%s: %s\n", cmd.c_str(), st.error().message().c_str());
    return 1e9;
  }
  std::fprintf(stderr, "  %s %s: %zu bytes of output\n", cmd.c_str(), args[0].c_str(), out.str().size());
  return ms;
}

void AtScale(const std::string& dir) {
  constexpr int kAccounts = 2000;
  std::filesystem::create_directories(dir + "/state");
  {
    FILE* f = std::fopen((dir + "/agent.json").c_str(), "w");
    std::fprintf(f, R"({"controllers":["https://c.example"],"node_token":"t","lve":{"state_dir":"%s/state"}})",
                 dir.c_str());
    std::fclose(f);
  }
  const std::string path = dir + "/state/lve-history.db";
  auto h = OpenOrDie(path);
  Writer wr(kAccounts);
  const store::Retention keep;
  const std::vector<Phase> phases = {
      {kEnd - keep.hourSeconds, 3600}, {kEnd - keep.fiveSeconds, 300}, {kEnd - 12 * 3600, 60}};
  std::vector<double> cycle;
  std::vector<std::pair<double, int64_t>> worstAt;  // (ms, window start)
  std::vector<double> extras;                       // of each, the node's figures
  bool ok = Run(*h, wr, phases, [&](int64_t t, int64_t, size_t p, double ms, const base::Status& st) {
    if (!st) {
      std::fprintf(stderr, "write: %s\n", st.error().message().c_str());
      return false;
    }
    if (p == 2) cycle.push_back(ms), worstAt.emplace_back(ms, t), extras.push_back(extraMs);
    return true;
  });
  h.reset();
  if (!ok || cycle.empty()) {
    Goal("the worst write of a 60-second cycle at 2,000 accounts <= 20 ms CPU", "could not measure", false);
    return;
  }
  double sum = 0, worst = 0;
  for (double c : cycle) sum += c, worst = std::max(worst, c);
  std::sort(cycle.begin(), cycle.end());
  std::fprintf(stderr, "at scale: %.1f MiB (file %.1f + WAL %.1f) at %d accounts over the full retention\n",
               MiB(Size(path) + Size(path + "-wal")), MiB(Size(path)), MiB(Size(path + "-wal")), kAccounts);
  // Which cycles cost most: the minute of the hour tells a 5-minute or an
  // hourly rollup from a plain one.
  std::sort(worstAt.rbegin(), worstAt.rend());
  double extraSum = 0, extraWorst = 0;
  for (double e : extras) extraSum += e, extraWorst = std::max(extraWorst, e);
  std::fprintf(stderr, "of which the node's figures: mean %.2f ms, worst %.2f\n",
               extraSum / static_cast<double>(extras.size()), extraWorst);
  std::fprintf(stderr, "costliest cycles (ms at minute of the hour):");
  for (size_t i = 0; i < std::min<size_t>(8, worstAt.size()); i++)
    std::fprintf(stderr, " %.1f@%02lld", worstAt[i].first, static_cast<long long>(worstAt[i].second % 3600 / 60));
  std::fprintf(stderr, "\n");
  Goal("the worst write of a 60-second cycle at 2,000 accounts <= 20 ms CPU (" + std::to_string(cycle.size()) +
           " cycles; mean " + Fmt("%.2f", sum / static_cast<double>(cycle.size())) + ", p99 " +
           Fmt("%.2f", cycle[cycle.size() * 99 / 100]) + ")",
       Fmt("%.2f ms", worst), worst <= 20);
  const double hist = TimedCommand(dir, "history", {"user7", "-since", "30d"});
  Goal("history user7 -since 30d at 2,000 accounts < 200 ms CPU", Fmt("%.1f ms", hist), hist < 200);
  const double sum30 = TimedCommand(dir, "faults", {"-summary", "-since", "30d"});
  Goal("faults -summary -since 30d at 2,000 accounts < 200 ms CPU", Fmt("%.1f ms", sum30), sum30 < 200);
}

}  // namespace

int main(int argc, char** argv) {
  std::string dir = argc > 1 ? argv[1] : std::filesystem::temp_directory_path() / "lve-history-bench";
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  const std::string only = argc > 2 ? argv[2] : "";
  if (only != "full") AtScale(dir + "/scale");
  if (only != "scale") PastTheBound(dir);
  if (argc <= 1) std::filesystem::remove_all(dir);
  return failed ? 1 : 0;
}
