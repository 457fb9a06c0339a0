#include "base/tabwriter.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>

namespace {

std::string Tabulate(const std::string& text, base::TabWriter::Options opt) {
  std::ostringstream out;
  base::TabWriter w(out, opt);
  w.Write(text);
  EXPECT_TRUE(w.Flush());
  return out.str();
}

const base::TabWriter::Options kTable{.minwidth = 0, .padding = 2, .padchar = ' ', .alignRight = true};

TEST(TabWriter, RightAlignsColumnsCountingCharactersNotBytes) {
  // "∞" is three bytes but one character wide; "é" likewise two bytes.
  std::string got = Tabulate("USER\tlMEM\t\nbob\t∞\t\nrené\t512M\t\n", kTable);
  EXPECT_EQ(got, "  USER  lMEM\n"
                 "   bob     ∞\n"
                 "  rené  512M\n");
}

TEST(TabWriter, MinimumWidthAndTrailingText) {
  base::TabWriter::Options opt{.minwidth = 5, .padding = 1, .padchar = ' ', .alignRight = true};
  EXPECT_EQ(Tabulate("a\tb\tc\t\naaa\tbbb\tccc\t\naaaa\tbbbb\tcccc\t\n", opt), "    a    b    c\n"
                                                                               "  aaa  bbb  ccc\n"
                                                                               " aaaa bbbb cccc\n");
  // Text after the last tab belongs to no column and is written as is,
  // and so is an unterminated last line.
  EXPECT_EQ(Tabulate("x\ttail one\nyyyyyy\tt\nend", opt), "      xtail one\n yyyyyyt\nend");
}

TEST(TabWriter, ColumnsAreLocalToRunsOfLinesHavingTheCell) {
  // The b's and the d's are both second cells but belong to different
  // column blocks, because the line in between has no second cell.
  base::TabWriter::Options opt{.minwidth = 0, .padding = 1, .padchar = '.', .alignRight = true};
  EXPECT_EQ(Tabulate("a\tb\tc\naa\tbb\tcc\naaa\t\naaaa\tdddd\teeee\n", opt), "....a..bc\n"
                                                                             "...aa.bbcc\n"
                                                                             "..aaa\n"
                                                                             ".aaaa.ddddeeee\n");
  // A line without any tab ends every column above it.
  EXPECT_EQ(Tabulate("a\t\nbreak\nlonger\t\n", kTable), "  a\nbreak\n  longer\n");
}

TEST(TabWriter, LeftAlignmentPadsOnTheRight) {
  base::TabWriter::Options opt{.minwidth = 0, .padding = 1, .padchar = ' ', .alignRight = false};
  EXPECT_EQ(Tabulate("k\tv\nkey\tvalue\n", opt), "k   v\nkey value\n");
}

TEST(TabWriter, NothingReachesTheStreamBeforeFlushAndFailureIsReported) {
  std::ostringstream out;
  base::TabWriter w(out, kTable);
  w.Write("a\tb\t\n");
  EXPECT_EQ(out.str(), "");
  ASSERT_TRUE(w.Flush());
  EXPECT_EQ(out.str(), "  a  b\n");

  std::ostringstream broken;
  broken.setstate(std::ios::badbit);
  base::TabWriter f(broken, kTable);
  f.Write("a\t\n");
  auto st = f.Flush();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message().rfind("write: ", 0), 0u) << st.error().message();
}

}  // namespace
