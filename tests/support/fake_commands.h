// The one recording stand-in for base::CommandFn, the seam through which
// every package runs commands. It keeps each command line it is asked to run
// with the deadline it was bound to, and answers with `reply`, or through
// `answer` when that is set; `during` runs first, to play the part of what
// the command would do (systemd creating a scope, a command that hangs).
// Calls may come from several threads; read `calls` once they are done.
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/exec.h"

namespace testutil {

class FakeCommands {
 public:
  struct Call {
    std::string name;
    std::vector<std::string> args;
    std::vector<std::string> argv;  // name, then args
    std::optional<base::Clock::time_point> deadline;
    std::optional<base::Clock::duration> left;  // of the deadline, when called
    std::vector<std::string> env;               // with keepEnv only
  };

  base::CommandFn Fn();
  // The command lines so far, name first.
  std::vector<std::vector<std::string>> Argvs() const;

  std::vector<Call> calls;
  base::CommandResult reply{"", base::Ok()};
  std::function<base::CommandResult(const Call&)> answer;
  std::function<void()> during;
  bool keepEnv = false;  // record the environment each command inherits

 private:
  mutable std::mutex mu_;
};

// The environment of this process, "K=V" each.
std::vector<std::string> Environ();

}  // namespace testutil
