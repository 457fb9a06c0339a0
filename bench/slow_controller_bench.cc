// Sampling while the controllers hang: the daemon's main loop on the real
// clock, 5 s samples and 60 s reports, against a controller that holds every
// request for 45 s (it is listed twice, so each exchange runs into the 30 s
// attempt limit and then the 45 s exchange deadline). After the span, the
// windows of the last report (every report failed, so it carries them all)
// tell how many samples each holds against the sampling ticks that fell due
// in the time it spans.
//
// Printed against a peer run at the same time: the same loop whose report
// cycle runs no tick while it waits for the answer (as the loop did before
// ticks ran inside the exchange). Goal: 0 samples lost.
//
//   slow_controller_bench [--seconds N]   (default 600: ten minutes)
//
// Needs python3 for tools/devcontroller.py; nothing of the host is touched
// (the cgroup tree, state and status files live in a temporary directory).
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "../tests/report/devcontroller.h"
#include "../tests/sampler/fake_host.h"
#include "agent/daemon.h"
#include "agent/loop.h"
#include "base/files.h"
#include "goal.h"
#include "report/settings.h"
#include "store/state.h"

namespace {

using namespace std::chrono_literals;

constexpr auto kSample = 5s;
constexpr auto kReport = 60s;

class NullMover : public placer::Mover {
 public:
  base::Status Move(const base::Context&, int64_t, const std::vector<int64_t>&) override { return base::Ok(); }
};

// A daemon reporting to `controller` (twice) with its own token, one account
// to sample.
struct Node {
  Node(const std::string& controller, const std::string& token) {
    host.Set(1001, {});
    cfg->Controllers = {controller, controller};
    cfg->NodeToken = token;
    cfg->CAFile = devtest::CertDir() + "/ca.pem";
    cfg->LVE.StateDir = dir / "state";
    cfg->LVE.CgroupRoot = host.reader().Root;
    cfg->LVE.ProcRoot = host.procRoot();
    cfg->LVE.DisablePlacement = true;
    cfg->Defaults();
    std::filesystem::create_directories(dir / "state");
    auto c = report::Client::New(report::ClientSettingsOf(*cfg));
    if (!c) throw std::runtime_error("client: " + c.error().message());
    client = std::move(*c);
    client->Version = store::kVersion;
    agent::DaemonDeps deps;
    deps.statusPath = dir / "run/lve-status.json";
    deps.inventoryRoot = dir / "node";
    daemon = std::make_unique<agent::Daemon>(cfg, log, client.get(), &sampler, &placer, &tasks, std::move(deps));
    records::Desired d;
    d.Accounts = std::vector<records::Account>{samplertest::Acct("alice", 1001)};
    if (auto data = store::EncodePersisted(d, {}))
      (void)base::WriteAtomic(store::StatePath(cfg->LVE.StateDir), *data, 0600);
    daemon->LoadState();
    if (!daemon->Desired().Accounts || daemon->Desired().Accounts->empty())
      throw std::runtime_error("the persisted state did not restore the account");
  }

  // Runs start-up and the main loop for `span`; `inside` lets the report
  // cycle run due ticks while it waits.
  void Run(std::chrono::seconds span, bool inside) {
    auto ctx = base::Context::Background().WithCancel();
    const auto start = std::chrono::steady_clock::now();
    uint64_t usec = 0;
    auto tick = [&] {
      if (std::chrono::steady_clock::now() - start >= span) ctx.Cancel();
      // Some CPU time between samples: a window leaves out idle accounts.
      host.Set(1001, {.usec = usec += 100000});
      daemon->Tick(ctx, base::Now());
    };
    auto report = [&](const agent::RunDueTick& between) {
      daemon->Report(ctx, base::Now(), inside ? between : agent::RunDueTick{});
    };
    agent::LoopHooks hooks{tick, report, [&] { return daemon->NextInterval(); }};
    hooks.startup = [&](const agent::RunDueTick& between) {
      tick();
      report(between);
    };
    agent::RunLoop(ctx, start, kSample, kReport, hooks);
  }

  testutil::TempDir dir;
  samplertest::FakeHost host;
  base::Logger log{base::Level::kWarn, [](std::string_view) {}};
  std::shared_ptr<config::Config> cfg = std::make_shared<config::Config>();
  std::unique_ptr<report::Client> client;
  sampler::Sampler sampler{host.reader(), host.procRoot(), base::Now()};
  NullMover mover;
  placer::Placer placer{host.procRoot(), mover, log, 1};
  tasks::Runner tasks{dir / "state/tasks"};
  std::unique_ptr<agent::Daemon> daemon;
};

double Seconds(const std::string& rfc3339) {
  std::tm tm{};
  double frac = 0;
  const char* rest = strptime(rfc3339.c_str(), "%Y-%m-%dT%H:%M:%S", &tm);
  if (rest && *rest == '.') frac = std::strtod(rest, nullptr);
  return static_cast<double>(timegm(&tm)) + frac;
}

struct Count {
  int windows = 0, samples = 0, due = 0;
  double spanned = 0;
};

// The windows of the node's last request: samples held against the ticks
// due over their span.
Count Windows(const devtest::DevController& c, const std::string& token) {
  Count n;
  for (int r = c.Requests(); r > 0; r--) {
    auto rec = c.Record(r);
    if (rec["headers"]["Authorization"] != "Bearer " + token) continue;
    for (const auto& w : rec["body"]["windows"]) {
      double span = Seconds(w["end"]) - Seconds(w["start"]);
      n.windows++;
      n.spanned += span;
      n.due += static_cast<int>(std::lround(span / std::chrono::duration<double>(kSample).count()));
      if (w["accounts"].contains("alice")) n.samples += w["accounts"]["alice"]["samples"].get<int>();
      std::printf("  %-7s window %-3d %6.1f s  %3d samples\n", token.c_str(), n.windows, span,
                  w["accounts"].contains("alice") ? w["accounts"]["alice"]["samples"].get<int>() : 0);
    }
    return n;
  }
  return n;
}

}  // namespace

int main(int argc, char** argv) {
  long seconds = 600;
  for (int i = 1; i + 1 < argc; i++)
    if (std::strcmp(argv[i], "--seconds") == 0) seconds = std::strtol(argv[i + 1], nullptr, 10);
  if (seconds < 2 * kReport.count()) {
    std::fprintf(stderr, "slow_controller_bench: --seconds must be at least %ld\n", 2 * kReport.count());
    return 2;
  }
  // The dev controller is found in the source tree this was built from.
  ::setenv("LVE_SOURCE_DIR", LVE_SOURCE, 0);
  devtest::DevController controller({"--delay", "45"});
  if (!controller.ok()) {
    std::fprintf(stderr, "slow_controller_bench: the controller did not start:\n%s\n", controller.Log().c_str());
    return 1;
  }
  Node inside(controller.Base(), "inside"), blocked(controller.Base(), "blocked");
  std::printf("controller holding each request 45 s, samples every %lld s, reports every %lld s, for %ld s\n",
              static_cast<long long>(kSample.count()), static_cast<long long>(kReport.count()), seconds);
  std::thread a([&] { inside.Run(std::chrono::seconds(seconds), true); });
  std::thread b([&] { blocked.Run(std::chrono::seconds(seconds), false); });
  a.join();
  b.join();
  Count in = Windows(controller, "inside"), out = Windows(controller, "blocked");
  if (in.windows == 0 || out.windows == 0) {
    std::fprintf(stderr, "slow_controller_bench: no windows were reported\n");
    return 1;
  }
  auto line = [](const char* what, const Count& c) {
    std::printf("%-34s %2d windows over %5.0f s: %4d samples of %4d due, %d lost (%.1f%%)\n", what, c.windows,
                c.spanned, c.samples, c.due, std::max(0, c.due - c.samples),
                100.0 * std::max(0, c.due - c.samples) / c.due);
  };
  line("ticks inside the exchange:", in);
  line("peer, no ticks inside the exchange:", out);
  std::printf("samples kept: %.3fx the peer's\n", static_cast<double>(in.samples) / out.samples);
  benchgoal::Goal(
      "samples lost while every exchange hangs 45 s (0)",
      benchgoal::Format("%d of %d due over %d windows", std::max(0, in.due - in.samples), in.due, in.windows),
      in.samples >= in.due);
  return 0;
}
