#include "records/codec.h"

#include <sys/mman.h>

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <expected>
#include <optional>
#include <vector>

#include "records/decode.h"
#include "records/size_estimate.h"

namespace records {

namespace {

using base::json::Writer;

// The numeric records' keys, in order: one list per record serves both the
// general writer and the compact fast path below.
template <typename F>
constexpr void VisitFields(const Usage& u, F&& f) {
  f("cpu", u.CPU), f("mem", u.Mem), f("ep", u.EP), f("nproc", u.NProc), f("io", u.IO), f("iops", u.IOPS);
}
template <typename F>
constexpr void VisitFields(const Faults& x, F&& f) {
  f("cpu", x.CPU), f("mem", x.Mem), f("oom", x.OOM), f("nproc", x.NProc), f("ep", x.EP), f("io", x.IO),
      f("iops", x.IOPS);
}
template <typename F>
constexpr void VisitFields(const Limits& l, F&& f) {
  f("cpu_percent", l.CPUPercent), f("memory_mb", l.MemoryMB), f("tasks", l.Tasks), f("io_mbps", l.IOMBps),
      f("iops", l.IOPS), f("entry_procs", l.EntryProcs);
}
template <typename F>
constexpr void VisitFields(const Stat& s, F&& f) {
  f("avg", s.Avg), f("max", s.Max), f("faults", s.Faults), f("samples", s.Samples);
}

template <typename T>
concept Record = requires(const T& r) {
  VisitFields(r, [](std::string_view, const auto&) {});
};

// General path: token by token, any indentation.
void WriteValue(Writer& w, double v) { w.Double(v); }
void WriteValue(Writer& w, int64_t v) { w.Int(v); }
void WriteValue(Writer& w, uint64_t v) { w.Uint(v); }
template <Record R>
void WriteValue(Writer& w, const R& r);

template <Record R>
void WriteFields(Writer& w, const R& r) {
  w.BeginObject();
  VisitFields(r, [&](std::string_view key, const auto& v) {
    w.Key(key);
    WriteValue(w, v);
  });
  w.EndObject();
}

template <Record R>
void WriteValue(Writer& w, const R& r) {
  WriteFields(w, r);
}

// Compact path: the whole record into reserved space with no per-token
// bookkeeping. Keys are plain ASCII and need no escaping. It pays: a
// 120-window backlog of 2,000 accounts (report_bench) encoded at 0.46-0.58x
// of the to_chars floor with it and at 0.34-0.38x token by token, in the
// same run.
constexpr size_t MaxSize(double) { return Writer::kMaxDouble; }
constexpr size_t MaxSize(int64_t) { return Writer::kMaxInt; }
constexpr size_t MaxSize(uint64_t) { return Writer::kMaxInt; }
template <Record R>
constexpr size_t MaxSize(const R& r) {
  size_t n = 2;  // braces
  VisitFields(r, [&](std::string_view key, const auto& v) { n += key.size() + 4 + MaxSize(v); });
  return n;
}

char* Put(char* p, double v) { return Writer::FormatDouble(p, v); }
char* Put(char* p, int64_t v) { return Writer::FormatInt(p, v); }
char* Put(char* p, uint64_t v) { return Writer::FormatUint(p, v); }
template <Record R>
char* Put(char* p, const R& r) {
  *p++ = '{';
  bool first = true;
  // Inlined so that each key's copy is a fixed-size move.
  VisitFields(
      r, [&](std::string_view key, const auto& v) __attribute__((always_inline)) {
        if (!first) *p++ = ',';
        first = false;
        *p++ = '"';
        std::memcpy(p, key.data(), key.size());
        p += key.size();
        *p++ = '"';
        *p++ = ':';
        p = Put(p, v);
      });
  *p++ = '}';
  return p;
}

bool Finite(double v) { return std::isfinite(v); }
bool Finite(int64_t) { return true; }
bool Finite(uint64_t) { return true; }
template <Record R>
bool Finite(const R& r) {
  bool ok = true;
  VisitFields(r, [&](std::string_view, const auto& v) { ok = ok && Finite(v); });
  return ok;
}

// A non-finite float takes the general path, which records the failure.
template <Record R>
void WriteRecord(Writer& w, const R& r) {
  static constexpr size_t kMax = MaxSize(R{});
  if (w.compact() && Finite(r)) {
    w.Raw(kMax, [&](char* p) { return Put(p, r); });
  } else {
    WriteFields(w, r);
  }
}

void WriteStringList(Writer& w, const std::vector<std::string>& list) {
  w.BeginArray();
  for (const auto& s : list) w.String(s);
  w.EndArray();
}

void WriteOptionalList(Writer& w, const std::optional<std::vector<std::string>>& list) {
  if (list) {
    WriteStringList(w, *list);
  } else {
    w.Null();
  }
}

void WriteWindow(Writer& w, const Window& win) {
  w.BeginObject();
  w.Key("start");
  w.Time(win.Start);
  w.Key("end");
  w.Time(win.End);
  w.Key("accounts");
  w.BeginObject();
  for (const auto& [name, stat] : win.Accounts) {
    w.Key(name);
    WriteRecord(w, stat);
  }
  w.EndObject();
  w.EndObject();
}

void WriteInventory(Writer& w, const Inventory& inv) {
  w.BeginObject();
  w.Key("servers");
  w.BeginObject();
  for (const auto& [name, server] : inv.Servers) {
    w.Key(name);
    w.BeginObject();
    w.Key("installed");
    w.Bool(server.Installed);
    if (!server.Version.empty()) {
      w.Key("version");
      w.String(server.Version);
    }
    w.EndObject();
  }
  w.EndObject();
  w.Key("lsphp");
  WriteOptionalList(w, inv.LSPHP);
  w.Key("php_fpm");
  WriteOptionalList(w, inv.PHPFPM);
  w.EndObject();
}

void WriteTaskStatus(Writer& w, const Status& s) {
  w.BeginObject();
  w.Key("id");
  w.String(s.ID);
  w.Key("status");
  w.String(s.State);
  w.Key("log");
  w.String(s.Log);
  if (!s.Error.empty()) {
    w.Key("error");
    w.String(s.Error);
  }
  w.EndObject();
}

void WriteAccount(Writer& w, const Account& a) {
  w.BeginObject();
  w.Key("username");
  w.String(a.Username);
  w.Key("uid");
  w.Int(a.UID);
  w.Key("limits");
  WriteLimits(w, a.Limits);
  w.EndObject();
}

void WritePayload(Writer& w, const Payload& p) {
  w.BeginObject();
  w.Key("server");
  w.String(p.Server);
  w.Key("php");
  WriteOptionalList(w, p.PHP);
  w.Key("current");
  w.String(p.Current);
  if (!p.Serial.empty()) {
    w.Key("serial");
    w.String(p.Serial);
  }
  if (p.ReplaceOLS) {
    w.Key("replace_ols");
    w.Bool(true);
  }
  w.EndObject();
}

void WriteTask(Writer& w, const Task& t) {
  w.BeginObject();
  w.Key("id");
  w.String(t.ID);
  w.Key("type");
  w.String(t.Type);
  w.Key("payload");
  WritePayload(w, t.Payload);
  w.EndObject();
}

// The windows come from `spliced` when it is set, else from r.Windows.
void WriteRequest(Writer& w, std::string* out, const Request& r, const EncodedWindows* spliced) {
  w.BeginObject();
  w.Key("version");
  w.String(r.Version);
  w.Key("windows");
  w.BeginArray();
  if (spliced) {
    // Raw bytes behind the writer's back: it only needs to know whether the
    // array is empty to close it, and compact output does not even ask.
    WindowAppender a(out);
    if (spliced->append) spliced->append(a);
  } else {
    for (const auto& win : r.Windows) WriteWindow(w, win);
  }
  w.EndArray();
  w.Key("current");
  w.BeginObject();
  for (const auto& [name, usage] : r.Current) {
    w.Key(name);
    WriteUsage(w, usage);
  }
  w.EndObject();
  w.Key("moved");
  w.Uint(r.Moved);
  w.Key("placement");
  w.String(r.Placement);
  if (!r.IODevice.empty()) {
    w.Key("io_device");
    w.String(r.IODevice);
  }
  w.Key("inventory");
  WriteInventory(w, r.Inventory);
  if (!r.Tasks.empty()) {
    w.Key("tasks");
    w.BeginArray();
    for (const auto& t : r.Tasks) WriteTaskStatus(w, t);
    w.EndArray();
  }
  w.EndObject();
}

}  // namespace

void WriteUsage(Writer& w, const Usage& u) { WriteRecord(w, u); }
void WriteFaults(Writer& w, const Faults& f) { WriteRecord(w, f); }
void WriteLimits(Writer& w, const Limits& l) { WriteRecord(w, l); }

void WriteDesired(Writer& w, const Desired& d) {
  w.BeginObject();
  w.Key("enabled");
  w.Bool(d.Enabled);
  w.Key("accounts");
  if (d.Accounts) {
    w.BeginArray();
    for (const auto& a : *d.Accounts) WriteAccount(w, a);
    w.EndArray();
  } else {
    w.Null();
  }
  if (!d.Tasks.empty()) {
    w.Key("tasks");
    w.BeginArray();
    for (const auto& t : d.Tasks) WriteTask(w, t);
    w.EndArray();
  }
  if (d.ReportSeconds != 0) {
    w.Key("report_seconds");
    w.Int(d.ReportSeconds);
  }
  w.EndObject();
}

namespace {

// A body of many megabytes is written once, front to back, into fresh
// memory: huge pages fill it with a few hundred page faults instead of one
// per 4 KiB (a third of the time for an 80 MB backlog). Advice only; the
// kernel falls back to small pages when it has no huge ones.
void AdviseHugePages(const std::string& s) {
  constexpr uintptr_t kHuge = uintptr_t{2} << 20;
  if (s.capacity() < 8 * kHuge) return;
  uintptr_t begin = (reinterpret_cast<uintptr_t>(s.data()) + kHuge - 1) & ~(kHuge - 1);
  uintptr_t end = (reinterpret_cast<uintptr_t>(s.data()) + s.capacity()) & ~(kHuge - 1);
  if (end > begin) madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
}

base::Result<std::string> Encode(const Request& req, const EncodedWindows* spliced) {
  std::string out;
  // One allocation of about the final size keeps the peak memory of a large
  // backlog near the size of the body itself.
  out.reserve(EstimateRequestSize(req) + (spliced ? spliced->bytes : 0));
  AdviseHugePages(out);
  Writer w(&out);
  WriteRequest(w, &out, req, spliced);
  if (!w.ok()) return base::Fail(w.error());
  return out;
}

}  // namespace

void WindowAppender::Add(const std::function<bool(std::string& body)>& fill) {
  const size_t mark = out_->size();
  if (count_ > 0) out_->push_back(',');
  if (fill(*out_)) {
    count_++;
  } else {
    out_->resize(mark);
  }
}

base::Result<std::string> EncodeRequest(const Request& req) { return Encode(req, nullptr); }

base::Result<std::string> EncodeRequest(const Request& req, const EncodedWindows& windows) {
  return Encode(req, &windows);
}

base::Result<std::string> EncodeWindow(const Window& win) {
  std::string out;
  Writer w(&out);
  WriteWindow(w, win);
  if (!w.ok()) return base::Fail(w.error());
  return out;
}

base::Result<Desired> DecodeDesired(std::string_view body) {
  auto doc = base::json::ParseDocument(body);
  if (!doc) return std::unexpected(doc.error());
  Desired d;
  if (auto st = DecodeDesiredValue(*doc, &d); !st) return std::unexpected(st.error());
  return d;
}

}  // namespace records
