// Whole-file reads and the atomic replace used for every file the daemon
// writes.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/fd.h"

namespace base {

// Reads a whole file. Errors name the operation and path ("open /x: ...").
Result<std::string> ReadFile(const std::string& path);

// What a file of the program's own directories must be.
enum class FileKind { kRegular, kDirectory };

// Opens a file in one of the program's own directories (state_dir,
// /run/varnholt), where a bad restore, an earlier bug or another root
// process may have left anything: a link there is not followed, the open
// never waits (a FIFO would hold the caller, and SIGTERM with it, until
// someone opened its other end), and the file is refused unless it is of
// `kind`, and, when regular, at most `limit` bytes long. `flags` are
// open(2)'s access mode and creation flags (O_CREAT makes it with `mode`,
// subject to the umask). Errors name the path: "open PATH: a symbolic
// link, not followed", "open PATH: not a regular file", "open PATH: 1099511627776
// bytes, more than 65536".
Result<Fd> OpenOwnFile(const std::string& path, int flags, FileKind kind = FileKind::kRegular,
                       uint64_t limit = UINT64_MAX, mode_t mode = 0600);
// The same for `name` relative to the directory open at `dir` (a directory
// held open so that no rename above it redirects the open); `path` names
// it in messages.
Result<Fd> OpenOwnFileAt(int dir, const std::string& name, const std::string& path, int flags,
                         FileKind kind = FileKind::kRegular, uint64_t limit = UINT64_MAX, mode_t mode = 0600);

// Reads a whole regular file opened by OpenOwnFile, at most limit bytes: a
// file larger than that (even one that grows while it is read) is refused
// before it sizes anything. With `info`, the status of the file read.
Result<std::string> ReadOwnFile(const std::string& path, size_t limit, struct stat* info = nullptr);

// Writes data to path + ".tmp" (created afresh with mode, subject to the
// umask; a leftover file or link of that name is removed first), then renames
// it over path, so readers see the old or the new content, never a mixture.
// The temporary file is created exclusively, so a link planted there cannot
// redirect the write. With a group, the file has that group from before it
// appears at path.
Status WriteAtomic(const std::string& path, std::string_view data, mode_t mode, gid_t group = static_cast<gid_t>(-1));

// WriteAtomic that also outlives a power loss: the data reaches the disk
// before the rename, and the rename (the directory) before it returns.
// Without that a file system such as XFS may show the new name with no
// content after a crash. For files whose loss costs something; a file
// rewritten at every tick is better off without the wait.
Status WriteDurable(const std::string& path, std::string_view data, mode_t mode);

// Creates a directory and its missing parents with mode (as mkdir -p);
// directories that exist keep their mode. A file in the way is "not a
// directory".
Status MakeDirs(const std::string& path, mode_t mode);

// Joins two path parts with exactly one separator.
std::string JoinPath(std::string_view a, std::string_view b);

}  // namespace base
