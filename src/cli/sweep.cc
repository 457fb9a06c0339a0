// The sweep command: one placer sweep over every process with the account
// list the daemon persisted.
#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "base/files.h"
#include "base/flags.h"
#include "cli/commands.h"
#include "config/config.h"
#include "placer/placer.h"
#include "placer/systemd_mover.h"
#include "store/state.h"

namespace cli {

// Runs a single placement pass from the command line: the configuration gives the state directory,
// the accounts saved there give the UIDs, and a placer receives those UIDs before it sweeps. A
// configuration or state that does not load ends the command before any process is moved. When
// flag parsing ends it, *exitCode holds the status and the result is Ok.
base::Status Sweep(const std::vector<std::string>& args, std::ostream& out, std::ostream& err, int* exitCode) {
  base::FlagSet fs("sweep");
  std::string configPath;
  fs.String("config", &configPath, config::kDefaultPath, "agent config file");
  fs.Describe(HelpText(kSweepHelp));
  if (auto code = fs.Parse(args, err)) {
    *exitCode = *code;
    return base::Ok();
  }
  auto cfg = config::Load(configPath);
  if (!cfg) return std::unexpected(cfg.error());
  auto state = store::LoadPersisted((*cfg)->LVE.StateDir);
  // Only an error with a non-zero code is explained as a missing account list; others pass through
  // unchanged.
  if (!state && state.error().code() != 0)
    return base::FailWrap("no account list yet (varnholt-lve has not reported to the controller)", state.error());
  if (!state) return std::unexpected(state.error());
  std::vector<int64_t> uids;
  for (const auto& a : state->Desired.Accounts.value_or(std::vector<records::Account>{})) uids.push_back(a.UID);

  base::Logger log(base::Level::kInfo);
  placer::SystemdMover mover((*cfg)->LVE.CgroupRoot);
  placer::Placer placer((*cfg)->LVE.ProcRoot, mover, log);
  placer.SetUIDs(uids);
  uint64_t moved = placer.Sweep(base::Context::Background());
  out << "moved " << moved << " process(es) into their account slices\n";
  return base::Ok();
}

}  // namespace cli
