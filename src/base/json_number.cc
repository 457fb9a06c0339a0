// Number texts of the JSON writer. Doubles (Writer::FormatDouble) get the
// shortest digits that read back to the same value (std::to_chars), laid out
// as plain decimal from 1e-6 up to 1e21 and with an exponent outside that
// range; integers a digit writer of our own, as a report is mostly counters.
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "base/json_writer.h"

namespace base::json {

namespace {

// The digits are stored a word at a time, first digit in the lowest byte.
static_assert(std::endian::native == std::endian::little);

struct Pow10Table {
  uint64_t t[20];
  constexpr Pow10Table() : t() {
    uint64_t p = 1;
    for (auto& v : t) {
      v = p;
      p *= 10;  // wraps once, after the last entry
    }
  }
};
constexpr Pow10Table kPow10Table;
constexpr const uint64_t* kPow10 = kPow10Table.t;

// Decimal digits of v: a guess from the bit length, corrected by one compare.
int DigitCount(uint64_t v) {
  int guess = ((64 - __builtin_clzll(v | 1)) * 1233) >> 12;
  return guess + (v >= kPow10[guess]);
}

// The eight decimal digits of v < 1e8 (leading zeros included) as ASCII in
// one word, first digit in the lowest byte: the divisions by 10^4, 100 and 10
// are done on all lanes at once by multiplying with a scaled reciprocal,
// exact for these ranges (the tests check every v below 1e8).
[[gnu::always_inline]] inline uint64_t Digits8(uint32_t v) {
  uint64_t x = (v / 10000) | (uint64_t{v % 10000} << 32);        // abcd | efgh
  uint64_t hundreds = ((x * 10486) >> 20) & 0x0000007F0000007F;  // ab | ef
  x = hundreds | ((x - hundreds * 100) << 16);                   // ab cd | ef gh
  uint64_t tens = ((x * 103) >> 10) & 0x000F000F000F000F;
  x = tens | ((x - tens * 10) << 8);
  return x | 0x3030303030303030;
}

// Stores the last m (1..8) of the eight digits of block at p; writes eight
// bytes, so the caller has room for them.
[[gnu::always_inline]] inline void PutBlock(char* p, uint64_t block, int m) {
  uint64_t w = Digits8(static_cast<uint32_t>(block)) >> (8 * (8 - m));
  std::memcpy(p, &w, 8);
}

// Writes the n (1..20) low decimal digits of v, leading zeros included, at p
// and returns p + n. Writes up to p + max(n, 8).
[[gnu::always_inline]] inline char* PutDigits(char* p, uint64_t v, int n) {
  constexpr uint64_t k8 = 100000000;
  if (n <= 8) {
    PutBlock(p, v, n);
  } else if (n <= 16) {
    PutBlock(p, v / k8, n - 8);
    PutBlock(p + n - 8, v % k8, 8);
  } else {
    uint64_t low16 = v % (k8 * k8);
    PutBlock(p, v / (k8 * k8), n - 16);
    PutBlock(p + n - 16, low16 / k8, 8);
    PutBlock(p + n - 8, low16 % k8, 8);
  }
  return p + n;
}

}  // namespace

char* Writer::FormatLongUint(char* p, uint64_t v) { return PutDigits(p, v, DigitCount(v)); }

char* Writer::FormatDouble(char* p, double v) {
  char* const limit = p + kMaxDouble;
  double a = std::fabs(v);
  // Plain decimal in this range, the integers from 2^53 up with their own
  // exact digits (2^60 is 1152921504606846976): the shortest fixed text.
  if (a == 0 || (a >= 1e-6 && a < 1e21)) return std::to_chars(p, limit, v, std::chars_format::fixed).ptr;
  // d.ddde-7, de+21: the exponent with at least two digits when positive, as
  // few as needed when negative.
  char* end = std::to_chars(p, limit, v, std::chars_format::scientific).ptr;
  if (end[-4] == 'e' && end[-3] == '-' && end[-2] == '0') {
    end[-2] = end[-1];
    end--;
  }
  return end;
}

}  // namespace base::json
