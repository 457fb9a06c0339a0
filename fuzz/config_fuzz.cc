// The agent configuration file through the real loader, read from an
// in-memory file. What loads must be runnable: controllers and a token
// present, periods positive and the report period not below the sample one.
#include <cstdint>

#include "config/config.h"
#include "fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static fuzz::MemFile file;
  file.Set(fuzz::Text(data, size));
  auto cfg = config::Load(file.path());
  if (!cfg) {
    FUZZ_CHECK(!cfg.error().message().empty());
    return 0;
  }
  const config::Config& c = **cfg;
  FUZZ_CHECK(!c.Controllers.empty());
  FUZZ_CHECK(!c.NodeToken.empty());
  FUZZ_CHECK(c.LVE.SampleSeconds > 0);
  FUZZ_CHECK(c.LVE.ReportSeconds >= c.LVE.SampleSeconds);
  FUZZ_CHECK(c.LVE.SampleSeconds <= INT64_MAX / 1000000000 && c.LVE.ReportSeconds <= INT64_MAX / 1000000000);
  FUZZ_CHECK(!c.LVE.StateDir.empty() && !c.LVE.CgroupRoot.empty() && !c.LVE.ProcRoot.empty());
  return 0;
}
