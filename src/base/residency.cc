#include "base/residency.h"

#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <cerrno>

#include "base/files.h"
#include "base/quote.h"

#ifndef MADV_PAGEOUT
#define MADV_PAGEOUT 21  // Linux 5.4
#endif

namespace base {

namespace {

// "start-end perms offset dev inode [path]": the range, device and inode.
bool ParseMapping(std::string_view line, AddressRange* r, dev_t* dev, uint64_t* ino) {
  std::vector<std::string_view> f = Fields(line);
  if (f.size() < 5) return false;
  size_t dash = f[0].find('-');
  size_t colon = f[3].find(':');
  if (dash == std::string_view::npos || colon == std::string_view::npos) return false;
  auto hex = [](std::string_view s, uint64_t* out) {
    if (s.empty() || s.size() > 16) return false;
    uint64_t v = 0;
    for (char c : s) {
      int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
      if (d < 0) return false;
      v = v * 16 + static_cast<uint64_t>(d);
    }
    *out = v;
    return true;
  };
  uint64_t start, end, major, minor;
  if (!hex(f[0].substr(0, dash), &start) || !hex(f[0].substr(dash + 1), &end) ||
      !hex(f[3].substr(0, colon), &major) || !hex(f[3].substr(colon + 1), &minor))
    return false;
  if (!ParseUint64(f[4], ino)) return false;
  *r = AddressRange{start, end};
  *dev = makedev(static_cast<unsigned>(major), static_cast<unsigned>(minor));
  return true;
}

}  // namespace

std::vector<AddressRange> CleanMappingsOf(std::string_view smaps, dev_t dev, ino_t ino) {
  std::vector<AddressRange> out;
  bool current = false;  // the mapping being read is one of the file's
  AddressRange range;
  while (!smaps.empty()) {
    size_t nl = smaps.find('\n');
    std::string_view line = smaps.substr(0, nl);
    smaps.remove_prefix(nl == std::string_view::npos ? smaps.size() : nl + 1);
    AddressRange r;
    dev_t d;
    uint64_t i;
    if (ParseMapping(line, &r, &d, &i)) {
      current = d == dev && i == ino;
      range = r;
    } else if (current && line.starts_with("Anonymous:")) {
      std::vector<std::string_view> f = Fields(line);
      if (f.size() >= 2 && f[1] == "0") out.push_back(range);
      current = false;
    }
  }
  return out;
}

Status ReleaseProgramPages(const std::string& procSelf) {
  struct stat st;
  std::string exe = JoinPath(procSelf, "exe");
  if (::stat(exe.c_str(), &st) != 0) return std::unexpected(PathError("stat", exe, errno));
  auto smaps = ReadFile(JoinPath(procSelf, "smaps"));
  if (!smaps) return std::unexpected(smaps.error());
  for (const AddressRange& r : CleanMappingsOf(*smaps, st.st_dev, st.st_ino)) {
    void* at = reinterpret_cast<void*>(r.start);
    size_t len = r.end - r.start;
    // No read-around when a page comes back: only what runs returns.
    if (::madvise(at, len, MADV_RANDOM) != 0 || ::madvise(at, len, MADV_PAGEOUT) != 0)
      return Fail("madvise: " + ErrnoText(errno));
  }
  return Ok();
}

}  // namespace base
