#include "base/exec.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <expected>
#include <string_view>
#include <utility>

#include "base/fd.h"
#include "base/quote.h"

extern char** environ;

namespace base {

namespace {

// More output than any systemd tool prints; the rest is read and dropped so
// that a chatty child cannot make the daemon grow.
constexpr size_t kMaxOutput = 4 << 20;

const char* SignalName(int sig) {
  switch (sig) {
    case SIGHUP: return "hangup";
    case SIGINT: return "interrupt";
    case SIGQUIT: return "quit";
    case SIGILL: return "illegal instruction";
    case SIGTRAP: return "trace/breakpoint trap";
    case SIGABRT: return "aborted";
    case SIGBUS: return "bus error";
    case SIGFPE: return "floating point exception";
    case SIGKILL: return "killed";
    case SIGUSR1: return "user defined signal 1";
    case SIGSEGV: return "segmentation fault";
    case SIGUSR2: return "user defined signal 2";
    case SIGPIPE: return "broken pipe";
    case SIGALRM: return "alarm clock";
    case SIGTERM: return "terminated";
    default: return nullptr;
  }
}

bool Executable(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// Starts path with argv in a process group of its own, with an empty signal
// mask and default dispositions, /dev/null as standard input, out_fd as
// standard output and error, and no other descriptor. Returns 0 or the
// error number of the start or of the exec. glibc runs the child on the
// parent's memory until the exec: no copy of the daemon's page tables,
// whatever its size.
int Spawn(pid_t* pid, const std::string& path, char* const* argv, int out_fd) {
  posix_spawn_file_actions_t fa;
  posix_spawnattr_t at;
  if (int e = posix_spawn_file_actions_init(&fa)) return e;
  if (int e = posix_spawnattr_init(&at)) {
    posix_spawn_file_actions_destroy(&fa);
    return e;
  }
  sigset_t none, dfl;
  sigemptyset(&none);
  sigemptyset(&dfl);
  for (int s : {SIGPIPE, SIGINT, SIGTERM, SIGHUP}) sigaddset(&dfl, s);
  int e = posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  if (!e) e = posix_spawn_file_actions_adddup2(&fa, out_fd, 1);
  if (!e) e = posix_spawn_file_actions_adddup2(&fa, out_fd, 2);
  if (!e) e = posix_spawn_file_actions_addclosefrom_np(&fa, 3);
  if (!e) e = posix_spawnattr_setsigmask(&at, &none);
  if (!e) e = posix_spawnattr_setsigdefault(&at, &dfl);
  if (!e) e = posix_spawnattr_setpgroup(&at, 0);
  if (!e) e = posix_spawnattr_setflags(&at, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  if (!e) e = posix_spawn(pid, path.c_str(), &fa, &at, argv, environ);
  posix_spawnattr_destroy(&at);
  posix_spawn_file_actions_destroy(&fa);
  return e;
}

}  // namespace

std::string WaitStatusText(int ws) {
  if (WIFEXITED(ws)) {
    if (WEXITSTATUS(ws) == 0) return "";
    return "exit status " + std::to_string(WEXITSTATUS(ws));
  }
  if (WIFSIGNALED(ws)) {
    const char* n = SignalName(WTERMSIG(ws));
    return std::string("signal: ") + (n ? n : "signal " + std::to_string(WTERMSIG(ws)));
  }
  return "exit status -1";
}

Result<std::string> LookPath(const std::string& name) {
  if (name.find('/') != std::string::npos) {
    if (Executable(name)) return name;
    return Fail("exec: " + Quote(name) + ": " + ErrnoText(access(name.c_str(), X_OK) == 0 ? EACCES : errno));
  }
  const char* p = std::getenv("PATH");
  std::string path = p ? p : "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find(':', start);
    if (end == std::string::npos) end = path.size();
    // Built by appending to a view of PATH: assigning "." to a string cut
    // from it, then concatenating, trips GCC 12's -Wrestrict at -O3 (a false
    // positive about memcpy in the inlined assignment).
    std::string_view dir = std::string_view(path).substr(start, end - start);
    if (dir.empty()) dir = ".";
    std::string cand;
    cand.reserve(dir.size() + 1 + name.size());
    cand.append(dir).append(1, '/').append(name);
    if (Executable(cand)) return cand;
    start = end + 1;
  }
  return Fail("exec: " + Quote(name) + ": executable file not found in $PATH");
}

namespace {

// Both ends of a new pipe go into holders at once, so that a failure of a
// later pipe closes them.
bool MakePipe(Fd& r, Fd& w, int flags) {
  int p[2];
  if (pipe2(p, flags) != 0) return false;
  r.Reset(p[0]);
  w.Reset(p[1]);
  return true;
}

void Append(std::string& out, const char* buf, ssize_t n) {
  if (out.size() < kMaxOutput) out.append(buf, std::min<size_t>(static_cast<size_t>(n), kMaxOutput - out.size()));
}

// Takes what is buffered in the pipe without waiting for more.
void Drain(int fd, std::string& out) {
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
  char buf[16384];
  ssize_t r;
  while ((r = read(fd, buf, sizeof buf)) > 0) Append(out, buf, r);
}

// Whether the child has ended, leaving it for the final waitpid to reap.
bool Ended(pid_t pid) {
  siginfo_t si{};
  return waitid(P_PID, static_cast<id_t>(pid), &si, WEXITED | WNOHANG | WNOWAIT) == 0 && si.si_pid == pid;
}

// Reads the child's output and watches the child until it ends or ctx is
// done; then kills the whole group and returns true. The end of the output
// is not the end of the child: one that closes its output and goes on is
// still bound to the deadline. Without a pidfd the child is looked at every
// 50 ms.
bool Watch(const Context& ctx, pid_t pid, Fd& out, const Fd& wake, const Fd& pidfd, std::string& output) {
  char buf[16384];
  while (true) {
    // poll passes over negative descriptors: a closed output, no pidfd.
    struct pollfd fds[3] = {{out.get(), POLLIN, 0}, {wake.get(), POLLIN, 0}, {pidfd.get(), POLLIN, 0}};
    int timeout = ctx.PollTimeoutMs();
    if (!pidfd.valid() && (timeout < 0 || timeout > 50)) timeout = 50;
    int n = poll(fds, 3, timeout);
    if (n < 0 && errno != EINTR) usleep(50000);  // not expected; keep the deadline
    if (ctx.Done()) {
      kill(-pid, SIGKILL);
      kill(pid, SIGKILL);
      return true;
    }
    if (n > 0 && (fds[0].revents & (POLLIN | POLLHUP | POLLERR))) {
      ssize_t r = read(out.get(), buf, sizeof buf);
      if (r > 0) {
        Append(output, buf, r);
        continue;
      }
      if (r == 0 || (errno != EINTR && errno != EAGAIN)) out.Reset();  // every writer is gone
    }
    if (pidfd.valid() ? n > 0 && (fds[2].revents & POLLIN) : Ended(pid)) {
      // A descendant may still hold the pipe: take what is buffered.
      if (out.valid()) Drain(out.get(), output);
      return false;
    }
  }
}

}  // namespace

CommandResult RunCommand(const Context& ctx, const std::string& name, const std::vector<std::string>& args) {
  CommandResult res;
  auto path = LookPath(name);
  if (!path) {
    res.status = std::unexpected(path.error());
    return res;
  }
  if (ctx.Done()) {
    res.status = Fail(ctx.Err());
    return res;
  }
  std::vector<std::string> argv_s;
  argv_s.push_back(name);
  argv_s.insert(argv_s.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argv_s) argv.push_back(a.data());
  argv.push_back(nullptr);

  Fd out_r, out_w, wake_r, wake_w;
  if (!MakePipe(out_r, out_w, O_CLOEXEC) || !MakePipe(wake_r, wake_w, O_CLOEXEC | O_NONBLOCK)) {
    res.status = Fail("fork/exec " + *path + ": " + ErrnoText(errno));
    return res;
  }
  pid_t pid = 0;
  if (int e = Spawn(&pid, *path, argv.data(), out_w.get())) {
    res.status = Fail("fork/exec " + *path + ": " + ErrnoText(e));
    return res;
  }
  out_w.Reset();

  Fd pidfd(static_cast<int>(syscall(SYS_pidfd_open, pid, 0)));
  auto reg = ctx.OnCancel([w = wake_w.get()] { (void)!write(w, "x", 1); });
  bool killed = Watch(ctx, pid, out_r, wake_r, pidfd, res.output);
  reg.Reset();
  int ws = 0;
  while (waitpid(pid, &ws, 0) < 0 && errno == EINTR) {
  }
  if (killed) {
    // Descendants that outlived the leader are in the same group.
    kill(-pid, SIGKILL);
  }
  std::string text = WaitStatusText(ws);
  if (!text.empty()) res.status = Fail(text);
  return res;
}

Status RunChecked(const CommandFn& run, const Context& ctx, const std::string& name,
                  const std::vector<std::string>& args) {
  CommandResult r = run(ctx, name, args);
  if (r.status) return Ok();
  std::string msg = name + " ";
  for (size_t i = 0; i < args.size(); i++) msg += (i > 0 ? " " : "") + args[i];
  msg += ": " + r.status.error().message() + ": ";
  msg += TrimSpace(r.output);
  return Fail(std::move(msg));
}

}  // namespace base
