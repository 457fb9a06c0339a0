// A daemon wired to a real dev controller and a cgroup tree in temporary
// directories, with recording stand-ins for systemctl, the mover and the
// task runner's commands.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "../report/devcontroller.h"
#include "../sampler/fake_host.h"
#include "agent/daemon.h"
#include "fake_commands.h"
#include "report/settings.h"

namespace daemontest {

class Lines {
 public:
  base::Logger::Sink Sink() {
    return [this](std::string_view l) {
      std::lock_guard<std::mutex> lock(mu_);
      lines_.emplace_back(l);
    };
  }
  std::vector<std::string> All() const {
    std::lock_guard<std::mutex> lock(mu_);
    return lines_;
  }
  // Lines holding `part`.
  std::vector<std::string> With(const std::string& part) const {
    std::vector<std::string> out;
    for (auto& l : All())
      if (l.find(part) != std::string::npos) out.push_back(l);
    return out;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

// Records every systemctl command line; fails for the slice in failFor.
struct Systemctl : testutil::FakeCommands {
  Systemctl() {
    answer = [this](const Call& c) {
      if (c.args.size() > 1 && failFor == c.args[1]) return base::CommandResult{"", base::Fail("exit status 1")};
      return base::CommandResult{"", base::Ok()};
    };
  }
  std::string failFor;
};

class NopMover : public placer::Mover {
 public:
  base::Status Move(const base::Context&, int64_t, const std::vector<int64_t>&) override { return base::Ok(); }
};

struct Harness {
  explicit Harness(std::vector<std::string> controllerFlags = {}) : controller(Flags(controllerFlags)) {
    testutil::WriteFile(dir / "desired.json", "null");
    testutil::WriteFile(dir / "state/.keep", "");
    testutil::WriteFile(dir / "passwd", "root:x:0:0:root:/root:/bin/bash\ndave:x:1005:1005::/home/dave:/bin/bash\n");
    cfg->Controllers = {controller.Base()};
    cfg->NodeToken = "node-token";
    cfg->CAFile = devtest::CertDir() + "/ca.pem";
    cfg->LVE.StateDir = dir / "state";
    cfg->LVE.CgroupRoot = host.reader().Root;
    cfg->LVE.ProcRoot = host.procRoot();
    cfg->Defaults();
    auto c = report::Client::New(report::ClientSettingsOf(*cfg));
    if (c) client = std::move(*c);
    client->Version = store::kVersion;
    sampler = std::make_unique<sampler::Sampler>(host.reader(), host.procRoot(), samplertest::At(0));
    placer = std::make_unique<placer::Placer>(host.procRoot(), mover, log);
    tasks = std::make_unique<tasks::Runner>(
        dir / "state/tasks", [this](const base::Context&, const std::string& n, const std::vector<std::string>& a) {
          std::vector<std::string> call = {n};
          call.insert(call.end(), a.begin(), a.end());
          taskCalls.push_back(call);
          return base::CommandResult{"", base::Ok()};
        });
    daemon = NewDaemon();
  }

  std::unique_ptr<agent::Daemon> NewDaemon() {
    agent::DaemonDeps deps;
    deps.systemctl = systemctl.Fn();
    deps.statusPath = dir / "run/varnholt/lve-status.json";
    deps.passwdPath = dir / "passwd";
    deps.inventoryRoot = dir / "node";
    return std::make_unique<agent::Daemon>(cfg, log, client.get(), sampler.get(), placer.get(), tasks.get(),
                                           std::move(deps));
  }

  // A new daemon on the same state directory, host and controller, started
  // as run starts one: what a restart keeps is what the files keep.
  void Restart() {
    daemon.reset();
    daemon = NewDaemon();
    daemon->LoadState();
  }

  // Makes the controller answer with this desired state from now on.
  void Answer(const std::string& json) { testutil::WriteFile(dir / "desired.json", json); }

  std::vector<std::string> Flags(std::vector<std::string> extra) {
    extra.push_back("--desired");
    extra.push_back(dir / "desired.json");
    return extra;
  }

  testutil::TempDir dir;
  devtest::DevController controller;
  samplertest::FakeHost host;
  Lines lines;
  base::Logger log{base::Level::kDebug, lines.Sink(), [] { return samplertest::At(0); }};
  std::shared_ptr<config::Config> cfg = std::make_shared<config::Config>();
  std::unique_ptr<report::Client> client;
  std::unique_ptr<sampler::Sampler> sampler;
  NopMover mover;
  std::unique_ptr<placer::Placer> placer;
  std::vector<std::vector<std::string>> taskCalls;
  std::unique_ptr<tasks::Runner> tasks;
  Systemctl systemctl;
  std::unique_ptr<agent::Daemon> daemon;
  base::Context ctx = base::Context::Background();
};

// A persisted state holding these accounts, enabled, nothing applied yet,
// taken up as run takes it at start.
inline void RestoreEnabled(Harness& h, const std::string& accounts) {
  testutil::WriteFile(h.dir / "state/lve-state.json",
                      R"({"desired":{"enabled":true,"accounts":)" + accounts + R"(},"applied":null})");
  h.daemon->LoadState();
}

// `n` accounts with uids from 2000 on, each with a task limit.
inline std::string ManyAccounts(int n) {
  std::string accounts = "[";
  for (int i = 0; i < n; i++)
    accounts += std::string(i ? "," : "") + R"({"username":"u)" + std::to_string(i) + R"(","uid":)" +
                std::to_string(2000 + i) + R"(,"limits":{"tasks":50}})";
  return accounts + "]";
}

inline mode_t Mode(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

}  // namespace daemontest
