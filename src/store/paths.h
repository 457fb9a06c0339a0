// Where the daemon keeps its files, those the operator's commands read and
// its own, and the version both sides report. Every path and file name is
// spelled here once; the rest of the program joins them.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace store {

namespace detail {

// Two string literals as one, at compile time: a path made of a directory
// and a file name without spelling either twice.
template <size_t A, size_t B>
struct Joined {
  constexpr Joined(const char (&a)[A], const char (&b)[B]) {
    for (size_t i = 0; i + 1 < A; i++) text[i] = a[i];
    text[A - 1] = '/';
    for (size_t i = 0; i < B; i++) text[A + i] = b[i];
  }
  std::array<char, A + B> text{};
};

}  // namespace detail

inline constexpr char kVersion[] = "1.0.3";

// Node-wide files, rewritten while the daemon runs: under /run, gone at
// reboot.
inline constexpr char kRunDir[] = "/run/varnholt";
inline constexpr char kStatusName[] = "lve-status.json";
// Whether each account's limits are in force; beside the status file.
inline constexpr char kEnforcementName[] = "lve-limits.json";
// Held by the running daemon: one agent per node, since the files above are
// node-wide.
inline constexpr char kLockName[] = "lve.lock";

inline constexpr detail::Joined kStatusJoined{kRunDir, kStatusName};
inline constexpr detail::Joined kEnforcementJoined{kRunDir, kEnforcementName};
inline constexpr detail::Joined kLockJoined{kRunDir, kLockName};
inline constexpr const char* kStatusPath = kStatusJoined.text.data();
inline constexpr const char* kEnforcementPath = kEnforcementJoined.text.data();
inline constexpr const char* kLockPath = kLockJoined.text.data();

// In state_dir: the persisted state, the fault log, the usage history, the
// directory of the report windows no controller has taken yet and its disk
// reserve, and the node tasks' directory.
inline constexpr char kStateName[] = "lve-state.json";
inline constexpr char kFaultLogName[] = "lve-faults.jsonl";
inline constexpr char kHistoryName[] = "lve-history.db";
inline constexpr char kBacklogName[] = "lve-backlog";
// Disk space set aside for the backlog's windows when state_dir fills.
inline constexpr char kBacklogReserveName[] = "lve-backlog.reserve";
// The reserve's size when whole: enough for a few dozen windows of 2,000
// accounts, or the whole backlog of a few hundred.
inline constexpr uint64_t kBacklogReserveBytes = 16ull << 20;
inline constexpr char kTasksName[] = "tasks";

// The password file the daemon fills missing uids from.
inline constexpr char kPasswdPath[] = "/etc/passwd";

// The most the JSON files above and the persisted state are read up to.
// They grow with the controller's answer (at most 16 MiB) by a few times at
// worst; a larger file is not one the daemon wrote, and is refused before it
// sizes anything.
inline constexpr size_t kMaxFileBytes = 64 << 20;
// The lock file holds the holder's pid and a newline.
inline constexpr size_t kMaxLockBytes = 64;

std::string StatePath(const std::string& stateDir);
std::string FaultLogPath(const std::string& stateDir);
std::string HistoryPath(const std::string& stateDir);
std::string BacklogDir(const std::string& stateDir);
std::string BacklogReservePath(const std::string& stateDir);
std::string TasksDir(const std::string& stateDir);

// The enforcement file beside the status file at `statusPath`: a daemon
// writing its status elsewhere (tests) never touches the node's /run.
std::string EnforcementPath(const std::string& statusPath);

// The directory part of `path`: "." for a bare name, "/" for a file at the
// root.
std::string DirName(std::string_view path);

// Where a damaged file is set aside: beside it, with ".broken" appended.
std::string BrokenPath(const std::string& path);

}  // namespace store
