#include "store/faultlog.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <expected>
#include <utility>

#include "base/fd.h"
#include "base/files.h"
#include "base/json_writer.h"
#include "base/quote.h"
#include "records/codec.h"
#include "records/decode.h"

namespace store {

namespace {

using base::json::Json;

void WriteProc(base::json::Writer& w, const sampler::SnapProc& p) {
  w.BeginObject();
  w.Key("pid");
  w.Int(p.PID);
  w.Key("cmd");
  w.String(p.Cmd);
  w.Key("cpu");
  w.Double(p.CPU);
  if (p.SinceStart) {
    w.Key("since_start");
    w.Bool(true);
  }
  w.Key("rss");
  w.Uint(p.RSS);
  w.Key("state");
  w.String(p.State);
  w.EndObject();
}

base::Status DecodeFaults(const Json& v, records::Faults* out) {
  std::initializer_list<std::string_view> names = {"cpu", "mem", "oom", "nproc", "ep", "io", "iops"};
  int64_t* fields[] = {&out->CPU, &out->Mem, &out->OOM, &out->NProc, &out->EP, &out->IO, &out->IOPS};
  return base::json::ForEachField(v, names, "faults", "Faults", [&](size_t i, const Json& f) {
    return base::json::DecodeInt(f, base::json::FieldPath("faults", names.begin()[i]), fields[i]);
  });
}

base::Status DecodeProc(const Json& v, sampler::SnapProc* p) {
  return base::json::ForEachField(v, {"pid", "cmd", "cpu", "since_start", "rss", "state"}, "procs", "SnapProc",
                                  [&](size_t i, const Json& f) {
                                    switch (i) {
                                      case 0: return base::json::DecodeInt(f, "procs.pid", &p->PID);
                                      case 1: return base::json::DecodeString(f, "procs.cmd", &p->Cmd);
                                      case 2: return base::json::DecodeFloat(f, "procs.cpu", &p->CPU);
                                      case 3: return base::json::DecodeBool(f, "procs.since_start", &p->SinceStart);
                                      case 4: return base::json::DecodeUint(f, "procs.rss", &p->RSS);
                                      default: return base::json::DecodeString(f, "procs.state", &p->State);
                                    }
                                  });
}

base::Status DecodeProcs(const Json& v, std::vector<sampler::SnapProc>* out) {
  if (!v.is_array()) return std::unexpected(base::json::TypeError(v, "procs", "[]SnapProc"));
  for (const Json& e : v) {
    sampler::SnapProc p;
    if (auto st = DecodeProc(e, &p); !st) return st;
    out->push_back(std::move(p));
  }
  return base::Ok();
}

base::Status DecodeTime(const Json& v, base::Time* out) {
  if (!v.is_string() || !base::ParseRFC3339(v.get_ref<const std::string&>(), out))
    return base::Fail("time: not an RFC 3339 time");
  return base::Ok();
}

// The last byte of the open file is a newline, or the file is empty.
bool EndsWithNewline(int fd, off_t size) {
  char last = '\n';
  return size == 0 || (::pread(fd, &last, 1, size - 1) == 1 && last == '\n');
}

base::Status WriteAllFd(int fd, const std::string& path, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(base::PathError("write", path, errno));
    data.remove_prefix(static_cast<size_t>(n));
  }
  return base::Ok();
}

// Whole lines of one file that decode; a missing file has none.
base::Status ReadLines(const std::string& path, std::vector<StoredSnapshot>* out) {
  auto data = base::ReadRegularFile(path, kFaultLogHalf + kMaxFaultRecord);
  if (!data && data.error().message() == base::PathError("open", path, ENOENT).message()) return base::Ok();
  if (!data) return std::unexpected(data.error());
  std::string_view rest = *data;
  while (!rest.empty()) {
    size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest.remove_prefix(nl == std::string_view::npos ? rest.size() : nl + 1);
    if (auto s = DecodeSnapshot(line)) out->push_back({std::move(*s), std::string(line)});
  }
  return base::Ok();
}

}  // namespace

std::string EncodeSnapshot(const sampler::Snapshot& s) {
  std::string out;
  base::json::Writer w(&out);
  w.BeginObject();
  w.Key("time");
  w.Time(s.At.UTC());
  w.Key("account");
  w.String(base::Cut(s.Account, kSnapshotName));
  w.Key("uid");
  w.Int(s.UID);
  w.Key("faults");
  records::WriteFaults(w, s.Faults);
  w.Key("usage");
  records::WriteUsage(w, s.Usage);
  w.Key("limits");
  records::WriteLimits(w, s.Limits);
  w.Key("interval_s");
  w.Double(s.Interval);
  // Throttling explains a CPU fault; other snapshots leave it out.
  if (s.Faults.CPU > 0) {
    w.Key("throttled_usec");
    w.Uint(s.ThrottledUsec);
    w.Key("throttled_pct");
    w.Double(s.ThrottledPct);
  }
  w.Key("procs");
  w.BeginArray();
  for (const auto& p : s.Procs) WriteProc(w, p);
  w.EndArray();
  w.EndObject();
  return out;
}

base::Result<sampler::Snapshot> DecodeSnapshot(std::string_view line) {
  auto doc = base::json::ParseDocument(line);
  if (!doc) return std::unexpected(doc.error());
  sampler::Snapshot s;
  bool timed = false;
  // Lines written before throttling was kept lack its keys: they read as 0.
  auto st = base::json::ForEachField(
      *doc,
      {"time", "account", "uid", "faults", "usage", "limits", "interval_s", "procs", "throttled_usec", "throttled_pct"},
      "", "Snapshot", [&](size_t i, const Json& f) -> base::Status {
        switch (i) {
          case 0: timed = true; return DecodeTime(f, &s.At);
          case 1: return base::json::DecodeString(f, "account", &s.Account);
          case 2: return base::json::DecodeInt(f, "uid", &s.UID);
          case 3: return DecodeFaults(f, &s.Faults);
          case 4: return records::DecodeUsage(f, &s.Usage);
          case 5: return records::DecodeLimits(f, &s.Limits);
          case 6: return base::json::DecodeFloat(f, "interval_s", &s.Interval);
          case 7: return DecodeProcs(f, &s.Procs);
          case 8: return base::json::DecodeUint(f, "throttled_usec", &s.ThrottledUsec);
          default: return base::json::DecodeFloat(f, "throttled_pct", &s.ThrottledPct);
        }
      });
  if (!st) return std::unexpected(st.error());
  if (!timed || !doc->is_object()) return base::Fail("snapshot without a time");
  return s;
}

base::Status AppendFaultLog(const std::string& path, const std::vector<std::string>& lines) {
  size_t next = 0;
  while (next < lines.size()) {
    // Read and write: the last byte is looked at before appending. Without
    // waiting, and a regular file only: a FIFO planted at the path would
    // hold the main loop (and SIGTERM with it) in open or write.
    base::Fd fd(::open(path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600));
    if (!fd.valid()) return std::unexpected(base::PathError("open", path, errno));
    struct stat st;
    if (::fstat(fd.get(), &st) != 0) return std::unexpected(base::PathError("stat", path, errno));
    if (!S_ISREG(st.st_mode)) return base::Fail("open " + path + ": not a regular file");
    // A file made before under another mode is not left readable by others.
    if ((st.st_mode & 07777) != 0600 && ::fchmod(fd.get(), 0600) != 0)
      return std::unexpected(base::PathError("chmod", path, errno));
    const uint64_t size = static_cast<uint64_t>(st.st_size);
    std::string data = EndsWithNewline(fd.get(), st.st_size) ? "" : "\n";  // after a torn line
    size_t taken = 0;
    // Whole lines while they fit; an empty file takes one whatever its size.
    while (next < lines.size() &&
           (size + data.size() + lines[next].size() + 1 <= kFaultLogHalf || size + data.size() == 0)) {
      data.append(lines[next++]).push_back('\n');
      taken++;
    }
    if (taken == 0) {
      // Full: the file becomes the older half and the next one begins.
      fd.Reset();
      if (::rename(path.c_str(), (path + ".1").c_str()) != 0)
        return std::unexpected(base::PathError("rename", path, errno));
      continue;
    }
    if (auto w = WriteAllFd(fd.get(), path, data); !w) return w;
  }
  return base::Ok();
}

base::Result<std::vector<StoredSnapshot>> ReadFaultLog(const std::string& path) {
  std::vector<StoredSnapshot> out;
  if (auto st = ReadLines(path + ".1", &out); !st) return std::unexpected(st.error());
  if (auto st = ReadLines(path, &out); !st) return std::unexpected(st.error());
  return out;
}

}  // namespace store
