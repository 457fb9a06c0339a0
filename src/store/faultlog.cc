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
#include "records/fields.h"

namespace store {

namespace {

// The time of a snapshot, in UTC; anything but an RFC 3339 text fails.
struct SnapshotTime {
  static void Write(base::json::Writer& w, const base::Time& t) { w.Time(t.UTC()); }
  static base::Status Read(const base::json::Json& v, std::string_view, base::Time* out) {
    if (!v.is_string() || !base::ParseRFC3339(v.get_ref<const std::string&>(), out))
      return base::Fail("time: not an RFC 3339 time");
    return base::Ok();
  }
};

// The account name, cut to kSnapshotName bytes as it is written.
struct SnapshotName {
  static void Write(base::json::Writer& w, const std::string& name) { w.String(base::Cut(name, kSnapshotName)); }
  static base::Status Read(const base::json::Json& v, std::string_view path, std::string* out) {
    return base::json::DecodeString(v, path, out);
  }
};

}  // namespace

}  // namespace store

template <>
struct records::fields::Table<sampler::SnapProc> {
  static constexpr std::string_view kType = "SnapProc";
  template <typename S, typename F>
  static void Visit(S& p, F&& f) {
    f("pid", p.PID), f("cmd", p.Cmd), f("cpu", p.CPU), f("since_start", OmitEmpty{p.SinceStart}), f("rss", p.RSS),
        f("state", p.State);
  }
};

// Throttling explains a CPU fault; other snapshots leave it out, and lines
// written before it was kept lack it (it reads as 0). A line without a time
// is no snapshot.
template <>
struct records::fields::Table<sampler::Snapshot> {
  static constexpr std::string_view kType = "Snapshot";
  static constexpr uint64_t kTimeSeen = 1;  // the first field
  template <typename S, typename F>
  static void Visit(S& s, F&& f) {
    const bool unthrottled = s.Faults.CPU <= 0;
    f("time", Use<store::SnapshotTime>(s.At)), f("account", Use<store::SnapshotName>(s.Account)), f("uid", s.UID),
        f("faults", s.Faults), f("usage", s.Usage), f("limits", s.Limits), f("interval_s", s.Interval),
        f("throttled_usec", OmitIf{s.ThrottledUsec, unthrottled}),
        f("throttled_pct", OmitIf{s.ThrottledPct, unthrottled}), f("procs", Appended{s.Procs});
  }
};

namespace store {

namespace {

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
  auto data = base::ReadOwnFile(path, kFaultLogHalf + kMaxFaultRecord);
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
  records::fields::Write(w, s);
  return out;
}

base::Result<sampler::Snapshot> DecodeSnapshot(std::string_view line) {
  auto doc = base::json::ParseDocument(line);
  if (!doc) return std::unexpected(doc.error());
  sampler::Snapshot s;
  uint64_t seen = 0;
  if (auto st = records::fields::ReadObject(*doc, "", s, &seen); !st) return std::unexpected(st.error());
  if (!(seen & records::fields::Table<sampler::Snapshot>::kTimeSeen) || !doc->is_object())
    return base::Fail("snapshot without a time");
  return s;
}

base::Status AppendFaultLog(const std::string& path, const std::vector<std::string>& lines) {
  size_t next = 0;
  while (next < lines.size()) {
    // Read and write: the last byte is looked at before appending. Without
    // waiting, and a regular file only: a FIFO planted at the path would
    // hold the main loop (and SIGTERM with it) in open or write.
    auto opened = base::OpenOwnFile(path, O_RDWR | O_APPEND | O_CREAT);
    if (!opened) return std::unexpected(opened.error());
    base::Fd fd = std::move(*opened);
    struct stat st;
    if (::fstat(fd.get(), &st) != 0) return std::unexpected(base::PathError("stat", path, errno));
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
