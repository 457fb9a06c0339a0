#include "base/error.h"

#include <cctype>
#include <cstring>

namespace base {

std::string ErrnoText(int errnum) {
  char buf[256];
  // GNU strerror_r may return a static string instead of filling buf.
  std::string text = strerror_r(errnum, buf, sizeof buf);
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

Error PathError(std::string_view op, std::string_view path, int errnum) {
  std::string m(op);
  m += ' ';
  m += path;
  m += ": ";
  m += ErrnoText(errnum);
  return Error(std::move(m), errnum);
}

}  // namespace base
