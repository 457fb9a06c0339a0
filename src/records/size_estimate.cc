#include "records/size_estimate.h"

#include <cmath>
#include <cstdint>
#include <string_view>
#include <type_traits>

#include "records/fields.h"

namespace records {

namespace {

// Length of a literal without its terminating NUL.
template <size_t N>
constexpr size_t Len(const char (&)[N]) {
  return N - 1;
}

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

size_t ValueSize(double v) { return DoubleSize(v); }
size_t ValueSize(int64_t v) { return IntSize(v); }
size_t ValueSize(uint64_t v) { return UintSize(v); }

// The fixed text of a record: per field its key, two quotes, a colon and a
// comma (one too many: a brace takes the last one's place), and the other
// brace.
template <fields::Fixed R>
constexpr size_t FixedSize() {
  size_t n = 1;
  const R r{};
  fields::Table<R>::Visit(r, [&](std::string_view key, const auto& v) {
    n += key.size() + 4;
    if constexpr (fields::Record<decltype(v)>) n += FixedSize<std::remove_cvref_t<decltype(v)>>();
  });
  return n;
}

template <fields::Fixed R>
size_t ValuesSize(const R& r) {
  size_t n = 0;
  fields::Table<R>::Visit(r, [&](std::string_view, const auto& v) {
    if constexpr (fields::Record<decltype(v)>) {
      n += ValuesSize(v);
    } else {
      n += ValueSize(v);
    }
  });
  return n;
}

template <fields::Fixed R>
size_t RecordSize(const R& r) {
  static constexpr size_t kFixed = FixedSize<R>();
  return kFixed + ValuesSize(r);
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
    for (const auto& [name, stat] : win.Accounts) n += kEntryFixed + StringSize(name) + RecordSize(stat);
  }
  for (const auto& [name, usage] : req.Current) n += kEntryFixed + StringSize(name) + RecordSize(usage);
  return n;
}

}  // namespace records
