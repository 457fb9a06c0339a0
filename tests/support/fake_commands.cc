#include "fake_commands.h"

#include <unistd.h>

namespace testutil {

base::CommandFn FakeCommands::Fn() {
  return [this](const base::Context& ctx, const std::string& name, const std::vector<std::string>& args) {
    Call c{name, args, {name}, ctx.Deadline(), std::nullopt, {}};
    c.argv.insert(c.argv.end(), args.begin(), args.end());
    if (c.deadline) c.left = *c.deadline - base::Clock::now();
    if (keepEnv) c.env = Environ();
    {
      std::lock_guard<std::mutex> lock(mu_);
      calls.push_back(c);
    }
    if (during) during();
    return answer ? answer(c) : reply;
  };
}

std::vector<std::vector<std::string>> FakeCommands::Argvs() const {
  std::lock_guard<std::mutex> lock(mu_);
  std::vector<std::vector<std::string>> out;
  for (const Call& c : calls) out.push_back(c.argv);
  return out;
}

std::vector<std::string> Environ() {
  std::vector<std::string> env;
  for (char** e = environ; *e; e++) env.emplace_back(*e);
  return env;
}

}  // namespace testutil
