// The client reaches controllers through the proxy that the standard
// variables name (https_proxy, no_proxy), as a tunnel: TLS still runs end
// to end with the controller.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/fd.h"
#include "devcontroller.h"
#include "report/client.h"
#include "testutil.h"

namespace report {
namespace {

using records::Request;

// A CONNECT proxy on a loopback port: it notes each request line, opens the
// tunnel to the named loopback port and relays both ways until either side
// closes.
class ConnectProxy {
 public:
  // On failure port_ stays 0 and no thread starts, which the test checks through port(). The
  // thread comes last, once the listener and its port are ready.
  ConnectProxy() : listener_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(listener_.get(), reinterpret_cast<sockaddr*>(&a), len) != 0 || ::listen(listener_.get(), 8) != 0 ||
        ::getsockname(listener_.get(), reinterpret_cast<sockaddr*>(&a), &len) != 0)
      return;
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~ConnectProxy() {
    // The loops look at stop_ at least every 50 ms while idle, so the join is short. The listener
    // closes after the join, when the members are destroyed.
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }

  int port() const { return port_; }
  // Returns a copy made under the lock, as the proxy thread may be adding a line meanwhile.
  std::vector<std::string> requests() {
    std::lock_guard<std::mutex> lock(mu_);
    return requests_;
  }

 private:
  // Handles one tunnel at a time on this thread; further clients wait in the listen backlog until
  // the current tunnel ends.
  void serve() {
    while (!stop_) {
      pollfd p{listener_.get(), POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      base::Fd client(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (client.valid()) tunnel(client.get());
    }
  }

  void tunnel(int client) {
    std::string head;
    char buf[16384];
    // The request head may arrive in several pieces, so reading goes on until the blank line. A
    // client that closes earlier leaves no entry in requests_.
    while (head.find("\r\n\r\n") == std::string::npos) {
      ssize_t n = ::recv(client, buf, sizeof buf, 0);
      if (n <= 0) return;
      head.append(buf, static_cast<size_t>(n));
    }
    std::string line = head.substr(0, head.find("\r\n"));
    {
      // Noted before the proxy replies, so the line is visible by the time a Send through the
      // tunnel returns. Refused requests are noted as well.
      std::lock_guard<std::mutex> lock(mu_);
      requests_.push_back(line);
    }
    size_t colon = line.rfind(':');
    int port = std::atoi(line.c_str() + colon + 1);
    base::Fd server(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    if (!line.starts_with("CONNECT ") || ::connect(server.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      std::string no = "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n";
      ::send(client, no.data(), no.size(), MSG_NOSIGNAL);
      return;
    }
    std::string ok = "HTTP/1.1 200 Connection established\r\n\r\n";
    ::send(client, ok.data(), ok.size(), MSG_NOSIGNAL);
    pollfd p[2] = {{client, POLLIN, 0}, {server.get(), POLLIN, 0}};
    while (!stop_) {
      if (::poll(p, 2, 50) < 0) return;
      for (int i = 0; i < 2; i++) {
        // revents also reports hang-ups and errors, which were not asked for in events. The recv
        // below then returns 0 or less and ends the tunnel.
        if (!p[i].revents) continue;
        ssize_t n = ::recv(p[i].fd, buf, sizeof buf, 0);
        // p[1 - i] is the opposite end: 0 sends to 1 and 1 to 0. A short send ends the tunnel too,
        // since the rest of the bytes would be lost from the TLS stream.
        if (n <= 0 || ::send(p[1 - i].fd, buf, static_cast<size_t>(n), MSG_NOSIGNAL) != n) return;
      }
    }
  }

  base::Fd listener_;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex mu_;
  std::vector<std::string> requests_;
};

// Sets the proxy variables for one test and clears them afterwards.
struct ProxyEnv {
  ProxyEnv(const std::string& proxy, const std::string& noProxy) {
    // Both spellings are cleared first, since an inherited NO_PROXY could exclude the loopback
    // address and hide the proxy. The destructor clears them again but does not restore earlier
    // values.
    for (const char* v : kNames) unsetenv(v);
    setenv("https_proxy", proxy.c_str(), 1);
    if (!noProxy.empty()) setenv("no_proxy", noProxy.c_str(), 1);
  }
  ~ProxyEnv() {
    for (const char* v : kNames) unsetenv(v);
  }
  static constexpr const char* kNames[] = {"http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy",
                                           "ALL_PROXY",  "no_proxy",    "NO_PROXY"};
};

TEST(ClientProxy, TunnelsThroughTheProxyOfTheEnvironmentUnlessExcluded) {
  devtest::DevController controller({});
  ASSERT_TRUE(controller.ok()) << controller.Log();
  ConnectProxy proxy;
  ASSERT_GT(proxy.port(), 0);
  struct Case {
    std::string noProxy;
    bool viaProxy;
  };
  // The same controller and proxy serve both cases, so the proxy's lines are counted relative to
  // the number before the send.
  for (const Case& c : {Case{"", true}, Case{"127.0.0.1", false}}) {
    SCOPED_TRACE("no_proxy=" + c.noProxy);
    // Must be set before the client is created and stay until it is gone. As client is declared
    // later, it is destroyed first.
    ProxyEnv env("http://127.0.0.1:" + std::to_string(proxy.port()), c.noProxy);
    ClientSettings cfg;
    cfg.Controllers = {controller.Base()};
    cfg.NodeToken = "node-token";
    cfg.TLS.CAFile = devtest::CertDir() + "/ca.pem";
    auto client = Client::New(cfg);
    ASSERT_TRUE(client.has_value()) << client.error().message();
    (*client)->Version = "1.0.3";
    size_t before = proxy.requests().size();
    Request req;
    req.Version = "1.0.3";
    auto d = (*client)->Send(base::Context::Background(), req);
    ASSERT_TRUE(d.has_value()) << d.error().message();
    auto seen = proxy.requests();
    if (c.viaProxy) {
      ASSERT_EQ(seen.size(), before + 1);
      EXPECT_EQ(seen.back(),
                "CONNECT 127.0.0.1:" + controller.Base().substr(controller.Base().rfind(':') + 1) + " HTTP/1.1");
    } else {
      EXPECT_EQ(seen.size(), before);
    }
  }
  // Both reports arrived, one through the tunnel and one directly. As the client was given the
  // controller's CA in both cases, the proxy did not stand in as the TLS peer.
  EXPECT_EQ(controller.Requests(), 2);
}

}  // namespace
}  // namespace report
