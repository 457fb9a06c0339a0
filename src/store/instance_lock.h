// One agent per node: the daemon holds an exclusive lock on a file beside
// its status file for the whole life of the process. A second daemon would
// write the same status file, state and fault log, each undoing the other.
#pragma once

#include <string>

#include "base/error.h"
#include "base/fd.h"

namespace store {

// Creates the lock file's directory (mode 0700) when missing, then takes an
// exclusive, non-blocking flock on the file (mode 0600) and writes this
// process's pid into it. The lock lasts as long as the returned descriptor
// (close-on-exec: no child keeps the node locked). When another process
// holds it: "another varnholt-lve run is active (pid N): stop it first
// (systemctl stop varnholt-lve)", the pid read from the file ("pid unknown"
// when it holds none). Anything but a regular file at path (a FIFO, a link,
// an empty directory) is removed first, and *replaced (when given) tells
// what was refused there.
base::Result<base::Fd> LockInstance(const std::string& path, base::Error* replaced = nullptr);

}  // namespace store
