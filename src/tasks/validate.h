// Task validation: the only check between a controller's answer and the root
// shell script that a node task becomes. Every field that reaches the node
// (a directory name, the script's command line, its environment file) is
// held to a fixed set of words or to a tight pattern here. Pure functions:
// no state, no I/O, callable from any thread.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "records/records.h"

namespace tasks {

// No error when the task may run; otherwise the refusal, the first failing
// check deciding ("bad task id", "unknown task type \"x\"", ...).
base::Status Validate(const records::Task& task);

// No error when `server` may be removed while `current` serves sites.
base::Status removable(const std::string& server, const std::string& current);

// The script action of a task type ("webserver.install" -> "install"), or
// empty for an unknown type.
std::string Action(const std::string& type);

// The task-id pattern: 8 to 64 characters, each a lower-case hexadecimal
// digit or "-". The whole text must match (a trailing line break does not).
// Such an ID can name a directory and a unit safely: no "/", no ".".
bool validID(std::string_view id);

}  // namespace tasks
