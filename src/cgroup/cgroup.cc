/*
 * Reads an account's slice through a directory descriptor opened once per call; each file is
 * opened relative to it, so one call's values come from the same directory even if the path is
 * replaced meanwhile. One FileText is reused from file to file, so its text must be parsed before
 * the next read. In Counters an unreadable file gives zeros, and flags tell that apart from a real
 * 0 for the limits and pids.current.
 */
#include "cgroup/cgroup.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <expected>
#include <initializer_list>

#include "base/fd.h"
#include "base/files.h"
#include "cgroup/file_text.h"
#include "cgroup/kv.h"

namespace cgroup {

namespace {

// Opens the slice directory, following links, as an anchor for openat: the
// nine files of a reading then cost no further path walks from the root.
base::Fd openSlice(const std::string& root, int64_t uid) {
  std::string path = base::JoinPath(root, SliceRel(uid));
  return base::Fd(::open(path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
}

struct Key {
  std::string_view name;
  uint64_t* value;
};

// A key-value file: the listed keys are set from it, the others left alone.
void readKV(int dir, FileText* t, const char* name, std::initializer_list<Key> keys) {
  if (!t->ReadRecordAt(dir, name)) return;
  ForEachKV(t->view(), [&](std::string_view k, uint64_t v) {
    for (const Key& key : keys)
      if (k == key.name) *key.value = v;
  });
}

// An unreadable file, bad text and "max" all come back as 0; `readable` tells the first from the
// others.
uint64_t readUint(int dir, FileText* t, const char* name, bool* readable = nullptr) {
  bool ok = t->ReadRecordAt(dir, name);
  if (readable != nullptr) *readable = ok;
  return ok ? ParseUint(t->view()) : 0;
}

// Assigns all four fields even when io.stat cannot be read, so a copy of an older reading gets
// zeros and not stale totals.
void readIO(int dir, FileText* t, Counters* c) {
  IOStat io;
  if (t->ReadRecordAt(dir, "io.stat")) io = ParseIOStat(t->view());
  c->ReadBytes = io.ReadBytes;
  c->WriteBytes = io.WriteBytes;
  c->ReadIOs = io.ReadIOs;
  c->WriteIOs = io.WriteIOs;
}

}  // namespace

std::string SliceRel(int64_t uid) { return "user.slice/user-" + std::to_string(uid) + ".slice"; }

Counters Reader::Read(int64_t uid) const {
  Counters c;
  base::Fd dir = openSlice(Root, uid);
  if (!dir.valid()) return c;
  c.Exists = true;
  int d = dir.get();
  FileText t;
  readKV(d, &t, "cpu.stat",
         {{"usage_usec", &c.CPUUsageUsec},
          {"nr_throttled", &c.NrThrottled},
          {"nr_periods", &c.NrPeriods},
          {"throttled_usec", &c.ThrottledUsec}});
  c.MemoryCurrent = readUint(d, &t, "memory.current");
  readKV(d, &t, "memory.events", {{"high", &c.MemHighEvents}, {"max", &c.MemMaxEvents}, {"oom_kill", &c.OOMKills}});
  c.PidsCurrent = readUint(d, &t, "pids.current", &c.HasPidsCurrent);
  readKV(d, &t, "pids.events", {{"max", &c.PidsMaxEvents}});
  readIO(d, &t, &c);
  // Assigns and tests at once: the flag records the read, and the percentage stays 0 without it.
  if ((c.HasCPUMax = t.ReadRecordAt(d, "cpu.max"))) c.CPUQuotaPct = ParseCPUMax(t.view());
  c.MemoryMax = readUint(d, &t, "memory.max", &c.HasMemoryMax);
  c.PidsMax = readUint(d, &t, "pids.max", &c.HasPidsMax);
  return c;
}

Counters Reader::ReadQuiet(int64_t uid, const Counters& last, uint64_t* ino) const {
  base::Fd dir = openSlice(Root, uid);
  struct stat st;
  // *ino is not written on this path, so it counts only when Exists is true.
  if (!dir.valid() || ::fstat(dir.get(), &st) != 0) return Counters{};
  *ino = st.st_ino;
  Counters c = last;
  c.Exists = true;
  int d = dir.get();
  FileText t;
  c.MemoryCurrent = readUint(d, &t, "memory.current");
  // readKV leaves a value alone when its file or line is missing, so the counts copied from `last`
  // must be cleared first.
  c.MemHighEvents = c.MemMaxEvents = c.OOMKills = 0;
  readKV(d, &t, "memory.events", {{"high", &c.MemHighEvents}, {"max", &c.MemMaxEvents}, {"oom_kill", &c.OOMKills}});
  readIO(d, &t, &c);
  return c;
}

std::optional<std::map<std::string, uint64_t>> Reader::IOMax(int64_t uid, const std::string& dev) const {
  base::Fd dir = openSlice(Root, uid);
  FileText t;
  if (!dir.valid() || !t.ReadRecordAt(dir.get(), "io.max")) return std::nullopt;
  return ParseIOMax(t.view(), dev);
}

bool Reader::Populated(int64_t uid) const {
  base::Fd dir = openSlice(Root, uid);
  FileText t;
  // Unknown counts as populated, so a failed read is never taken for an empty slice.
  if (!dir.valid() || !t.ReadRecordAt(dir.get(), "cgroup.events")) return true;
  return ParsePopulated(t.view());
}

base::Result<std::string> DeviceNumber(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return std::unexpected(base::PathError("stat", path, errno));
  uint64_t rdev = st.st_rdev;
  // The low 12 bits of major sit at bit 8 and the low 8 of minor at bit 0; minor continues at bit
  // 20. For 0x100800 that gives 8:256.
  uint64_t major = ((rdev >> 8) & 0xfff) | ((rdev >> 32) & ~uint64_t{0xfff});
  uint64_t minor = (rdev & 0xff) | ((rdev >> 12) & ~uint64_t{0xff});
  return std::to_string(major) + ":" + std::to_string(minor);
}

base::Status CheckV2(const std::string& root) {
  struct stat st;
  // The kernel provides this file only in a v2 hierarchy, so its presence tells v2 from a v1
  // mount.
  if (::stat(base::JoinPath(root, "cgroup.controllers").c_str(), &st) != 0)
    return base::Fail("cgroup v2 is not mounted at " + root + " (AlmaLinux 9 uses cgroup v2 by default)");
  return base::Ok();
}

}  // namespace cgroup
