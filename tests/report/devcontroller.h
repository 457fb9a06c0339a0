// Runs tools/devcontroller.py for a test: a real HTTPS controller on the
// loopback, stopped (SIGTERM) and reaped when the object goes away.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "report/client.h"
#include "testutil.h"

// POSIX leaves this declaration to the program. Passing it on lets the child see the environment
// as the tests have changed it.
extern char** environ;

namespace devtest {

// Certificates shared by every controller of the test binary (made by the
// first controller started with this directory).
inline const std::string& CertDir() {
  static testutil::TempDir dir;
  return dir.path();
}

// The child process reports back through files in dir_: its port, its log and one record per
// request. The constructor blocks until the port is known or the start has failed, and a failure
// shows as ok() being false, not as an exception. Copying is disabled because two owners would
// both stop and reap the same process.
class DevController {
 public:
  explicit DevController(std::vector<std::string> flags, const std::string& cert_dir = CertDir(),
                         const std::string& listen = "127.0.0.1:0") {
    std::vector<std::string> args = {"python3",      testutil::SourceDir() + "/tools/devcontroller.py",
                                     "--listen",     listen,
                                     "--port-file",  dir_ / "port",
                                     "--cert-dir",   cert_dir,
                                     "--record-dir", dir_ / "rec"};
    args.insert(args.end(), flags.begin(), flags.end());
    std::vector<char*> argv;
    // argv points into the strings of args, so args must not change from here until the spawn.
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    std::string log = dir_ / "log";
    posix_spawn_file_actions_addopen(&fa, 2, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // posix_spawnp returns an error number and may leave pid_ unspecified on failure, so it is
    // reset to the value the other methods test for.
    if (posix_spawnp(&pid_, "python3", &fa, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    host_ = listen.substr(0, listen.rfind(':'));
    WaitForPort();
  }
  ~DevController() {
    // Without this check, kill(-1, ...) would signal every process the user may signal.
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    int st;
    waitpid(pid_, &st, 0);
  }
  DevController(const DevController&) = delete;
  DevController& operator=(const DevController&) = delete;

  bool ok() const { return port_ > 0; }
  std::string Base() const { return "https://" + host_ + ":" + std::to_string(port_); }
  std::string URL() const { return Base() + std::string(report::Client::kReportPath); }
  std::string Log() const { return ReadOr(dir_ / "log"); }

  // Requests recorded so far.
  int Requests() const {
    // Records are numbered from 1 without gaps, so the first missing file ends the count.
    int n = 0;
    while (std::filesystem::exists(RecordPath(n + 1))) n++;
    return n;
  }
  nlohmann::json Record(int n) const { return nlohmann::json::parse(ReadOr(RecordPath(n))); }
  // The body of request n as it came, when started with --record-raw.
  std::string Body(int n) const {
    std::string p = RecordPath(n);
    // Drops the 5 characters of ".json": rec/000001.json becomes rec/000001.body.
    return ReadOr(p.substr(0, p.size() - 5) + ".body");
  }

 private:
  static std::string ReadOr(const std::string& path) {
    // A file that does not exist reads as an empty string, which WaitForPort takes as "not ready
    // yet".
    std::ifstream f(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), {});
  }
  std::string RecordPath(int n) const {
    char name[16];
    snprintf(name, sizeof name, "%06d.json", n);
    return dir_ / ("rec/" + std::string(name));
  }
  void WaitForPort() {
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (pid_ > 0 && std::chrono::steady_clock::now() < until) {
      std::string p = ReadOr(dir_ / "port");
      if (!p.empty()) {
        port_ = std::stoi(p);
        return;
      }
      int st;
      // Notices a child that exited early instead of waiting out the 20 seconds. The call has also
      // reaped it, so pid_ is cleared to keep the destructor from signalling a process that may
      // have taken over the number.
      if (waitpid(pid_, &st, WNOHANG) == pid_) {
        pid_ = -1;
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }

  testutil::TempDir dir_;
  pid_t pid_ = -1;
  int port_ = 0;
  std::string host_;
};

// A loopback port with nothing listening on it: connections are refused.
inline int ClosedPort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  // Port 0 lets the kernel pick a free port, which getsockname then reads back. Without a listen
  // call, connections to it are refused.
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  close(fd);
  return ntohs(a.sin_port);
}

}  // namespace devtest
