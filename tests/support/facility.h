// Skips that CI must not take. A test that needs something scripts/setup
// installs (a program, a browser), or something CI's machine always gives
// (root, a private mount namespace), skips on a developer's machine that
// lacks it; in CI (CI=true) it fails instead, so that a test which never
// runs is not counted as passed.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <string_view>

namespace testutil {

inline bool InCI() {
  const char* ci = std::getenv("CI");
  return ci != nullptr && std::string_view(ci) == "true";
}

}  // namespace testutil

// Use in a test body (it returns from it): LVE_NEEDS(::geteuid() == 0, "needs root").
#define LVE_NEEDS(available, why)                                          \
  do {                                                                     \
    if (!(available)) {                                                    \
      if (::testutil::InCI()) {                                            \
        FAIL() << "missing in CI (scripts/setup or the machine): " << why; \
      } else {                                                             \
        GTEST_SKIP() << why;                                               \
      }                                                                    \
    }                                                                      \
  } while (0)
