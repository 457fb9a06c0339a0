#include "base/notify.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "base/fd.h"
#include "base/quote.h"

namespace base {

Notifier Notifier::FromEnvironment() {
  const char* s = std::getenv("NOTIFY_SOCKET");
  return Notifier(s ? s : "");
}

Status Notifier::Send(std::string_view state) const {
  if (socket_.empty()) return Ok();
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (socket_.size() >= sizeof addr.sun_path || (socket_[0] != '/' && socket_[0] != '@'))
    return Fail("notify socket " + socket_ + ": not a socket path");
  std::memcpy(addr.sun_path, socket_.data(), socket_.size());
  // An abstract name starts with a NUL byte and has no terminator: its
  // length is part of the address.
  if (socket_[0] == '@') addr.sun_path[0] = '\0';
  socklen_t len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + socket_.size());
  Fd fd(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) return Fail("notify socket: " + ErrnoText(errno));
  // A receiver whose queue is full must not hold the main loop (and with it
  // SIGTERM): the datagram is dropped and the failure reported instead.
  ssize_t n = ::sendto(fd.get(), state.data(), state.size(), MSG_NOSIGNAL | MSG_DONTWAIT,
                       reinterpret_cast<sockaddr*>(&addr), len);
  if (n < 0) return Fail("notify " + socket_ + ": " + ErrnoText(errno));
  return Ok();
}

std::chrono::microseconds WatchdogPeriod(const char* usec, const char* pid, long self) {
  int64_t us = 0, p = 0;
  if (!usec || !ParseInt64(usec, &us) || us <= 0) return std::chrono::microseconds::zero();
  if (pid && (!ParseInt64(pid, &p) || p != self)) return std::chrono::microseconds::zero();
  return std::chrono::microseconds(us);
}

std::chrono::microseconds WatchdogPeriodFromEnvironment() {
  return WatchdogPeriod(std::getenv("WATCHDOG_USEC"), std::getenv("WATCHDOG_PID"), static_cast<long>(::getpid()));
}

}  // namespace base
