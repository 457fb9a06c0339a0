// A hostile controller answer is refused as a whole: nothing of it is stored,
// persisted, started or applied, and the refusal is logged.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/quote.h"
#include "fault_node.h"

namespace faults {
namespace {

// Nested(3) gives [[[]]]: balanced brackets, so only the depth can be at fault.
std::string Nested(size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

TEST(HostileAnswer, RefusedAsAWholeAndLogged) {
  testutil::TempDir tmp;
  const std::string answer = tmp / "desired.json";
  // The controller serves this file, and the loop below changes its answer by rewriting it.
  testutil::WriteFile(answer,
                      R"({"enabled":true,"accounts":[{"username":"alice","uid":1001,"limits":{"cpu_percent":50}}]})");
  devtest::DevController controller({"--desired", answer}, Certs());
  ASSERT_TRUE(controller.ok()) << controller.Log();
  Node node({controller.Base()});
  // One good report first, so there is an applied state that a refused answer could damage. The
  // single systemctl call and the saved state file are the baseline for every case.
  node.daemon->Report(node.ctx, samplertest::At(5));
  ASSERT_EQ(node.daemon->LastError(), "");
  ASSERT_EQ(node.systemctl.calls.size(), 1u);
  const std::string state = testutil::ReadFileOrDie(node.StatePath());
  const auto applied = node.daemon->Applied();

  // Each would, if taken, turn limits off and start a task.
  const std::string tail = R"(,"tasks":[{"id":"0123abcd","type":"webserver.install","payload":{"server":"nginx"}}]})";
  // Leaves the object open; the tail adds the tasks and closes it.
  const std::string head = R"({"enabled":false)";
  struct Case {
    std::string body, err;
  };
  // The first two cases sit on either side of the depth limit. The outer object plus 10000 arrays
  // makes 10001 levels, which is too deep. The object, one array and 9998 more make 10000, which
  // parses and then fails on the element's type. NUL bytes are added as one-character strings,
  // because a plain literal would end there.
  const std::vector<Case> cases = {
      // The deep value comes last: a key after it would make the parser's
      // ordered object copy it whole, recursively, when it grows.
      {head + tail.substr(0, tail.size() - 1) + R"(,"accounts":)" + Nested(10000) + "}", "exceeded max depth"},
      {head + tail.substr(0, tail.size() - 1) + R"(,"accounts":[)" + Nested(9998) + "]}",
       "json: cannot unmarshal array into field accounts of type Account"},
      {head + R"(,"accounts":[{"username":"bob","uid":99999999999999999999999}])" + tail,
       "json: cannot unmarshal number 9.999999999999999e+22 into field accounts.uid of type int64"},
      {head + R"(,"accounts":[{"username":"bob","uid":1002,"limits":{"memory_mb":1e400}}])" + tail,
       "number overflow parsing '1e400'"},
      {head + R"(,"report_seconds":18446744073709551616)" + tail,
       "json: cannot unmarshal number 1.8446744073709552e+19 into field report_seconds of type int64"},
      {R"({"enabled":"false")" + tail, "json: cannot unmarshal string into field enabled of type bool"},
      {head + R"(,"accounts":[{"username":"bob","uid":"1002"}])" + tail,
       "json: cannot unmarshal string into field accounts.uid of type int64"},
      {head + R"(,"accounts":{"bob":1002})" + tail,
       "json: cannot unmarshal object into field accounts of type []Account"},
      {head + R"(,"tasks":[{"id":7}]})", "json: cannot unmarshal number 7 into field tasks.id of type string"},
      {head + R"(,"accounts":[{"username":"b)" + std::string(1, '\0') + R"(ob","uid":1002}])" + tail,
       "parse error at line 1, column 44: syntax error while parsing value - invalid string: control character "
       "U+0000 (NUL) must be escaped to \\u0000; last read: '\"b<U+0000>'"},
      // The parser stops at a NUL byte: what follows must not slip through.
      {head + tail + std::string(1, '\0') + "garbage", "invalid character '\\x00' after top-level value"},
      {std::string(1, '\0') + head + tail,
       "parse error at line 1, column 1: syntax error while parsing value - unexpected end of input; expected '[', "
       "'{', or a literal"},
  };
  for (size_t i = 0; i < cases.size(); i++) {
    SCOPED_TRACE(i);
    testutil::WriteFile(answer, cases[i].body);
    // Each report gets a later time than the one before.
    node.daemon->Report(node.ctx, samplertest::At(10 + i));
    const std::string err = "all controllers failed: " + controller.URL() + ": bad response: " + cases[i].err;
    EXPECT_EQ(node.daemon->LastError(), err);
    auto warnings = node.lines.With("msg=\"report failed\"");
    // The captured log is not cleared between cases, so the count grows by one per refusal.
    ASSERT_EQ(warnings.size(), i + 1);
    // A refused answer does not use up the report: its window stays pending, and the number rises
    // with each failure.
    EXPECT_NE(warnings.back().find(" err=" + base::Quote(err) + " pending_windows=" + std::to_string(i + 1) + "\n"),
              std::string::npos)
        << warnings.back();
    // Nearly all the bodies say false, so a partly accepted answer would show here.
    EXPECT_TRUE(node.daemon->Desired().Enabled);
    EXPECT_EQ(node.daemon->Applied(), applied);
    EXPECT_EQ(testutil::ReadFileOrDie(node.StatePath()), state);
    // Still the one call from the good report, so no limit was touched.
    EXPECT_EQ(node.systemctl.calls.size(), 1u);
    EXPECT_TRUE(node.taskCalls.calls.empty());
    // The id from the tail must not be remembered, or the same task could be mistaken for one
    // already seen when it comes in a valid answer.
    EXPECT_FALSE(node.tasks->Known("0123abcd"));
  }
  // One request per report plus the good one at the start: a bad answer is not retried within the
  // same report.
  EXPECT_EQ(controller.Requests(), static_cast<int>(cases.size()) + 1);
}

}  // namespace
}  // namespace faults
