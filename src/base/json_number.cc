// Number texts of the JSON writer. Doubles (Writer::FormatDouble) get the
// shortest digits that read back to the same value (std::to_chars), laid out
// as plain decimal from 1e-6 up to 1e21 and with an exponent outside that
// range; integers std::to_chars too. (A digit writer of our own, eight
// digits a word at a time, was no faster: report_bench encoded at 0.42-0.52x
// of its floor with it and 0.46-0.58x with to_chars, in the same run.)
#include <charconv>
#include <cmath>
#include <cstdint>

#include "base/json_writer.h"

namespace base::json {

char* Writer::FormatLongUint(char* p, uint64_t v) { return std::to_chars(p, p + kMaxInt, v).ptr; }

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
