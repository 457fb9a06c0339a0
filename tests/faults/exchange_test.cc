// Controllers that never answer, answer a byte a second, flood the answer or
// redirect: the report cycle ends by the exchange time-out plus a second,
// logs "report failed", leaves the persisted state alone and does not grow.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "fault_node.h"

namespace faults {
namespace {

using ::testing::HasSubstr;
using ::testing::MatchesRegex;

struct Case {
  std::string name;
  std::vector<std::string> controllers;
  std::chrono::seconds timeout;
  std::function<void(const std::string& err)> checkErr;
  double minSeconds = 0;  // the cycle must really have waited this long
  // Run on the test's main thread, as the daemon runs its report cycle: the
  // trim after a cycle returns all of the main heap, while glibc keeps the
  // top of a thread's arena, so a 16 MiB answer decoded on a thread would
  // count as growth the daemon never has.
  bool mainThread = false;
};

struct Outcome {
  double seconds = 0;
  std::string err;
  std::vector<std::string> warnings;
  bool stateUnchanged = false;
  size_t pending = 0;
};

struct timespec MTime(const std::string& path) {
  struct stat st {};
  ::stat(path.c_str(), &st);
  return st.st_mtim;
}

Outcome RunCycle(const Case& c) {
  NodeOptions opts;
  opts.exchangeTimeout = c.timeout;
  Node node(c.controllers, opts);
  node.Restore(kOldState);
  auto mtime = MTime(node.StatePath());
  auto start = std::chrono::steady_clock::now();
  node.daemon->Report(node.ctx, samplertest::At(10));
  Outcome o;
  o.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  o.err = node.daemon->LastError();
  o.warnings = node.lines.With("msg=\"report failed\"");
  auto after = MTime(node.StatePath());
  o.stateUnchanged = testutil::ReadFileOrDie(node.StatePath()) == kOldState && after.tv_sec == mtime.tv_sec &&
                     after.tv_nsec == mtime.tv_nsec;
  o.pending = node.daemon->PendingCount();
  EXPECT_TRUE(node.systemctl.calls.empty()) << c.name;
  EXPECT_TRUE(node.daemon->Desired().Enabled) << c.name;
  return o;
}

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// A sanitized debug build decodes the 16 MiB answer several times slower;
// the bound is for the release build.
constexpr bool kSanitized = true;
constexpr double kSlack = 10;
#else
constexpr bool kSanitized = false;
constexpr double kSlack = 0;
#endif

// The four misbehaving controllers, each against a daemon with a 3-second
// exchange time-out (10 seconds for the flood, whose fault is its size: on a
// loaded machine reading and decoding 16 MiB can take longer than 3), and
// one daemon with the real 45 seconds facing two dripping controllers and a
// silent one: the first attempt runs into the 30-second attempt limit, the
// second into the exchange deadline and the third is not contacted. All run
// at once so the whole takes 45 seconds.
TEST(Exchange, MisbehavingControllersEndTheCycleInTimeAndChangeNothing) {
  Hostile silent("silent"), drip("drip"), drip2("drip"), flood("flood");
  devtest::DevController elsewhere({}, Certs());
  ASSERT_TRUE(elsewhere.ok()) << elsewhere.Log();
  // Another host name for the same loopback, one the certificate covers:
  // were the redirect followed, the report would succeed there.
  std::string target = "https://localhost:" + elsewhere.Base().substr(elsewhere.Base().rfind(':') + 1) +
                       std::string(report::Client::kReportPath);
  Hostile redirect("redirect", target);
  for (const Hostile* h : {&silent, &drip, &drip2, &flood, &redirect}) ASSERT_TRUE(h->ok()) << h->Output();

  const std::string prefix = "all controllers failed: ";
  std::vector<Case> cases = {
      {"silent",
       {silent.Base()},
       3s,
       [&](const std::string& e) { EXPECT_EQ(e, prefix + "Post \"" + silent.URL() + "\": context deadline exceeded"); },
       2.5},
      {"drip",
       {drip.Base()},
       3s,
       [&](const std::string& e) { EXPECT_EQ(e, prefix + "Post \"" + drip.URL() + "\": context deadline exceeded"); },
       2.5},
      {"flood",
       {flood.Base()},
       10s,
       [&](const std::string& e) {
         EXPECT_THAT(e,
                     MatchesRegex(prefix + flood.URL() + ": bad response: parse error at line 1, column 16777217: .*"));
       },
       0,
       true},
      {"redirect",
       {redirect.Base()},
       3s,
       [&](const std::string& e) { EXPECT_EQ(e, prefix + redirect.URL() + ": HTTP 302: moved"); }},
      {"45s",
       {drip.Base(), drip2.Base(), silent.Base()},
       45s,
       [&](const std::string& e) {
         EXPECT_THAT(e, MatchesRegex(prefix + "Post \"" + drip.URL() +
                                     "\": Operation timed out after 3[0-9]{4} "
                                     "milliseconds with [0-9]+ bytes received; Post \"" +
                                     drip2.URL() + "\": context deadline exceeded; Post \"" + silent.URL() +
                                     "\": context deadline exceeded"));
       },
       44.5},
  };

  const size_t before = RSS();
  std::vector<Outcome> outcomes(cases.size());
  std::vector<std::thread> threads;
  for (size_t i = 0; i < cases.size(); i++)
    if (!cases[i].mainThread) threads.emplace_back([&, i] { outcomes[i] = RunCycle(cases[i]); });
  for (size_t i = 0; i < cases.size(); i++)
    if (cases[i].mainThread) outcomes[i] = RunCycle(cases[i]);
  for (auto& t : threads) t.join();
  const size_t after = RSS();

  for (size_t i = 0; i < cases.size(); i++) {
    const Case& c = cases[i];
    const Outcome& o = outcomes[i];
    SCOPED_TRACE(c.name);
    EXPECT_LE(o.seconds, static_cast<double>(c.timeout.count()) + 1 + kSlack);
    EXPECT_GE(o.seconds, c.minSeconds);
    c.checkErr(o.err);
    ASSERT_EQ(o.warnings.size(), 1u);
    EXPECT_THAT(o.warnings[0], HasSubstr(" level=WARN msg=\"report failed\" err=\"all controllers failed: "));
    EXPECT_THAT(o.warnings[0], HasSubstr(" pending_windows=1\n"));
    EXPECT_TRUE(o.stateUnchanged);
    EXPECT_EQ(o.pending, 1u);
  }
  EXPECT_EQ(elsewhere.Requests(), 0);
  // Growth over all five cycles together, the 100 MiB answer included.
  // Under AddressSanitizer freed memory sits in its quarantine: no figure.
  if (!kSanitized) {
    EXPECT_LT(after > before ? after - before : 0, size_t{16} << 20)
        << "resident before " << before << " after " << after;
  }
}

}  // namespace
}  // namespace faults
