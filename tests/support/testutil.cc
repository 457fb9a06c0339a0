/*
 * Sets up surroundings for tests and undoes them in destructors: the time zone, a temporary
 * directory with whatever was mounted in it, and a child process. A Child keeps its output file in
 * its own TempDir; WaitFor polls that file through Output, which turns a failed read into an empty
 * string. Stop reaps the process and resets pid_, so a later Stop or the destructor has nothing
 * left to signal. InPrivateRun starts nothing itself: it returns the argument list to run.
 */
#include "testutil.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <time.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <system_error>

namespace testutil {

ZoneGuard::ZoneGuard(const char* tz) {
  // Copied before setenv, which may invalidate the pointer from getenv. had_ tells an unset TZ
  // from an empty one, which the C library treats differently.
  if (const char* old = getenv("TZ")) old_ = old, had_ = true;
  setenv("TZ", tz, 1);
  // The C library goes on using the zone it has parsed until TZ is read again.
  tzset();
}

ZoneGuard::~ZoneGuard() {
  if (had_)
    setenv("TZ", old_.c_str(), 1);
  else
    unsetenv("TZ");
  tzset();
}

TempDir::TempDir() {
  const char* base = getenv("TMPDIR");
  std::string tmpl = std::string(base && *base ? base : "/tmp") + "/lve-test-XXXXXX";
  // mkdtemp writes the chosen name over the X's, so it gets the string's own buffer.
  char* p = mkdtemp(tmpl.data());
  if (p == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = p;
}

// Mount points at or below dir in this process's namespace, deepest first.
// A test that mounts a tmpfs inside its directory would otherwise leave the
// directory behind (the mount point cannot be removed), and remove_all would
// walk into a bind mount and delete what it shows.
static std::vector<std::string> MountsUnder(const std::string& dir) {
  std::vector<std::string> out;
  std::ifstream in("/proc/self/mountinfo");
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string id, parent, dev, root, at;
    // The mount point is the fifth field of a mountinfo line.
    if (!(fields >> id >> parent >> dev >> root >> at)) continue;
    // The added slash keeps siblings out: for /tmp/a, /tmp/a/m matches and /tmp/ab does not.
    if (at == dir || at.starts_with(dir + "/")) out.push_back(at);
  }
  // A mount inside another has the longer path, so /t/a/b comes before /t/a.
  std::ranges::sort(out, [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
  return out;
}

TempDir::~TempDir() {
  // A lazy unmount succeeds even while something still has files open there.
  for (const std::string& at : MountsUnder(path_)) ::umount2(at.c_str(), MNT_DETACH);
  std::error_code ec;
  // The error code overload keeps a failed removal from throwing out of the destructor.
  std::filesystem::remove_all(path_, ec);
}

void WriteFile(const std::string& path, const std::string& content) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f << content;
  if (!f) throw std::runtime_error("write " + path);
}

std::string ReadFileOrDie(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  if (!f) throw std::runtime_error("read " + path);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

std::string SourceDir() {
  const char* s = getenv("LVE_SOURCE_DIR");
  return s ? s : ".";
}

std::string Fixture(const std::string& rel) { return SourceDir() + "/tests/fixtures/" + rel; }

}  // namespace testutil

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

extern char** environ;

namespace testutil {

Child::Child(const std::vector<std::string>& argv, const std::vector<std::string>& env) {
  outPath_ = dir_ / "output";
  std::vector<std::string> envs;
  for (char** e = environ; *e; e++) envs.emplace_back(*e);
  envs.insert(envs.end(), env.begin(), env.end());
  pid_ = fork();
  if (pid_ == 0) {
    int fd = open(outPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(fd, 1);
    // Both descriptors share one file offset, so errors and output follow each other instead of
    // overwriting.
    dup2(fd, 2);
    std::vector<char*> a, e;
    for (auto& s : const_cast<std::vector<std::string>&>(argv)) a.push_back(s.data());
    a.push_back(nullptr);
    for (auto& s : envs) e.push_back(s.data());
    e.push_back(nullptr);
    execve(a[0], a.data(), e.data());
    // Reached when execve fails, which it also does for a bare name, as it does not search PATH.
    // _exit leaves the exit handlers and buffers copied from the test program alone.
    _exit(127);
  }
}

Child::~Child() {
  if (pid_ > 0) Stop(SIGKILL, 5);
}

int Child::Stop(int sig, double seconds) {
  // Also guards kill below: a pid of -1 would signal every process we are allowed to signal.
  if (pid_ <= 0) return -1;
  kill(pid_, sig);
  auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (std::chrono::steady_clock::now() < until) {
    int ws;
    if (waitpid(pid_, &ws, WNOHANG) == pid_) {
      pid_ = -1;
      return ws;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  kill(pid_, SIGKILL);
  waitpid(pid_, nullptr, 0);
  pid_ = -1;
  return -1;
}

std::string Child::Output() const {
  try {
    return ReadFileOrDie(outPath_);
  } catch (...) {
    return "";
  }
}

bool Child::WaitFor(const std::string& text, double seconds) const {
  auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (std::chrono::steady_clock::now() < until) {
    // The whole file is read again in each round, so text that was written in pieces is still
    // found.
    if (Output().find(text) != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

std::vector<std::string> InPrivateRun(const std::vector<std::string>& argv) {
  // Not root: the program cannot write the host's /run/varnholt (root's,
  // 0700) and runs as it is.
  if (geteuid() != 0) return argv;
  if (access("/usr/bin/unshare", X_OK) != 0)
    return {"/bin/sh", "-c",
            "echo 'no /usr/bin/unshare: not running the program against the host'\''s /run' >&2; exit 125"};
  // A tmpfs over all of /run: one on /run/varnholt would go when the host
  // removes that directory, leaving the host's /run in its place.
  std::vector<std::string> out = {"/usr/bin/unshare",
                                  "--mount",
                                  "--propagation",
                                  "private",
                                  "/bin/sh",
                                  "-c",
                                  "mount -t tmpfs -o mode=0755 lve-test-run /run && mkdir -m 0700 /run/varnholt && "
                                  "exec \"$@\"",
                                  "sh"};
  // The "sh" before argv becomes $0 and argv becomes "$@". The exec puts the program in the
  // shell's place, so a signal sent to that process reaches the program itself.
  out.insert(out.end(), argv.begin(), argv.end());
  return out;
}

}  // namespace testutil
