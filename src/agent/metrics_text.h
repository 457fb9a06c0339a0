// The text format's writing, shared by the families of the metrics file:
// one family at a time (HELP and TYPE lines, then its samples), appended to
// one string. Values are formatted in place: the file is rewritten at every
// tick with some twenty samples per account.
#pragma once

#include <cmath>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/json_writer.h"
#include "base/time.h"
#include "sampler/sampler.h"
#include "store/statusfile.h"

namespace agent::metrics {

class Text {
 public:
  explicit Text(std::string* out) : out_(*out) {}
  void Family(std::string_view name, std::string_view type, std::string_view help) {
    name_ = name;
    out_ += "# HELP ";
    out_ += name;
    out_ += ' ';
    out_ += help;
    out_ += "\n# TYPE ";
    out_ += name;
    out_ += ' ';
    out_ += type;
    out_ += '\n';
  }
  // labels: the inside of the braces, already escaped; empty for none.
  // more: labels after those, with their leading comma.
  void Uint(std::string_view labels, uint64_t v, std::string_view more = {}) {
    start(labels, more);
    fill(base::json::Writer::kMaxInt, [v](char* p) { return base::json::Writer::FormatUint(p, v); });
  }
  void Int(std::string_view labels, int64_t v, std::string_view more = {}) {
    start(labels, more);
    fill(base::json::Writer::kMaxInt + 1, [v](char* p) { return base::json::Writer::FormatInt(p, v); });
  }
  // The JSON writer's number text: whole numbers as integers (10000000,
  // not 1e+07), others in the shortest text that reads back as the same
  // double; the exposition format's own words for what JSON has none.
  void Num(std::string_view labels, double v, std::string_view more = {}) {
    start(labels, more);
    if (!std::isfinite(v)) {
      out_ += std::isnan(v) ? "NaN\n" : v > 0 ? "+Inf\n" : "-Inf\n";
      return;
    }
    fill(base::json::Writer::kMaxDouble, [v](char* p) { return base::json::Writer::FormatDouble(p, v); });
  }
  // A time as seconds since the epoch; 0 for the zero time.
  void Seconds(std::string_view labels, const base::Time& t) {
    if (t.IsZero())
      Uint(labels, 0);
    else
      Num(labels, static_cast<double>(t.sec) + t.nsec / 1e9);
  }
  // Microseconds as seconds.
  void Usec(std::string_view labels, uint64_t usec) { Num(labels, static_cast<double>(usec) / 1e6); }

 private:
  void start(std::string_view labels, std::string_view more) {
    out_ += name_;
    if (!labels.empty()) {
      out_ += '{';
      out_ += labels;
      out_ += more;
      out_ += '}';
    }
    out_ += ' ';
  }
  template <typename F>
  void fill(size_t max, F format) {
    const size_t len = out_.size();
    out_.resize_and_overwrite(len + max + 1, [&](char* p, size_t) {
      char* end = format(p + len);
      *end++ = '\n';
      return static_cast<size_t>(end - p);
    });
  }

  std::string& out_;
  std::string_view name_;
};

// One account with series in the file, and what the file says of it.
struct AccountRow {
  const store::StatusAcct* acct = nullptr;
  std::string labels;                       // account="...",uid="..."
  const sampler::Totals* totals = nullptr;  // none: nothing counted yet
  const base::Time* snapshot = nullptr;     // none: no fault snapshot
  int inForce = -1;                         // 1, 0, or -1: not limited by the daemon
};

}  // namespace agent::metrics
