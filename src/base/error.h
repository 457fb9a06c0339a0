// Errors are values. An Error carries one message; callers add context by
// wrapping ("parse /etc/varnholt/agent.json: ..."). No exception crosses a
// package boundary. An error that came from a system call also keeps its
// errno through every wrap, so callers test the cause, not the text.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <utility>

namespace base {

class Error {
 public:
  Error() = default;
  explicit Error(std::string message, int code = 0) : message_(std::move(message)), code_(code) {}
  const std::string& message() const { return message_; }
  // The errno the error came from; 0 when it did not come from one.
  int code() const { return code_; }

 private:
  std::string message_;
  int code_ = 0;
};

template <typename T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> Fail(std::string message) { return std::unexpected<Error>(Error(std::move(message))); }

// Wrap adds context in front of an error: "context: message".
inline Error Wrap(std::string_view context, const Error& err) {
  std::string m(context);
  m += ": ";
  m += err.message();
  return Error(std::move(m), err.code());
}

inline std::unexpected<Error> FailWrap(std::string_view context, const Error& err) {
  return std::unexpected<Error>(Wrap(context, err));
}

inline Status Ok() { return {}; }

// ErrnoText is strerror's text with a lower-case first letter, the form the
// system's messages take in this program ("no such file or directory").
std::string ErrnoText(int errnum);

// PathError formats a failed file operation: "open /x: permission denied".
Error PathError(std::string_view op, std::string_view path, int errnum);

}  // namespace base
