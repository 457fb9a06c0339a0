// Number texts of the JSON writer. Doubles (Writer::FormatDouble) get the
// shortest digits that read back to the same value, laid out as plain
// decimal from 1e-6 up to 1e21 and with an exponent outside that range: byte
// for byte what std::to_chars gives in that layout, in less time, as a report
// is mostly full-precision floats.
//
// The digits come from fmt's Dragonbox, which finds the same shortest,
// nearest digits as the Ryu inside std::to_chars, at about twice the speed.
// fmt is used header-only and only in this file, so its headers stay out of
// the rest of the build and the program loads no extra shared library; the
// layout and the digit writing are our own.
#define FMT_HEADER_ONLY
// The full table of powers (10 KB of read-only data) rather than the
// compressed one saves a third of the digit generation.
#define FMT_USE_FULL_CACHE_DRAGONBOX 1
#include <fmt/format.h>

#include <bit>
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
  uint64_t x = (v / 10000) | (uint64_t{v % 10000} << 32);         // abcd | efgh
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

// Plain form of an integral value below 1e21 (any double from 2^53 up is
// one). Its own exact digits are as short as the shortest round-trip digits
// padded with zeros, and nearer, so that is the text: 2^60 is
// 1152921504606846976, not 1152921504606847000.
char* PutIntegral(char* p, double a) {
  constexpr double k2p64 = 18446744073709551616.0;
  if (a < k2p64) {
    auto v = static_cast<uint64_t>(a);
    return PutDigits(p, v, DigitCount(v));
  }
  // At most 21 digits: the part above 19 digits, then 19 more.
  __extension__ using U128 = unsigned __int128;
  auto v = static_cast<U128>(a);
  auto hi = static_cast<uint64_t>(v / kPow10[19]);
  auto lo = static_cast<uint64_t>(v % kPow10[19]);
  p = PutDigits(p, hi, DigitCount(hi));
  return PutDigits(p, lo, 19);
}

// sig * 10^exp (sig of n digits) in plain decimal, for 1e-6 <= a < 1e21.
char* PutPlain(char* p, double a, uint64_t sig, int exp, int n) {
  if (exp > 0) return PutIntegral(p, a);
  if (exp == 0) return PutDigits(p, sig, n);
  int whole = n + exp;  // digits before the point
  if (whole <= 0) {
    // 0.000ddd: at most five zeros after the point, as a >= 1e-6.
    std::memcpy(p, "0.000000", 8);
    return PutDigits(p + 2 - whole, sig, n);
  }
  // The whole part of the digits is the whole part of a itself: an integer
  // between a and its digits would be a shorter text for a, so the split
  // takes a conversion and a multiplication instead of a division. (A value
  // with a fraction is below 2^53.)
  int frac = -exp;
  auto ip = static_cast<uint64_t>(a);
  p = PutDigits(p, ip, whole);
  *p++ = '.';
  return PutDigits(p, sig - ip * kPow10[frac], frac);
}

// d.ddde-7, de+21: exponent with at least two digits when positive, as few
// as needed when negative.
char* PutExponent(char* p, uint64_t sig, int exp, int n) {
  PutDigits(p + 1, sig, n);
  p[0] = p[1];
  if (n > 1) {
    p[1] = '.';
    p += n + 1;
  } else {
    p += 1;
  }
  int e = exp + n - 1;
  *p++ = 'e';
  *p++ = e < 0 ? '-' : '+';
  auto u = static_cast<uint32_t>(e < 0 ? -e : e);
  int digits = u >= 100 ? 3 : u >= 10 || e >= 0 ? 2 : 1;
  return PutDigits(p, u, digits);
}

}  // namespace

char* Writer::FormatLongUint(char* p, uint64_t v) { return PutDigits(p, v, DigitCount(v)); }

char* Writer::FormatDouble(char* p, double v) {
  if (std::signbit(v)) *p++ = '-';
  double a = std::fabs(v);
  if (a == 0) {
    *p = '0';
    return p + 1;
  }
  auto dec = fmt::detail::dragonbox::to_decimal(a);
  uint64_t sig = dec.significand;
  int n = DigitCount(sig);
  if (a >= 1e-6 && a < 1e21) return PutPlain(p, a, sig, dec.exponent, n);
  return PutExponent(p, sig, dec.exponent, n);
}

}  // namespace base::json
