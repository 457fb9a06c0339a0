/*
 * Writes report records as JSON text and turns a controller's answer back into a Desired.
 * EncodeRequest puts a Writer on one string and lets WriteRequest walk the request, each record's
 * function emitting one complete object inside whatever its caller has open. DecodeDesired goes
 * the other way in two steps, ParseDocument for the syntax and DecodeDesiredValue for the fields.
 * The keys written here and the names matched in decode.cc must stay equal, because the reader
 * skips a key it does not know without an error.
 */
#include "report/codec.h"

#include "report/decode.h"
#include "report/size_estimate.h"

namespace report {

namespace {

using base::json::Writer;

void WriteStringList(Writer& w, const std::vector<std::string>& list) {
  w.BeginArray();
  for (const auto& s : list) w.String(s);
  w.EndArray();
}

// An unset list becomes null and an empty one becomes []. DecodeStringList keeps the difference:
// null leaves its target as it was, [] stores an empty list.
void WriteOptionalList(Writer& w, const std::optional<std::vector<std::string>>& list) {
  if (list) {
    WriteStringList(w, *list);
  } else {
    w.Null();
  }
}

void WriteStat(Writer& w, const Stat& s) {
  w.BeginObject();
  w.Key("avg");
  WriteUsage(w, s.Avg);
  w.Key("max");
  WriteUsage(w, s.Max);
  w.Key("faults");
  WriteFaults(w, s.Faults);
  w.Key("samples");
  w.Int(s.Samples);
  w.EndObject();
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
    WriteStat(w, stat);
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
    // An empty version drops its key, while lsphp and php_fpm below are written even when unset,
    // as null.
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
  // Only true is ever written: a missing key leaves DecodePayload's target at the value it had, so
  // false needs no text.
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

// windows and current are present even when empty, as [] and {}; io_device and tasks are left out
// when empty.
void WriteRequest(Writer& w, const Request& r) {
  w.BeginObject();
  w.Key("version");
  w.String(r.Version);
  w.Key("windows");
  w.BeginArray();
  for (const auto& win : r.Windows) WriteWindow(w, win);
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

// The writer calls follow the field types, which the reader enforces: mem is unsigned and
// DecodeUint refuses a negative number, and iops is a double here but an integer in WriteFaults
// and WriteLimits.
void WriteUsage(Writer& w, const Usage& u) {
  w.BeginObject();
  w.Key("cpu");
  w.Double(u.CPU);
  w.Key("mem");
  w.Uint(u.Mem);
  w.Key("ep");
  w.Int(u.EP);
  w.Key("nproc");
  w.Int(u.NProc);
  w.Key("io");
  w.Double(u.IO);
  w.Key("iops");
  w.Double(u.IOPS);
  w.EndObject();
}

void WriteFaults(Writer& w, const Faults& f) {
  w.BeginObject();
  w.Key("cpu");
  w.Int(f.CPU);
  w.Key("mem");
  w.Int(f.Mem);
  w.Key("oom");
  w.Int(f.OOM);
  w.Key("nproc");
  w.Int(f.NProc);
  w.Key("ep");
  w.Int(f.EP);
  w.Key("io");
  w.Int(f.IO);
  w.Key("iops");
  w.Int(f.IOPS);
  w.EndObject();
}

void WriteLimits(Writer& w, const Limits& l) {
  w.BeginObject();
  w.Key("cpu_percent");
  w.Int(l.CPUPercent);
  w.Key("memory_mb");
  w.Int(l.MemoryMB);
  w.Key("tasks");
  w.Int(l.Tasks);
  w.Key("io_mbps");
  w.Int(l.IOMBps);
  w.Key("iops");
  w.Int(l.IOPS);
  w.Key("entry_procs");
  w.Int(l.EntryProcs);
  w.EndObject();
}

// An unset accounts list is written as null, so that it stays distinct from an empty one. Empty
// tasks and a report_seconds of 0 are dropped instead.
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

base::Result<std::string> EncodeRequest(const Request& req) {
  std::string out;
  // One allocation of about the final size keeps the peak memory of a large
  // backlog near the size of the body itself.
  out.reserve(EstimateRequestSize(req));
  Writer w(&out);
  WriteRequest(w, req);
  // The write functions return nothing, so a failure shows only here; the partial text is then
  // dropped and the writer's error returned.
  if (!w.ok()) return base::Fail(w.error());
  return out;
}

// Nothing is required of the answer beyond valid JSON of the right types: a body of null or {}
// gives a default Desired. On a type error the half-filled d is discarded.
base::Result<Desired> DecodeDesired(std::string_view body) {
  auto doc = ParseDocument(body);
  if (!doc) return std::unexpected(doc.error());
  Desired d;
  if (auto st = DecodeDesiredValue(*doc, &d); !st) return std::unexpected(st.error());
  return d;
}

}  // namespace report
