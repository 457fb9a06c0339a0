// Telling the service manager how the daemon is doing: systemd's
// notification datagrams (READY=1, STATUS=..., WATCHDOG=1) on the socket
// named by $NOTIFY_SOCKET. Written by hand, not taken from libsystemd: the
// protocol is one datagram of "KEY=value" lines on a unix socket, documented
// as stable (sd_notify(3)), and sending it is a socket() and a sendto(). That
// needs no library: linking libsystemd for it would load that library and
// its own dependencies into the daemon at every start and add a build
// dependency, for two system calls. Outside systemd there is no socket and
// sending is a no-op.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"

namespace base {

class Notifier {
 public:
  // Sends nothing.
  Notifier() = default;
  // Sends to `socket`: a file system path, or an abstract socket name
  // written with a leading '@'. Empty: sends nothing.
  explicit Notifier(std::string socket) : socket_(std::move(socket)) {}
  // The socket of $NOTIFY_SOCKET, when set.
  static Notifier FromEnvironment();

  bool enabled() const { return !socket_.empty(); }
  // One datagram holding `state` ("READY=1", "WATCHDOG=1\nSTATUS=...").
  Status Send(std::string_view state) const;

 private:
  std::string socket_;
};

// The watchdog period systemd asks for through $WATCHDOG_USEC, when
// $WATCHDOG_PID (if set) names this process; zero when none. Pure form for
// tests: the two variables' values (nullptr when unset) and our pid.
std::chrono::microseconds WatchdogPeriod(const char* usec, const char* pid, long self);
std::chrono::microseconds WatchdogPeriodFromEnvironment();

}  // namespace base
