// Readers of the history for the commands that export all of it: what the
// per-account readers of history.h do not answer.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"

namespace store {

// Every account the history has ever been written for, in byte order. The
// file at path must exist (the command opened it first).
base::Result<std::vector<std::string>> HistoryAccounts(const std::string& path);

}  // namespace store
