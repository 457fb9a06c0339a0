// A task's log as the runner reports it: the tail of the file and the last
// "ERROR: " message. The script, and whatever it runs, writes that file.
// Input: two bytes of limit, then the log.
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz.h"
#include "tasks/runner.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  size_t limit = static_cast<size_t>(data[0]) << 8 | data[1];
  std::string_view log = fuzz::Text(data + 2, size - 2);

  static fuzz::TempFile file;  // tail opens a path, and refuses the link a memfd has
  file.Set(log);
  std::string t = tasks::tail(file.path(), limit);
  FUZZ_CHECK(t.size() <= limit);
  FUZZ_CHECK(log.ends_with(t));
  if (log.size() <= limit) {
    FUZZ_CHECK(t == log);
  } else {
    // A cut tail begins after the first line break of the bytes read, when
    // they hold one.
    std::string_view read = log.substr(log.size() - limit);
    size_t nl = read.find('\n');
    FUZZ_CHECK(t == (nl == std::string_view::npos ? read : read.substr(nl + 1)));
  }

  std::string e = tasks::lastError(log);
  FUZZ_CHECK(e.find('\n') == std::string::npos);
  FUZZ_CHECK(log.find(e) != std::string_view::npos);
  if (log.find("ERROR: ") == std::string_view::npos) FUZZ_CHECK(e.empty());
  return 0;
}
