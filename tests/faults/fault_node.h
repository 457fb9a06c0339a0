// What the fault tests share: a daemon wired to any list of controllers with
// a chosen exchange time-out and replaceable host seams, misbehaving
// controllers, and small probes of this process (resident memory, children).
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "../agent/daemon_harness.h"
#include "base/exec.h"

extern char** environ;

namespace faults {

using namespace std::chrono_literals;

inline std::string SourcePath(const std::string& rel) { return testutil::SourceDir() + "/" + rel; }

// The dev controller's certificates, made once before any controller runs
// (several controllers starting together would race to make them).
inline const std::string& Certs() {
  static std::once_flag once;
  std::call_once(once, [] {
    auto r = base::RunCommand(
        base::Context::Background(), "python3",
        {SourcePath("tests/faults/hostile_controller.py"), "--make-certs", "--cert-dir", devtest::CertDir()});
    if (!r.status) throw std::runtime_error("make certificates: " + r.output);
  });
  return devtest::CertDir();
}

// Resident set size of this process in bytes.
inline size_t RSS() {
  std::string statm = testutil::ReadFileOrDie("/proc/self/statm");
  size_t sp = statm.find(' ');
  return std::stoull(statm.substr(sp + 1)) * static_cast<size_t>(::sysconf(_SC_PAGESIZE));
}

// A controller of tests/faults/hostile_controller.py in one of its modes.
class Hostile {
 public:
  explicit Hostile(const std::string& mode, const std::string& target = "") : child_(Argv(mode, target)) {
    auto until = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < until) {
      try {
        port_ = std::stoi(testutil::ReadFileOrDie(dir_ / "port"));
        return;
      } catch (...) {
        std::this_thread::sleep_for(20ms);
      }
    }
  }
  bool ok() const { return port_ > 0; }
  std::string Base() const { return "https://127.0.0.1:" + std::to_string(port_); }
  std::string URL() const { return Base() + std::string(report::Client::kReportPath); }
  std::string Output() const { return child_.Output(); }

 private:
  std::vector<std::string> Argv(const std::string& mode, const std::string& target) {
    return {*base::LookPath("python3"),
            SourcePath("tests/faults/hostile_controller.py"),
            "--mode",
            mode,
            "--port-file",
            dir_ / "port",
            "--cert-dir",
            Certs(),
            "--target",
            target};
  }
  testutil::TempDir dir_;  // before child_: the child writes into it
  testutil::Child child_;
  int port_ = 0;
};

using Call = testutil::FakeCommands::Call;

// Records task-runner commands with the environment they would inherit.
struct TaskRecorder : testutil::FakeCommands {
  TaskRecorder() { keepEnv = true; }
};

struct NodeOptions {
  std::chrono::seconds exchangeTimeout{45};
  placer::Mover* mover = nullptr;  // default: moves nothing
  base::CommandFn taskExec;        // default: the node's recorder
  limits::Runner systemctl;        // default: the node's recorder
  std::string token = "node-token";
};

// A daemon on a fake cgroup tree and procfs, its state directory, status
// file and password file in a temporary directory, reporting to `controllers`.
struct Node {
  explicit Node(std::vector<std::string> controllers, NodeOptions o = {}) {
    testutil::WriteFile(dir / "state/.keep", "");
    testutil::WriteFile(dir / "passwd", "root:x:0:0:root:/root:/bin/bash\n");
    cfg->Controllers = std::move(controllers);
    cfg->NodeToken = o.token;
    cfg->CAFile = Certs() + "/ca.pem";
    cfg->LVE.StateDir = dir / "state";
    cfg->LVE.CgroupRoot = host.reader().Root;
    cfg->LVE.ProcRoot = host.procRoot();
    cfg->Defaults();
    auto c = report::Client::New(report::ClientSettingsOf(*cfg));
    if (!c) throw std::runtime_error("client: " + c.error().message());
    client = std::move(*c);
    client->Version = store::kVersion;
    sampler = std::make_unique<sampler::Sampler>(host.reader(), host.procRoot(), samplertest::At(0));
    placer = std::make_unique<placer::Placer>(host.procRoot(), o.mover ? *o.mover : nopMover, log);
    tasks = std::make_unique<tasks::Runner>(dir / "state/tasks", o.taskExec ? o.taskExec : taskCalls.Fn());
    agent::DaemonDeps deps;
    deps.systemctl = o.systemctl ? o.systemctl : systemctl.Fn();
    deps.statusPath = StatusPath();
    deps.passwdPath = dir / "passwd";
    deps.inventoryRoot = dir / "node";
    deps.exchangeTimeout = o.exchangeTimeout;
    daemon = std::make_unique<agent::Daemon>(cfg, log, client.get(), sampler.get(), placer.get(), tasks.get(),
                                             std::move(deps));
  }

  std::string StatePath() const { return dir / "state/lve-state.json"; }
  std::string StatusPath() const { return dir / "run/varnholt/lve-status.json"; }

  // Puts a persisted state in place and restores it, as at start-up.
  void Restore(const std::string& json) {
    testutil::WriteFile(StatePath(), json);
    daemon->LoadState();
  }

  testutil::TempDir dir;
  samplertest::FakeHost host;
  daemontest::Lines lines;
  base::Logger log{base::Level::kDebug, lines.Sink(), [] { return samplertest::At(0); }};
  std::shared_ptr<config::Config> cfg = std::make_shared<config::Config>();
  std::unique_ptr<report::Client> client;
  std::unique_ptr<sampler::Sampler> sampler;
  daemontest::NopMover nopMover;
  std::unique_ptr<placer::Placer> placer;
  TaskRecorder taskCalls;
  std::unique_ptr<tasks::Runner> tasks;
  daemontest::Systemctl systemctl;
  std::unique_ptr<agent::Daemon> daemon;
  base::Context ctx = base::Context::Background();
};

// A persisted state that limits one account, for checking that a failed
// cycle leaves the file alone.
inline const char kOldState[] =
    R"({"desired":{"enabled":true,"accounts":[{"username":"alice","uid":1001,"limits":{"cpu_percent":50,)"
    R"("memory_mb":512,"tasks":0,"io_mbps":0,"iops":0,"entry_procs":0}}]},"applied":{"1001":"0123456789abcdef"}})";

// Runs body in a child process and returns its wait status. The child's
// gtest failures are printed by the child; it exits 1 after any of them.
template <typename F>
int InChild(F body) {
  pid_t pid = ::fork();
  if (pid == 0) {
    body();
    ::_exit(::testing::Test::HasFailure() ? 1 : 0);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return status;
}

}  // namespace faults
