/*
 * Pins down the records codec in both directions: the exact text written for requests, windows and
 * desired states, and the values or error messages obtained from reading text back. Small helpers
 * turn a record into a string or a string into a record, and the tests compare whole strings, so a
 * change in key order, number format or escaping shows up as a failure. Round trips join the two
 * halves by decoding what was encoded and encoding it again. The size estimate and the splicing of
 * ready-made windows are checked against the plain encoder's output.
 */
#include "records/codec.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "records/decode.h"
#include "records/size_estimate.h"

namespace records {
namespace {

// The seconds count a UTC instant and the offset, in seconds, changes only how it is printed:
// 1740830400 is 12:00:00Z, and with offset 3600 it is written as 13:00:00+01:00.
base::Time At(int64_t sec, int32_t nsec = 0, int32_t offset = 0) { return base::Time{sec, nsec, offset, 0}; }

// A failed encoding is recorded without ending the test, and the empty string returned then makes
// the caller's comparison fail too.
std::string Encode(const Request& r) {
  auto out = EncodeRequest(r);
  EXPECT_TRUE(out.has_value()) << out.error().message();
  return out.value_or("");
}

std::string EncodeUsage(const Usage& u) {
  std::string out;
  base::json::Writer w(&out);
  WriteUsage(w, u);
  // Errors stay in the writer until asked for, so this check is what catches a value that could
  // not be written.
  EXPECT_TRUE(w.ok()) << w.error();
  return out;
}

std::string EncodeDesired(const Desired& d) {
  std::string out;
  base::json::Writer w(&out);
  WriteDesired(w, d);
  return out;
}

TEST(Encode, EmptyReport) {
  Request r;
  r.Version = "1.0.3";
  r.Placement = "off";
  // The I/O device and the tasks stay unset and their keys disappear from the text, while the
  // unset PHP lists are written as null and the empty maps as {}.
  r.Windows.push_back(Window{At(1740830400), At(1740830460), {}});
  r.Inventory.Servers["nginx"] = Server{};
  EXPECT_EQ(Encode(r), R"({"version":"1.0.3","windows":[{"start":"2025-03-01T12:00:00Z","end":"2025-03-01T12:01:00Z",)"
                       R"("accounts":{}}],"current":{},"moved":0,"placement":"off",)"
                       R"("inventory":{"servers":{"nginx":{"installed":false}},"lsphp":null,"php_fpm":null}})");
}

TEST(Encode, FullReportKeyOrderAndOptionalKeys) {
  Request r;
  r.Version = "1.0.3";
  Stat st;
  // Values are positional, in the order cpu, mem, ep, nproc, io, iops; distinct numbers make a
  // swapped pair of fields visible.
  st.Avg = Usage{12.5, 1048576, 2, 7, 0.1, 3};
  st.Max = Usage{100, 2097152, 3, 9, 4096, 12};
  st.Faults = Faults{1, 2, 3, 4, 5, 6, 7};
  st.Samples = 12;
  // Keys sort by bytes: upper case before lower case.
  r.Windows.push_back(Window{At(1740830400), At(1740830460), {{"bob", st}, {"Zed", Stat{}}}});
  r.Current["bob"] = Usage{1, 2, 3, 4, 5, 6};
  // The largest unsigned 64-bit value, which neither a signed integer nor a double could carry
  // exactly.
  r.Moved = 18446744073709551615u;
  r.Placement = "events";
  r.IODevice = "/dev/sda";
  // Listed with nginx first but written with apache first, as the keys are sorted. The server
  // without a version loses that key.
  r.Inventory.Servers = {{"nginx", Server{true, "1.26.1"}}, {"apache", Server{}}};
  // A list that is set but empty is written as [], unlike the null of an unset one in the empty
  // report.
  r.Inventory.LSPHP = std::vector<std::string>{};
  r.Inventory.PHPFPM = std::vector<std::string>{"8.1", "8.3"};
  // The second status has both texts empty: its log is still written as "", while its error key is
  // dropped.
  r.Tasks = {Status{"t1", "failed", "out\n", "exit status 1"}, Status{"t2", "running", "", ""}};
  EXPECT_EQ(Encode(r),
            R"({"version":"1.0.3","windows":[{"start":"2025-03-01T12:00:00Z","end":"2025-03-01T12:01:00Z",)"
            R"("accounts":{"Zed":{"avg":{"cpu":0,"mem":0,"ep":0,"nproc":0,"io":0,"iops":0},)"
            R"("max":{"cpu":0,"mem":0,"ep":0,"nproc":0,"io":0,"iops":0},)"
            R"("faults":{"cpu":0,"mem":0,"oom":0,"nproc":0,"ep":0,"io":0,"iops":0},"samples":0},)"
            R"("bob":{"avg":{"cpu":12.5,"mem":1048576,"ep":2,"nproc":7,"io":0.1,"iops":3},)"
            R"("max":{"cpu":100,"mem":2097152,"ep":3,"nproc":9,"io":4096,"iops":12},)"
            R"("faults":{"cpu":1,"mem":2,"oom":3,"nproc":4,"ep":5,"io":6,"iops":7},"samples":12}}}],)"
            R"("current":{"bob":{"cpu":1,"mem":2,"ep":3,"nproc":4,"io":5,"iops":6}},)"
            R"("moved":18446744073709551615,"placement":"events","io_device":"/dev/sda",)"
            R"("inventory":{"servers":{"apache":{"installed":false},"nginx":{"installed":true,"version":"1.26.1"}},)"
            R"("lsphp":[],"php_fpm":["8.1","8.3"]},)"
            R"("tasks":[{"id":"t1","status":"failed","log":"out\n","error":"exit status 1"},)"
            R"({"id":"t2","status":"running","log":""}]})");
}

TEST(Encode, Numbers) {
  struct Case {
    double v;
    const char* text;
  } cases[] = {
      {12, "12"},
      {0.1, "0.1"},
      {1e-7, "1e-7"},
      {1.5e-10, "1.5e-10"},
      {0.000001, "0.000001"},
      {1e20, "100000000000000000000"},
      {1e21, "1e+21"},
      {-2.5e300, "-2.5e+300"},
      {123456.78901234567, "123456.78901234567"},
      {-0.0, "-0"},
      {std::numeric_limits<double>::denorm_min(), "5e-324"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(EncodeUsage(Usage{c.v, 0, 0, 0, 0, 0}),
              std::string(R"({"cpu":)") + c.text + R"(,"mem":0,"ep":0,"nproc":0,"io":0,"iops":0})")
        << c.text;
  }
  // Integers are never rounded through a double.
  EXPECT_EQ(EncodeUsage(Usage{0, 9007199254740993u, INT64_MIN, INT64_MAX, 0, 0}),
            R"({"cpu":0,"mem":9007199254740993,"ep":-9223372036854775808,"nproc":9223372036854775807,)"
            R"("io":0,"iops":0})");
}

TEST(Encode, SmallAndNegativeIntegers) {
  std::string out;
  base::json::Writer w(&out);
  // The values step over each change in digit count, 9 to 10 and 99 to 100, and include zero and
  // negative numbers.
  WriteFaults(w, Faults{0, 9, 10, 99, 100, -1, -100});
  EXPECT_EQ(out, R"({"cpu":0,"mem":9,"oom":10,"nproc":99,"ep":100,"io":-1,"iops":-100})");
}

TEST(Encode, IndentedWriterUsesTheSameRecordLayout) {
  std::string out;
  // The second argument is the indent width. Only whitespace may differ from the compact form; key
  // order and number text, such as 1e+21, stay the same.
  base::json::Writer w(&out, 2);
  w.BeginObject();
  w.Key("usage");
  WriteUsage(w, Usage{1.5, 10, -1, 99, 1e21, 0});
  w.Key("limits");
  WriteLimits(w, Limits{100, 0, 0, 0, 0, 7});
  w.EndObject();
  EXPECT_EQ(out, R"({
  "usage": {
    "cpu": 1.5,
    "mem": 10,
    "ep": -1,
    "nproc": 99,
    "io": 1e+21,
    "iops": 0
  },
  "limits": {
    "cpu_percent": 100,
    "memory_mb": 0,
    "tasks": 0,
    "io_mbps": 0,
    "iops": 0,
    "entry_procs": 7
  }
})");
}

TEST(Encode, TimesCarryFractionAndOffset) {
  std::string out;
  base::json::Writer w(&out);
  w.BeginArray();
  // Trailing zeros of the fraction are dropped, so 120000000 nanoseconds become .12.
  w.Time(At(1740830400, 120000000, 3600));
  // A negative offset of half an hour turns 12:00 into 11:30, and 5 nanoseconds need all nine
  // fraction digits.
  w.Time(At(1740830400, 5, -1800));
  // A default Time prints as the first second of year 1, not of 1970.
  w.Time(base::Time{});
  w.EndArray();
  EXPECT_EQ(out, R"(["2025-03-01T13:00:00.12+01:00","2025-03-01T11:30:00.000000005-00:30","0001-01-01T00:00:00Z"])");
}

TEST(Encode, TextEscaping) {
  Request r;
  // Keys are escaped like values. The lone byte 0xff is not valid UTF-8 and becomes one
  // replacement character.
  r.Current["a<b>&c\xff"] = Usage{};
  r.Placement = std::string("q\"b\\n\n\x01\x7f\u2028\u2029\u00e9\xe2\x82");
  std::string out = Encode(r);
  EXPECT_NE(out.find(R"("current":{"a\u003cb\u003e\u0026c\ufffd":{)"), std::string::npos) << out;
  EXPECT_NE(out.find(R"("placement":"q\"b\\n\n\u0001)"
                     "\x7f"
                     R"(\u2028\u2029)"
                     "\u00e9"
                     R"(\ufffd\ufffd")"),
            std::string::npos)
      << out;
}

TEST(Encode, NonFiniteFloatFailsTheWholeReport) {
  struct Case {
    double v;
    const char* err;
  } cases[] = {
      {std::nan(""), "json: unsupported value: NaN"},
      {HUGE_VAL, "json: unsupported value: +Inf"},
      {-HUGE_VAL, "json: unsupported value: -Inf"},
  };
  for (const auto& c : cases) {
    Request r;
    r.Current["a"] = Usage{};
    // The bad value is the last field of the last account, so plenty of text precedes it, and
    // still the result is an error and not a partial body.
    r.Current["b"] = Usage{0, 0, 0, 0, 0, c.v};
    auto out = EncodeRequest(r);
    ASSERT_FALSE(out.has_value()) << c.err;
    EXPECT_EQ(out.error().message(), c.err);
  }
}

// Unset accounts become null and empty ones []; the same holds for php. Empty tasks, a zero report
// interval, an empty serial and a false replace_ols are left out, while an empty current is kept.
// A negative interval is written, as only zero counts as absent.
TEST(Encode, DesiredNullsEmptiesAndOmissions) {
  struct Case {
    Desired d;
    const char* text;
  } cases[] = {
      {Desired{}, R"({"enabled":false,"accounts":null})"},
      {Desired{true, std::vector<Account>{}, {}, 0}, R"({"enabled":true,"accounts":[]})"},
      {Desired{false,
               std::vector<Account>{{"a&b", 1001, Limits{100, 512, 50, 10, 1000, 20}}},
               {Task{"t1", "install", Payload{"nginx", std::nullopt, "", "", false}},
                Task{"t2", "update", Payload{"litespeed", std::vector<std::string>{}, "6.1", "SER-1", true}}},
               -5},
       R"({"enabled":false,"accounts":[{"username":"a\u0026b","uid":1001,"limits":{"cpu_percent":100,)"
       R"("memory_mb":512,"tasks":50,"io_mbps":10,"iops":1000,"entry_procs":20}}],)"
       R"("tasks":[{"id":"t1","type":"install","payload":{"server":"nginx","php":null,"current":""}},)"
       R"({"id":"t2","type":"update","payload":{"server":"litespeed","php":[],"current":"6.1",)"
       R"("serial":"SER-1","replace_ols":true}}],"report_seconds":-5})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(EncodeDesired(c.d), c.text);
    // What is written reads back as the same desired state.
    auto back = DecodeDesired(c.text);
    ASSERT_TRUE(back.has_value()) << back.error().message();
    // Omitted keys must come back as the defaults that caused the omission, or this comparison
    // would fail.
    EXPECT_EQ(*back, c.d) << c.text;
  }
}

TEST(Encode, SizeEstimateCoversTheBody) {
  // The estimate is an upper bound for any value mix, and stays close for a
  // typical one.
  Request r;
  // The set mixes very short texts with the longest ones: 2.2250738585072014e-308 takes 23
  // characters, and 24 once it is negated for the io field.
  double values[] = {0,
                     1,
                     12.5,
                     37.123456789012345,
                     0.12345678901234567,
                     0.0123456789012345,
                     1.2345678901234567e-5,
                     2.2250738585072014e-308,
                     1e20,
                     123456789012.34567,
                     -0.5};
  Window win{At(0), At(60), {}};
  for (int i = 0; i < 200; i++) {
    double v = values[i % std::size(values)];
    Usage u{v, static_cast<uint64_t>(i) * 1000003u, i, -i, -v, v * 3};
    // Every seventh name, starting with the first, ends in four bytes that each grow to a
    // six-character escape, so 4 bytes become 24.
    std::string name = "user" + std::to_string(i) + (i % 7 == 0 ? "<&>\xff" : "");
    // INT64_MIN takes 20 characters, the widest a signed 64-bit integer can be.
    win.Accounts[name] = Stat{u, u, Faults{i, 0, 0, 0, 0, 0, INT64_MIN}, i};
    r.Current[name] = u;
  }
  r.Windows.assign(3, win);
  // Each newline is written as two characters, so this log doubles to 6000.
  r.Tasks = {Status{"id", "running", std::string(3000, '\n'), "e"}};
  r.Inventory.Servers["nginx"] = Server{true, "1.2"};
  std::string body = Encode(r);
  size_t est = EstimateRequestSize(r);
  // The lower limit is strict, since the estimate has to cover the body. The upper one allows 30
  // percent on top: a body of 1000 bytes permits an estimate of up to 1300.
  EXPECT_GE(est, body.size());
  EXPECT_LE(est, body.size() * 13 / 10);
}

// Windows encoded one by one and spliced in make the body that the decoded
// windows make, with or without a document left out on the way.
TEST(Encode, SplicedWindowsMatchTheDecodedOnes) {
  Stat st{Usage{37.123456789012345, 1048576, 2, 7, 1e-7, 3}, Usage{100, 1, 3, 9, 1e21, 12},
          Faults{1, 2, 3, 4, 5, 6, INT64_MIN}, 12};
  // An empty window, one with a fraction, an offset and a name that needs escaping, and one whose
  // two names are not in sorted order.
  std::vector<Window> all = {Window{At(0), At(60), {}}, Window{At(60, 5, 3600), At(120), {{"a<&>\xff", st}}},
                             Window{At(120), At(180), {{"bob", st}, {"Zed", Stat{}}}}};
  struct Case {
    const char* name;
    std::vector<size_t> kept;     // windows of `all` spliced in
    std::vector<size_t> dropped;  // windows whose fill gives up half-way
  } cases[] = {
      {"none", {}, {}},
      {"one", {1}, {}},
      {"all", {0, 1, 2}, {}},
      {"first dropped", {1, 2}, {0}},
      {"middle dropped", {0, 2}, {1}},
      {"last dropped", {0, 1}, {2}},
      {"all dropped", {}, {0, 1, 2}},
  };
  for (const auto& c : cases) {
    Request want;
    want.Version = "1.0.3";
    want.Current["bob"] = Usage{1, 2, 3, 4, 5, 6};
    // Copied before any window is added, so windows can reach this request's body only through the
    // append callback.
    Request head = want;
    for (size_t i : c.kept) want.Windows.push_back(all[i]);
    EncodedWindows docs;
    docs.append = [&](WindowAppender& a) {
      for (size_t i = 0; i < all.size(); i++) {
        bool drop = std::find(c.dropped.begin(), c.dropped.end(), i) != c.dropped.end();
        bool keep = std::find(c.kept.begin(), c.kept.end(), i) != c.kept.end();
        // A window in neither list is never offered to the appender, which differs from one that
        // is offered and then gives up.
        if (!drop && !keep) continue;
        auto doc = EncodeWindow(all[i]);
        ASSERT_TRUE(doc.has_value());
        docs.bytes += doc->size() + 1;
        // The return value says whether the document stays. A dropped one has already put its
        // first half into the body, so the appender has to cut the body back and leave no stray
        // comma, wherever in the list the drop falls.
        a.Add([&](std::string& body) {
          body += drop ? doc->substr(0, doc->size() / 2) : *doc;
          return !drop;
        });
      }
    };
    auto got = EncodeRequest(head, docs);
    ASSERT_TRUE(got.has_value()) << c.name;
    // The expected text comes from the plain encoder given the same kept windows, so the two ways
    // of building a body have to agree byte for byte.
    EXPECT_EQ(*got, Encode(want)) << c.name;
  }
  // A window encoded on its own refuses a non-finite number with the same message as a whole
  // report.
  Window nan{At(0), At(60), {{"a", Stat{Usage{std::nan(""), 0, 0, 0, 0, 0}, {}, {}, 1}}}};
  auto bad = EncodeWindow(nan);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message(), "json: unsupported value: NaN");
}

// Decoding ------------------------------------------------------------------

// A stored window decoded and encoded again is the text it was, for the
// extremes of every field (names are the controller's, valid UTF-8); what
// is not a window is refused.
TEST(Decode, WindowRoundTripAndRefusals) {
  // The extremes are the unsigned and signed 64-bit limits, the smallest positive double, and
  // 1e21, which is written with an exponent.
  Stat st{Usage{37.123456789012345, UINT64_MAX, INT64_MAX, 7, 1e-7, 3}, Usage{0.5, 1, 3, 9, 1e21, 5e-324},
          Faults{1, 2, 3, 4, 5, 6, INT64_MIN}, 12};
  // The last window runs from the first second of year 1 to the last second of year 9999, the ends
  // of what a four-digit year can express, and has an account with an empty name. The offset
  // -34200 is nine and a half hours behind UTC.
  for (const Window& w :
       {Window{At(0), At(60), {}}, Window{At(60, 5, 3600), At(120, 0, -34200), {{"a<&>\u00e9\u4e16\n\x01", st}}},
        Window{At(-62135596800), At(253402300799), {{"bob", st}, {"Zed", Stat{}}, {"", st}}}}) {
    auto doc = EncodeWindow(w);
    ASSERT_TRUE(doc.has_value());
    auto back = DecodeWindow(*doc);
    ASSERT_TRUE(back.has_value()) << *doc << ": " << back.error().message();
    // Comparing text against text also covers the number format and the printed offset.
    EXPECT_EQ(EncodeWindow(*back).value_or(""), *doc);
    EXPECT_TRUE(back->Start == w.Start && back->End == w.End) << *doc;
  }
  // The first document starts as a valid window but goes on to close an array and open another
  // key. Spliced into a report as it is, it would change the structure around it, so text after
  // the window has to be refused.
  struct Case {
    std::string doc, error;
  } cases[] = {
      {R"({"start":"2024-05-01T12:00:00Z","end":"2024-05-01T12:01:00Z","accounts":{}}],"tasks":[])", "syntax error"},
      {R"([{"start":"2024-05-01T12:00:00Z"}])", "cannot unmarshal array into value of type Window"},
      {R"({"accounts":{}})", "window without a start or an end"},
      {R"({"start":"2024-05-01T12:00:00Z","end":null})", "window without a start or an end"},
      {R"({"start":"yesterday","end":"2024-05-01T12:01:00Z"})", "start: not an RFC 3339 time"},
      {R"({"start":"2024-05-01T12:00:00Z","end":5})", "into field end of type time.Time"},
      {R"({"start":"2024-05-01T12:00:00Z","end":"2024-05-01T12:01:00Z","accounts":[]})",
       "into field accounts of type map[string]Stat"},
      {R"({"start":"2024-05-01T12:00:00Z","end":"2024-05-01T12:01:00Z","accounts":{"a":{"samples":1.5}}})",
       "into field accounts.samples of type int64"},
      {R"({"start":"2024-05-01T12:00:00Z","end":"2024-05-01T12:01:00Z","accounts":{"a":{"max":{"mem":-1}}}})",
       "into field accounts.max.mem of type uint64"},
  };
  for (const auto& c : cases) {
    auto got = DecodeWindow(c.doc);
    ASSERT_FALSE(got.has_value()) << c.doc;
    // Only a part of the message is compared, enough to show which field was refused and why.
    EXPECT_NE(got.error().message().find(c.error), std::string::npos) << c.doc << ": " << got.error().message();
  }
}

// A document that fails to decode is recorded as a failure, and the test goes on with a default
// record.
Desired Decoded(std::string_view text) {
  auto d = DecodeDesired(text);
  EXPECT_TRUE(d.has_value()) << text << ": " << d.error().message();
  return d.value_or(Desired{});
}

TEST(Decode, ControllerAnswerWithExtraKey) {
  Desired d = Decoded(
      R"({"enabled":true,"accounts":[{"username":"alice","uid":1001,"limits":{"cpu_percent":100}}],"extra":{"x":[1]}})");
  EXPECT_TRUE(d.Enabled);
  ASSERT_TRUE(d.Accounts.has_value());
  ASSERT_EQ(d.Accounts->size(), 1u);
  // Limits missing from the document stay zero.
  EXPECT_EQ((*d.Accounts)[0], (Account{"alice", 1001, Limits{100, 0, 0, 0, 0, 0}}));
  EXPECT_TRUE(d.Tasks.empty());
  EXPECT_EQ(d.ReportSeconds, 0);
}

TEST(Decode, KeysIgnoreCaseAndUnknownKeysAtEveryLevel) {
  Desired d = Decoded(R"( {"ENABLED":true,"note":"x","Report_Seconds":30,
    "Accounts":[{"UserName":"b","UID":7,"shell":["/bin/sh"],"Limits":{"CPU_PERCENT":5,"Memory_MB":64,"Tasks":9,
      "io_MBps":2,"IOPS":30,"Entry_Procs":4,"swap":true}},
      {"username":"a","uid":-1}],
    "TASKS":[{"ID":"t1","Type":"install","Queue":3,"Payload":{"Server":"nginx","PHP":["8.3","8.1"],"Current":"",
      "SERIAL":"s","Replace_OLS":true,"extra":{}}}]}
  )");
  // Unknown keys holding strings, numbers, booleans, arrays and objects are all passed over.
  // Accounts and PHP versions keep the document's order, b before a and 8.3 before 8.1, and the
  // account without limits gets zeros.
  Desired want{true,
               std::vector<Account>{{"b", 7, Limits{5, 64, 9, 2, 30, 4}}, {"a", -1, Limits{}}},
               {Task{"t1", "install", Payload{"nginx", std::vector<std::string>{"8.3", "8.1"}, "", "s", true}}},
               30};
  EXPECT_EQ(d, want);
}

// Keys that name one field in different cases are each read, in document
// order: a record merges field by field, a list is replaced whole.
TEST(Decode, KeysInAnotherCaseAreReadInTurn) {
  Desired d = Decoded(R"({"accounts":[{"username":"a"}],"Accounts":[{"uid":2,"limits":{"tasks":1},)"
                      R"("Limits":{"iops":3},"UID":null}],"tasks":[{"id":"x"}],"Tasks":[],"enabled":true,)"
                      R"("Enabled":false,"report_seconds":1,"REPORT_SECONDS":2})");
  // The second accounts list replaces the first, so the name "a" is gone. Inside its record the
  // two limits objects merge into tasks 1 and iops 3, and the null UID leaves 2 in place. The
  // later enabled and report interval win, and the empty task list clears the earlier one.
  EXPECT_EQ(d, (Desired{false, std::vector<Account>{{"", 2, Limits{0, 0, 1, 0, 3, 0}}}, {}, 2}));
  d = Decoded(
      R"({"tasks":[{"payload":{"php":["8.1"],"PHP":null,"Serial":"s","serial":"t"},"PAYLOAD":{"current":"c"}}]})");
  // The null PHP leaves the list read before it, the later serial "t" replaces "s", and the second
  // payload object adds current without resetting the rest.
  EXPECT_EQ(d.Tasks[0].Payload, (Payload{"", std::vector<std::string>{"8.1"}, "c", "t", false}));
}

// A rich desired state (every field set, lists of several) comes back
// whole, and writes back to the same bytes.
TEST(Decode, RichDesiredRoundTrips) {
  // Includes both ends of the 64-bit range, negative limits, a name full of characters that need
  // escaping, and records left entirely empty.
  Desired d{true,
            std::vector<Account>{{"alice", 1001, Limits{100, 512, 50, 10, 1000, 20}},
                                 {"b\"\\<&>\u00e9", INT64_MIN, Limits{-1, INT64_MAX, 0, 3, 0, -7}},
                                 {"", 0, Limits{}}},
            {Task{"t1", "install", Payload{"nginx", std::vector<std::string>{"8.3", "8.1", ""}, "x", "S", true}},
             Task{"", "", Payload{}}},
            INT64_MAX};
  std::string text = EncodeDesired(d);
  auto back = DecodeDesired(text);
  ASSERT_TRUE(back.has_value()) << back.error().message();
  EXPECT_EQ(*back, d);
  // Equal records alone would not show a change in the text, so the bytes are compared as well.
  EXPECT_EQ(EncodeDesired(*back), text);
}

TEST(Decode, NullAndMissingLeaveDefaults) {
  // A bare null document is accepted and means the same as an empty object.
  EXPECT_EQ(Decoded("null"), Desired{});
  EXPECT_EQ(Decoded(" \n{}\t"), Desired{});
  EXPECT_EQ(Decoded(R"({"enabled":null,"accounts":null,"tasks":null,"report_seconds":null})"), Desired{});
  Desired d = Decoded(R"({"accounts":[null,{"username":null,"uid":null,"limits":null}],
    "tasks":[{"id":"t","payload":{"php":null}}]})");
  ASSERT_TRUE(d.Accounts.has_value());
  // A null element still takes its place in the list as a default account, so two elements give
  // two accounts.
  EXPECT_EQ(*d.Accounts, (std::vector<Account>{Account{}, Account{}}));
  EXPECT_FALSE(d.Tasks[0].Payload.PHP.has_value());
  // An empty list is kept apart from an absent one.
  d = Decoded(R"({"accounts":[],"tasks":[{"payload":{"php":[]}}]})");
  ASSERT_TRUE(d.Accounts.has_value());
  EXPECT_TRUE(d.Accounts->empty());
  // Unset and empty PHP lists are different values, so the test asks whether a list is present,
  // not whether it has elements.
  ASSERT_TRUE(d.Tasks[0].Payload.PHP.has_value());
}

TEST(Decode, IntegerRange) {
  // Both limits are accepted exactly; the values one step beyond them are refused in the invalid
  // documents below.
  Desired d = Decoded(R"({"report_seconds":9223372036854775807,"accounts":[{"uid":-9223372036854775808}]})");
  EXPECT_EQ(d.ReportSeconds, INT64_MAX);
  EXPECT_EQ((*d.Accounts)[0].UID, INT64_MIN);
}

TEST(Decode, InvalidDocuments) {
  // Messages are compared in full. A field path joins the nested keys with dots and has no list
  // index, as in accounts.limits.iops. The number 1e3 is refused although it is whole, and appears
  // as 1000.0 because an exponent makes it a float. One above the signed maximum is quoted digit
  // for digit, while one below the minimum is quoted as a rounded double.
  struct Case {
    std::string text;
    std::string err;
  } cases[] = {
      {"", "unexpected end of JSON input"},
      {" \r\n\t", "unexpected end of JSON input"},
      {R"({"accounts":[{"uid":1001.5}]})",
       "json: cannot unmarshal number 1001.5 into field accounts.uid of type int64"},
      {R"({"accounts":[{"uid":"1001"}]})", "json: cannot unmarshal string into field accounts.uid of type int64"},
      {R"({"accounts":[{"uid":1e3}]})", "json: cannot unmarshal number 1000.0 into field accounts.uid of type int64"},
      {R"({"report_seconds":9223372036854775808})",
       "json: cannot unmarshal number 9223372036854775808 into field report_seconds of type int64"},
      {R"({"report_seconds":-9223372036854775809})",
       "json: cannot unmarshal number -9.223372036854776e+18 into field report_seconds of type int64"},
      {R"({"enabled":"true"})", "json: cannot unmarshal string into field enabled of type bool"},
      {R"({"accounts":{}})", "json: cannot unmarshal object into field accounts of type []Account"},
      {R"({"accounts":[{"limits":{"iops":[]}}]})",
       "json: cannot unmarshal array into field accounts.limits.iops of type int64"},
      {R"({"accounts":[{"limits":7}]})", "json: cannot unmarshal number 7 into field accounts.limits of type Limits"},
      {R"({"tasks":[{"payload":{"php":[8.3]}}]})",
       "json: cannot unmarshal number 8.3 into field tasks.payload.php of type string"},
      {R"({"tasks":[{"payload":{"replace_ols":1}}]})",
       "json: cannot unmarshal number 1 into field tasks.payload.replace_ols of type bool"},
      {"[]", "json: cannot unmarshal array into value of type Desired"},
      {"true", "json: cannot unmarshal bool into value of type Desired"},
      {"{} x", "parse error at line 1, column 4: syntax error while parsing value - invalid literal; last read: '{} "
               "x'; expected end of input"},
      {"{}{}",
       "parse error at line 1, column 3: syntax error while parsing value - unexpected '{'; expected end of input"},
      {"nul", "parse error at line 1, column 4: syntax error while parsing value - invalid literal; last read: 'nul'"},
      {R"({"enabled":true,"x":")" + std::string(100, 'a') + "\x01\"}",
       "parse error at line 1, column 122: syntax error while parsing value - invalid string: control character "
       "U+0001 (SOH) must be escaped to \\u0001; last read: '\"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa...'"},
      {"\xEF\xBB\xBFnull", "invalid character 'ï' looking for beginning of value"},
  };
  // Columns count from 1. In the row with the control character, 21 characters precede the hundred
  // letters, which puts the bad byte at column 122. A byte order mark is refused by its first
  // byte, 0xEF, shown as ï.
  for (const auto& c : cases) {
    auto d = DecodeDesired(c.text);
    ASSERT_FALSE(d.has_value()) << c.text;
    EXPECT_EQ(d.error().message(), c.err) << c.text;
  }
}

TEST(Decode, FindKeyPrefersTheExactName) {
  // The other spelling stands before the exact one, so a search that took the first match
  // regardless of case would return 1.
  auto doc = base::json::ParseDocument(R"({"Applied":1,"applied":2,"DESIRED":null,"x":3})");
  ASSERT_TRUE(doc.has_value());
  ASSERT_NE(base::json::FindKey(*doc, "applied"), nullptr);
  EXPECT_EQ(*base::json::FindKey(*doc, "applied"), 2);
  // No key has this exact spelling, so the search falls back to ignoring case.
  EXPECT_EQ(*base::json::FindKey(*doc, "aPPlied"), 1);
  ASSERT_NE(base::json::FindKey(*doc, "desired"), nullptr);
  // A key whose value is null is found and gives a pointer to that null; nullptr is left for a
  // missing key.
  EXPECT_TRUE(base::json::FindKey(*doc, "desired")->is_null());
  EXPECT_EQ(base::json::FindKey(*doc, "y"), nullptr);
  // Searching a number instead of an object finds nothing and does not fail.
  EXPECT_EQ(base::json::FindKey((*doc)["x"], "x"), nullptr);
}

TEST(Decode, NestingDepthIsBounded) {
  auto nested = [](size_t depth) {
    // The enclosing object is one level, so depth minus one brackets are added: a depth of 3 gives
    // {"x":[[]]}.
    return R"({"x":)" + std::string(depth - 1, '[') + std::string(depth - 1, ']') + "}";
  };
  // Brackets inside strings do not count.
  EXPECT_TRUE(DecodeDesired(nested(10000)).has_value());
  EXPECT_TRUE(DecodeDesired(R"({"x":")" + std::string(20000, '[') + R"("})").has_value());
  // The first depth is one past the accepted 10000. The second is deep enough to strain a
  // recursive parser's stack, and has to end in the same plain error.
  for (size_t depth : {10001, 1000000}) {
    auto d = DecodeDesired(nested(depth));
    ASSERT_FALSE(d.has_value()) << depth;
    EXPECT_EQ(d.error().message(), "exceeded max depth");
  }
}

}  // namespace
}  // namespace records
