// The writer's number texts against the std::to_chars texts they replace,
// byte for byte: the edges of both float forms, then millions of random
// doubles; integers of every length.
#include <gtest/gtest.h>

#include <bit>
#include <cfloat>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "base/json_writer.h"

namespace {

using base::json::Writer;

// The text the writer has always produced: std::to_chars, plain digits for
// 1e-6 <= |v| < 1e21 (and zero), otherwise the scientific form with a
// negative two-digit exponent losing its leading zero.
std::string Reference(double v) {
  char buf[64];
  char* p = buf;
  double a = std::fabs(v);
  char* end;
  if (a == 0 || (a >= 1e-6 && a < 1e21)) {
    end = std::to_chars(p, p + sizeof buf, v).ptr;
    if (end - p >= 4 && end[-4] == 'e') end = std::to_chars(p, p + sizeof buf, v, std::chars_format::fixed).ptr;
    return std::string(p, end);
  }
  end = std::to_chars(p, p + sizeof buf, v, std::chars_format::scientific).ptr;
  size_t n = static_cast<size_t>(end - p);
  if (n >= 4 && p[n - 4] == 'e' && p[n - 3] == '-' && p[n - 2] == '0') {
    p[n - 2] = p[n - 1];
    end--;
  }
  return std::string(p, end);
}

std::string Format(double v) {
  // Guard bytes past kMaxDouble show a write beyond the promised bound.
  char buf[Writer::kMaxDouble + 8];
  std::memset(buf, '#', sizeof buf);
  char* end = Writer::FormatDouble(buf, v);
  EXPECT_LE(end - buf, static_cast<ptrdiff_t>(Writer::kMaxDouble));
  for (size_t i = Writer::kMaxDouble; i < sizeof buf; i++) EXPECT_EQ(buf[i], '#') << "overrun for " << v;
  return std::string(buf, end);
}

std::string Bits(double v) {
  char s[32];
  std::snprintf(s, sizeof s, "0x%016llx", static_cast<unsigned long long>(std::bit_cast<uint64_t>(v)));
  return s;
}

// Compares every value; stops reporting after a few differences.
template <typename Next>
void CompareMany(int count, Next&& next) {
  int failures = 0;
  for (int i = 0; i < count && failures < 5; i++) {
    double v = next();
    std::string want = Reference(v), got = Format(v);
    if (got != want) {
      ADD_FAILURE() << Bits(v) << ": got " << got << ", want " << want;
      failures++;
    }
  }
}

TEST(FormatDouble, KnownTexts) {
  struct Case {
    double v;
    const char* text;
  } cases[] = {
      {0.0, "0"},
      {-0.0, "-0"},
      {12, "12"},
      {0.1, "0.1"},
      {-12.5, "-12.5"},
      {0.000001, "0.000001"},
      {0.0000012345, "0.0000012345"},
      {1e-7, "1e-7"},
      {-1.5e-10, "-1.5e-10"},
      {1e20, "100000000000000000000"},
      {0x1p60, "1152921504606846976"},
      {0x1p69, "590295810358705651712"},
      {1e21, "1e+21"},
      {-2.5e300, "-2.5e+300"},
      {123456.78901234567, "123456.78901234567"},
      {DBL_MAX, "1.7976931348623157e+308"},
      {DBL_MIN, "2.2250738585072014e-308"},
      {DBL_TRUE_MIN, "5e-324"},
  };
  for (const auto& c : cases) EXPECT_EQ(Format(c.v), c.text) << Bits(c.v);
}

TEST(FormatDouble, EdgesMatchToChars) {
  std::vector<double> edges = {0.0,
                               -0.0,
                               DBL_TRUE_MIN,
                               DBL_MIN,
                               DBL_MAX,
                               1e-6,
                               1e-7,
                               1e21,
                               1e20,
                               0.1,
                               0.3,
                               1.0 / 3,
                               0x1p53,
                               0x1p54,
                               0x1p64,
                               0x1p63,
                               0x1p69,
                               123456789012345680.0,
                               9007199254740993.0,
                               4503599627370496.5,
                               9.5,
                               99.99999,
                               999999.9999999999};
  for (int e = -30; e <= 30; e++) edges.push_back(std::pow(10.0, e));
  for (int e = -1074; e <= 1023; e += 7) edges.push_back(std::ldexp(1.0, e));
  // Neighbours of each edge (either side of the form boundaries among them),
  // and every value negated.
  std::vector<double> all;
  for (double v : edges) {
    double lo = v, hi = v;
    for (int i = 0; i < 3; i++) {
      lo = std::nextafter(lo, 0.0);
      hi = std::nextafter(hi, HUGE_VAL);
      for (double x : {v, lo, hi})
        if (std::isfinite(x)) all.push_back(x);
    }
  }
  size_t n = all.size();
  for (size_t i = 0; i < n; i++) all.push_back(-all[i]);
  size_t i = 0;
  CompareMany(static_cast<int>(all.size()), [&] { return all[i++]; });
}

TEST(FormatDouble, RandomBitPatternsMatchToChars) {
  std::mt19937_64 rng(20250301);
  CompareMany(3'000'000, [&] {
    for (;;) {
      double v = std::bit_cast<double>(rng());
      if (std::isfinite(v)) return v;
    }
  });
}

// The figures a report carries: CPU percent, I/O bytes and operations per
// second, full precision; and the short decimals of averages over few
// samples.
TEST(FormatDouble, ReportRangesMatchToChars) {
  std::mt19937_64 rng(42);
  std::uniform_real_distribution<double> cpu(0, 400), io(0, 5e7), iops(0, 3000);
  std::uniform_int_distribution<int64_t> tenths(0, 4000000);
  int k = 0;
  CompareMany(4'000'000, [&] {
    switch (k++ % 4) {
      case 0: return cpu(rng);
      case 1: return io(rng);
      case 2: return iops(rng);
      default: return static_cast<double>(tenths(rng)) / 10;
    }
  });
}

TEST(FormatInt, MatchesToCharsAtEveryLength) {
  std::vector<int64_t> values = {0, 9, 10, 99, 100, INT64_MAX, INT64_MIN, INT64_MIN + 1};
  for (int64_t p = 10; p > 0 && p <= INT64_MAX / 10; p *= 10)
    for (int64_t v : {p - 1, p, p + 1, -p}) values.push_back(v);
  std::mt19937_64 rng(7);
  for (int i = 0; i < 100000; i++) {
    uint64_t r = rng() >> (rng() % 64);
    values.push_back(static_cast<int64_t>(i % 2 ? r : 0 - r));
  }
  for (int64_t v : values) {
    char want[32], got[Writer::kMaxInt + 8];
    std::memset(got, '#', sizeof got);
    std::string w(want, std::to_chars(want, want + sizeof want, v).ptr);
    ASSERT_EQ(std::string(got, Writer::FormatInt(got, v)), w);
    ASSERT_EQ(std::string(got + Writer::kMaxInt, 8), "########") << v;
    if (v < 0) continue;
    auto u = static_cast<uint64_t>(v) * 2 + 1;  // the upper half of uint64 too
    std::string uw(want, std::to_chars(want, want + sizeof want, u).ptr);
    ASSERT_EQ(std::string(got, Writer::FormatUint(got, u)), uw);
  }
}

// Every eight-digit block the digit writer can meet, against a decimal
// counter.
TEST(FormatInt, EveryValueBelow1e8) {
  char counter[8] = {'0', '0', '0', '0', '0', '0', '0', '0'};
  int first = 7;  // first significant digit of the counter
  char got[Writer::kMaxInt];
  for (uint64_t v = 0; v < 100000000; v++) {
    char* end = Writer::FormatUint(got, v);
    if (end - got != 8 - first || std::memcmp(got, counter + first, 8 - first) != 0) {
      FAIL() << v << ": got " << std::string(got, end);
    }
    int i = 7;
    while (i >= 0 && counter[i] == '9') counter[i--] = '0';
    if (i >= 0) counter[i]++;
    if (i < first) first = i;
  }
}

}  // namespace
