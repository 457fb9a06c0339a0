// The test programs' main: gtest's own, plus a record of every skipped test
// with its reason, one line each, in $LVE_TEST_RESULTS when that is set.
// scripts/test lists the records of the whole run at its end, so that a
// test which did not run is seen (tests/support/skipped.py).
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <utility>

namespace {

class SkipRecord : public testing::EmptyTestEventListener {
 public:
  SkipRecord(std::string path, std::string program) : path_(std::move(path)), program_(std::move(program)) {}

  void OnTestEnd(const testing::TestInfo& info) override {
    const testing::TestResult* result = info.result();
    if (!result->Skipped()) return;
    std::string reason;
    for (int i = 0; i < result->total_part_count(); i++) {
      const testing::TestPartResult& part = result->GetTestPartResult(i);
      if (!part.skipped()) continue;
      std::istringstream words(part.message());
      for (std::string w; words >> w;) reason += (reason.empty() ? "" : " ") + w;
    }
    if (std::FILE* f = std::fopen(path_.c_str(), "a")) {
      std::fprintf(f, "%s %s.%s\t%s\n", program_.c_str(), info.test_suite_name(), info.name(), reason.c_str());
      std::fclose(f);
    }
  }

 private:
  std::string path_, program_;
};

}  // namespace

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  const char* dir = std::getenv("LVE_TEST_RESULTS");
  if (dir != nullptr && *dir != '\0') {
    std::string program = argv[0];
    program = program.substr(program.rfind('/') + 1);
    std::string path = std::string(dir) + "/" + program + "-" + std::to_string(::getpid()) + ".skips";
    testing::UnitTest::GetInstance()->listeners().Append(new SkipRecord(path, program));
  }
  return RUN_ALL_TESTS();
}
