#include "base/exec.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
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

// Child side between fork and exec: only async-signal-safe calls.
[[noreturn]] void ExecChild(const char* path, char* const* argv, int out_fd, int err_pipe) {
  setpgid(0, 0);
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  for (int s : {SIGPIPE, SIGINT, SIGTERM, SIGHUP}) signal(s, SIG_DFL);
  int devnull = open("/dev/null", O_RDONLY);
  if (devnull < 0 || dup2(devnull, 0) < 0 || dup2(out_fd, 1) < 0 || dup2(out_fd, 2) < 0) {
    int e = errno;
    (void)!write(err_pipe, &e, sizeof e);
    _exit(127);
  }
  // Leave only 0, 1, 2 and the exec-error pipe (close-on-exec) open.
  if (err_pipe > 3) syscall(SYS_close_range, 3, err_pipe - 1, 0);
  syscall(SYS_close_range, err_pipe + 1, ~0U, 0);
  execve(path, argv, environ);
  int e = errno;
  (void)!write(err_pipe, &e, sizeof e);
  _exit(127);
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

  int out[2], errp[2], wake[2];
  if (pipe2(out, O_CLOEXEC) != 0 || pipe2(errp, O_CLOEXEC) != 0 || pipe2(wake, O_CLOEXEC | O_NONBLOCK) != 0) {
    res.status = Fail("fork/exec " + *path + ": " + ErrnoText(errno));
    return res;
  }
  Fd out_r(out[0]), out_w(out[1]), err_r(errp[0]), err_w(errp[1]), wake_r(wake[0]), wake_w(wake[1]);

  pid_t pid = fork();
  if (pid < 0) {
    res.status = Fail("fork/exec " + *path + ": " + ErrnoText(errno));
    return res;
  }
  if (pid == 0) ExecChild(path->c_str(), argv.data(), out_w.get(), err_w.get());
  setpgid(pid, pid);  // also in the parent, so a kill right away finds the group
  out_w.Reset();
  err_w.Reset();

  int exec_errno = 0;
  if (read(err_r.get(), &exec_errno, sizeof exec_errno) == sizeof exec_errno) {
    int ws;
    while (waitpid(pid, &ws, 0) < 0 && errno == EINTR) {
    }
    res.status = Fail("fork/exec " + *path + ": " + ErrnoText(exec_errno));
    return res;
  }

  Fd pidfd(static_cast<int>(syscall(SYS_pidfd_open, pid, 0)));
  auto reg = ctx.OnCancel([w = wake_w.get()] { (void)!write(w, "x", 1); });
  bool killed = false, exited = false;
  char buf[16384];
  while (true) {
    struct pollfd fds[3] = {{out_r.get(), POLLIN, 0}, {wake_r.get(), POLLIN, 0}, {pidfd.get(), POLLIN, 0}};
    int timeout = ctx.PollTimeoutMs();
    if (!pidfd.valid() && timeout < 0) timeout = 50;
    int n = poll(fds, pidfd.valid() ? 3 : 2, timeout);
    if (n < 0 && errno != EINTR) break;
    if (ctx.Done()) {
      kill(-pid, SIGKILL);
      kill(pid, SIGKILL);
      killed = true;
      break;
    }
    if (n > 0 && (fds[0].revents & (POLLIN | POLLHUP))) {
      ssize_t r = read(out_r.get(), buf, sizeof buf);
      if (r > 0) {
        if (res.output.size() < kMaxOutput) res.output.append(buf, std::min<size_t>(r, kMaxOutput - res.output.size()));
        continue;
      }
      if (r == 0) break;  // every writer is gone
    }
    if (n > 0 && pidfd.valid() && (fds[2].revents & POLLIN)) exited = true;
    if (exited) {
      // The child is gone but a descendant may hold the pipe: take what is
      // buffered and stop reading.
      int fl = fcntl(out_r.get(), F_GETFL);
      fcntl(out_r.get(), F_SETFL, fl | O_NONBLOCK);
      ssize_t r;
      while ((r = read(out_r.get(), buf, sizeof buf)) > 0)
        if (res.output.size() < kMaxOutput) res.output.append(buf, std::min<size_t>(r, kMaxOutput - res.output.size()));
      break;
    }
  }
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
