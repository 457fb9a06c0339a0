// Handing back the pages of the program's own file that start-up used.
//
// The kernel maps a program's code in blocks around each page it runs (and
// in whole page-cache folios), so start-up, which touches code all over the
// program (OpenSSL alone initialises code in most of its modules), leaves
// nearly the whole file resident for the life of the process, though a
// running daemon uses a fraction of it. Reclaiming those pages once, after
// start-up, leaves what the daemon keeps using, read back as it runs.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace base {

// An address range of the process.
struct AddressRange {
  uintptr_t start = 0;
  uintptr_t end = 0;
  bool operator==(const AddressRange&) const = default;
};

// The read-only mappings of the file (dev, ino) in an smaps text whose pages
// all still belong to the file: a mapping holding private copies (relocated
// data) has "Anonymous:" above 0 and is left out, and so is every writable
// one, whose first write could come while it is being unmapped.
std::vector<AddressRange> CleanMappingsOf(std::string_view smaps, dev_t dev, ino_t ino);

// Unmaps the resident pages of the running program's file (found through
// procSelf/exe and procSelf/smaps) that hold no private copy, asks the
// kernel to reclaim them, and drops the file's cached pages that no process
// maps any longer; a page of data used again is read back alone, a page of
// code with the 64 KiB block around it. Nothing is lost: every such page is
// the file's. Large
// page-cache folios that still hold a page in use stay cached, and the
// pages around a later use are mapped from them again. Errors: the look-ups'
// ("open /proc/self/exe: ..."), or the kernel's refusal ("madvise: ...").
Status ReleaseProgramPages(const std::string& procSelf = "/proc/self");

}  // namespace base
