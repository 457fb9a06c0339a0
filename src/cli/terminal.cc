/*
 * Turns signals into return values, so that a watch loop ends by returning and its destructors
 * run. Both classes block their signals on construction, then on destruction drain what is still
 * pending and put the old mask back. One waits with sigtimedwait alone; the other polls a signalfd
 * together with standard input, whose mode it also changes and restores.
 */
#include "cli/terminal.h"

#include <poll.h>
#include <sys/ioctl.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <ctime>

namespace cli {

SignalWait::SignalWait() {
  sigemptyset(&set_);
  sigaddset(&set_, SIGINT);
  sigaddset(&set_, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set_, &old_);
}

SignalWait::~SignalWait() {
  const timespec none{0, 0};
  while (sigtimedwait(&set_, nullptr, &none) > 0) {
  }  // drop repeats so that unblocking does not deliver them
  pthread_sigmask(SIG_SETMASK, &old_, nullptr);
}

bool SignalWait::operator()(int64_t seconds) {
  const timespec period{static_cast<time_t>(seconds), 0};
  while (true) {
    if (sigtimedwait(&set_, nullptr, &period) > 0) return false;
    // EAGAIN is the timeout, so the next redraw is due; an interrupted wait starts over with the
    // full period.
    if (errno == EAGAIN) return true;
  }
}

RawTerminal::RawTerminal() {
  sigemptyset(&set_);
  for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGWINCH}) sigaddset(&set_, sig);
  pthread_sigmask(SIG_BLOCK, &set_, &old_);
  sigfd_ = ::signalfd(-1, &set_, SFD_CLOEXEC | SFD_NONBLOCK);
  if (::tcgetattr(STDIN_FILENO, &saved_) == 0) {
    termios raw = saved_;
    // Without ISIG, Ctrl-C arrives as byte 3 from Next, not as SIGINT.
    raw.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO | ISIG);
    raw.c_cc[VMIN] = 1;
    raw.c_cc[VTIME] = 0;
    restore_ = ::tcsetattr(STDIN_FILENO, TCSANOW, &raw) == 0;
  }
}

RawTerminal::~RawTerminal() {
  if (restore_) ::tcsetattr(STDIN_FILENO, TCSANOW, &saved_);
  if (sigfd_ >= 0) ::close(sigfd_);
  const timespec none{0, 0};
  while (sigtimedwait(&set_, nullptr, &none) > 0) {
  }  // taken here, not delivered when unblocked
  pthread_sigmask(SIG_SETMASK, &old_, nullptr);
}

TermSize RawTerminal::Size() const {
  winsize ws{};
  if (::ioctl(STDOUT_FILENO, TIOCGWINSZ, &ws) != 0) return {};
  return {ws.ws_row, ws.ws_col};
}

int RawTerminal::Next(int64_t seconds) {
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + std::chrono::seconds(seconds);
  while (true) {
    // Rounded up, so 0.4 ms left still polls for 1 ms instead of counting as expired.
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return 0;
    pollfd fds[2] = {{STDIN_FILENO, POLLIN, 0}, {sigfd_, POLLIN, 0}};
    // The cap keeps the timeout within poll's int. Without a signal descriptor only the first
    // entry is polled, and the second's revents stays 0.
    int n = ::poll(fds, sigfd_ >= 0 ? 2 : 1, static_cast<int>(std::min<int64_t>(left, 3600000)));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return -1;
    if (n == 0) return 0;
    if (fds[1].revents & POLLIN) {
      signalfd_siginfo si{};
      if (::read(sigfd_, &si, sizeof si) != sizeof si) continue;
      return si.ssi_signo == SIGWINCH ? 0 : -1;
    }
    // Room for a whole escape sequence, so that its tail is not taken for keys on the next call;
    // of several bytes read together only the first counts.
    unsigned char buf[64];
    ssize_t got = ::read(STDIN_FILENO, buf, sizeof buf);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return -1;  // the terminal went away
    // An escape sequence (an arrow key) only redraws.
    return buf[0] == 0x1b ? ' ' : buf[0];
  }
}

WatchKeys RawTerminal::Keys() {
  return {[this] { return Size(); }, [this](int64_t s) { return Next(s); }};
}

}  // namespace cli
