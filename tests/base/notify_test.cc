/*
 * Tests base::Notifier against real Unix datagram sockets and base::WatchdogPeriod against a
 * table. Listen plays the service manager's side, the notifier under test sends to its name, and
 * Receive takes one datagram back out. The socket must be bound before the send, since a datagram
 * to a name nobody holds fails.
 */
#include "base/notify.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "base/fd.h"

namespace {

// A datagram socket bound to `name` (a path, or '@' for an abstract name),
// as systemd's notification socket is.
base::Fd Listen(const std::string& name) {
  base::Fd fd(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, name.data(), name.size());
  // An abstract name starts with a zero byte, for which '@' stands in the text. Its length is part
  // of the name, so the address length below covers just these bytes; the full sizeof would bind a
  // different, zero-padded name.
  if (name[0] == '@') addr.sun_path[0] = '\0';
  socklen_t len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size());
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), len) != 0) return base::Fd();
  return fd;
}

std::string Receive(const base::Fd& fd) {
  char buf[512];
  // A Unix datagram is queued by the time the send returns, so there is nothing to wait for, and a
  // missing one gives "(nothing)" instead of a hang.
  ssize_t n = ::recv(fd.get(), buf, sizeof buf, MSG_DONTWAIT);
  return n < 0 ? "(nothing)" : std::string(buf, static_cast<size_t>(n));
}

TEST(Notifier, SendsOneDatagramToPathAndAbstractSockets) {
  char dir[] = "/tmp/notify-test.XXXXXX";
  ASSERT_NE(::mkdtemp(dir), nullptr);
  // The process id keeps runs side by side from claiming one abstract name. That name vanishes
  // with its socket; the path has to be unlinked.
  const std::string names[] = {std::string(dir) + "/notify", "@varnholt-notify-test-" + std::to_string(::getpid())};
  for (const auto& name : names) {
    base::Fd sock = Listen(name);
    ASSERT_TRUE(sock.valid()) << name;
    base::Notifier n(name);
    EXPECT_TRUE(n.enabled());
    ASSERT_TRUE(n.Send("READY=1\nSTATUS=2 accounts, placement events")) << name;
    EXPECT_EQ(Receive(sock), "READY=1\nSTATUS=2 accounts, placement events") << name;
    ASSERT_TRUE(n.Send("WATCHDOG=1"));
    EXPECT_EQ(Receive(sock), "WATCHDOG=1") << name;
  }
  ::unlink(names[0].c_str());
  ::rmdir(dir);
}

// A receiver that reads nothing fills its queue: a send then fails at once
// instead of blocking. The sender is a child under an alarm, so a send that
// blocks ends it by the signal and fails the test instead of hanging it.
TEST(Notifier, AFullQueueFailsTheSendWithoutBlocking) {
  const std::string name = "@varnholt-notify-full-" + std::to_string(::getpid());
  base::Fd sock = Listen(name);
  ASSERT_TRUE(sock.valid());
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // The child leaves through _exit, so it does not run the exit handlers or flush the buffers it
  // inherited from the test program.
  if (child == 0) {
    ::alarm(10);
    base::Notifier n(name);
    for (int i = 0; i < 100000; i++)
      if (!n.Send("WATCHDOG=1")) ::_exit(0);
    ::_exit(1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status)) << "the sender blocked until its alarm";
  EXPECT_EQ(WEXITSTATUS(status), 0) << "no send failed";
  // The parent still holds the socket, so the first datagrams are there to read: sends worked
  // until the queue was full.
  EXPECT_EQ(Receive(sock), "WATCHDOG=1");
}

TEST(Notifier, OutsideSystemdSendsNothingAndBadSocketsFail) {
  EXPECT_FALSE(base::Notifier().enabled());
  // Without a socket name a send counts as success, so callers need no check of enabled() first.
  EXPECT_TRUE(base::Notifier().Send("READY=1"));
  EXPECT_TRUE(base::Notifier("").Send("READY=1"));
  auto relative = base::Notifier("notify").Send("READY=1");
  ASSERT_FALSE(relative);
  EXPECT_EQ(relative.error().message(), "notify socket notify: not a socket path");
  auto gone = base::Notifier("/nonexistent/notify").Send("READY=1");
  ASSERT_FALSE(gone);
  EXPECT_NE(gone.error().message().find("/nonexistent/notify"), std::string::npos);
}

TEST(WatchdogPeriod, FromTheEnvironmentsValues) {
  struct Case {
    const char* usec;
    const char* pid;
    // Microseconds, with 0 for no watchdog. The process asks as pid 42: an unset pid or "42" keeps
    // the period, while "43" or an unreadable pid gives 0.
    int64_t want;
  } cases[] = {
      {"30000000", nullptr, 30000000},
      {"30000000", "42", 30000000},
      {"30000000", "43", 0},
      {nullptr, "42", 0},
      {"0", nullptr, 0},
      {"-5", nullptr, 0},
      {"abc", nullptr, 0},
      {"30000000", "x", 0},
  };
  for (const auto& c : cases)
    EXPECT_EQ(base::WatchdogPeriod(c.usec, c.pid, 42).count(), c.want)
        << (c.usec ? c.usec : "unset") << " " << (c.pid ? c.pid : "unset");
}

}  // namespace
