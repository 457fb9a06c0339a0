// An elastic tab-stop writer for the operator tables. Hand-written because
// the table layout is part of the operator interface and scripts read it.
//
// Text is buffered until Flush. Each line is cut into cells at tabs; a cell
// ends at its tab, and the text after the last tab of a line is not part of
// any column and is written as is. A column is a run of adjacent lines that
// all have a cell at that position: a line without that cell ends the run,
// and the next run is sized on its own. A column is as wide as its widest
// cell, counted in characters (UTF-8 code points; each invalid byte counts
// as one), plus the padding, and never narrower than minwidth. Cells are
// padded with padchar on the right, or on the left when aligning right.
//
// Not thread-safe; one writer per table.
#pragma once

#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace base {

class TabWriter {
 public:
  struct Options {
    int minwidth = 0;
    int padding = 0;
    char padchar = ' ';
    bool alignRight = false;
  };

  TabWriter(std::ostream& out, Options opt) : out_(out), opt_(opt) {}

  // Buffers text; nothing reaches the stream before Flush.
  void Write(std::string_view text) { buf_.append(text); }

  // Aligns everything buffered, writes it and flushes the stream. The error
  // is the stream's failure ("write: ..."). The buffer is emptied either way.
  Status Flush();

 private:
  struct Cell {
    std::string_view text;
    size_t width = 0;  // in characters
  };
  using Line = std::vector<Cell>;

  void Format(const std::vector<Line>& lines, size_t line0, size_t line1, std::vector<size_t>& widths,
              std::string& out) const;
  void WriteLines(const std::vector<Line>& lines, size_t line0, size_t line1, const std::vector<size_t>& widths,
                  std::string& out) const;

  std::ostream& out_;
  const Options opt_;
  std::string buf_;
};

// Writes text and flushes the stream; the error is "write: " and the
// system's reason when the stream fails.
Status WriteAll(std::ostream& out, std::string_view text);

}  // namespace base
