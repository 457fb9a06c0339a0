// The row blobs: unsigned LEB128 varints of fixed-point figures, so that
// a quiet account's row takes a few bytes. CPU is kept in hundredths of a
// percent, memory in KiB, IO in bytes per second, IOPS in tenths.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>
#include <string_view>

#include "store/history.h"

namespace store {

namespace {

void Put(std::string& out, uint64_t v) {
  while (v >= 0x80) {
    out += static_cast<char>((v & 0x7f) | 0x80);
    v >>= 7;
  }
  out += static_cast<char>(v);
}

bool Get(std::string_view& in, uint64_t* v) {
  uint64_t x = 0;
  for (int shift = 0; shift < 64 && !in.empty(); shift += 7) {
    auto b = static_cast<uint8_t>(in.front());
    in.remove_prefix(1);
    x |= static_cast<uint64_t>(b & 0x7f) << shift;
    if (!(b & 0x80)) {
      *v = x;
      return true;
    }
  }
  return false;
}

uint64_t Scaled(double v, double scale) { return v > 0 && std::isfinite(v) ? std::llround(v * scale) : 0; }
uint64_t Count(int64_t v) { return v > 0 ? static_cast<uint64_t>(v) : 0; }

void PutUsage(std::string& out, const records::Usage& u) {
  Put(out, Scaled(u.CPU, 100));
  Put(out, (u.Mem + 512) / 1024);
  Put(out, Count(u.EP));
  Put(out, Count(u.NProc));
  Put(out, Scaled(u.IO, 1));
  Put(out, Scaled(u.IOPS, 10));
}

bool GetUsage(std::string_view& in, records::Usage* u) {
  uint64_t v[6];
  for (auto& x : v)
    if (!Get(in, &x)) return false;
  // Counts held at the top of their type: the blob may come from a
  // damaged or crafted file.
  auto count = [](uint64_t x) { return static_cast<int64_t>(std::min<uint64_t>(x, INT64_MAX)); };
  *u = records::Usage{static_cast<double>(v[0]) / 100,
                      std::min<uint64_t>(v[1], UINT64_MAX / 1024) * 1024,
                      count(v[2]),
                      count(v[3]),
                      static_cast<double>(v[4]),
                      static_cast<double>(v[5]) / 10};
  return true;
}

// The fault classes in their stored order, which is the classes' own order
// (fixed as well by the report's key order).
constexpr size_t kClasses = records::kFaultClasses.size();
template <typename F>
auto* FaultFields(F& f, size_t i) {
  return &(f.*records::kFaultClasses[i].count);
}

}  // namespace

std::string EncodeUsage(const records::Stat& s) {
  std::string out;
  Put(out, Count(s.Samples));
  PutUsage(out, s.Avg);
  PutUsage(out, s.Max);
  return out;
}

bool DecodeUsage(std::string_view b, records::Stat* s) {
  uint64_t n = 0;
  if (!Get(b, &n) || !GetUsage(b, &s->Avg) || !GetUsage(b, &s->Max)) return false;
  s->Samples = static_cast<int64_t>(std::min<uint64_t>(n, INT64_MAX));
  return b.empty();
}

std::string EncodeFaults(const records::Faults& f) {
  bool any = false;
  for (size_t i = 0; i < kClasses; i++) any |= *FaultFields(f, i) > 0;
  if (!any) return {};
  std::string out;
  for (size_t i = 0; i < kClasses; i++) Put(out, Count(*FaultFields(f, i)));
  return out;
}

bool DecodeFaults(std::string_view b, records::Faults* f) {
  *f = {};
  if (b.empty()) return true;
  for (size_t i = 0; i < kClasses; i++) {
    uint64_t v = 0;
    if (!Get(b, &v)) return false;
    *FaultFields(*f, i) = static_cast<int64_t>(std::min<uint64_t>(v, INT64_MAX));
  }
  return b.empty();
}

namespace {

// The mean of x (weight wa) and y (weight wb); equal weights when both are
// zero (windows without samples carry no figures worth weighing).
double Mean(double x, int64_t wa, double y, int64_t wb) {
  const double a = static_cast<double>(std::max<int64_t>(wa, 0)), b = static_cast<double>(std::max<int64_t>(wb, 0));
  if (a + b <= 0) return (x + y) / 2;
  return (x * a + y * b) / (a + b);
}

int64_t MeanInt(int64_t x, int64_t wa, int64_t y, int64_t wb) {
  return std::llround(Mean(static_cast<double>(x), wa, static_cast<double>(y), wb));
}

}  // namespace

int64_t SaturatingAdd(int64_t a, int64_t b) {
  int64_t sum = 0;
  if (!__builtin_add_overflow(a, b, &sum)) return sum;
  return b > 0 ? INT64_MAX : INT64_MIN;
}

void Merge(Point& a, const Point& b) {
  records::Usage& x = a.stat.Avg;
  const records::Usage& y = b.stat.Avg;
  const int64_t wa = a.stat.Samples, wb = b.stat.Samples;
  x.CPU = Mean(x.CPU, wa, y.CPU, wb);
  x.Mem = static_cast<uint64_t>(std::llround(Mean(static_cast<double>(x.Mem), wa, static_cast<double>(y.Mem), wb)));
  x.EP = MeanInt(x.EP, wa, y.EP, wb);
  x.NProc = MeanInt(x.NProc, wa, y.NProc, wb);
  x.IO = Mean(x.IO, wa, y.IO, wb);
  x.IOPS = Mean(x.IOPS, wa, y.IOPS, wb);
  records::Usage& m = a.stat.Max;
  const records::Usage& n = b.stat.Max;
  m = records::Usage{std::max(m.CPU, n.CPU),     std::max(m.Mem, n.Mem), std::max(m.EP, n.EP),
                     std::max(m.NProc, n.NProc), std::max(m.IO, n.IO),   std::max(m.IOPS, n.IOPS)};
  for (size_t i = 0; i < kClasses; i++) {
    int64_t* x = FaultFields(a.stat.Faults, i);
    *x = SaturatingAdd(*x, *FaultFields(b.stat.Faults, i));
  }
  a.stat.Samples = SaturatingAdd(a.stat.Samples, b.stat.Samples);
  const int64_t end = std::max(a.t + a.dur, b.t + b.dur);
  a.t = std::min(a.t, b.t);
  a.dur = end - a.t;
}

}  // namespace store
