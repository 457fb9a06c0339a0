// Internal to the doctor command: the list the checks append to, and the
// checks that talk to other programs (doctor_remote.cc).
#pragma once

#include <string>
#include <vector>

#include "cmd/doctor.h"
#include "config/config.h"

namespace cmd {

struct Checks {
  std::vector<Check> list;
  void OK(std::string text);
  void Warn(std::string text);
  void Fail(std::string text);
};

// The TLS material once, then a handshake with every controller.
void CheckControllerLinks(const config::Config& cfg, const DoctorHost& host, Checks& out);

// Drop-ins of the persisted accounts' slices (uid 1000 or more) that do not
// come from `systemctl set-property` and so may override the agent's limits.
void CheckDropIns(const config::Config& cfg, const DoctorHost& host, Checks& out);

}  // namespace cmd
