// Text helpers shared by log lines and error messages.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace base {

// Quote writes s as a double-quoted literal with backslash escapes for the
// quote, the backslash, control and non-printable characters and invalid
// UTF-8 (the "%q" form used in messages and log values).
std::string Quote(std::string_view s);

// EscapeControls writes s with its control characters (C0, DEL, C1), its
// layout controls (IsLayoutControl) and invalid UTF-8 bytes escaped as Quote
// escapes them ("\x1b", "\n", "\u009b", "\u202e") and everything else as
// it is, unquoted: for text of outside origin on an operator's terminal, so
// that it cannot move the cursor, clear the screen, start a line of its own
// or reverse how the rest of a row reads.
std::string EscapeControls(std::string_view s);

// Whether c is an invisible character that changes how the text around it
// is laid out: the bidirectional marks, embeddings, overrides and isolates
// (U+200E/F, U+202A-202E, U+2066-2069), the line and paragraph separators
// (U+2028/9) and the byte order mark (U+FEFF).
bool IsLayoutControl(char32_t c);

// A practical stand-in for Unicode's printable test: ASCII graphics and
// space, and every non-ASCII code point outside the C1 controls, the soft
// hyphen and the layout controls.
bool IsPrintable(char32_t c);

// Cut returns s whole when it is at most max bytes long; else its first
// max bytes (fewer, so as not to split a UTF-8 sequence) followed by
// "...[N bytes]", N being the whole size: for values of outside origin that
// must not grow a log line or a record without bound.
std::string Cut(std::string_view s, size_t max);

// TrimSpace removes ASCII white space at both ends.
std::string_view TrimSpace(std::string_view s);

// Redact replaces every occurrence of secret in text by "[redacted]"; an
// empty secret changes nothing.
std::string Redact(std::string_view text, std::string_view secret);

// Fields splits at runs of ASCII white space.
std::vector<std::string_view> Fields(std::string_view s);

// Decodes one UTF-8 sequence at s[i]; returns its length, or 0 for a byte
// that does not start a valid sequence. *cp receives the code point.
size_t DecodeUTF8(std::string_view s, size_t i, char32_t* cp);

// Parsers of decimal integers over the whole text; false on anything else
// (sign, space, overflow).
bool ParseUint64(std::string_view s, uint64_t* out);
bool ParseInt64(std::string_view s, int64_t* out);  // optional leading '-' or '+'

}  // namespace base
