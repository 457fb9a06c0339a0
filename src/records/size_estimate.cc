#include "records/size_estimate.h"

#include <cmath>
#include <cstdint>
#include <string_view>

namespace records {

namespace {

// Length of a literal without its terminating NUL.
template <size_t N>
constexpr size_t Len(const char (&)[N]) {
  return N - 1;
}

// The fixed text of each record: keys, punctuation and braces.
constexpr size_t kUsageFixed = Len(R"({"cpu":,"mem":,"ep":,"nproc":,"io":,"iops":})");
constexpr size_t kFaultsFixed = Len(R"({"cpu":,"mem":,"oom":,"nproc":,"ep":,"io":,"iops":})");
constexpr size_t kStatFixed = Len(R"({"avg":,"max":,"faults":,"samples":})") + 2 * kUsageFixed + kFaultsFixed;
constexpr size_t kWindowFixed = Len(R"({"start":"","end":"","accounts":{}},)") + 2 * 35;  // two times, at most 35 each
constexpr size_t kEntryFixed = Len(":,");  // after a map key: colon, and a comma after the value

// Decimal digits of v, or one more: from the bit length, without a branch.
size_t UintSize(uint64_t v) { return static_cast<size_t>(((64 - __builtin_clzll(v | 1)) * 1233) >> 12) + 1; }

size_t IntSize(int64_t v) {
  return v < 0 ? 1 + UintSize(0 - static_cast<uint64_t>(v)) : UintSize(static_cast<uint64_t>(v));
}

// Longest shortest-form text of a double of this magnitude: 17 significant
// digits at most, plus point, sign, and leading zeros below one. Integral
// values are rarely exact figures here, so they get no shortcut.
size_t DoubleSize(double v) {
  if (v == 0) return 2;  // "0" or "-0"
  double a = std::fabs(v);
  if (a >= 1 && a < 1e16) return 19;
  if (a >= 0.1 && a < 1) return 20;
  if (a >= 0.01 && a < 0.1) return 21;
  return 26;  // "-0.00000" + 17 digits, or -d.ddddddddddddddddde-308
}

// Bytes the writer may escape: controls, quote, backslash, <, >, & and all
// of non-ASCII (invalid UTF-8 and U+2028/9 among it).
struct EscapeTable {
  bool t[256];
  constexpr EscapeTable() : t() {
    for (int c = 0; c < 256; c++)
      t[c] = c < 0x20 || c == '"' || c == '\\' || c == '<' || c == '>' || c == '&' || c >= 0x80;
  }
};
constexpr EscapeTable kEscape;

// Plain bytes count once; anything the writer may escape counts six.
size_t StringSize(std::string_view s) {
  size_t n = 2 + s.size();
  for (unsigned char c : s) n += kEscape.t[c] * 5;
  return n;
}

size_t UsageSize(const Usage& u) {
  return kUsageFixed + DoubleSize(u.CPU) + UintSize(u.Mem) + IntSize(u.EP) + IntSize(u.NProc) + DoubleSize(u.IO) +
         DoubleSize(u.IOPS);
}

size_t FaultsSize(const Faults& f) {
  return IntSize(f.CPU) + IntSize(f.Mem) + IntSize(f.OOM) + IntSize(f.NProc) + IntSize(f.EP) + IntSize(f.IO) +
         IntSize(f.IOPS);
}

size_t StatSize(const Stat& s) {
  return kStatFixed + UsageSize(s.Avg) - kUsageFixed + UsageSize(s.Max) - kUsageFixed + FaultsSize(s.Faults) +
         IntSize(s.Samples);
}

// The small parts of a report (inventory, task states, scalars): generous,
// they are a few hundred bytes.
size_t TailSize(const Request& r) {
  size_t n = 512 + StringSize(r.Version) + StringSize(r.Placement) + StringSize(r.IODevice);
  for (const auto& [name, server] : r.Inventory.Servers) n += 32 + StringSize(name) + StringSize(server.Version);
  for (const auto* list : {&r.Inventory.LSPHP, &r.Inventory.PHPFPM})
    if (*list)
      for (const auto& s : **list) n += 1 + StringSize(s);
  for (const auto& t : r.Tasks)
    n += 48 + StringSize(t.ID) + StringSize(t.State) + StringSize(t.Log) + StringSize(t.Error);
  return n;
}

}  // namespace

size_t EstimateRequestSize(const Request& req) {
  size_t n = TailSize(req);
  for (const auto& win : req.Windows) {
    n += kWindowFixed;
    for (const auto& [name, stat] : win.Accounts) n += kEntryFixed + StringSize(name) + StatSize(stat);
  }
  for (const auto& [name, usage] : req.Current) n += kEntryFixed + StringSize(name) + UsageSize(usage);
  return n;
}

}  // namespace records
