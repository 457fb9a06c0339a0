#include "base/tabwriter.h"

#include <algorithm>
#include <cerrno>
#include <utility>

#include "base/quote.h"

namespace base {

namespace {

size_t CharCount(std::string_view s) {
  size_t n = 0;
  for (size_t i = 0; i < s.size(); n++) {
    char32_t cp;
    size_t len = DecodeUTF8(s, i, &cp);
    i += len == 0 ? 1 : len;
  }
  return n;
}

// Cuts text at tabs; the piece after the last tab is the line's last cell.
std::vector<std::string_view> SplitCells(std::string_view line) {
  std::vector<std::string_view> cells;
  size_t start = 0;
  for (size_t tab; (tab = line.find('\t', start)) != std::string_view::npos; start = tab + 1)
    cells.push_back(line.substr(start, tab - start));
  cells.push_back(line.substr(start));
  return cells;
}

}  // namespace

// Sizes the column at depth widths.size() for each run of lines in
// [line0, line1) that has a cell there, then recurses into the next column
// for that run; lines without the cell are written with the widths known
// so far. This is what makes columns local to a block of lines.
void TabWriter::Format(const std::vector<Line>& lines, size_t line0, size_t line1, std::vector<size_t>& widths,
                       std::string& out) const {
  const size_t column = widths.size();
  for (size_t i = line0; i < line1; i++) {
    if (column + 1 >= lines[i].size()) continue;
    WriteLines(lines, line0, i, widths, out);
    line0 = i;
    size_t width = static_cast<size_t>(opt_.minwidth);
    for (; i < line1 && column + 1 < lines[i].size(); i++)
      width = std::max(width, lines[i][column].width + static_cast<size_t>(opt_.padding));
    widths.push_back(width);
    Format(lines, line0, i, widths, out);
    widths.pop_back();
    line0 = i;
    i--;  // the loop's increment moves on to the line that ended the run
  }
  WriteLines(lines, line0, line1, widths, out);
}

void TabWriter::WriteLines(const std::vector<Line>& lines, size_t line0, size_t line1,
                           const std::vector<size_t>& widths, std::string& out) const {
  for (size_t i = line0; i < line1; i++) {
    const Line& line = lines[i];
    for (size_t j = 0; j < line.size(); j++) {
      const Cell& c = line[j];
      size_t pad = j < widths.size() && widths[j] > c.width ? widths[j] - c.width : 0;
      if (opt_.alignRight) out.append(pad, opt_.padchar);
      out.append(c.text);
      if (!opt_.alignRight) out.append(pad, opt_.padchar);
    }
    if (i + 1 < lines.size()) out.push_back('\n');
  }
}

Status TabWriter::Flush() {
  std::vector<Line> lines;
  std::string_view rest = buf_;
  while (true) {
    size_t nl = rest.find('\n');
    Line line;
    for (std::string_view text : SplitCells(rest.substr(0, nl))) line.push_back(Cell{text, CharCount(text)});
    lines.push_back(std::move(line));
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  std::string text;
  std::vector<size_t> widths;
  Format(lines, 0, lines.size(), widths, text);
  buf_.clear();
  return WriteAll(out_, text);
}

Status WriteAll(std::ostream& out, std::string_view text) {
  errno = 0;  // a stream keeps no reason of its own; the last system call's is the best there is
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
  out.flush();
  if (!out) return Fail("write: " + (errno != 0 ? ErrnoText(errno) : std::string("output stream failed")));
  return Ok();
}

}  // namespace base
