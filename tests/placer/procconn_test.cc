#include "placer/procconn.h"

#include <gtest/gtest.h>
#include <linux/netlink.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <future>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "facility.h"
#include "testutil.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Datagrams captured from the kernel (process 14961 changing its uid to
// 1001, then executing /bin/true, then exiting; its fork; and the kernel's
// acknowledgement of the subscription).
Bytes Captured(const std::string& name) {
  std::string s = testutil::ReadFileOrDie(testutil::Fixture("placer/event-" + name + ".bin"));
  return Bytes(s.begin(), s.end());
}

void Put32(Bytes& b, size_t at, uint32_t v) { std::memcpy(&b[at], &v, 4); }

// A message of `len` bytes (length field `len`, zero-filled) with event type
// `what` and tgid `pid` where they fit.
Bytes Message(uint32_t len, uint32_t what, uint32_t pid) {
  Bytes b(len, 0);
  if (len >= 4) Put32(b, 0, len);
  if (len >= 40) Put32(b, 36, what);
  if (len >= 60) Put32(b, 56, pid);
  return b;
}

Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// An exec whose length field claims more than the datagram holds.
Bytes PastEnd() {
  Bytes m = Message(76, 2, 5);
  Put32(m, 0, 1000);
  return m;
}

std::vector<int64_t> Parse(const Bytes& b) { return placer::ParseEvents(std::span<const uint8_t>(b)); }

TEST(ParseEvents, Table) {
  const Bytes exec = Message(76, 2, 4242);
  struct Case {
    const char* name;
    Bytes data;
    std::vector<int64_t> want;
  } cases[] = {
      {"captured exec", Captured("exec"), {14961}},
      {"captured uid change: the tgid, not the uids", Captured("uid"), {14961}},
      {"captured fork", Captured("fork"), {}},
      {"captured exit", Captured("exit"), {}},
      {"captured acknowledgement", Captured("ack"), {}},
      {"shortest event", Message(60, 2, 7), {7}},
      {"two events in order", Cat({Message(76, 4, 5), Message(76, 2, 6)}), {5, 6}},
      {"72 then exec", Cat({Message(72, 1, 9), exec}), {4242}},
      {"70 advances 72", Cat({Message(70, 1, 9), Bytes(2, 0xff), exec}), {4242}},
      {"length 12 ends parsing", Cat({exec, Message(12, 0, 0), Bytes(4, 0), Message(76, 2, 5)}), {4242}},
      {"length past the end", Cat({exec, PastEnd()}), {4242}},
      {"length 56 skipped", Cat({Message(56, 2, 0), exec}), {4242}},
      {"fewer than 16 bytes", Bytes(exec.begin(), exec.begin() + 15), {}},
      {"empty", Bytes{}, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(Parse(c.data), c.want) << c.name;
}

// Runs ListenEvents in a thread and records what it reports.
class Listener {
 public:
  Listener() : ctx_(base::Context::Background().WithCancel()) {
    done_ = std::async(std::launch::async, [this] {
      return placer::ListenEvents(
          ctx_,
          [this](int64_t pid) {
            std::lock_guard lock(mu_);
            seen_.insert(pid);
            cv_.notify_all();
          },
          [] {});
    });
  }
  ~Listener() { Stop(); }

  bool WaitFor(int64_t pid, std::chrono::milliseconds d) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, d, [&] { return seen_.contains(pid); });
  }
  bool Saw(int64_t pid) {
    std::lock_guard lock(mu_);
    return seen_.contains(pid);
  }
  // Cancels and waits (generously) for the result.
  std::optional<base::Status> Stop() {
    ctx_.Cancel();
    if (!done_.valid()) return result_;
    if (done_.wait_for(std::chrono::seconds(10)) != std::future_status::ready) return std::nullopt;
    result_ = done_.get();
    return result_;
  }

 private:
  base::Context ctx_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::set<int64_t> seen_;
  std::future<base::Status> done_;
  std::optional<base::Status> result_;
};

pid_t ExecTrue() {
  pid_t c = ::fork();
  if (c == 0) {
    ::execl("/bin/true", "true", nullptr);
    ::_exit(127);
  }
  ::waitpid(c, nullptr, 0);
  return c;
}

// Execs children until one is reported: the subscription has no ready
// signal, so the first ones may come before it.
bool SeesAnExec(Listener& l) {
  for (int i = 0; i < 20; i++) {
    if (l.WaitFor(ExecTrue(), std::chrono::milliseconds(500))) return true;
  }
  return false;
}

class ListenTest : public ::testing::Test {
 protected:
  void SetUp() override { LVE_NEEDS(::geteuid() == 0, "needs root"); }
};

TEST_F(ListenTest, ReportsExecOfChild) {
  Listener l;
  EXPECT_TRUE(SeesAnExec(l));
  auto s = l.Stop();
  ASSERT_TRUE(s.has_value()) << "listener did not stop";
  EXPECT_TRUE(*s) << s->error().message();
}

TEST_F(ListenTest, CancelWhileBlockedReturnsSuccessAndCanListenAgain) {
  for (int round = 0; round < 2; round++) {
    Listener l;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    auto s = l.Stop();
    ASSERT_TRUE(s.has_value()) << "round " << round << ": a blocked receive was not woken";
    EXPECT_TRUE(*s) << s->error().message();
  }
}

TEST_F(ListenTest, DeadlineEndsListening) {
  auto ctx = base::Context::Background().WithTimeout(std::chrono::milliseconds(300));
  auto done = std::async(std::launch::async, [&] {
    return placer::ListenEvents(
        ctx, [](int64_t) {}, [] {});
  });
  ASSERT_EQ(done.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_TRUE(done.get());
}

TEST_F(ListenTest, IgnoresDatagramFromUserSpace) {
  Listener l;
  ASSERT_TRUE(SeesAnExec(l));

  int fd = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_CONNECTOR);
  ASSERT_GE(fd, 0);
  sockaddr_nl to{};
  to.nl_family = AF_NETLINK;
  to.nl_pid = static_cast<uint32_t>(::getpid());  // the listener's port
  Bytes forged = Captured("exec");
  const uint32_t kForged = 3999999;
  Put32(forged, 56, kForged);
  ssize_t n = ::sendto(fd, forged.data(), forged.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  int err = errno;
  ::close(fd);
  ASSERT_EQ(n, static_cast<ssize_t>(forged.size())) << std::strerror(err);

  // Datagrams are taken in order: once a later exec is seen, the forged one
  // has been read.
  EXPECT_TRUE(SeesAnExec(l));
  EXPECT_FALSE(l.Saw(kForged));
}

}  // namespace
