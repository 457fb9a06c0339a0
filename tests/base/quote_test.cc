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
      // Layout controls: a right-to-left override would show "php 0099" as
      // "9900 php"; isolates, marks, separators and the BOM likewise.
      {"a\xe2\x80\xaephp 0099", "a\\u202ephp 0099"},
      {"\xe2\x80\x8e\xe2\x80\x8f", "\\u200e\\u200f"},
      {"\xe2\x80\xaa\xe2\x80\xab\xe2\x80\xac\xe2\x80\xad", "\\u202a\\u202b\\u202c\\u202d"},
      {"\xe2\x81\xa6x\xe2\x81\xa7y\xe2\x81\xa8z\xe2\x81\xa9", "\\u2066x\\u2067y\\u2068z\\u2069"},
      {"l\xe2\x80\xa8p\xe2\x80\xa9", "l\\u2028p\\u2029"},
      {"\xef\xbb\xbf"
       "bom",
       "\\ufeffbom"},
      // Neighbours of the ranges stay as they are.
      {"\xe2\x80\x8d\xe2\x80\xaf\xe2\x81\xa5\xe2\x81\xaa", "\xe2\x80\x8d\xe2\x80\xaf\xe2\x81\xa5\xe2\x81\xaa"},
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
  EXPECT_EQ(base::Quote("a\"b\\c\x1b\n\xc2\x9b\xff\xc3\xa9\xe2\x80\xa8\xe2\x80\xae"),
            "\"a\\\"b\\\\c\\x1b\\n\\u009b\\xff\xc3\xa9\\u2028\\u202e\"");
  EXPECT_EQ(base::Quote(""), "\"\"");
}

}  // namespace
