// The command-line flag parser with the flags of the program's commands.
// Input: the arguments, NUL-separated. What is left after the flags is a
// suffix of the arguments.
#include <algorithm>
#include <cstdint>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "base/flags.h"
#include "fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<std::string> args = fuzz::SplitNul(fuzz::Text(data, size));
  base::FlagSet fs("fuzz");
  std::string config, sort;
  bool debug = false, json = false;
  int64_t watch = 0;
  fs.String("config", &config, "/etc/varnholt/agent.json", "configuration file");
  fs.Bool("debug", &debug, false, "log at debug level");
  fs.Bool("json", &json, false, "print JSON");
  fs.String("sort", &sort, "cpu", "sort key");
  fs.Int("watch", &watch, 0, "refresh every N seconds");
  std::ostringstream err;
  std::optional<int> code = fs.Parse(args, err);
  if (code) {
    FUZZ_CHECK(*code == 0 || *code == 2);
    FUZZ_CHECK(err.str().find("Usage of fuzz:") != std::string::npos);
    return 0;
  }
  const std::vector<std::string>& rest = fs.Args();
  FUZZ_CHECK(rest.size() <= args.size());
  FUZZ_CHECK(std::equal(rest.begin(), rest.end(), args.end() - static_cast<std::ptrdiff_t>(rest.size())));
  return 0;
}
