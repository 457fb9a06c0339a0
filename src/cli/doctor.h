// The `doctor` command: checks a node the way a support engineer would and
// prints one line per check, "ok", "warn" or "fail" in a column of six, then
// the finding; a failure also says what to do ("; fix: ..."). Any failure
// makes the command fail ("N check(s) failed", exit 1); warnings do not.
// With -json the same checks go out as one JSON document for scripts. It reads the configuration, the cgroup tree,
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
#include "cli/args.h"
#include "report/curl_tls.h"

namespace cli {

inline constexpr Help kDoctorHelp{"doctor", "check this node the way a support engineer would", "[flags]",
                                  "varnholt-lve doctor -json"};

enum class Verdict { kOK, kWarn, kFail };

struct Check {
  Verdict verdict = Verdict::kOK;
  std::string name;  // what was checked: "cgroup", "state_dir", "daemon", ...
  std::string text;
  std::string fix;  // what to do; set on every failure
  bool operator==(const Check&) const = default;
};

// The host facilities the checks reach through. The cgroup tree, procfs and
// state directory come from the configuration.
struct DoctorHost {
  std::string statusPath;       // the daemon's status file
  std::string enforcementPath;  // whether limits are in force; empty: not checked
  std::function<base::Result<std::string>(const std::string&)> lookPath;
  base::CommandFn run;
  std::function<base::Status()> probeEvents;
  // A connection and a verified TLS handshake, nothing sent.
  std::function<base::Status(const std::string& url, const report::TLSMaterial&)> connect;
  base::NowFn now;
  std::function<bool()> isRoot;  // most checks read what only root may
};

// The real host: kStatusPath, PATH, the netlink connector, libcurl, the
// effective uid.
DoctorHost RealDoctorHost();

// Every check for the configuration at configPath, in a fixed order. When
// the configuration does not load, only the checks that do not depend on it
// (the systemd tools) follow its failure: findings on default paths would
// only mislead.
std::vector<Check> Diagnose(const std::string& configPath, const DoctorHost& host);

// "ok    TEXT", "warn  TEXT" or "fail  TEXT; fix: FIX", control characters
// escaped: the texts carry controller and file contents.
std::string FormatCheck(const Check& c);

// Connects to the host of url (through a proxy of the environment, as the
// report client would) and completes the TLS handshake under the client's
// TLS settings, then hangs up. Errors: libcurl's message.
base::Status ConnectOnly(const std::string& url, const report::TLSMaterial& tls);

// {"checks":[{"name","result":"ok|warn|fail","message"[,"fix"]}...],"failed":N}
// indented, with a final newline.
std::string ChecksJSON(const std::vector<Check>& checks);

// The command: flags -config and -json. Prints the checks on out; refuses
// to run without root ("doctor must run as root").
base::Status Doctor(const std::vector<std::string>& args, std::ostream& out, std::ostream& err, int* exitCode,
                    const DoctorHost& host = RealDoctorHost());

}  // namespace cli
