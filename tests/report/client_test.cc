/*
 * Tests report::Client against HTTPS controllers that run as separate processes, comparing what
 * the client returns with what reached the servers. A test starts the controllers it needs, builds
 * settings with Cfg, sends through SendTo or NewClient, then reads the outcome through Err and the
 * requests the controller recorded. The tests share one certificate directory, so the fixture's
 * SetUp has to run before a client loads ca.pem. Request counts matter as much as error texts: a
 * count of zero shows that the failure came before a report was delivered.
 */
#include "report/client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "base/exec.h"
#include "base/quote.h"
#include "devcontroller.h"
#include "records/codec.h"
#include "testutil.h"

namespace report {
namespace {

using records::Account;
using records::Desired;
using records::EncodeRequest;
using records::Inventory;
using records::Limits;
using records::Request;
using records::Server;
using records::Usage;

using devtest::DevController;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::Not;

// The length matters too: at 17 bytes the token straddles the cut in the last case of
// AnswerStatusAndBody.
constexpr const char* kToken = "node-token-5ecret";

class ClientTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // A proxy from the developer's environment must not swallow loopback
    // traffic.
    for (const char* v : {"http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) unsetenv(v);
  }

  static std::shared_ptr<ClientSettings> Cfg(std::vector<std::string> controllers) {
    auto cfg = std::make_shared<ClientSettings>();
    cfg->Controllers = std::move(controllers);
    cfg->NodeToken = kToken;
    cfg->TLS.CAFile = devtest::CertDir() + "/ca.pem";
    return cfg;
  }

  // Returns null after recording a failure if the settings are rejected. The streamed c.error() is
  // evaluated only when the expectation fails, so it is not touched on success.
  static std::unique_ptr<Client> NewClient(std::shared_ptr<const ClientSettings> cfg) {
    auto c = Client::New(*cfg);
    EXPECT_TRUE(c.has_value()) << c.error().message();
    if (!c) return nullptr;
    (*c)->Version = "1.0.3";
    return std::move(*c);
  }

  // Sends a small report through a fresh client to the given controllers.
  static base::Result<Desired> SendTo(std::vector<std::string> controllers,
                                      const base::Context& ctx = base::Context::Background()) {
    // A new client for each call means that no connection is carried over from an earlier send.
    auto c = NewClient(Cfg(std::move(controllers)));
    return c->Send(ctx, SmallRequest());
  }

  static Request SmallRequest() {
    Request r;
    r.Version = "1.0.3";
    r.Placement = "events";
    r.Current["alice"] = Usage{1.5, 1024, 1, 3, 0, 0};
    r.Inventory.Servers["nginx"] = Server{true, "1.26"};
    return r;
  }

  // Turns either outcome into text, so a test that expects an error prints a readable mismatch
  // when the send succeeds.
  static std::string Err(const base::Result<Desired>& r) { return r ? "(success)" : r.error().message(); }

  // The controller is a function-local static: it starts once, in the first SetUp, and runs until
  // the program exits. CertDir() is evaluated as its default argument, so that directory is
  // complete first and is destroyed after the controller has stopped. A failed start is fatal here
  // and keeps the test body from running.
  void SetUp() override {
    // The first controller of the binary makes the shared certificates.
    static DevController first({});
    ASSERT_TRUE(first.ok()) << first.Log();
  }
};

TEST_F(ClientTest, NewChecksTheTLSFiles) {
  testutil::TempDir dir;
  std::string certs = devtest::CertDir();
  // The file does hold a PEM block, but a private key, so the check has to look at block types and
  // not just for PEM data.
  testutil::WriteFile(dir / "nocert.pem", "just text\n" + testutil::ReadFileOrDie(certs + "/client.key"));
  testutil::WriteFile(dir / "empty.pem", "");
  // In the expected texts / binds tighter than +, so each path is joined before it is added to the
  // message.
  struct Case {
    std::string ca, cert, key, err;
  } cases[] = {
      {dir / "missing.pem", "", "", "open " + dir / "missing.pem" + ": no such file or directory"},
      {dir / "nocert.pem", "", "", "no certificates in " + dir / "nocert.pem"},
      {"", certs + "/client.pem", certs + "/server.key", "tls: private key does not match public key"},
      {"", certs + "/client.pem", certs + "/client.pem",
       "tls: found a certificate rather than a key in the PEM for the private key"},
      {"", dir / "empty.pem", certs + "/client.key", "tls: failed to find any PEM data in certificate input"},
      {"", certs + "/client.key", certs + "/client.key",
       "tls: failed to find \"CERTIFICATE\" PEM block in certificate input after skipping PEM blocks of the "
       "following types: [PRIVATE KEY]"},
      {"", certs + "/client.pem", dir / "nokey.pem", "open " + dir / "nokey.pem" + ": no such file or directory"},
      // Either half alone offers no certificate and is not an error.
      {"", certs + "/client.pem", "", ""},
      {certs + "/ca.pem", "", certs + "/client.key", ""},
      {certs + "/ca.pem", certs + "/client.pem", certs + "/client.key", ""},
  };
  for (const auto& c : cases) {
    auto cfg = Cfg({"https://127.0.0.1:1"});
    // Replaces all three paths, including the CA file that Cfg filled in, so an empty ca here
    // really means that none is configured.
    cfg->TLS = {c.ca, c.cert, c.key};
    auto client = Client::New(*cfg);
    EXPECT_EQ(client ? "" : client.error().message(), c.err);
  }
}

TEST_F(ClientTest, FailsOverToTheNextControllerAndStopsAtTheFirstAnswer) {
  testutil::TempDir dir;
  testutil::WriteFile(dir / "desired.json",
                      R"({"enabled":true,"accounts":[{"username":"alice","uid":1001,"limits":{"cpu_percent":100}}]})");
  DevController second({"--desired", dir / "desired.json"});
  DevController third({});
  ASSERT_TRUE(second.ok() && third.ok()) << second.Log() << third.Log();
  // The first address refuses the connection, the second answers and the third could answer as
  // well. Zero requests at the third therefore shows that the client stopped by choice.
  std::string refused = "https://127.0.0.1:" + std::to_string(devtest::ClosedPort());
  // Trailing slashes on a base do not change the URL.
  auto d = SendTo({refused, second.Base() + "///", third.Base()});
  ASSERT_TRUE(d.has_value()) << Err(d);
  // Limits left out of the JSON are expected as zero, and the missing lists as empty.
  EXPECT_EQ(*d, (Desired{true, std::vector<Account>{{"alice", 1001, Limits{100, 0, 0, 0, 0, 0}}}, {}, 0}));
  EXPECT_EQ(second.Requests(), 1);
  EXPECT_EQ(third.Requests(), 0);
}

TEST_F(ClientTest, SendsTheEncodedReportWithExactlyTheFourHeaders) {
  DevController s({});
  ASSERT_TRUE(s.ok()) << s.Log();
  Request req = SmallRequest();
  auto c = NewClient(Cfg({s.Base()}));
  ASSERT_TRUE(c->Send(base::Context::Background(), req).has_value());
  // The connection is kept for the next report.
  ASSERT_TRUE(c->Send(base::Context::Background(), req).has_value());
  ASSERT_EQ(s.Requests(), 2);
  // Both requests came over one connection: one client port in the log.
  std::string log = s.Log();
  // A peer is the word after "devcontroller:" when it starts with the loopback address. It
  // includes the client's port, so equal words mean one connection. The bound is written i + 1 <
  // size because size - 1 would wrap around on an empty log.
  auto lines = base::Fields(log);
  std::vector<std::string_view> peers;
  for (size_t i = 0; i + 1 < lines.size(); i++)
    if (lines[i] == "devcontroller:" && lines[i + 1].starts_with("127.0.0.1:")) peers.push_back(lines[i + 1]);
  ASSERT_EQ(peers.size(), 2u) << log;
  EXPECT_EQ(peers[0], peers[1]);
  std::string body = *EncodeRequest(req);
  // The whole header object is compared, so an additional header fails the test just as a missing
  // one does. Host and Content-Length come on top of the four in the test's name. The length pins
  // the exact encoded size, while the body is compared as parsed JSON.
  nlohmann::json want_headers = {
      {"Host", "127.0.0.1:" + s.Base().substr(s.Base().rfind(':') + 1)},
      {"Content-Type", "application/json"},
      {"Accept", "application/json"},
      {"Authorization", std::string("Bearer ") + kToken},
      {"User-Agent", "varnholt-lve/1.0.3"},
      {"Content-Length", std::to_string(body.size())},
  };
  for (int n : {1, 2}) {
    nlohmann::json rec = s.Record(n);
    EXPECT_EQ(rec["headers"], want_headers);
    EXPECT_EQ(rec["body"], nlohmann::json::parse(body));
  }
}

TEST_F(ClientTest, AnswerStatusAndBody) {
  // The error text is cut to 300 bytes before its leading whitespace is stripped: 3 + 150 + 1 +
  // 146 = 300, so 146 of the 250 b's remain and the message is 297 bytes long.
  std::string long_body = "\n  " + std::string(150, 'a') + " " + std::string(250, 'b');
  // The last case shows that the token is replaced before the cut. 290 x's and the 17-byte token
  // make 307 bytes, and cutting first would leave 10 bytes of the token. Replacing first gives 290
  // + 10 = 300, which fits whole.
  struct Case {
    std::vector<std::string> flags;
    std::string err;  // of the attempt; empty: success with the default state
  } cases[] = {
      {{"--body", "null"}, ""},
      {{"--status", "204"}, "bad response: unexpected end of JSON input"},
      {{"--body", ""}, "bad response: unexpected end of JSON input"},
      {{"--body", R"({"enabled":1})"}, "bad response: json: cannot unmarshal number 1 into field enabled of type bool"},
      {{"--status", "503", "--body", long_body}, "HTTP 503: " + std::string(150, 'a') + " " + std::string(146, 'b')},
      {{"--status", "302", "--body", "{}"}, "HTTP 302: {}"},
      // A proxy echoing the request: the token never reaches log or status,
      // not even in part where the text is cut.
      {{"--status", "502", "--body", std::string("Authorization: Bearer ") + kToken + " " + kToken},
       "HTTP 502: Authorization: Bearer [redacted] [redacted]"},
      {{"--status", "502", "--body", std::string(290, 'x') + kToken},
       "HTTP 502: " + std::string(290, 'x') + "[redacted]"},
  };
  // A redirect is reported as an error and not followed. Status 204 passes the status check and
  // fails later, because its empty body is not JSON.
  for (const auto& c : cases) {
    DevController s(c.flags);
    ASSERT_TRUE(s.ok()) << s.Log();
    auto d = SendTo({s.Base()});
    if (c.err.empty()) {
      ASSERT_TRUE(d.has_value()) << Err(d);
      EXPECT_EQ(*d, Desired{});
    } else {
      // An answer that was received but rejected is listed under the bare URL. Failures to get an
      // answer read Post "URL" instead, as in the tests below.
      EXPECT_EQ(Err(d), "all controllers failed: " + s.URL() + ": " + c.err);
    }
  }
}

TEST_F(ClientTest, EveryControllerFailingIsReportedInOrder) {
  DevController unavailable({"--fail-first", "5"});
  DevController garbage({"--body", "<html>"});
  ASSERT_TRUE(unavailable.ok() && garbage.ok());
  int port = devtest::ClosedPort();
  std::string refused = "https://127.0.0.1:" + std::to_string(port);
  auto d = SendTo({refused, unavailable.Base(), garbage.Base()});
  std::string err = Err(d);
  // A pattern is needed because the elapsed milliseconds vary. It has to match the whole message,
  // which fixes the order of the three failures and the "; " between them.
  EXPECT_THAT(err, MatchesRegex(
                       "all controllers failed: "
                       "Post \"https://127\\.0\\.0\\.1:" +
                       std::to_string(port) + "/api/agent/v1/lve/report\": Failed to connect to 127\\.0\\.0\\.1 port " +
                       std::to_string(port) + " after [0-9]+ ms: Couldn't connect to server; " + unavailable.URL() +
                       ": HTTP 503: controller unavailable; " + garbage.URL() + ": bad response: .*"));
  EXPECT_THAT(err, Not(HasSubstr(kToken)));
}

TEST_F(ClientTest, DeadlinePassingMidAttemptFailsTheLaterControllersAtOnce) {
  DevController slow({"--delay", "5"});
  DevController fine({});
  ASSERT_TRUE(slow.ok() && fine.ok());
  auto start = std::chrono::steady_clock::now();
  // The deadline covers the whole Send, not a single attempt. Once the slow controller has used it
  // up, the next one fails without being contacted, yet still gets its entry in the error.
  auto d = SendTo({slow.Base(), fine.Base()}, base::Context::Background().WithTimeout(std::chrono::milliseconds(300)));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
  EXPECT_EQ(Err(d), "all controllers failed: Post \"" + slow.URL() + "\": context deadline exceeded; Post \"" +
                        fine.URL() + "\": context deadline exceeded");
  // The count is read right after the failure, so this relies on the controller recording a
  // request before it delays the answer.
  EXPECT_EQ(slow.Requests(), 1);
  EXPECT_EQ(fine.Requests(), 0);
}

TEST_F(ClientTest, CancellationEndsTheAttemptPromptly) {
  DevController slow({"--delay", "5"});
  ASSERT_TRUE(slow.ok());
  base::Context ctx = base::Context::Background().WithCancel();
  std::thread canceller([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    ctx.Cancel();
  });
  auto start = std::chrono::steady_clock::now();
  auto d = SendTo({slow.Base()}, ctx);
  // Taken before the join, so that waiting for the thread does not count towards the time of the
  // send.
  auto took = std::chrono::steady_clock::now() - start;
  // The thread holds ctx by reference and must end before ctx does. Destroying a thread that is
  // still joinable would also terminate the program.
  canceller.join();
  EXPECT_LT(took, std::chrono::seconds(2));
  EXPECT_EQ(Err(d), "all controllers failed: Post \"" + slow.URL() + "\": context canceled");
}

TEST_F(ClientTest, ServerCertificateMustBeTrustedAndMatchTheHost) {
  // An empty directory makes this controller create a CA of its own, which the client's ca.pem
  // does not cover.
  testutil::TempDir other_ca;
  DevController untrusted({}, other_ca.path());
  DevController elsewhere({}, devtest::CertDir(), "127.0.0.2:0");
  ASSERT_TRUE(untrusted.ok()) << untrusted.Log();
  if (!elsewhere.ok()) GTEST_SKIP() << "cannot listen on 127.0.0.2: " << elsewhere.Log();
  EXPECT_EQ(Err(SendTo({untrusted.Base()})), "all controllers failed: Post \"" + untrusted.URL() +
                                                 "\": SSL certificate problem: unable to get local issuer certificate");
  EXPECT_EQ(Err(SendTo({elsewhere.Base()})),
            "all controllers failed: Post \"" + elsewhere.URL() +
                "\": SSL: no alternative certificate subject name matches target host name '127.0.0.2'");
  // Both handshakes failed before a request was sent, so the token did not reach either server.
  EXPECT_EQ(untrusted.Requests() + elsewhere.Requests(), 0);
}

TEST_F(ClientTest, RefusesAServerOfferingOnlyTLS11) {
  DevController old({"--tls-max", "1.1"});
  if (!old.ok()) GTEST_SKIP() << "the dev controller cannot offer TLS 1.1: " << old.Log();
  // Make sure the server really speaks TLS 1.1 before blaming the client.
  auto probe =
      base::RunCommand(base::Context::Background().WithTimeout(std::chrono::seconds(10)), "openssl",
                       {"s_client", "-connect", old.Base().substr(8), "-tls1_1", "-cipher", "DEFAULT:@SECLEVEL=0"});
  if (!probe.status || probe.output.find("Protocol  : TLSv1.1") == std::string::npos)
    GTEST_SKIP() << "no TLS 1.1 handshake possible here: " << probe.output;
  std::string err = Err(SendTo({old.Base()}));
  EXPECT_THAT(err, MatchesRegex("all controllers failed: Post \"" + old.URL() +
                                "\": .*SSL routines::tlsv1 alert protocol version"));
  EXPECT_EQ(old.Requests(), 0);
}

TEST_F(ClientTest, OffersTheClientCertificate) {
  DevController strict({"--require-client-cert"});
  ASSERT_TRUE(strict.ok());
  auto cfg = Cfg({strict.Base()});
  // Only the start of the message is checked. With TLS 1.3 the client can finish its side of the
  // handshake before the server rejects the missing certificate, so the failure may surface in
  // different ways.
  EXPECT_THAT(Err(NewClient(cfg)->Send(base::Context::Background(), SmallRequest())),
              HasSubstr("all controllers failed: Post \"" + strict.URL() + "\": "));
  // Changing cfg works because the next NewClient call builds another client from it.
  cfg->TLS.ClientCert = devtest::CertDir() + "/client.pem";
  cfg->TLS.ClientKey = devtest::CertDir() + "/client.key";
  auto d = NewClient(cfg)->Send(base::Context::Background(), SmallRequest());
  EXPECT_TRUE(d.has_value()) << Err(d);
  EXPECT_EQ(strict.Requests(), 1);
}

TEST_F(ClientTest, AnswerIsCutAt16MiB) {
  testutil::TempDir dir;
  // {"x":"aaa..."} of exactly the limit decodes; one byte more is cut.
  std::string filler(Client::kMaxBody - 8, 'a');
  testutil::WriteFile(dir / "exact.json", R"({"x":")" + filler + R"("})");
  // Two bytes over the limit, not one: the 6 bytes of {"x":" plus kMaxBody - 8 plus "aa" fill the
  // limit exactly, so the cut falls just before the closing quote. That yields the expected parse
  // error at column 16777217, one past 16 MiB.
  testutil::WriteFile(dir / "over.json", R"({"x":")" + filler + R"(aa"})");
  DevController exact({"--desired", dir / "exact.json"});
  DevController over({"--desired", dir / "over.json"});
  ASSERT_TRUE(exact.ok() && over.ok());
  EXPECT_EQ(Err(SendTo({exact.Base()})), "(success)");
  EXPECT_THAT(Err(SendTo({over.Base()})),
              MatchesRegex("all controllers failed: " + over.URL() +
                           ": bad response: parse error at line 1, column 16777217: .*missing closing quote.*"));
}

TEST_F(ClientTest, NothingIsSentWhenTheReportCannotBeEncodedOrTheTokenIsUnsafe) {
  DevController s({});
  ASSERT_TRUE(s.ok());
  Request bad = SmallRequest();
  // operator[] adds bob with default figures, so the NaN is the one value that cannot be encoded.
  bad.Current["bob"].CPU = std::nan("");
  auto c = NewClient(Cfg({s.Base()}));
  // Encoding happens before a controller is tried, so the error lacks the "all controllers failed"
  // prefix that the rejected token gets below.
  EXPECT_EQ(Err(c->Send(base::Context::Background(), bad)), "json: unsupported value: NaN");
  auto cfg = Cfg({s.Base()});
  // If sent as it is, the CR LF would end the Authorization line and turn the rest into a header
  // of its own.
  cfg->NodeToken = "abc\r\nX-Injected: 1";
  EXPECT_EQ(
      Err(NewClient(cfg)->Send(base::Context::Background(), SmallRequest())),
      "all controllers failed: Post \"" + s.URL() + "\": net/http: invalid header field value for \"Authorization\"");
  EXPECT_EQ(s.Requests(), 0);
}

}  // namespace
}  // namespace report
