#include "records/codec.h"

#include <sys/mman.h>

#include <cstdint>
#include <expected>

#include "records/decode.h"
#include "records/fields.h"
#include "records/size_estimate.h"

namespace records {

namespace {

using base::json::Writer;

void WriteWindow(Writer& w, const Window& win) {
  w.BeginObject();
  w.Key("start");
  w.Time(win.Start);
  w.Key("end");
  w.Time(win.End);
  w.Key("accounts");
  fields::Write(w, win.Accounts);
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
  fields::Write(w, inv.LSPHP);
  w.Key("php_fpm");
  fields::Write(w, inv.PHPFPM);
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
  fields::Write(w, r.Current);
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

void WriteUsage(Writer& w, const Usage& u) { fields::Write(w, u); }
void WriteFaults(Writer& w, const Faults& f) { fields::Write(w, f); }
void WriteLimits(Writer& w, const Limits& l) { fields::Write(w, l); }
void WriteDesired(Writer& w, const Desired& d) { fields::Write(w, d); }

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
