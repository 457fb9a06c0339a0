// The persisted state's encoding: the exact bytes the daemon writes and the
// rules it reads them back by.
#include "store/state.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace {

records::Desired RichDesired() {
  records::Desired d;
  d.Enabled = true;
  d.Accounts = std::vector<records::Account>{{"alice", 1001, {100, 512, 50, 10, 1000, 20}}, {"b<&>", -1, {}}};
  d.Tasks = {{"t1", "install", {"nginx", std::nullopt, "", "", false}},
             {"t2", "update", {"litespeed", std::vector<std::string>{"8.1", "8.3"}, "6.1", "SER-1", true}}};
  d.ReportSeconds = 30;
  return d;
}

TEST(Persisted, ExactBytesAndRoundTrip) {
  const std::unordered_map<int64_t, std::string> applied = {{999, "bbbb"}, {1001, "aaaa"}, {-5, "neg"}, {10, "ten\"q"}};
  auto text = store::EncodePersisted(RichDesired(), applied);
  ASSERT_TRUE(text);
  // Uids in byte order of their text: "-5" < "10" < "1001" < "999".
  EXPECT_EQ(
      *text,
      R"({"desired":{"enabled":true,"accounts":[{"username":"alice","uid":1001,"limits":{"cpu_percent":100,)"
      R"("memory_mb":512,"tasks":50,"io_mbps":10,"iops":1000,"entry_procs":20}},{"username":"b\u003c\u0026\u003e",)"
      R"("uid":-1,"limits":{"cpu_percent":0,"memory_mb":0,"tasks":0,"io_mbps":0,"iops":0,"entry_procs":0}}],)"
      R"("tasks":[{"id":"t1","type":"install","payload":{"server":"nginx","php":null,"current":""}},)"
      R"({"id":"t2","type":"update","payload":{"server":"litespeed","php":["8.1","8.3"],"current":"6.1",)"
      R"("serial":"SER-1","replace_ols":true}}],"report_seconds":30},)"
      R"("applied":{"-5":"neg","10":"ten\"q","1001":"aaaa","999":"bbbb"}})");
  auto back = store::DecodePersisted(*text);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(back->Desired, RichDesired());
  EXPECT_TRUE(back->HasApplied);
  EXPECT_EQ(back->Applied, applied);
  auto again = store::EncodePersisted(back->Desired, back->Applied);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *text);
}

TEST(Persisted, DecodeRules) {
  // The exact key wins over one in another case; null values are skipped.
  auto p = store::DecodePersisted(R"({"DESIRED":{"enabled":true},"desired":{"report_seconds":5},)"
                                  R"("Applied":{"1":"x"},"applied":{"2":"y","3":null},"other":1})");
  ASSERT_TRUE(p) << p.error().message();
  EXPECT_EQ(p->Desired, (records::Desired{false, std::nullopt, {}, 5}));
  EXPECT_TRUE(p->HasApplied);
  EXPECT_EQ(p->Applied, (std::unordered_map<int64_t, std::string>{{2, "y"}}));
  // Only another case: the first of them.
  p = store::DecodePersisted(R"({"Desired":{"enabled":true},"DESIRED":{"report_seconds":5},"APPLIED":{}})");
  ASSERT_TRUE(p) << p.error().message();
  EXPECT_EQ(p->Desired, (records::Desired{true, std::nullopt, {}, 0}));
  EXPECT_TRUE(p->HasApplied);

  struct Case {
    const char* data;
    bool hasApplied;
  } kept[] = {
      {"null", false}, {"{}", false}, {R"({"applied":null,"desired":null})", false}, {R"({"applied":{}})", true}};
  for (const auto& c : kept) {
    auto r = store::DecodePersisted(c.data);
    ASSERT_TRUE(r) << c.data << ": " << r.error().message();
    EXPECT_EQ(r->Desired, records::Desired{}) << c.data;
    EXPECT_EQ(r->HasApplied, c.hasApplied) << c.data;
    EXPECT_TRUE(r->Applied.empty()) << c.data;
  }

  struct Bad {
    const char* data;
    const char* message;
  } bad[] = {
      {"", "unexpected end of JSON input"},
      {"[]", "persisted state is not a JSON object"},
      {"7", "persisted state is not a JSON object"},
      {R"({"applied":[]})", "applied: not a JSON object"},
      {R"({"applied":{"x1":"k"}})", "applied: bad uid \"x1\""},
      {R"({"applied":{"1":5}})", "applied: value for 1 is not a string"},
      {R"({"desired":[]})", "json: cannot unmarshal array into value of type Desired"},
      {R"({"desired":{"accounts":[{"uid":"1001"}]}})",
       "json: cannot unmarshal string into field accounts.uid of type int64"},
  };
  for (const auto& c : bad) {
    auto r = store::DecodePersisted(c.data);
    ASSERT_FALSE(r) << c.data;
    EXPECT_EQ(r.error().message(), c.message) << c.data;
  }
}

}  // namespace
