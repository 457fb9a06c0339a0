// The status file's encoding: the compact form the daemon writes and the
// lenient decoding the commands read it with.
#include "store/statusfile.h"

#include <gtest/gtest.h>

#include <cmath>

namespace {

store::StatusFile SampleStatus() {
  store::StatusFile s;
  s.Version = "1.0.3";
  EXPECT_TRUE(base::ParseRFC3339("2025-03-01T12:00:05.25+02:00", &s.Updated));  // written back in UTC
  s.Enabled = true;
  s.Placement = "sweep";
  s.Moved = 18446744073709551615u;
  EXPECT_TRUE(base::ParseRFC3339("2025-03-01T11:59:00.5+02:00", &s.LastOK));
  s.LastError = "<bad> & \"worse\"";
  s.Accounts["zoe"] = {1005, {0.5, 3, 1, 2, 1e21, 1e-7}, {100, 512, 50, 10, 100, 20}};
  s.Accounts["adam"] = {1000, {}, {}};
  return s;
}

TEST(StatusFile, CompactFormAndRoundTrip) {
  store::StatusFile s = SampleStatus();
  auto data = store::EncodeStatus(s, 0);
  ASSERT_TRUE(data);
  EXPECT_EQ(*data,
            R"({"version":"1.0.3","updated":"2025-03-01T10:00:05.25Z","enabled":true,"placement":"sweep",)"
            R"("moved":18446744073709551615,"last_report_ok":"2025-03-01T11:59:00.5+02:00",)"
            R"("last_error":"\u003cbad\u003e \u0026 \"worse\"","accounts":{)"
            R"("adam":{"uid":1000,"usage":{"cpu":0,"mem":0,"ep":0,"nproc":0,"io":0,"iops":0},)"
            R"("limits":{"cpu_percent":0,"memory_mb":0,"tasks":0,"io_mbps":0,"iops":0,"entry_procs":0}},)"
            R"("zoe":{"uid":1005,"usage":{"cpu":0.5,"mem":3,"ep":1,"nproc":2,"io":1e+21,"iops":1e-7},)"
            R"("limits":{"cpu_percent":100,"memory_mb":512,"tasks":50,"io_mbps":10,"iops":100,"entry_procs":20}}}})");
  auto back = store::DecodeStatus(*data);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(back->Version, s.Version);
  EXPECT_EQ(back->Updated, s.Updated);
  EXPECT_EQ(back->Updated.offset, 0);
  EXPECT_EQ(back->LastOK.offset, 7200);
  EXPECT_EQ(back->Moved, s.Moved);
  EXPECT_EQ(back->LastError, s.LastError);
  EXPECT_EQ(back->Accounts, s.Accounts);
  auto again = store::EncodeStatus(*back, 0);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *data);

  s.Accounts["zoe"].Usage.CPU = std::nan("");
  auto bad = store::EncodeStatus(s, 0);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "json: unsupported value: NaN");
}

// `status -json` writes the same record indented; no last_error when empty.
TEST(StatusFile, IndentedForm) {
  store::StatusFile s = SampleStatus();
  s.LastError.clear();
  s.Accounts.erase("adam");
  auto data = store::EncodeStatus(s, 2);
  ASSERT_TRUE(data);
  EXPECT_EQ(*data, R"({
  "version": "1.0.3",
  "updated": "2025-03-01T10:00:05.25Z",
  "enabled": true,
  "placement": "sweep",
  "moved": 18446744073709551615,
  "last_report_ok": "2025-03-01T11:59:00.5+02:00",
  "accounts": {
    "zoe": {
      "uid": 1005,
      "usage": {
        "cpu": 0.5,
        "mem": 3,
        "ep": 1,
        "nproc": 2,
        "io": 1e+21,
        "iops": 1e-7
      },
      "limits": {
        "cpu_percent": 100,
        "memory_mb": 512,
        "tasks": 50,
        "io_mbps": 10,
        "iops": 100,
        "entry_procs": 20
      }
    }
  }
})");
  store::StatusFile empty;
  data = store::EncodeStatus(empty, 0);
  ASSERT_TRUE(data);
  EXPECT_EQ(*data, R"({"version":"","updated":"0001-01-01T00:00:00Z","enabled":false,"placement":"","moved":0,)"
                   R"("last_report_ok":"0001-01-01T00:00:00Z","accounts":{}})");
}

// Keys that match a field in another case are each read in document order:
// records merge field by field, an account named twice is replaced whole.
TEST(StatusFile, KeysInAnotherCaseAreReadInTurn) {
  auto s = store::DecodeStatus(
      R"({"accounts":{"a":{"uid":1,"usage":{"cpu":1}},"b":{"uid":2}},"Accounts":{"a":{"usage":{"mem":5}}},)"
      R"("version":"x","VERSION":"y","updated":null,"Updated":"2025-03-01T12:00:00+01:00"})");
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_EQ(s->Version, "y");
  EXPECT_EQ(s->Updated.offset, 3600);
  ASSERT_EQ(s->Accounts.size(), 2u);
  EXPECT_EQ(s->Accounts["a"], (store::StatusAcct{0, {0, 5, 0, 0, 0, 0}, {}}));
  EXPECT_EQ(s->Accounts["b"].UID, 2);
  s = store::DecodeStatus(R"({"accounts":{"a":{"usage":{"cpu":1},"USAGE":{"mem":5},"limits":{"tasks":3},)"
                          R"("Limits":{"iops":4}}}})");
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_EQ(s->Accounts["a"], (store::StatusAcct{0, {1, 5, 0, 0, 0, 0}, {0, 0, 3, 0, 4, 0}}));
}

TEST(StatusFile, WrongTypesNameTheField) {
  struct Case {
    const char* data;
    const char* message;
  } bad[] = {
      {"[]", "json: cannot unmarshal array into value of type statusFile"},
      {R"({"version":1})", "json: cannot unmarshal number 1 into field version of type string"},
      {R"({"updated":5})", "json: cannot unmarshal number 5 into field updated of type time.Time"},
      {R"({"last_report_ok":"x"})", "parsing time \"x\": not an RFC 3339 time"},
      {R"({"enabled":0})", "json: cannot unmarshal number 0 into field enabled of type bool"},
      {R"({"placement":[]})", "json: cannot unmarshal array into field placement of type string"},
      {R"({"moved":1.5})", "json: cannot unmarshal number 1.5 into field moved of type uint64"},
      {R"({"last_error":{}})", "json: cannot unmarshal object into field last_error of type string"},
      {R"({"accounts":{"a":7}})", "json: cannot unmarshal number 7 into field accounts of type statusAcct"},
      {R"({"accounts":{"a":{"usage":[]}}})", "json: cannot unmarshal array into field accounts.usage of type Usage"},
      {R"({"accounts":{"a":{"usage":{"cpu":"1"}}}})",
       "json: cannot unmarshal string into field accounts.usage.cpu of type float64"},
      {R"({"accounts":{"a":{"usage":{"mem":-1}}}})",
       "json: cannot unmarshal number -1 into field accounts.usage.mem of type uint64"},
      {R"({"accounts":{"a":{"usage":{"ep":0.5}}}})",
       "json: cannot unmarshal number 0.5 into field accounts.usage.ep of type int64"},
      {R"({"accounts":{"a":{"limits":true}}})",
       "json: cannot unmarshal bool into field accounts.limits of type Limits"},
      {R"({"accounts":{"a":{"limits":{"entry_procs":"5"}}}})",
       "json: cannot unmarshal string into field accounts.limits.entry_procs of type int64"},
  };
  for (const auto& c : bad) {
    auto r = store::DecodeStatus(c.data);
    ASSERT_FALSE(r) << c.data;
    EXPECT_EQ(r.error().message(), c.message) << c.data;
  }
}

TEST(StatusFile, DecodeIsLenient) {
  // Keys in any case, unknown keys ignored, missing keys and nulls zero.
  auto s = store::DecodeStatus(
      R"({"VERSION":"1.0.3","Enabled":true,"extra":[1,2],"moved":null,)"
      R"("Accounts":{"amy":{"UID":1001,"Usage":{"CPU":1.5,"future":{}},"limits":{"Memory_MB":256}},"ned":null}})");
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_EQ(s->Version, "1.0.3");
  EXPECT_TRUE(s->Enabled);
  EXPECT_EQ(s->Moved, 0u);
  EXPECT_TRUE(s->Updated.IsZero());
  EXPECT_EQ(s->Accounts.size(), 2u);
  EXPECT_EQ(s->Accounts["amy"].UID, 1001);
  EXPECT_EQ(s->Accounts["amy"].Usage.CPU, 1.5);
  EXPECT_EQ(s->Accounts["amy"].Limits.MemoryMB, 256);
  EXPECT_EQ(s->Accounts["ned"], store::StatusAcct{});
  ASSERT_TRUE(store::DecodeStatus("null"));

  struct Case {
    const char* data;
    const char* message;
  } bad[] = {
      {"", "unexpected end of JSON input"},
      {R"({"moved":-1})", "json: cannot unmarshal number -1 into field moved of type uint64"},
      {R"({"accounts":{"a":{"uid":1.5}}})", "json: cannot unmarshal number 1.5 into field accounts.uid of type int64"},
      {R"({"accounts":[]})", "json: cannot unmarshal array into field accounts of type map[string]statusAcct"},
      {R"({"updated":"yesterday"})", "parsing time \"yesterday\": not an RFC 3339 time"},
  };
  for (const auto& c : bad) {
    auto r = store::DecodeStatus(c.data);
    ASSERT_FALSE(r) << c.data;
    EXPECT_EQ(r.error().message(), c.message);
  }
}

}  // namespace
