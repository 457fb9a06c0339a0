/*
 * Appends JSON text to out_ as the calls come, working out commas and indentation from stack_,
 * which has one Level for each open array or object. Key, Open and the number writers first call
 * Value, which writes the separator due; Key sets after_key_ so that the value behind it gets
 * none. Close needs a matching Open, as it reads the top of stack_.
 */
#include "base/json_writer.h"

#include <cmath>

#include "base/quote.h"

namespace base::json {

namespace {

// Bytes that need more than a plain copy: controls, '"', '\\', '<', '>',
// '&', and every non-ASCII byte (checked for UTF-8 validity and U+2028/9).
constexpr bool NeedsWork(unsigned char c) {
  return c < 0x20 || c == '"' || c == '\\' || c == '<' || c == '>' || c == '&' || c >= 0x80;
}

// Filled at compile time, so the test for each byte is one lookup.
struct WorkTable {
  bool t[256];
  constexpr WorkTable() : t() {
    for (int i = 0; i < 256; i++) t[i] = NeedsWork(static_cast<unsigned char>(i));
  }
};
constexpr WorkTable kWork;

const char kHex[] = "0123456789abcdef";

}  // namespace

void Writer::AppendString(std::string* out, std::string_view s) {
  out->push_back('"');
  // start is the first byte not yet copied, so a run of plain bytes goes out in one append.
  size_t i = 0, start = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (!kWork.t[c]) {
      i++;
      continue;
    }
    if (c >= 0x80) {
      char32_t cp;
      size_t n = DecodeUTF8(s, i, &cp);
      if (n != 0 && cp != 0x2028 && cp != 0x2029) {
        i += n;
        continue;
      }
      out->append(s.data() + start, i - start);
      // Only one byte is replaced, so decoding resumes at the very next one, and two undecodable
      // bytes in a row give two escapes.
      if (n == 0) {
        out->append("\\ufffd");
        i++;
      } else {
        out->append(cp == 0x2028 ? "\\u2028" : "\\u2029");
        i += n;
      }
      start = i;
      continue;
    }
    out->append(s.data() + start, i - start);
    switch (c) {
      case '"': out->append("\\\""); break;
      case '\\': out->append("\\\\"); break;
      case '\n': out->append("\\n"); break;
      case '\r': out->append("\\r"); break;
      case '\t': out->append("\\t"); break;
      case '\b': out->append("\\b"); break;
      case '\f': out->append("\\f"); break;
      default: {
        char e[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 15]};
        out->append(e, 6);
      }
    }
    i++;
    start = i;
  }
  out->append(s.data() + start, s.size() - start);
  out->push_back('"');
}

void Writer::AppendDouble(std::string* out, double v) {
  char buf[kMaxDouble];
  out->append(buf, FormatDouble(buf, v));
}

void Writer::Newline(size_t depth) {
  out_->push_back('\n');
  out_->append(depth * static_cast<size_t>(indent_), ' ');
}

void Writer::Value() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (stack_.empty()) return;
  Level& l = stack_.back();
  if (l.count++ > 0) out_->push_back(',');
  if (indent_ > 0) Newline(stack_.size());
}

void Writer::Key(std::string_view k) {
  Value();
  AppendString(out_, k);
  out_->push_back(':');
  if (indent_ > 0) out_->push_back(' ');
  after_key_ = true;
}

void Writer::Open(char c) {
  Value();
  out_->push_back(c);
  stack_.push_back(Level{});
}

void Writer::Close(char c) {
  // Read before the pop: an empty level closes on the same line, as [] or {}, while otherwise the
  // bracket goes on a new line indented for the level outside.
  bool empty = stack_.back().count == 0;
  stack_.pop_back();
  if (indent_ > 0 && !empty) Newline(stack_.size());
  out_->push_back(c);
}

void Writer::Int(int64_t v) {
  Value();
  char buf[kMaxInt];
  out_->append(buf, FormatInt(buf, v));
}

void Writer::Uint(uint64_t v) {
  Value();
  char buf[kMaxInt];
  out_->append(buf, FormatUint(buf, v));
}

void Writer::Double(double v) {
  Value();
  if (!std::isfinite(v)) {
    // The first such value is the one reported; null keeps the text well formed.
    if (error_.empty())
      error_ = std::string("json: unsupported value: ") + (std::isnan(v) ? "NaN" : v > 0 ? "+Inf" : "-Inf");
    out_->append("null");
    return;
  }
  AppendDouble(out_, v);
}

}  // namespace base::json
