// The history chart: plain SVG that any browser shows, one panel per
// resource with the average, the maximum and the limit line over time.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/format.h"
#include "cli/history.h"

namespace cli {

namespace {

constexpr int kWidth = 1100, kLeft = 80, kRight = 20, kPanel = 130, kGap = 34, kTop = 40;

struct Resource {
  const char* title;
  std::function<double(const records::Usage&)> value;
  std::function<double(const records::Limits&)> limit;  // 0: none
  std::function<std::string(double)> label;
};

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

std::string Clock(int64_t t) {
  std::string s = base::FormatRFC3339Nano(base::Time{t, 0, 0, 0}.Local());
  return s.substr(0, 16);  // "2026-12-17T14:02"
}

const std::vector<Resource>& Resources() {
  static const std::vector<Resource> all = {
      {"CPU %", [](const records::Usage& u) { return u.CPU; },
       [](const records::Limits& l) { return static_cast<double>(std::max<int64_t>(l.CPUPercent, 0)); },
       [](double v) { return Fixed(v, 0) + "%"; }},
      {"Memory", [](const records::Usage& u) { return static_cast<double>(u.Mem); },
       [](const records::Limits& l) { return static_cast<double>(std::max<int64_t>(l.MemoryMB, 0)) * 1048576; },
       [](double v) { return human(v); }},
      {"Entry processes", [](const records::Usage& u) { return static_cast<double>(u.EP); },
       [](const records::Limits& l) { return static_cast<double>(std::max<int64_t>(l.EntryProcs, 0)); },
       [](double v) { return Fixed(v, 0); }},
      {"Tasks", [](const records::Usage& u) { return static_cast<double>(u.NProc); },
       [](const records::Limits& l) { return static_cast<double>(std::max<int64_t>(l.Tasks, 0)); },
       [](double v) { return Fixed(v, 0); }},
      {"IO per second", [](const records::Usage& u) { return u.IO; },
       [](const records::Limits& l) { return static_cast<double>(std::max<int64_t>(l.IOMBps, 0)) * 1e6; },
       [](double v) { return human(v) + "/s"; }},
      {"IOPS", [](const records::Usage& u) { return u.IOPS; },
       [](const records::Limits& l) { return static_cast<double>(std::max<int64_t>(l.IOPS, 0)); },
       [](double v) { return Fixed(v, 0); }},
  };
  return all;
}

void Panel(std::string& svg, const Resource& r, const std::vector<HistoryRow>& rows, int64_t from, int64_t to,
           int top) {
  double ymax = 0;
  for (const auto& row : rows) ymax = std::max({ymax, r.value(row.point.stat.Max), r.limit(row.limits)});
  ymax = ymax > 0 ? ymax * 1.1 : 1;
  const double span = static_cast<double>(std::max<int64_t>(to - from, 1));
  const double w = kWidth - kLeft - kRight;
  auto x = [&](int64_t t) { return kLeft + w * static_cast<double>(std::clamp(t, from, to) - from) / span; };
  auto y = [&](double v) { return top + kPanel - kPanel * std::min(v, ymax) / ymax; };
  svg += "<text x=\"" + std::to_string(kLeft) + "\" y=\"" + std::to_string(top - 8) + "\" class=\"t\">" + r.title +
         "</text>\n";
  svg += "<rect x=\"" + std::to_string(kLeft) + "\" y=\"" + std::to_string(top) + "\" width=\"" + Num(w) +
         "\" height=\"" + std::to_string(kPanel) + "\" class=\"p\"/>\n";
  svg += "<text x=\"" + std::to_string(kLeft - 6) + "\" y=\"" + std::to_string(top + 10) + "\" class=\"y\">" +
         Xml(r.label(ymax)) + "</text><text x=\"" + std::to_string(kLeft - 6) + "\" y=\"" +
         std::to_string(top + kPanel) + "\" class=\"y\">0</text>\n";
  std::string avg, max, limit;
  for (const auto& row : rows) {
    const int64_t mid = row.point.t + row.point.dur / 2;
    avg += Num(x(mid)) + "," + Num(y(r.value(row.point.stat.Avg))) + " ";
    max += Num(x(mid)) + "," + Num(y(r.value(row.point.stat.Max))) + " ";
    if (const double l = r.limit(row.limits); l > 0)
      limit +=
          Num(x(row.point.t)) + "," + Num(y(l)) + " " + Num(x(row.point.t + row.point.dur)) + "," + Num(y(l)) + " ";
  }
  svg += "<polyline points=\"" + max + "\" class=\"max\"/>\n<polyline points=\"" + avg + "\" class=\"avg\"/>\n";
  if (!limit.empty()) svg += "<polyline points=\"" + limit + "\" class=\"lim\"/>\n";
}

}  // namespace

std::string RenderSVG(const std::string& account, const std::vector<HistoryRow>& rows, int64_t from, int64_t to) {
  const auto& res = Resources();
  const int height = kTop + static_cast<int>(res.size()) * (kPanel + kGap) + 20;
  std::string svg = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" +
                    std::to_string(kWidth) + "\" height=\"" + std::to_string(height) + "\" viewBox=\"0 0 " +
                    std::to_string(kWidth) + " " + std::to_string(height) + "\" font-family=\"sans-serif\">\n";
  svg += "<style>.t{font-size:13px;font-weight:bold}.y{font-size:11px;text-anchor:end}.x{font-size:11px}"
         ".p{fill:#fafafa;stroke:#ccc}.avg{fill:none;stroke:#1f6fd1;stroke-width:1.5}"
         ".max{fill:none;stroke:#9cc3f0;stroke-width:1}.lim{fill:none;stroke:#d12f1f;stroke-width:1.5;"
         "stroke-dasharray:6 3}</style>\n<rect width=\"100%\" height=\"100%\" fill=\"#fff\"/>\n";
  svg += "<text x=\"" + std::to_string(kLeft) + "\" y=\"20\" font-size=\"15\">" + Xml(account) + ": " + Clock(from) +
         " to " + Clock(to) +
         " — <tspan fill=\"#1f6fd1\">average</tspan>, <tspan fill=\"#7aaee8\">maximum</tspan>, "
         "<tspan fill=\"#d12f1f\">limit</tspan></text>\n";
  int top = kTop + 14;
  for (const auto& r : res) {
    Panel(svg, r, rows, from, to, top);
    top += kPanel + kGap;
  }
  const int axis = top - kGap + 16;
  svg += "<text x=\"" + std::to_string(kLeft) + "\" y=\"" + std::to_string(axis) + "\" class=\"x\">" + Clock(from) +
         "</text><text x=\"" + std::to_string(kWidth - kRight) + "\" y=\"" + std::to_string(axis) +
         "\" class=\"x\" text-anchor=\"end\">" + Clock(to) + "</text>\n</svg>\n";
  return svg;
}

}  // namespace cli
