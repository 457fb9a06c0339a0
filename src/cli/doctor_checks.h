// Internal to the doctor command: the list the checks append to, and the
// checks that talk to other programs (doctor_remote.cc).
#pragma once

#include <string>
#include <vector>

#include "cli/doctor.h"
#include "config/config.h"

namespace cli {

// Lines are named by the topic set last: each check sets its own first.
// A failure always comes with what to do about it.
struct Checks {
  std::vector<Check> list;
  std::string topic;
  void OK(std::string text);
  void Warn(std::string text);
  void Fail(std::string text, std::string fix);
};

// The TLS material once, then a handshake with every controller.
void CheckControllerLinks(const config::Config& cfg, const DoctorHost& host, Checks& out);

// Drop-ins of the persisted accounts' slices (uid 1000 or more) other than
// the agent's own `systemctl set-property` files and systemd's vendor
// default: they may override the agent's limits.
void CheckDropIns(const config::Config& cfg, const DoctorHost& host, Checks& out);

}  // namespace cli
