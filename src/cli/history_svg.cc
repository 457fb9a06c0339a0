// The history chart: plain SVG that any browser shows, one panel per
// resource with the average, the maximum and the limit over time, read at
// a point in time: time ticks and grid lines at round times, value ticks at
// round values in the table's units, the limit's value on its line, the
// periods with faults marked, and each period's figures as a tooltip.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "base/time.h"
#include "cli/format.h"
#include "cli/history.h"

namespace cli {

namespace {

constexpr int kWidth = 1100, kLeft = 80, kRight = 120, kPanel = 130, kGap = 40, kTop = 72;
constexpr char kAvgColour[] = "#1f5fbf", kMaxColour[] = "#e07b00", kLimitColour[] = "#c8201a";

std::string Xml(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      default: out += static_cast<unsigned char>(c) < 0x20 ? '?' : c;
    }
  }
  return out;
}

std::string Num(double v) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.1f", v);
  return buf;
}

// The local time of t, "2026-12-17T14:02:05" cut to `chars`.
std::string Clock(int64_t t, size_t from = 0, size_t chars = 16) {
  return base::FormatRFC3339Nano(base::Time{t, 0, 0, 0}.Local()).substr(from, chars);
}

// The fault counts a panel marks: memory takes the OOM kills as well.
int64_t PanelFaults(size_t panel, const records::Faults& f) {
  switch (panel) {
    case 0: return f.CPU;
    case 1: return f.Mem + f.OOM;
    case 2: return f.EP;
    case 3: return f.NProc;
    case 4: return f.IO;
    default: return f.IOPS;
  }
}

// A round step near span/target: 1, 2 or 5 times a power of ten, of
// `unit` (1024^k for bytes, so that the labels read 256M, not 268.4M).
double NiceStep(double span, double unit, int target) {
  const double raw = std::max(span / unit / target, 1e-9);
  const double p = std::pow(10, std::floor(std::log10(raw)));
  for (double m : {1.0, 2.0, 5.0, 10.0})
    if (m * p >= raw) return m * p * unit;
  return 10 * p * unit;
}

// Time ticks: the round step that gives at most ten ticks, on the local
// clock's round times.
int64_t TimeStep(int64_t span) {
  constexpr int64_t kSteps[] = {60,    120,   300,   600,   900,    1800,   3600,   7200,
                                10800, 21600, 43200, 86400, 172800, 604800, 2592000};
  for (int64_t s : kSteps)
    if (span / s <= 10) return s;
  return kSteps[std::size(kSteps) - 1];
}

// A limit as the panel set it: CPU in percent, IO in MB/s of 10^6 bytes
// (with the table's binary form beside it), the rest in the table's units.
std::string LimitText(const HistoryResource& r, size_t panel, const records::Limits& l) {
  if (r.limit(l) <= 0) return "none";
  if (panel == 0) return lim(l.CPUPercent, "%");
  if (panel == 4) return limIOPanel(l.IOMBps) + " (" + human(r.limit(l)) + "/s)";
  return r.cell(r.limit(l));
}

struct Frame {
  int64_t from, to;
  double w;
  double X(int64_t t) const {
    return kLeft + w * static_cast<double>(std::clamp(t, from, to) - from) / static_cast<double>(to - from);
  }
};

std::string Tooltip(const HistoryResource& r, const HistoryRow& row, size_t panel) {
  std::string text = Clock(row.point.t, 0, 19) + " (" + std::to_string(row.point.dur) + "s)  avg " +
                     r.cell(r.value(row.point.stat.Avg)) + "  max " + r.cell(r.value(row.point.stat.Max)) + "  limit " +
                     LimitText(r, panel, row.limits);
  if (int64_t n = PanelFaults(panel, row.point.stat.Faults); n > 0) text += "  faults " + std::to_string(n);
  return text;
}

void Panel(std::string& svg, size_t index, const std::vector<HistoryRow>& rows, const Frame& f, int top) {
  const HistoryResource& r = HistoryResources()[index];
  double top_value = 0;
  bool limited = false;
  for (const auto& row : rows) {
    top_value = std::max({top_value, r.value(row.point.stat.Max), r.limit(row.limits)});
    limited = limited || r.limit(row.limits) > 0;
  }
  const bool bytes = index == 1 || index == 4;
  double unit = 1;
  if (bytes)
    while (unit * 1024 <= top_value) unit *= 1024;
  const double step = NiceStep(top_value > 0 ? top_value * 1.05 : 1, unit, 4);
  const double ymax = std::max(step, std::ceil(top_value * 1.05 / step) * step);
  auto y = [&](double v) { return top + kPanel - kPanel * std::min(v, ymax) / ymax; };
  const std::string left = std::to_string(kLeft), right = Num(kLeft + f.w);
  svg += "<g class=\"panel\" id=\"panel-" + std::string(r.key) + "\">\n<text x=\"" + left + "\" y=\"" +
         std::to_string(top - 8) + "\" class=\"t\">" + Xml(r.title) + "</text>\n";
  svg += "<rect x=\"" + left + "\" y=\"" + std::to_string(top) + "\" width=\"" + Num(f.w) + "\" height=\"" +
         std::to_string(kPanel) + "\" class=\"p\"/>\n";
  // Value ticks and their grid lines.
  for (double v = 0; v <= ymax * 1.0001; v += step) {
    const std::string yy = Num(y(v));
    svg += "<line x1=\"" + left + "\" y1=\"" + yy + "\" x2=\"" + right + "\" y2=\"" + yy +
           "\" class=\"grid\"/><text x=\"" + std::to_string(kLeft - 6) + "\" y=\"" + Num(y(v) + 4) +
           "\" class=\"ytick\">" + Xml(r.cell(v)) + "</text>\n";
  }
  // Time grid lines (their labels run under the last panel).
  const int64_t ts = TimeStep(f.to - f.from);
  const int64_t offset = base::Time{f.from, 0, 0, 0}.Local().offset;
  for (int64_t t = f.from + ((ts - (f.from + offset) % ts) % ts + ts) % ts; t <= f.to; t += ts)
    svg += "<line x1=\"" + Num(f.X(t)) + "\" y1=\"" + std::to_string(top) + "\" x2=\"" + Num(f.X(t)) + "\" y2=\"" +
           std::to_string(top + kPanel) + "\" class=\"grid\"/>\n";
  // Periods with faults of this panel's class: a red band along the bottom.
  for (const auto& row : rows) {
    const int64_t n = PanelFaults(index, row.point.stat.Faults);
    if (n <= 0) continue;
    const double x0 = f.X(row.point.t), x1 = std::max(f.X(row.point.t + row.point.dur), x0 + 2);
    svg += "<rect x=\"" + Num(x0) + "\" y=\"" + std::to_string(top + kPanel - 6) + "\" width=\"" + Num(x1 - x0) +
           "\" height=\"6\" class=\"fault\"><title>" + Xml(Clock(row.point.t, 0, 19)) + ": " + std::to_string(n) +
           " fault(s)</title></rect>\n";
  }
  std::string avg, max, limit;
  double lastLimitY = 0;
  const records::Limits* lastLimits = nullptr;
  for (const auto& row : rows) {
    const int64_t mid = row.point.t + row.point.dur / 2;
    avg += Num(f.X(mid)) + "," + Num(y(r.value(row.point.stat.Avg))) + " ";
    max += Num(f.X(mid)) + "," + Num(y(r.value(row.point.stat.Max))) + " ";
    if (const double l = r.limit(row.limits); l > 0) {
      limit +=
          Num(f.X(row.point.t)) + "," + Num(y(l)) + " " + Num(f.X(row.point.t + row.point.dur)) + "," + Num(y(l)) + " ";
      lastLimits = &row.limits, lastLimitY = y(l);
    } else if (!limit.empty()) {
      svg += "<polyline points=\"" + limit + "\" class=\"lim\"/>\n";
      limit.clear();
    }
  }
  svg += "<polyline points=\"" + max + "\" class=\"max\"/>\n<polyline points=\"" + avg + "\" class=\"avg\"/>\n";
  if (!limit.empty()) svg += "<polyline points=\"" + limit + "\" class=\"lim\"/>\n";
  if (lastLimits != nullptr)
    svg += "<text x=\"" + Num(kLeft + f.w + 4) + "\" y=\"" + Num(lastLimitY + 4) + "\" class=\"limlabel\">limit " +
           Xml(LimitText(r, index, *lastLimits)) + "</text>\n";
  else if (!limited)
    svg += "<text x=\"" + Num(kLeft + f.w + 4) + "\" y=\"" + std::to_string(top + 12) +
           "\" class=\"nolimit\">no limit</text>\n";
  // A point per period with its figures as the tooltip.
  for (const auto& row : rows) {
    const int64_t mid = row.point.t + row.point.dur / 2;
    svg += "<circle cx=\"" + Num(f.X(mid)) + "\" cy=\"" + Num(y(r.value(row.point.stat.Max))) +
           "\" r=\"3\" class=\"pt\"><title>" + Xml(Tooltip(r, row, index)) + "</title></circle>\n";
  }
  svg += "</g>\n";
}

}  // namespace

std::string RenderSVG(const std::string& account, const std::vector<HistoryRow>& rows, int64_t from, int64_t to) {
  const auto& res = HistoryResources();
  const int height = kTop + static_cast<int>(res.size()) * (kPanel + kGap) + 24;
  // The span starts where the data does: a young node's few periods are
  // not squeezed against the right edge. What was asked for is said.
  const int64_t asked = from;
  if (!rows.empty()) from = std::max(from, rows.front().point.t);
  if (to <= from) to = from + 60;
  const Frame f{from, to, static_cast<double>(kWidth - kLeft - kRight)};
  std::string svg = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" +
                    std::to_string(kWidth) + "\" height=\"" + std::to_string(height) + "\" viewBox=\"0 0 " +
                    std::to_string(kWidth) + " " + std::to_string(height) + "\" font-family=\"sans-serif\">\n";
  svg += std::string("<style>.t{font-size:13px;font-weight:bold}.ytick{font-size:11px;text-anchor:end}") +
         ".xtick{font-size:11px;text-anchor:middle}.p{fill:#fafafa;stroke:#bbb}.grid{stroke:#e2e2e2;stroke-width:1}"
         ".avg{fill:none;stroke:" +
         kAvgColour + ";stroke-width:2}.max{fill:none;stroke:" + kMaxColour +
         ";stroke-width:1.2}.lim{fill:none;stroke:" + kLimitColour +
         ";stroke-width:1.5;stroke-dasharray:6 3}"
         ".limlabel{font-size:11px;fill:" +
         kLimitColour +
         "}.nolimit{font-size:11px;fill:#888}"
         ".fault{fill:" +
         kLimitColour + ";opacity:0.8}.pt{fill:" + kMaxColour +
         ";fill-opacity:0;stroke:none}.pt:hover{fill-opacity:1}.note{font-size:12px;fill:#555}</style>\n"
         "<rect width=\"100%\" height=\"100%\" fill=\"#fff\"/>\n";
  svg += "<text x=\"" + std::to_string(kLeft) + "\" y=\"20\" font-size=\"15\">" + Xml(account) + ": " + Clock(from) +
         " to " + Clock(to) + " — <tspan fill=\"" + kAvgColour + "\">average</tspan>, <tspan fill=\"" + kMaxColour +
         "\">maximum</tspan>, <tspan fill=\"" + kLimitColour + "\">limit</tspan> (dashed), <tspan fill=\"" +
         kLimitColour + "\">▬</tspan> periods with faults</text>\n";
  std::string note = "local time; hover a point for its period's figures";
  if (from > asked) note = "no data from " + Clock(asked) + " to " + Clock(from) + " (the chart starts there); " + note;
  svg += "<text x=\"" + std::to_string(kLeft) + "\" y=\"38\" class=\"note\" id=\"note\">" + Xml(note) + "</text>\n";
  int top = kTop;
  for (size_t i = 0; i < res.size(); i++) {
    Panel(svg, i, rows, f, top);
    top += kPanel + kGap;
  }
  // Time tick labels under the last panel.
  const int axis = top - kGap + 16;
  const int64_t ts = TimeStep(to - from);
  const int64_t offset = base::Time{from, 0, 0, 0}.Local().offset;
  for (int64_t t = from + ((ts - (from + offset) % ts) % ts + ts) % ts; t <= to; t += ts) {
    const std::string label =
        ts >= 86400 ? Clock(t, 5, 5) : ((t + offset) % 86400 == 0 ? Clock(t, 5, 5) : Clock(t, 11, 5));
    svg += "<text x=\"" + Num(f.X(t)) + "\" y=\"" + std::to_string(axis) + "\" class=\"xtick\">" + label + "</text>\n";
  }
  return svg + "</svg>\n";
}

}  // namespace cli
