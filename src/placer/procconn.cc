#include "placer/procconn.h"

#include <linux/netlink.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <expected>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/fd.h"
#include "base/mutex.h"

namespace placer {

namespace {

constexpr int kRcvBuf = 4 << 20;  // absorbs bursts of process starts while a handler runs
constexpr size_t kDatagram = 65536;
constexpr uint32_t kCnIdxProc = 1;
constexpr uint32_t kCnValProc = 1;
constexpr uint32_t kMcastListen = 1;
constexpr uint32_t kMcastIgnore = 2;
constexpr uint32_t kEventExec = 2;
constexpr uint32_t kEventUID = 4;

// Netlink is in host byte order, little-endian on the hosts we run on.
uint32_t get32(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

void put32(uint8_t* p, uint32_t v) { std::memcpy(p, &v, 4); }
void put16(uint8_t* p, uint16_t v) { std::memcpy(p, &v, 2); }

// nlmsghdr (16 bytes), cn_msg header (20), then the multicast op
// (PROC_CN_MCAST_LISTEN or PROC_CN_MCAST_IGNORE).
std::array<uint8_t, 40> subscribeMessage(uint32_t port, uint32_t op) {
  std::array<uint8_t, 40> m{};
  put32(&m[0], 40);
  put16(&m[4], NLMSG_DONE);
  put32(&m[12], port);
  put32(&m[16], kCnIdxProc);
  put32(&m[20], kCnValProc);
  put16(&m[32], 4);
  put32(&m[36], op);
  return m;
}

base::Status sysFail(const char* what, int err) { return base::Fail(std::string(what) + ": " + base::ErrnoText(err)); }

// SO_RCVBUF is capped by net.core.rmem_max (often 208 KiB, far less than a
// burst needs); as root SO_RCVBUFFORCE is not. Failure of both is ignored.
void askReceiveBuffer(int fd) {
  int size = kRcvBuf;
  if (::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size) == 0) return;
  (void)::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
}

base::Status subscribe(int fd, uint32_t port) {
  sockaddr_nl local{};
  local.nl_family = AF_NETLINK;
  local.nl_pid = port;
  local.nl_groups = kCnIdxProc;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) < 0) return sysFail("netlink bind", errno);
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  auto msg = subscribeMessage(port, kMcastListen);
  if (::sendto(fd, msg.data(), msg.size(), 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0) {
    return sysFail("subscribe to process events", errno);
  }
  return base::Ok();
}

// Wakes the receive loop on cancellation. Netlink sockets do not support
// shutdown(2) (EOPNOTSUPP), so the loop polls the socket together with an
// eventfd that the cancellation callback signals. The callback may run in
// another thread after the loop has returned: it writes only while `armed`,
// and the loop disarms under the lock before the descriptor is closed.
class Waker {
 public:
  Waker() : efd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
  int fd() const { return efd_.get(); }
  void Wake() {
    base::MutexLock lock(mu_);
    if (!armed_) return;
    uint64_t one = 1;
    (void)!::write(efd_.get(), &one, sizeof one);
  }
  void Disarm() {
    base::MutexLock lock(mu_);
    armed_ = false;
  }

 private:
  base::Mutex mu_;
  bool armed_ GUARDED_BY(mu_) = true;
  base::Fd efd_;
};

base::Status receiveLoop(const base::Context& ctx, int sock, int wake, const std::function<void(int64_t)>& onEvent,
                         const std::function<void()>& onResync) {
  std::vector<uint8_t> buf(kDatagram);
  for (;;) {
    pollfd fds[2] = {{sock, POLLIN, 0}, {wake, POLLIN, 0}};
    int n = ::poll(fds, 2, ctx.PollTimeoutMs());
    if (ctx.Done()) return base::Ok();
    if (n < 0 && errno != EINTR) return sysFail("netlink recv", errno);
    if (n <= 0 || fds[0].revents == 0) continue;

    sockaddr_nl from{};
    socklen_t fromLen = sizeof from;
    ssize_t got = ::recvfrom(sock, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &fromLen);
    if (ctx.Done()) return base::Ok();
    if (got < 0) {
      if (errno == ENOBUFS) {
        onResync();  // the kernel dropped events: the caller sweeps
        continue;
      }
      if (errno == EINTR) continue;
      return sysFail("netlink recv", errno);
    }
    // Only the kernel (port 0) speaks for process events; any local process
    // may send a datagram to our port.
    if (from.nl_pid != 0) continue;
    for (int64_t pid : ParseEvents(std::span<const uint8_t>(buf.data(), static_cast<size_t>(got)))) onEvent(pid);
  }
}

// Sent before a subscribed socket is closed: kernels that count listeners
// would otherwise keep producing events for nobody.
void unsubscribe(int fd) {
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  auto msg = subscribeMessage(static_cast<uint32_t>(::getpid()), kMcastIgnore);
  (void)::sendto(fd, msg.data(), msg.size(), 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel);
}

// A connector socket bound and subscribed to process events.
base::Result<base::Fd> openSubscribed() {
  base::Fd sock(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_CONNECTOR));
  if (!sock.valid()) return std::unexpected(sysFail("netlink socket", errno).error());
  askReceiveBuffer(sock.get());
  if (auto s = subscribe(sock.get(), static_cast<uint32_t>(::getpid())); !s) return std::unexpected(s.error());
  return sock;
}

}  // namespace

base::Status ListenEvents(const base::Context& ctx, const std::function<void(int64_t)>& onEvent,
                          const std::function<void()>& onResync) {
  auto waker = std::make_shared<Waker>();
  if (waker->fd() < 0) return sysFail("netlink socket", errno);
  auto opened = openSubscribed();
  if (!opened) return std::unexpected(opened.error());
  base::Fd sock = std::move(*opened);

  base::Context::Registration reg = ctx.OnCancel([waker] { waker->Wake(); });
  base::Status s = receiveLoop(ctx, sock.get(), waker->fd(), onEvent, onResync);
  reg.Reset();
  waker->Disarm();
  unsubscribe(sock.get());
  return s;
}

base::Status ProbeEvents() {
  auto sock = openSubscribed();
  if (!sock) return std::unexpected(sock.error());
  unsubscribe(sock->get());
  return base::Ok();
}

std::vector<int64_t> ParseEvents(std::span<const uint8_t> data) {
  std::vector<int64_t> pids;
  size_t off = 0;
  while (data.size() - off >= 16) {
    const uint8_t* m = data.data() + off;
    size_t left = data.size() - off;
    size_t len = get32(m);
    if (len < 16 || len > left) break;
    if (len >= 60) {
      uint32_t what = get32(m + 36);
      if (what == kEventExec || what == kEventUID) pids.push_back(get32(m + 56));
    }
    size_t step = (len + 3) & ~size_t{3};
    if (step >= left) break;
    off += step;
  }
  return pids;
}

}  // namespace placer
