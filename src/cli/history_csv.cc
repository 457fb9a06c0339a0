// The history's resources in one list, and the CSV form of its rows.
#include <algorithm>
#include <charconv>
#include <cstdint>
#include <string>
#include <vector>

#include "base/time.h"
#include "cli/format.h"
#include "cli/history.h"

namespace cli {

namespace {

template <typename T>
double NonNegative(T v) {
  return static_cast<double>(std::max<T>(v, 0));
}

// The shortest text that reads back as the same double.
std::string Number(double v) {
  char buf[32];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  return std::string(buf, r.ptr);
}

// A cell as RFC 4180 has it: quoted when it holds a comma, a quote or a
// line break. A text a spreadsheet would take for a formula (=, +, -, @)
// is quoted and led by an apostrophe: account names come from the panel.
std::string CsvCell(const std::string& s) {
  const bool formula = !s.empty() && (s[0] == '=' || s[0] == '+' || s[0] == '-' || s[0] == '@');
  if (!formula && s.find_first_of(",\"\r\n") == std::string::npos) return s;
  std::string out = formula ? "\"'" : "\"";
  for (char c : s) {
    if (c == '"') out += '"';
    out += c;
  }
  return out + "\"";
}

const char* const kLimitKeys[] = {"cpu_percent", "memory_mb", "tasks", "io_mbps", "iops", "entry_procs"};

}  // namespace

const std::vector<HistoryResource>& HistoryResources() {
  static const std::vector<HistoryResource> all = {
      {"CPU %", "CPU%", "cpu", [](const records::Usage& u) { return u.CPU; },
       [](const records::Limits& l) { return NonNegative(l.CPUPercent); }, [](double v) { return Fixed(v, 1); }},
      {"Memory", "MEM", "mem", [](const records::Usage& u) { return static_cast<double>(u.Mem); },
       [](const records::Limits& l) { return NonNegative(l.MemoryMB) * 1048576; }, [](double v) { return human(v); }},
      {"Entry processes", "EP", "ep", [](const records::Usage& u) { return static_cast<double>(u.EP); },
       [](const records::Limits& l) { return NonNegative(l.EntryProcs); }, [](double v) { return Fixed(v, 0); }},
      {"Tasks", "NPROC", "nproc", [](const records::Usage& u) { return static_cast<double>(u.NProc); },
       [](const records::Limits& l) { return NonNegative(l.Tasks); }, [](double v) { return Fixed(v, 0); }},
      {"IO per second", "IO/s", "io", [](const records::Usage& u) { return u.IO; },
       [](const records::Limits& l) { return NonNegative(l.IOMBps) * 1e6; }, [](double v) { return human(v); }},
      {"IOPS", "IOPS", "iops", [](const records::Usage& u) { return u.IOPS; },
       [](const records::Limits& l) { return NonNegative(l.IOPS); }, [](double v) { return Fixed(v, 0); }},
  };
  return all;
}

std::string CsvHeader() {
  std::string line = "account,start,seconds,samples";
  for (const auto& r : HistoryResources()) line += std::string(",") + r.key + "_avg," + r.key + "_max";
  for (const auto& [name, n] : FaultCounts({})) line += std::string(",faults_") + name;
  for (const char* k : kLimitKeys) line += std::string(",limit_") + k;
  return line + "\r\n";
}

std::string CsvRows(const std::string& account, const std::vector<HistoryRow>& rows) {
  std::string text;
  const std::string name = CsvCell(account);
  for (const auto& row : rows) {
    const store::Point& p = row.point;
    // Cell by cell: "," + string trips GCC 12's -Wrestrict false positive
    // at -O3.
    std::string line = name;
    auto cell = [&line](const std::string& v) {
      line += ',';
      line += v;
    };
    cell(base::FormatRFC3339Nano(base::Time{p.t, 0, 0, 0}));
    cell(std::to_string(p.dur));
    cell(std::to_string(p.stat.Samples));
    for (const auto& r : HistoryResources()) {
      cell(Number(r.value(p.stat.Avg)));
      cell(Number(r.value(p.stat.Max)));
    }
    for (const auto& [_, n] : FaultCounts(p.stat.Faults)) cell(std::to_string(n));
    const records::Limits& l = row.limits;
    for (int64_t v : {l.CPUPercent, l.MemoryMB, l.Tasks, l.IOMBps, l.IOPS, l.EntryProcs}) cell(std::to_string(v));
    text += line;
    text += "\r\n";
  }
  return text;
}

}  // namespace cli
