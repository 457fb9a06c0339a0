// Encoding a full report backlog: 120 windows of 2,000 active accounts plus
// their current usage (about 79 MB of JSON).
//
// Printed against references measured in the same run:
//   floor     the encoder's own bytes, written the cheapest way: walking the
//             same records, each number with std::to_chars as the encoder
//             formats it, everything between two numbers (keys, names, times,
//             punctuation) copied from a template cut out of the encoder's
//             output, into a fresh buffer of the exact size. Checked byte for
//             byte against the encoder before it is timed. (goal: >= 0.8x)
//   numbers   only the numbers, std::to_chars into a reused buffer, no keys
//             or structure: for reference, it writes less than the body
//   nlohmann  nlohmann-json's dump() of the same document, the DOM built
//             beforehand and not timed (goal: >= 1.5x)
//   nlohmann, DOM built from the records and dumped: both timed, as a
//             program encoding the report with nlohmann-json would
//             (goal: >= 15x)
// and the extra peak heap while encoding, over the body size (goal: <= 1.3).
// No encoder beats the floor: the floor's own figures against the peers are
// printed beside, and bound what a goal against a peer can ask (the floor
// wrote the body at 2.0x to 3.7x a ready DOM's dump on a shared machine, so
// the dump's goal is 1.5x).
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <new>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "goal.h"
#include "records/codec.h"
#include "records/size_estimate.h"

// Heap accounting for the peak-memory figure: every operator new/delete of
// the program goes through these counters. (The replacement operators are
// malloc/free based by design; GCC cannot see that they pair up.)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
namespace {
std::atomic<size_t> g_heap{0};
std::atomic<size_t> g_peak{0};

void* Track(void* p) {
  if (!p) throw std::bad_alloc();
  size_t now = g_heap.fetch_add(malloc_usable_size(p)) + malloc_usable_size(p);
  size_t peak = g_peak.load();
  while (now > peak && !g_peak.compare_exchange_weak(peak, now)) {
  }
  return p;
}
void Untrack(void* p) {
  if (p) g_heap.fetch_sub(malloc_usable_size(p));
  free(p);
}
}  // namespace

void* operator new(size_t n) { return Track(malloc(n)); }
void* operator new[](size_t n) { return Track(malloc(n)); }
void operator delete(void* p) noexcept { Untrack(p); }
void operator delete[](void* p) noexcept { Untrack(p); }
void operator delete(void* p, size_t) noexcept { Untrack(p); }
void operator delete[](void* p, size_t) noexcept { Untrack(p); }

namespace {

using records::Request;

constexpr int kWindows = 120;
constexpr int kAccounts = 2000;

// Figures of the shape a real sampler produces: rates and averages are
// full-precision doubles, memory and counts integers, faults mostly zero.
records::Usage RandomUsage(std::mt19937_64& rng) {
  std::uniform_real_distribution<double> cpu(0, 400), io(0, 5e7), iops(0, 3000);
  std::uniform_int_distribution<uint64_t> mem(1 << 20, 4ull << 30);
  std::uniform_int_distribution<int64_t> small(0, 60);
  return records::Usage{cpu(rng), mem(rng), small(rng) / 10, small(rng), io(rng), iops(rng)};
}

const Request& BigRequest() {
  static const Request req = [] {
    std::mt19937_64 rng(42);
    Request r;
    r.Version = "1.0.3";
    r.Placement = "events";
    std::vector<std::string> names;
    for (int i = 0; i < kAccounts; i++) {
      char name[32];
      snprintf(name, sizeof name, "acct%05d", i * 7 + 1000);
      names.push_back(name);
    }
    std::uniform_int_distribution<int64_t> fault(0, 40);
    for (int w = 0; w < kWindows; w++) {
      records::Window win;
      win.Start = base::Time{1740830400 + w * 60LL, 0, 0, 0};
      win.End = base::Time{1740830460 + w * 60LL, 0, 0, 0};
      for (const auto& n : names) {
        records::Stat s{RandomUsage(rng), RandomUsage(rng), {}, 12};
        int64_t f = fault(rng);
        s.Faults = records::Faults{f > 35 ? f : 0, 0, 0, f > 38 ? 1 : 0, 0, 0, 0};
        win.Accounts.emplace(n, s);
      }
      r.Windows.push_back(std::move(win));
    }
    for (const auto& n : names) r.Current[n] = RandomUsage(rng);
    for (const char* s : {"nginx", "apache", "nginx-apache", "openlitespeed", "litespeed"})
      r.Inventory.Servers[s] = records::Server{s[0] == 'n', s[0] == 'n' ? "1.26.1" : ""};
    r.Inventory.PHPFPM = std::vector<std::string>{"8.1", "8.3"};
    return r;
  }();
  return req;
}

size_t BodySize() {
  static const size_t n = records::EncodeRequest(BigRequest())->size();
  return n;
}

size_t g_extraPeak = 0;  // the worst of BM_Encode's iterations

double PeakOverBody() { return static_cast<double>(g_extraPeak) / static_cast<double>(BodySize()); }

void BM_Encode(benchmark::State& state) {
  const Request& r = BigRequest();
  size_t& extra_peak = g_extraPeak;
  for (auto _ : state) {
    size_t base = g_heap.load();
    g_peak.store(base);
    auto out = records::EncodeRequest(r);
    extra_peak = std::max(extra_peak, g_peak.load() - base);
    benchmark::DoNotOptimize(out->data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * BodySize()));
  state.counters["body_MB"] = static_cast<double>(BodySize()) / 1e6;
  state.counters["peak_x_body"] = static_cast<double>(extra_peak) / static_cast<double>(BodySize());
}

// The size-estimate pass alone (part of BM_Encode): one walk over every
// account, which buys the single right-sized allocation.
void BM_EstimateOnly(benchmark::State& state) {
  const Request& r = BigRequest();
  for (auto _ : state) benchmark::DoNotOptimize(records::EstimateRequestSize(r));
  state.counters["estimate_x_body"] =
      static_cast<double>(records::EstimateRequestSize(r)) / static_cast<double>(BodySize());
}

// The floor: only the numbers, each followed by one separator byte.
template <typename T>
inline char* Num(char* p, T v) {
  p = std::to_chars(p, p + 32, v).ptr;
  *p++ = ',';
  return p;
}
inline char* UsageNums(char* p, const records::Usage& u) {
  p = Num(p, u.CPU);
  p = Num(p, u.Mem);
  p = Num(p, u.EP);
  p = Num(p, u.NProc);
  p = Num(p, u.IO);
  return Num(p, u.IOPS);
}

void BM_Floor(benchmark::State& state) {
  const Request& r = BigRequest();
  std::vector<char> buf(BodySize());
  for (auto _ : state) {
    char* p = buf.data();
    for (const auto& w : r.Windows) {
      for (const auto& [name, s] : w.Accounts) {
        p = UsageNums(p, s.Avg);
        p = UsageNums(p, s.Max);
        const auto& f = s.Faults;
        for (int64_t v : {f.CPU, f.Mem, f.OOM, f.NProc, f.EP, f.IO, f.IOPS, s.Samples}) p = Num(p, v);
      }
    }
    for (const auto& [name, u] : r.Current) p = UsageNums(p, u);
    benchmark::DoNotOptimize(p);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * BodySize()));
}

// The encoder's output cut at its numbers: the text between two numbers (and
// before the first, after the last) as offsets into the body. Numbers are
// found outside strings.
struct Template {
  std::string body;
  std::vector<std::pair<size_t, size_t>> texts;  // offset, length; one more than the numbers
};

Template CutAtNumbers(std::string body) {
  Template t;
  size_t start = 0;
  bool inString = false;
  for (size_t i = 0; i < body.size(); i++) {
    const char c = body[i];
    if (inString) {
      if (c == '\\') i++;
      if (c == '"') inString = false;
      continue;
    }
    if (c == '"') {
      inString = true;
    } else if (c == '-' || (c >= '0' && c <= '9')) {
      t.texts.emplace_back(start, i - start);
      while (i < body.size() && std::strchr("0123456789.eE+-", body[i]) != nullptr) i++;
      start = i--;
    }
  }
  t.texts.emplace_back(start, body.size() - start);
  t.body = std::move(body);
  return t;
}

const Template& EncoderTemplate() {
  static const Template t = CutAtNumbers(*records::EncodeRequest(BigRequest()));
  return t;
}

// Writes the template's texts with the record's numbers between them, in the
// order the encoder writes them.
class SameBytes {
 public:
  SameBytes(const Template& t, char* out) : t_(t), p_(out) {}
  template <typename T>
  void Num(T v) {
    Text();
    if constexpr (std::is_floating_point_v<T>)
      p_ = std::to_chars(p_, p_ + 32, v, std::chars_format::fixed).ptr;  // the encoder's plain decimal
    else
      p_ = std::to_chars(p_, p_ + 32, v).ptr;
  }
  void Usage(const records::Usage& u) { Num(u.CPU), Num(u.Mem), Num(u.EP), Num(u.NProc), Num(u.IO), Num(u.IOPS); }
  // The text after the last number; the end of the output.
  char* End() {
    Text();
    return k_ == t_.texts.size() ? p_ : nullptr;
  }

 private:
  void Text() {
    if (k_ >= t_.texts.size()) return;  // more numbers than the encoder wrote: End() says so
    const auto [at, n] = t_.texts[k_++];
    std::memcpy(p_, t_.body.data() + at, n);
    p_ += n;
  }
  const Template& t_;
  char* p_;
  size_t k_ = 0;
};

// The floor's body: its end, or nullptr when the numbers did not match the
// template's count.
char* WriteFloor(const Request& r, const Template& t, char* out) {
  SameBytes w(t, out);
  for (const auto& win : r.Windows)
    for (const auto& [name, s] : win.Accounts) {
      w.Usage(s.Avg);
      w.Usage(s.Max);
      const auto& f = s.Faults;
      for (int64_t v : {f.CPU, f.Mem, f.OOM, f.NProc, f.EP, f.IO, f.IOPS}) w.Num(v);
      w.Num(s.Samples);
    }
  for (const auto& [name, u] : r.Current) w.Usage(u);
  w.Num(r.Moved);
  return w.End();
}

// The floor writes exactly the encoder's bytes, or it is no floor.
bool FloorWritesTheEncodersBytes() {
  const Template& t = EncoderTemplate();
  std::vector<char> buf(t.body.size() + 64);
  char* end = WriteFloor(BigRequest(), t, buf.data());
  return end != nullptr && std::string_view(buf.data(), static_cast<size_t>(end - buf.data())) == t.body;
}

void BM_FloorSameBytes(benchmark::State& state) {
  const Request& r = BigRequest();
  const Template& t = EncoderTemplate();
  for (auto _ : state) {
    // A fresh buffer each time, as the encoder's body is (uninitialised: the
    // pages are first touched by the writes).
    std::unique_ptr<char[]> buf(new char[t.body.size() + 64]);
    benchmark::DoNotOptimize(WriteFloor(r, t, buf.get()));
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * BodySize()));
}

void BM_NlohmannDump(benchmark::State& state) {
  // The same document as a DOM (parsed from our own output, so keys, order
  // and values match); only dump() is timed.
  auto doc = nlohmann::ordered_json::parse(*records::EncodeRequest(BigRequest()));
  for (auto _ : state) {
    std::string out = doc.dump();
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * BodySize()));
}

// The report as a program would write it with nlohmann-json: the records
// into an ordered_json (our key order), then dump(); both are timed.
using J = nlohmann::ordered_json;

J ToJson(const records::Usage& u) {
  return J{{"cpu", u.CPU}, {"mem", u.Mem}, {"ep", u.EP}, {"nproc", u.NProc}, {"io", u.IO}, {"iops", u.IOPS}};
}

J ToJson(const records::Stat& s) {
  const auto& f = s.Faults;
  J faults{{"cpu", f.CPU}, {"mem", f.Mem}, {"oom", f.OOM},  {"nproc", f.NProc},
           {"ep", f.EP},   {"io", f.IO},   {"iops", f.IOPS}};
  return J{{"avg", ToJson(s.Avg)}, {"max", ToJson(s.Max)}, {"faults", std::move(faults)}, {"samples", s.Samples}};
}

J ToJson(const Request& r) {
  J doc = J::object();
  doc["version"] = r.Version;
  J& windows = doc["windows"] = J::array();
  for (const auto& w : r.Windows) {
    J win{{"start", base::FormatRFC3339Nano(w.Start)}, {"end", base::FormatRFC3339Nano(w.End)}};
    J& accounts = win["accounts"] = J::object();
    for (const auto& [name, stat] : w.Accounts) accounts[name] = ToJson(stat);
    windows.push_back(std::move(win));
  }
  J& current = doc["current"] = J::object();
  for (const auto& [name, usage] : r.Current) current[name] = ToJson(usage);
  doc["moved"] = r.Moved;
  doc["placement"] = r.Placement;
  J servers = J::object();
  for (const auto& [name, server] : r.Inventory.Servers) {
    J& s = servers[name] = J{{"installed", server.Installed}};
    if (!server.Version.empty()) s["version"] = server.Version;
  }
  auto list = [](const auto& l) { return l ? J(*l) : J(nullptr); };
  doc["inventory"] =
      J{{"servers", std::move(servers)}, {"lsphp", list(r.Inventory.LSPHP)}, {"php_fpm", list(r.Inventory.PHPFPM)}};
  return doc;
}

void BM_NlohmannBuildDump(benchmark::State& state) {
  const Request& r = BigRequest();
  // The same document as ours, value for value.
  if (ToJson(r) != J::parse(*records::EncodeRequest(r))) {
    state.SkipWithError("the nlohmann document differs from ours");
    return;
  }
  for (auto _ : state) {
    std::string out = ToJson(r).dump();
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * BodySize()));
}

BENCHMARK(BM_Encode)->Unit(benchmark::kMillisecond)->MinTime(2);
BENCHMARK(BM_EstimateOnly)->Unit(benchmark::kMillisecond)->MinTime(1);
BENCHMARK(BM_FloorSameBytes)->Unit(benchmark::kMillisecond)->MinTime(2);
BENCHMARK(BM_Floor)->Unit(benchmark::kMillisecond)->MinTime(2);
BENCHMARK(BM_NlohmannDump)->Unit(benchmark::kMillisecond)->MinTime(2);
BENCHMARK(BM_NlohmannBuildDump)->Unit(benchmark::kMillisecond)->MinTime(2);

// Keeps each benchmark's CPU time per iteration to print the ratios (CPU
// time, because the machines running this are shared and wall time drifts).
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& r : runs)
      if (r.run_type == Run::RT_Iteration) seconds_[r.benchmark_name()] = r.cpu_accumulated_time / r.iterations;
    ConsoleReporter::ReportRuns(runs);
  }
  // Time of the benchmark whose name starts with prefix; 0 when not run.
  double Seconds(const std::string& prefix) const {
    for (const auto& [name, s] : seconds_)
      if (name.starts_with(prefix)) return s;
    return 0;
  }

 private:
  std::map<std::string, double> seconds_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (!FloorWritesTheEncodersBytes()) {
    std::printf("report_bench: could not measure: the floor does not write the encoder's bytes\n");
    return 1;
  }
  RatioReporter rep;
  benchmark::RunSpecifiedBenchmarks(&rep);
  const double enc = rep.Seconds("BM_Encode"), floor = rep.Seconds("BM_FloorSameBytes");
  const double numbers = rep.Seconds("BM_Floor/"), nl = rep.Seconds("BM_NlohmannDump");
  const double nlb = rep.Seconds("BM_NlohmannBuildDump"), est = rep.Seconds("BM_EstimateOnly");
  if (enc <= 0 || floor <= 0 || numbers <= 0 || nl <= 0 || nlb <= 0) {
    std::printf("report_bench: could not measure: a benchmark did not run\n");
    return 1;
  }
  std::printf("\nbody %.1f MB; encode %.0f MB/s, %.0f ms; the floor %.0f ms\n", static_cast<double>(BodySize()) / 1e6,
              static_cast<double>(BodySize()) / 1e6 / enc, enc * 1e3, floor * 1e3);
  std::printf("size estimate: %.0f%% of the encode time\n", 100 * est / enc);
  std::printf("the floor against the references: %.2fx the numbers alone, %.1fx a ready DOM's dump, "
              "%.1fx nlohmann build + dump\n",
              numbers / floor, nl / floor, nlb / floor);
  std::printf("encode vs the numbers alone (to_chars, reused buffer; less than the body): %.2fx\n", numbers / enc);
  benchgoal::AtLeast("encode vs the floor (the same bytes by to_chars and copies, fresh buffer) >= 0.8x", "%.2fx",
                     floor / enc, 0.8);
  benchgoal::AtLeast("encode vs nlohmann-json dump of a ready DOM >= 1.5x", "%.2fx", nl / enc, 1.5);
  benchgoal::AtLeast("encode vs nlohmann-json ordered_json built from the records, then dump >= 15x", "%.1fx",
                     nlb / enc, 15);
  benchgoal::AtMost("extra peak heap while encoding <= 1.3x the body", "%.2fx", PeakOverBody(), 1.3);
  benchmark::Shutdown();
  return 0;
}
