#include "base/residency.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <cerrno>

#include "base/fd.h"
#include "base/files.h"
#include "base/quote.h"

#ifndef MADV_PAGEOUT
#define MADV_PAGEOUT 21  // Linux 5.4
#endif

namespace base {

namespace {

// "start-end perms offset dev inode [path]": the range, whether it is
// writable, the device and inode.
bool ParseMapping(std::string_view line, AddressRange* r, bool* writable, dev_t* dev, uint64_t* ino) {
  std::vector<std::string_view> f = Fields(line);
  if (f.size() < 5 || f[1].size() < 2) return false;
  *writable = f[1][1] == 'w';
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
    bool writable;
    // A writable mapping is never taken, even with no private copy yet: a
    // thread could write its first page between this reading and the unmap,
    // and that write would be lost.
    if (ParseMapping(line, &r, &writable, &d, &i)) {
      current = d == dev && i == ino && !writable;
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
  std::string exe = JoinPath(procSelf, "exe");
  Fd file(::open(exe.c_str(), O_RDONLY | O_CLOEXEC));
  struct stat st;
  if (!file.valid() || ::fstat(file.get(), &st) != 0) return std::unexpected(PathError("open", exe, errno));
  auto smaps = ReadFile(JoinPath(procSelf, "smaps"));
  if (!smaps) return std::unexpected(smaps.error());
  for (const AddressRange& r : CleanMappingsOf(*smaps, st.st_dev, st.st_ino)) {
    void* at = reinterpret_cast<void*>(r.start);
    size_t len = r.end - r.start;
    // Reclaiming splits large page-cache folios, which would otherwise stay
    // whole while any page of theirs is in use. What it cannot take is
    // unmapped: that loses nothing, the mapping holding no private copy, so
    // a page used again maps the file's page again. Data pages come back
    // alone (no read-around); code comes back in the 64 KiB block around it
    // on current kernels, MADV_RANDOM or not, which is why the link packs
    // the code used at work together. Kernels before 5.4 do not reclaim on
    // request.
    if (::madvise(at, len, MADV_RANDOM) != 0) return Fail("madvise: " + ErrnoText(errno));
    (void)::madvise(at, len, MADV_PAGEOUT);
    if (::madvise(at, len, MADV_DONTNEED) != 0) return Fail("madvise: " + ErrnoText(errno));
  }
  // The file's cached pages that no process maps any longer go too; else the
  // next use would map their neighbours as well.
  if (int err = ::posix_fadvise(file.get(), 0, 0, POSIX_FADV_DONTNEED); err != 0)
    return Fail("fadvise " + exe + ": " + ErrnoText(err));
  return Ok();
}

}  // namespace base
