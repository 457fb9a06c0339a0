// `explain` over a full history: 2,000 accounts active in every window for
// 45 days (hourly windows up to 3 days back, 5-minute windows up to 6 hours
// back, then 60-second windows), each window written with the node's
// figures and the throttling of one account in ten beside it, as the daemon
// writes them.
//
// Prints, against the goals:
//   explain      the command's time for a moment in each resolution's part
//                of the history, worst of five runs each (goal: < 200 ms)
//   write        CPU per report cycle of the 60-second phase for the node
//                figures and throttling (the second transaction of a
//                cycle), mean and worst, and the whole cycle with the
//                usage rows (goal: <= 20 ms worst for the whole cycle)
//
//   explain_bench [DIR]   (DIR: where the file goes; a temporary one else)
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <random>
#include <sstream>
#include <string>
#include <system_error>
#include <vector>

#include "cli/explain.h"
#include "store/history.h"
#include "store/history_node.h"

namespace {

constexpr int kAccounts = 2000;
constexpr int64_t kEnd = 1'800'000'000;  // the simulated now
constexpr double kGoalMs = 200, kWriteGoalMs = 20;

double CpuMs() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

void Window(int64_t start, int64_t dur, std::mt19937& rng, records::Window* w, sampler::WindowExtra* x) {
  w->Start = base::Time{start, 0, 0, 0};
  w->End = base::Time{start + dur, 0, 0, 0};
  std::uniform_real_distribution<double> u(0, 1);
  for (int a = 0; a < kAccounts; a++) {
    const std::string name = "user" + std::to_string(a);
    records::Stat& s = w->Accounts[name];
    s.Samples = std::max<int64_t>(dur / 5, 1);
    s.Avg = {u(rng) * 100, static_cast<uint64_t>(u(rng) * 600e6), static_cast<int64_t>(u(rng) * 5), 10, 1e5, 20};
    s.Max = s.Avg;
    if ((start / dur + a) % 20 == 0) s.Faults.CPU = 2;
    if ((start / dur + a) % 10 == 0)
      x->accounts[name] = {static_cast<uint64_t>(dur) * 10'000, static_cast<uint64_t>(dur) * 10, 30, 0};
  }
  sampler::NodeWindow& n = x->node;
  n.hasStat = true, n.cpuSeconds = 16.0 * static_cast<double>(dur), n.busySeconds = n.cpuSeconds * u(rng), n.cpus = 16;
  n.hasMem = true, n.memAvailMin = 20ull << 30, n.memTotal = 64ull << 30;
  n.hasPSI = true, n.cpuSome = static_cast<uint64_t>(dur) * 20'000;
}

// The worst wall time of five runs of explain at `at`.
double Explain(const std::string& dir, const std::string& account, int64_t at, std::string* verdict) {
  double worst = 0;
  for (int i = 0; i < 5; i++) {
    std::ostringstream out, err;
    int code = -1;
    cli::FaultsEnv env{[] { return 0u; }, [] { return base::Time{kEnd, 0, 0, 0}; }};
    const auto t0 = std::chrono::steady_clock::now();
    auto st = cli::Explain({account, "-at", std::to_string(kEnd - at) + "s", "-json", "-config", dir + "/agent.json"},
                           out, err, &code, env);
    const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    worst = std::max(worst, ms);
    if (!st || code != -1) {
      std::fprintf(stderr, "explain: %s%s\n", st ? "" : st.error().message().c_str(), err.str().c_str());
      return -1;
    }
    const std::string o = out.str();
    const size_t v = o.find("\"verdict\": \"");
    *verdict = v == std::string::npos ? "?" : o.substr(v + 12, o.find('"', v + 12) - v - 12);
  }
  return worst;
}

}  // namespace

int main(int argc, char** argv) {
  std::string dir = argc > 1 ? argv[1] : std::filesystem::temp_directory_path() / "lve-explain-bench";
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir + "/state");
  {
    FILE* f = std::fopen((dir + "/agent.json").c_str(), "w");
    std::fprintf(f, R"({"controllers":["https://c.example"],"node_token":"t","lve":{"state_dir":"%s/state"}})",
                 dir.c_str());
    std::fclose(f);
  }
  auto h = store::History::Open(dir + "/state/lve-history.db", true);
  if (!h) {
    std::fprintf(stderr, "open: %s\n", h.error().message().c_str());
    return 1;
  }
  std::mt19937 rng(42);
  const store::Retention keep;
  struct Phase {
    int64_t from, step;
  };
  const Phase phases[] = {{kEnd - keep.hourSeconds, 3600}, {kEnd - keep.fiveSeconds, 300}, {kEnd - 6 * 3600, 60}};
  std::vector<double> extra, whole;
  for (size_t p = 0; p < 3; p++) {
    const int64_t to = p + 1 < 3 ? phases[p + 1].from : kEnd;
    for (int64_t t = phases[p].from; t < to; t += phases[p].step) {
      records::Window w;
      sampler::WindowExtra x;
      Window(t, phases[p].step, rng, &w, &x);
      const double t0 = CpuMs();
      auto st = (*h)->Write(w, {});
      const double t1 = CpuMs();
      if (st) st = (*h)->WriteExtra(t, t + phases[p].step, x);
      const double t2 = CpuMs();
      if (!st) {
        std::fprintf(stderr, "write: %s\n", st.error().message().c_str());
        return 1;
      }
      if (p == 2) extra.push_back(t2 - t1), whole.push_back(t2 - t0);
    }
  }
  h->reset();
  std::error_code ec;
  const std::string db = dir + "/state/lve-history.db";
  const double mib = static_cast<double>(std::filesystem::file_size(db, ec)) / (1 << 20);
  std::printf("disk: %.1f MiB at the end, with the node figures and throttling\n", mib);
  double sum = 0;
  for (double e : extra) sum += e;
  const double worstExtra = *std::max_element(extra.begin(), extra.end());
  const double worstWhole = *std::max_element(whole.begin(), whole.end());
  std::printf("write of the node figures and throttling: %.2f ms CPU per cycle mean, worst %.2f over %zu cycles\n",
              sum / static_cast<double>(extra.size()), worstExtra, extra.size());
  std::printf("goal: history write per cycle at %d accounts with the node figures <= %.0f ms CPU worst "
              "measured: %.2f ms %s\n",
              kAccounts, kWriteGoalMs, worstWhole, worstWhole <= kWriteGoalMs ? "met" : "MISSED");
  struct Moment {
    const char* what;
    int64_t ago;
  };
  for (const Moment& m : {Moment{"the last window", 90}, Moment{"2 days back (5-minute periods)", 2 * 86400},
                          Moment{"30 days back (hours)", 30 * 86400}}) {
    std::string verdict;
    const double ms = Explain(dir, "user7", kEnd - m.ago, &verdict);
    if (ms < 0) {
      std::printf("explain at %s: could not measure\n", m.what);
      return 1;
    }
    std::printf("goal: explain at %s at %d accounts with 45 days of history < %.0f ms measured: %.1f ms "
                "(verdict %s) %s\n",
                m.what, kAccounts, kGoalMs, ms, verdict.c_str(), ms < kGoalMs ? "met" : "MISSED");
  }
  if (argc <= 1) std::filesystem::remove_all(dir);
  return 0;
}
