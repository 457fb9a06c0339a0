// `faults -summary`: who hit their limits, from the history.
#include <algorithm>
#include <array>
#include <cstdint>
#include <expected>
#include <sstream>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/files.h"
#include "base/json_writer.h"
#include "base/quote.h"
#include "base/tabwriter.h"
#include "cli/faults.h"
#include "cli/format.h"
#include "cli/history.h"

namespace cli {

namespace {

constexpr std::array<const char*, 7> kClasses = {"cpu", "mem", "oom", "nproc", "ep", "io", "iops"};

struct ClassSum {
  int64_t count = 0, first = 0, last = 0;  // last: the end of the last period with one
};

struct AccountSum {
  std::string account;
  int64_t total = 0;
  std::array<ClassSum, 7> classes{};
  int64_t first = 0, last = 0;
};

std::array<int64_t, 7> Counts(const report::Faults& f) { return {f.CPU, f.Mem, f.OOM, f.NProc, f.EP, f.IO, f.IOPS}; }

// Adds one period (they come oldest first).
void Add(std::unordered_map<std::string, AccountSum>& by, const store::FaultPoint& p) {
  {
    AccountSum& a = by[p.account];
    a.account = p.account;
    auto counts = Counts(p.faults);
    for (size_t i = 0; i < counts.size(); i++) {
      if (counts[i] <= 0) continue;
      ClassSum& c = a.classes[i];
      if (c.count == 0) c.first = p.t;
      c.count = store::SaturatingAdd(c.count, counts[i]), c.last = p.t + p.dur;
      if (a.total == 0) a.first = p.t;
      a.total = store::SaturatingAdd(a.total, counts[i]), a.last = p.t + p.dur;
    }
  }
}

// Worst first; of equal totals by name.
std::vector<AccountSum> Sorted(std::unordered_map<std::string, AccountSum>& by) {
  std::vector<AccountSum> out;
  for (auto& [_, a] : by)
    if (a.total > 0) out.push_back(std::move(a));
  std::sort(out.begin(), out.end(), [](const auto& x, const auto& y) {
    return x.total != y.total ? x.total > y.total : x.account < y.account;
  });
  return out;
}

std::string Table(const std::vector<AccountSum>& sums) {
  std::ostringstream text;
  base::TabWriter tw(text, {.minwidth = 0, .padding = 2, .padchar = ' ', .alignRight = false});
  tw.Write("ACCOUNT\tFAULTS\tCPU\tMEM\tOOM\tNPROC\tEP\tIO\tIOPS\tFIRST\tLAST\n");
  for (const auto& a : sums) {
    std::string line = base::EscapeControls(a.account) + "\t" + std::to_string(a.total);
    // Appended piece by piece: "\t" + string trips GCC 12's -Wrestrict
    // false positive at -O3.
    for (const auto& c : a.classes) {
      line += '\t';
      line += c.count ? std::to_string(c.count) : std::string("-");
    }
    tw.Write(line + "\t" + LocalTime(a.first) + "\t" + LocalTime(a.last) + "\n");
  }
  (void)tw.Flush();  // into memory: cannot fail
  return text.str();
}

std::string Json(const std::vector<AccountSum>& sums, int64_t from, int64_t to) {
  std::string out;
  base::json::Writer w(&out, 2);
  w.BeginObject();
  w.Key("since"), w.Time(base::Time{from, 0, 0, 0});
  w.Key("until"), w.Time(base::Time{to, 0, 0, 0});
  w.Key("accounts"), w.BeginArray();
  for (const auto& a : sums) {
    w.BeginObject();
    w.Key("account"), w.String(a.account);
    w.Key("faults"), w.Int(a.total);
    w.Key("classes"), w.BeginObject();
    for (size_t i = 0; i < kClasses.size(); i++) {
      if (a.classes[i].count == 0) continue;
      w.Key(kClasses[i]), w.BeginObject();
      w.Key("count"), w.Int(a.classes[i].count);
      w.Key("first"), w.Time(base::Time{a.classes[i].first, 0, 0, 0});
      w.Key("last"), w.Time(base::Time{a.classes[i].last, 0, 0, 0});
      w.EndObject();
    }
    w.EndObject();
    w.EndObject();
  }
  w.EndArray();
  w.EndObject();
  return out + "\n";
}

}  // namespace

base::Status FaultSummary(const std::string& configPath, int64_t from, int64_t to, bool json, std::ostream& out) {
  auto cfg = config::Load(configPath);
  if (!cfg) return std::unexpected(cfg.error());
  auto h = OpenHistory(**cfg);
  if (!h) return std::unexpected(h.error());
  auto res = PickRes(**h, from);
  if (!res) return base::FailWrap("read history", res.error());
  std::unordered_map<std::string, AccountSum> by;
  auto st = (*h)->Faults(*res, from, to, [&](const store::FaultPoint& p) { Add(by, p); });
  if (!st) return base::FailWrap("read history", st.error());
  auto sums = Sorted(by);
  if (json) return base::WriteAll(out, Json(sums, from, to));
  if (sums.empty()) return base::WriteAll(out, "no faults since " + LocalTime(from) + "\n");
  return base::WriteAll(out, Table(sums));
}

}  // namespace cli
