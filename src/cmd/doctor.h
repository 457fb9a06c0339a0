// The `doctor` command: checks a node the way a support engineer would and
// prints one line per check, "ok", "warn" or "fail" in a column of six, then
// the finding. Any failure makes the command fail ("N check(s) failed",
// exit 1); warnings do not. It reads the configuration, the cgroup tree,
// the persisted state and the status file, asks systemd about the account
// slices, subscribes to process events once and shakes hands with each
// controller, but posts no report and changes nothing.
#pragma once

#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/exec.h"
#include "base/time.h"
#include "report/curl_tls.h"

namespace cmd {

enum class Verdict { kOK, kWarn, kFail };

struct Check {
  Verdict verdict = Verdict::kOK;
  std::string text;
  bool operator==(const Check&) const = default;
};

// The host facilities the checks reach through. The cgroup tree, procfs and
// state directory come from the configuration.
struct DoctorHost {
  std::string statusPath;  // the daemon's status file
  std::function<base::Result<std::string>(const std::string&)> lookPath;
  base::CommandFn run;
  std::function<base::Status()> probeEvents;
  // A connection and a verified TLS handshake, nothing sent.
  std::function<base::Status(const std::string& url, const report::TLSMaterial&)> connect;
  base::NowFn now;
};

// The real host: kStatusPath, PATH, the netlink connector, libcurl.
DoctorHost RealDoctorHost();

// Every check for the configuration at configPath, in a fixed order. When
// the configuration does not load, the host checks run on the defaults and
// those that need it (io_device, controllers) are left out.
std::vector<Check> Diagnose(const std::string& configPath, const DoctorHost& host);

// "ok    TEXT", "warn  TEXT" or "fail  TEXT".
std::string FormatCheck(const Check& c);

// Connects to the host of url (through a proxy of the environment, as the
// report client would) and completes the TLS handshake under the client's
// TLS settings, then hangs up. Errors: libcurl's message.
base::Status ConnectOnly(const std::string& url, const report::TLSMaterial& tls);

// The command: flag -config. Prints the checks on out.
base::Status Doctor(const std::vector<std::string>& args, std::ostream& out, std::ostream& err, int* exitCode,
                    const DoctorHost& host = RealDoctorHost());

}  // namespace cmd
