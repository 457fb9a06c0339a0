/*
 * Builds file paths by joining fixed names to a directory: the state directory as given, or, for
 * the enforcement file, the one DirName cuts from the status path.
 */
#include "store/paths.h"

#include "base/files.h"

namespace store {

std::string StatePath(const std::string& stateDir) { return base::JoinPath(stateDir, kStateName); }

std::string FaultLogPath(const std::string& stateDir) { return base::JoinPath(stateDir, kFaultLogName); }

std::string HistoryPath(const std::string& stateDir) { return base::JoinPath(stateDir, kHistoryName); }

std::string BacklogDir(const std::string& stateDir) { return base::JoinPath(stateDir, kBacklogName); }

std::string BacklogReservePath(const std::string& stateDir) { return base::JoinPath(stateDir, kBacklogReserveName); }

std::string TasksDir(const std::string& stateDir) { return base::JoinPath(stateDir, kTasksName); }

std::string EnforcementPath(const std::string& statusPath) {
  return base::JoinPath(DirName(statusPath), kEnforcementName);
}

std::string DirName(std::string_view path) {
  size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  // For "/a" the cut below would leave an empty string, losing the root.
  if (slash == 0) return "/";
  // Only the last slash and what follows go, so "/a/b/" gives "/a/b".
  return std::string(path.substr(0, slash));
}

std::string BrokenPath(const std::string& path) { return path + ".broken"; }

}  // namespace store
