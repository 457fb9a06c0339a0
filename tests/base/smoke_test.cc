/*
 * Checks that base::Wrap puts its context before the error's message.
 */
#include <gtest/gtest.h>

#include "base/error.h"

TEST(Smoke, Wrap) { EXPECT_EQ(base::Wrap("parse x", base::Error("bad")).message(), "parse x: bad"); }
