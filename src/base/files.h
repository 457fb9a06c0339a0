// Whole-file reads and the atomic replace used for every file the daemon
// writes.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "base/error.h"

namespace base {

// Reads a whole file. Errors name the operation and path ("open /x: ...").
Result<std::string> ReadFile(const std::string& path);

// Writes data to path + ".tmp" (created afresh with mode, subject to the
// umask; a leftover file or link of that name is removed first), then renames
// it over path, so readers see the old or the new content, never a mixture.
// The temporary file is created exclusively, so a link planted there cannot
// redirect the write.
Status WriteAtomic(const std::string& path, std::string_view data, mode_t mode);

// Creates a directory and its missing parents with mode (as mkdir -p);
// directories that exist keep their mode. A file in the way is "not a
// directory".
Status MakeDirs(const std::string& path, mode_t mode);

// Joins two path parts with exactly one separator.
std::string JoinPath(std::string_view a, std::string_view b);

}  // namespace base
