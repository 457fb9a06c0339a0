#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>

#include "facility.h"
#include "placer/procconn.h"

namespace {

// The probe subscribes like the listener and gives the port back: probing
// twice, then listening, all work in one process.
TEST(ProbeEvents, SubscribesAndReleasesThePort) {
  LVE_NEEDS(::geteuid() == 0, "needs root");
  for (int i = 0; i < 2; i++) {
    base::Status s = placer::ProbeEvents();
    ASSERT_TRUE(s) << s.error().message();
  }
  auto ctx = base::Context::Background().WithTimeout(std::chrono::milliseconds(100));
  base::Status s = placer::ListenEvents(
      ctx, [](int64_t) {}, [] {});
  EXPECT_TRUE(s) << s.error().message();
}

}  // namespace
