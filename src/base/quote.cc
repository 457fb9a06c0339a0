/*
 * Escapes, cuts, splits and parses text that may hold arbitrary bytes. DecodeUTF8 underlies the
 * escaping: AppendEscaped walks the text with it, and Quote and EscapeControls differ only in
 * which characters they keep. The splitting helpers return views into their input, which must
 * outlive them, while the escaping and cutting ones return new strings.
 */
#include "base/quote.h"

#include <charconv>
#include <cstdint>
#include <cstdio>
#include <system_error>

namespace base {

// The caller must pass i < s.size(). *cp is left alone when 0 is returned. Each continuation byte
// adds six bits: E2 82 AC starts with v = 2, becomes 0x82, then 0x20AC.
size_t DecodeUTF8(std::string_view s, size_t i, char32_t* cp) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  if (c < 0x80) {
    *cp = c;
    return 1;
  }
  size_t n;
  char32_t v;
  char32_t min;
  if ((c & 0xE0) == 0xC0) {
    n = 2, v = c & 0x1F, min = 0x80;
  } else if ((c & 0xF0) == 0xE0) {
    n = 3, v = c & 0x0F, min = 0x800;
  } else if ((c & 0xF8) == 0xF0) {
    n = 4, v = c & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  if (i + n > s.size()) return 0;
  for (size_t k = 1; k < n; k++) {
    if ((b(i + k) & 0xC0) != 0x80) return 0;
    v = (v << 6) | (b(i + k) & 0x3F);
  }
  // Rejects overlong forms (C0 80 decodes to 0, below the minimum 0x80), values beyond Unicode and
  // the UTF-16 surrogates.
  if (v < min || v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) return 0;
  *cp = v;
  return n;
}

bool IsLayoutControl(char32_t c) {
  return c == 0x200E || c == 0x200F || (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069) || c == 0x2028 ||
         c == 0x2029 || c == 0xFEFF;
}

// A space counts as printable, which is why LogValue tests for it separately.
bool IsPrintable(char32_t c) {
  if (c < 0x80) return c >= 0x20 && c < 0x7F;
  if (c < 0xA0) return false;
  return c != 0xAD && !IsLayoutControl(c);
}

namespace {

// The escape of one character that is not shown as it is: a backslash
// before the quote and the backslash, the short form for the common
// controls, else \x, \u or \U with the code point.
void AppendEscape(std::string& out, char32_t c) {
  char buf[16];
  switch (c) {
    case '"': out += "\\\""; return;
    case '\\': out += "\\\\"; return;
    case '\a': out += "\\a"; return;
    case '\b': out += "\\b"; return;
    case '\f': out += "\\f"; return;
    case '\n': out += "\\n"; return;
    case '\r': out += "\\r"; return;
    case '\t': out += "\\t"; return;
    case '\v': out += "\\v"; return;
    default:
      if (c < 0x80) {
        std::snprintf(buf, sizeof buf, "\\x%02x", static_cast<unsigned>(c));
      } else if (c < 0x10000) {
        std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(c));
      } else {
        std::snprintf(buf, sizeof buf, "\\U%08x", static_cast<unsigned>(c));
      }
      out += buf;
  }
}

// Walks s and appends each character as it is or, when keep(c) says no, as
// its escape; a byte that is not valid UTF-8 becomes \xNN.
template <typename Keep>
void AppendEscaped(std::string& out, std::string_view s, Keep keep) {
  char buf[8];
  for (size_t i = 0; i < s.size();) {
    char32_t c;
    size_t n = DecodeUTF8(s, i, &c);
    if (n == 0) {
      std::snprintf(buf, sizeof buf, "\\x%02x", static_cast<unsigned char>(s[i]));
      out += buf;
      // Only one byte is skipped, so decoding picks up again at the next valid sequence.
      i++;
      continue;
    }
    if (keep(c))
      out.append(s.substr(i, n));
    else
      AppendEscape(out, c);
    i += n;
  }
}

}  // namespace

std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  AppendEscaped(out, s, [](char32_t c) { return c != '"' && c != '\\' && IsPrintable(c); });
  out += '"';
  return out;
}

std::string EscapeControls(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  // The quote and backslash stay as they are, so a backslash already in the text can't be told
  // from one added here.
  AppendEscaped(out, s,
                [](char32_t c) { return c >= 0x20 && c != 0x7F && (c < 0x80 || c >= 0xA0) && !IsLayoutControl(c); });
  return out;
}

namespace {
bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }
}  // namespace

std::string Cut(std::string_view s, size_t max) {
  if (s.size() <= max) return std::string(s);
  size_t keep = max;
  // s[keep] is the first byte dropped; while it is a continuation byte the cut moves back, at most
  // three steps. With max 4, "abc" plus a three-byte character backs up to 3 and gives "abc...[6
  // bytes]".
  for (int back = 0; back < 3 && keep > 0 && (static_cast<unsigned char>(s[keep]) & 0xC0) == 0x80; back++) keep--;
  return std::string(s.substr(0, keep)) + "...[" + std::to_string(s.size()) + " bytes]";
}

std::string Redact(std::string_view text, std::string_view secret) {
  // An empty secret would match at 0 forever without shortening the text.
  if (secret.empty()) return std::string(text);
  std::string out;
  // The search resumes after each match, so matches don't overlap: "aa" in "aaa" gives
  // "[redacted]a".
  for (size_t at; (at = text.find(secret)) != std::string_view::npos; text.remove_prefix(at + secret.size()))
    out.append(text.substr(0, at)).append("[redacted]");
  return out.append(text);
}

std::string_view TrimSpace(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && IsSpace(s[b])) b++;
  while (e > b && IsSpace(s[e - 1])) e--;
  return s.substr(b, e - b);
}

std::vector<std::string_view> Fields(std::string_view s) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && IsSpace(s[i])) i++;
    size_t start = i;
    while (i < s.size() && !IsSpace(s[i])) i++;
    // After trailing white space start is already the end, and no empty field is added.
    if (i > start) out.push_back(s.substr(start, i - start));
  }
  return out;
}

bool ParseUint64(std::string_view s, uint64_t* out) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  // Overflow is reported through r.ec and leaves *out unchanged.
  auto r = std::from_chars(s.data(), s.data() + s.size(), *out);
  return r.ec == std::errc() && r.ptr == s.data() + s.size();
}

bool ParseInt64(std::string_view s, int64_t* out) {
  // std::from_chars accepts a leading '-' but not a '+', so the plus is removed first.
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  if (s.empty()) return false;
  size_t start = s[0] == '-' ? 1 : 0;
  if (start == s.size()) return false;
  for (size_t i = start; i < s.size(); i++)
    if (s[i] < '0' || s[i] > '9') return false;
  // The minus sign is parsed with the digits, so the smallest int64_t, whose magnitude doesn't fit
  // the type, still parses.
  auto r = std::from_chars(s.data(), s.data() + s.size(), *out);
  return r.ec == std::errc() && r.ptr == s.data() + s.size();
}

}  // namespace base
