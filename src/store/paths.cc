#include "store/paths.h"

#include "base/files.h"

namespace store {

std::string StatePath(const std::string& stateDir) { return base::JoinPath(stateDir, kStateName); }

std::string FaultLogPath(const std::string& stateDir) { return base::JoinPath(stateDir, kFaultLogName); }

}  // namespace store
