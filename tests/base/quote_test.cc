#include "base/quote.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Text of outside origin shown on a terminal: every control is escaped,
// everything printable (non-ASCII included) is left as it is, and the result
// never holds a byte below 0x20, DEL or a C1 control.
TEST(EscapeControls, ControlsEscapedTextKept) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"alice", "alice"},
      {"", ""},
      {"a\x1b[2Jb", "a\\x1b[2Jb"},                           // clear screen
      {"\x1b]0;pwned\x07", "\\x1b]0;pwned\\a"},              // window title, BEL
      {"bob\r\nmallory 0 99.9", "bob\\r\\nmallory 0 99.9"},  // a fake row
      {"tab\there", "tab\\there"},                           // would split a table cell
      {std::string("nul\0x", 5), "nul\\x00x"},
      {"del\x7f", "del\\x7f"},
      {"csi\xc2\x9b"
       "2J",
       "csi\\u009b2J"},  // C1 CSI as UTF-8
      {"bad\x9b"
       "2J",
       "bad\\x9b2J"},  // a lone byte, 8-bit CSI
      {"caf\xc3\xa9 \xe2\x88\x9e \"q\" back\\slash", "caf\xc3\xa9 \xe2\x88\x9e \"q\" back\\slash"},
  };
  for (const auto& c : cases) {
    std::string got = base::EscapeControls(c.in);
    EXPECT_EQ(got, c.want) << base::Quote(c.in);
    for (size_t i = 0; i < got.size(); i++) {
      auto b = static_cast<unsigned char>(got[i]);
      EXPECT_TRUE(b >= 0x20 && b != 0x7f) << base::Quote(c.in) << " byte " << i;
      if (b == 0xc2 && i + 1 < got.size()) {
        EXPECT_GE(static_cast<unsigned char>(got[i + 1]), 0xa0);
      }
    }
  }
}

TEST(Quote, SharesTheEscapes) {
  EXPECT_EQ(base::Quote("a\"b\\c\x1b\n\xc2\x9b\xff\xc3\xa9\xe2\x80\xa8"),
            "\"a\\\"b\\\\c\\x1b\\n\\u009b\\xff\xc3\xa9\\u2028\"");
  EXPECT_EQ(base::Quote(""), "\"\"");
}

}  // namespace
