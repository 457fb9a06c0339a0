// The usage history at 2,000 accounts active in every window, over the full
// retention (45 days: hourly windows up to 3 days back, 5-minute windows up
// to 6 hours back, then 60-second windows as the daemon closes them; the
// rollup tables come out as from a run of 60-second windows throughout).
//
// Prints, against the goals:
//   disk         the file and its WAL at the end (goal: <= 256 MiB)
//   write        CPU per report cycle of the 60-second phase, mean and
//                worst (goal: <= 20 ms), beside the cycle's own encoding
//                of the same window in the same run
//   queries      `history ACCOUNT -since 30d` and `faults -summary -since 30d`
//                (goal: < 200 ms each)
// One account in 20 has faults in a window (every account at some time).
//
//   history_bench [DIR]   (DIR: where the file goes; a temporary one else)
#include <sys/stat.h>
#include <time.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <random>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "cli/faults.h"
#include "cli/history.h"
#include "records/codec.h"
#include "store/history.h"

namespace {

constexpr int kAccounts = 2000;
constexpr int64_t kEnd = 1'800'000'000;  // the simulated now

double CpuMs() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

records::Window MakeWindow(int64_t start, int64_t dur, std::mt19937& rng) {
  records::Window w;
  w.Start = base::Time{start, 0, 0, 0};
  w.End = base::Time{start + dur, 0, 0, 0};
  std::uniform_real_distribution<double> u(0, 1);
  for (int a = 0; a < kAccounts; a++) {
    records::Stat& s = w.Accounts["user" + std::to_string(a)];
    s.Samples = std::max<int64_t>(dur / 5, 1);
    s.Avg = {u(rng) * 100,
             static_cast<uint64_t>(u(rng) * 600e6),
             static_cast<int64_t>(u(rng) * 5),
             static_cast<int64_t>(u(rng) * 40),
             u(rng) * 2e6,
             u(rng) * 200};
    s.Max = {s.Avg.CPU * 2, s.Avg.Mem + (50 << 20), s.Avg.EP + 3, s.Avg.NProc + 10, s.Avg.IO * 3, s.Avg.IOPS * 2};
    if ((start / dur + a) % 20 == 0) s.Faults.Mem = 1 + a % 3, s.Faults.CPU = a % 2;
  }
  return w;
}

uint64_t Size(const std::string& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
}

double TimedCommand(const std::string& dir, const std::string& cmd, std::vector<std::string> args) {
  args.insert(args.end(), {"-config", dir + "/agent.json"});
  std::ostringstream out, err;
  int code = -1;
  cli::FaultsEnv env{[] { return 0u; }, [] { return base::Time{kEnd, 0, 0, 0}; }};
  const double t0 = CpuMs();
  auto st = cmd == "history" ? cli::History(args, out, err, &code, env) : cli::Faults(args, out, err, &code, env);
  const double ms = CpuMs() - t0;
  if (!st) std::fprintf(stderr, "%s: %s\n", cmd.c_str(), st.error().message().c_str());
  std::fprintf(stderr, "  %s %s: %zu bytes of output\n", cmd.c_str(), args[0].c_str(), out.str().size());
  return ms;
}

}  // namespace

int main(int argc, char** argv) {
  std::string dir = argc > 1 ? argv[1] : std::filesystem::temp_directory_path() / "lve-history-bench";
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir + "/state");
  {
    FILE* f = std::fopen((dir + "/agent.json").c_str(), "w");
    std::fprintf(f, R"({"controllers":["https://c.example"],"node_token":"t","lve":{"state_dir":"%s/state"}})",
                 dir.c_str());
    std::fclose(f);
  }
  const std::string path = dir + "/state/lve-history.db";
  auto h = store::History::Open(path, true);
  if (!h) {
    std::fprintf(stderr, "open: %s\n", h.error().message().c_str());
    return 1;
  }
  std::mt19937 rng(42);
  struct Phase {
    int64_t from, step;
  };
  const store::Retention keep;
  const Phase phases[] = {{kEnd - keep.hourSeconds, 3600}, {kEnd - keep.fiveSeconds, 300}, {kEnd - 6 * 3600, 60}};
  std::vector<double> cycle;
  std::vector<std::pair<double, int64_t>> worstAt;  // (ms, window start)
  double encodeMs = 0;
  for (size_t p = 0; p < 3; p++) {
    const int64_t to = p + 1 < 3 ? phases[p + 1].from : kEnd;
    for (int64_t t = phases[p].from; t < to; t += phases[p].step) {
      records::Window w = MakeWindow(t, phases[p].step, rng);
      const double t0 = CpuMs();
      auto st = (*h)->Write(w, {});
      const double ms = CpuMs() - t0;
      if (!st) {
        std::fprintf(stderr, "write: %s\n", st.error().message().c_str());
        return 1;
      }
      if (p == 2) {
        cycle.push_back(ms);
        worstAt.emplace_back(ms, t);
        records::Request req;
        req.Windows.push_back(std::move(w));
        const double e0 = CpuMs();
        auto body = records::EncodeRequest(req);
        encodeMs += CpuMs() - e0;
      }
    }
    std::fprintf(stderr, "phase %zu done: %.1f MiB\n", p, static_cast<double>(Size(path)) / (1 << 20));
  }
  h->reset();
  double sum = 0, worst = 0;
  for (double c : cycle) sum += c, worst = std::max(worst, c);
  std::sort(cycle.begin(), cycle.end());
  const double mib = static_cast<double>(Size(path) + Size(path + "-wal")) / (1 << 20);
  std::printf("disk: %.1f MiB (file %.1f + WAL %.1f) at %d accounts over the full retention (goal <= 256 MiB)\n", mib,
              static_cast<double>(Size(path)) / (1 << 20), static_cast<double>(Size(path + "-wal")) / (1 << 20),
              kAccounts);
  std::printf("write: %.2f ms CPU per cycle mean, p99 %.2f, worst %.2f over %zu cycles (goal <= 20 ms); "
              "the cycle's encoding of the same window %.2f ms\n",
              sum / static_cast<double>(cycle.size()), cycle[cycle.size() * 99 / 100], worst, cycle.size(),
              encodeMs / static_cast<double>(cycle.size()));
  // Which cycles cost most: the minute of the hour tells a 5-minute or an
  // hourly rollup from a plain one.
  std::sort(worstAt.rbegin(), worstAt.rend());
  std::printf("costliest cycles (ms at minute of the hour):");
  for (size_t i = 0; i < std::min<size_t>(8, worstAt.size()); i++)
    std::printf(" %.1f@%02lld", worstAt[i].first, static_cast<long long>(worstAt[i].second % 3600 / 60));
  std::printf("\n");
  std::printf("history user7 -since 30d: %.1f ms CPU (goal < 200 ms)\n",
              TimedCommand(dir, "history", {"user7", "-since", "30d"}));
  std::printf("faults -summary -since 30d: %.1f ms CPU (goal < 200 ms)\n",
              TimedCommand(dir, "faults", {"-summary", "-since", "30d"}));
  if (argc <= 1) std::filesystem::remove_all(dir);
  return 0;
}
