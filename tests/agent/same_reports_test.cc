// The readings the tick spares change no figure: one scripted node, run
// once with every file read as the plain reading reads it and once with
// the shared walks, the sweep's shortcut, quiet readings of empty slices
// and single reads of single-record files; the report bodies the controller
// receives are the same bytes.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "../placer/fake_proc.h"
#include "cgroup/file_text.h"
#include "daemon_harness.h"

namespace {

using daemontest::Harness;
using samplertest::At;
using samplertest::Reading;

const char kAnswer[] = R"({"enabled":true,"accounts":[
  {"username":"alice","uid":1001,"limits":{"cpu_percent":50,"memory_mb":512,"entry_procs":3}},
  {"username":"bob","uid":1002,"limits":{"io_mbps":1}},
  {"username":"carol","uid":1003},
  {"username":"dave","uid":1004}],
  "report_seconds":30})";

// The node's state, written out as the kernel would show it: counters,
// cgroup.procs of each slice's scopes, cgroup.events, and every process's
// stat, status and cgroup files with its directory owned by its effective
// uid.
class Node {
 public:
  explicit Node(samplertest::FakeHost& host)
      : host_(host), proc_(host.procRoot(), testutil::ReadFileOrDie(testutil::Fixture("placer/status"))) {
    for (int64_t uid : {1001, 1002, 1003, 1004}) Write(uid);
  }

  struct Proc {
    int64_t uid;
    std::string comm;
    int64_t ppid;
    std::string cgroup;  // below the mount, "/user.slice/..."
  };

  void Start(int64_t pid, const Proc& p) {
    procs_[pid] = p;
    WriteProc(pid);
    Sync();
  }
  void Exit(int64_t pid) {
    procs_.erase(pid);
    std::filesystem::remove_all(host_.procRoot() + "/" + std::to_string(pid));
    Sync();
  }
  // The mover's work: into the account's scope.
  void MoveIn(int64_t uid, int64_t pid) {
    auto it = procs_.find(pid);
    if (it == procs_.end()) return;
    it->second.cgroup = "/" + cgroup::SliceRel(uid) + "/varnholt-lve-" + std::to_string(uid) + ".scope";
    WriteProc(pid);
    Sync();
  }
  Reading& Counters(int64_t uid) { return readings_[uid]; }
  void Write(int64_t uid) { host_.Set(uid, readings_[uid]), Sync(); }
  void Signal(int64_t uid, bool populated) {
    testutil::WriteFile(host_.slice(uid) + "/cgroup.events",
                        populated ? "populated 1\nfrozen 0\n" : "populated 0\nfrozen 0\n");
  }
  void Remove(int64_t uid) {
    host_.Remove(uid);
    readings_[uid] = {};
    populated_.erase(uid);
  }

 private:
  void WriteProc(int64_t pid) {
    const Proc& p = procs_[pid];
    proc_.Add(pid, p.uid, p.uid, p.cgroup);
    host_.Stat(pid, p.comm, p.ppid, {});
  }
  // Each slice's scopes list their processes; pids.current and
  // cgroup.events follow, signalling only a change of population.
  void Sync() {
    std::map<std::string, std::string> lists;
    std::map<int64_t, uint64_t> count;
    for (int64_t uid : {1001, 1002, 1003, 1004}) {
      std::string slice = host_.slice(uid);
      if (!std::filesystem::exists(slice)) continue;
      for (const auto& e : std::filesystem::directory_iterator(slice))
        if (e.is_directory()) lists[e.path().string() + "/cgroup.procs"];
    }
    for (const auto& [pid, p] : procs_) {
      for (int64_t uid : {1001, 1002, 1003, 1004}) {
        std::string prefix = "/" + cgroup::SliceRel(uid) + "/";
        if (!p.cgroup.starts_with(prefix)) continue;
        lists[host_.slice(uid) + "/" + p.cgroup.substr(prefix.size()) + "/cgroup.procs"] += std::to_string(pid) + "\n";
        count[uid]++;
      }
    }
    for (const auto& [path, text] : lists) testutil::WriteFile(path, text);
    for (int64_t uid : {1001, 1002, 1003, 1004}) {
      if (!std::filesystem::exists(host_.slice(uid))) continue;
      readings_[uid].pids = count[uid];
      testutil::WriteFile(host_.slice(uid) + "/pids.current", std::to_string(count[uid]) + "\n");
      bool now = count[uid] > 0;
      auto was = populated_.find(uid);
      if (was == populated_.end() || was->second != now) Signal(uid, now);
      populated_[uid] = now;
    }
  }

  samplertest::FakeHost& host_;
  fakeproc::Tree proc_;
  std::map<int64_t, Proc> procs_;
  std::map<int64_t, Reading> readings_;
  std::map<int64_t, bool> populated_;
};

class NodeMover : public placer::Mover {
 public:
  explicit NodeMover(Node*& node) : node_(node) {}
  base::Status Move(const base::Context&, int64_t uid, const std::vector<int64_t>& pids) override {
    for (int64_t pid : pids) node_->MoveIn(uid, pid);
    return base::Ok();
  }

 private:
  Node*& node_;
};

// Runs the script on a fresh node and answers the bodies the controller got.
std::vector<std::string> RunScript(bool spare) {
  cgroup::SetOneReadPerRecord(spare);
  Harness h({"--record-raw"});
  Node* node = nullptr;
  NodeMover mover(node);
  h.placer = std::make_unique<placer::Placer>(h.host.procRoot(), mover, h.log);
  if (!spare) h.sampler->SetReadings({.listing = false, .quiet = false});
  h.daemon = h.NewDaemon();
  Node n(h.host);
  node = &n;
  h.Answer(kAnswer);
  const std::string alice = "/user.slice/user-1001.slice/app.scope";
  n.Start(300, {1001, "php-fpm", 1, alice});
  n.Start(301, {1001, "php-fpm: pool a", 300, alice});
  n.Start(302, {1001, "php-fpm: pool a", 300, alice});
  n.Start(310, {1001, "lsphp", 1, "/system.slice/httpd.service"});  // a stray
  n.Start(320, {1002, "lsphp", 1, alice});                          // in the wrong account's slice
  n.Start(330, {0, "sshd", 1, "/system.slice/sshd.service"});
  n.Counters(1002).mem = 1 << 20;  // page cache, charged to bob
  n.Write(1002);
  h.daemon->Report(h.ctx, At(0));
  for (int step = 1; step <= 24; step++) {
    double t = step * 5;
    Reading& a = n.Counters(1001);
    a.usec += 1000000 + 10000 * step;
    a.mem += 4096 * step;
    a.rbytes += 8192;
    a.throttled += step % 3 == 0;
    n.Write(1001);
    if (step == 3) n.Start(303, {1001, "php-fpm: pool a", 300, alice});
    if (step == 9) n.Exit(301);
    if (step == 5) {
      // A process of carol's lives between two samples.
      n.Start(340, {1003, "php-cgi", 1, "/user.slice/user-1003.slice/run.scope"});
      n.Counters(1003).usec += 2500000;
      n.Write(1003);
      n.Exit(340);
    }
    if (step == 16 || step == 17) {
      // bob's IO written back after his process left, memory reclaimed.
      Reading& b = n.Counters(1002);
      b.wbytes += 3000000;
      b.wios += 40;
      b.mem = b.mem > 8192 ? b.mem - 8192 : 0;
      n.Write(1002);
    }
    if (step == 10) n.Exit(320);
    if (step == 12) n.Remove(1004);
    if (step == 13) {
      n.Counters(1004).usec = 40000;
      n.Write(1004);
    }
    if (step == 15) n.Start(350, {1004, "lsphp", 1, "/system.slice/httpd.service"});
    if (step == 17) n.Exit(350);
    h.daemon->Tick(h.ctx, At(t));
    if (step % 6 == 0) h.daemon->Report(h.ctx, At(t + 0.5));
  }
  std::vector<std::string> bodies;
  for (int i = 1; i <= h.controller.Requests(); i++) bodies.push_back(h.controller.Body(i));
  node = nullptr;
  cgroup::SetOneReadPerRecord(true);
  return bodies;
}

TEST(SameReports, WithAndWithoutTheSparedReadings) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to own the fake pid directories";
  std::vector<std::string> plain = RunScript(false), spared = RunScript(true);
  ASSERT_EQ(plain.size(), 5u);
  ASSERT_EQ(spared.size(), plain.size());
  for (size_t i = 0; i < plain.size(); i++) EXPECT_EQ(spared[i], plain[i]) << "report " << i + 1;
  // The script reached what it is about: moves, entry processes, bob's IO,
  // carol's short-lived process.
  EXPECT_NE(plain[4].find("\"moved\":"), std::string::npos);
  EXPECT_NE(plain[3].find("\"bob\""), std::string::npos) << plain[3];
  EXPECT_NE(plain[1].find("\"carol\""), std::string::npos) << plain[1];
}

}  // namespace
