// The agent configuration file: one JSON object, by default
// /etc/varnholt/agent.json. Load reads it, fills the defaults and checks what
// the daemon cannot run without. The daemon treats the result as read-only
// once start-up is over.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"

namespace config {

inline constexpr const char* kDefaultPath = "/etc/varnholt/agent.json";

// Daemon settings, the object under "lve".
struct LVE {
  int64_t SampleSeconds = 0;  // default 5
  int64_t ReportSeconds = 0;  // default 60, never below SampleSeconds
  std::string StateDir;       // default /var/lib/varnholt
  std::string CgroupRoot;     // default /sys/fs/cgroup
  std::string ProcRoot;       // default /proc
  bool DisablePlacement = false;
};

// Which accounts get series of their own in the metrics file, key
// "metrics_accounts": "all" (the default), "none" (the node's series
// only), or a number N: the N accounts that used the most CPU over the
// last report interval or two, and every account that hit a limit then.
// The node's series are written whatever the setting.
struct MetricsAccounts {
  enum class Mode { kAll, kBusiest, kNone };
  Mode mode = Mode::kAll;
  int64_t busiest = 0;  // kBusiest only: N, 0 or more
  bool operator==(const MetricsAccounts&) const = default;
};

// A key of the file that names no setting: ignored, but named to the
// operator, with the nearest known key when one is close (a typo).
struct UnknownKey {
  std::string Key;      // its path, "lve.sample_second"
  std::string Closest;  // "lve.sample_seconds"; empty when none is near
};

struct Config {
  std::vector<std::string> Controllers;
  std::string NodeToken;
  std::string CAFile;
  std::string ClientCert;
  std::string ClientKey;
  std::string IODevice;
  config::LVE LVE;
  // Prometheus text file rewritten at every tick (node_exporter's textfile
  // collector); empty: none is written. Optional key "metrics_file".
  std::string MetricsFile;
  config::MetricsAccounts MetricsAccounts;
  // Keys of the file that name no setting, in file order (not a setting).
  std::vector<UnknownKey> Unknown;

  // Fills the defaults in place, in their fixed order.
  void Defaults();
};

// Reads, decodes, fills defaults and validates. Errors: the file system's
// error for an unreadable file; "parse PATH: ..." for bad JSON or a value of
// the wrong type; "PATH: no controllers configured"; "PATH: node is not
// enrolled yet (no node_token)"; "PATH: controller ... is not a URL ...";
// "PATH: lve.state_dir ... is not an absolute path"; "parse PATH:
// metrics_accounts ... is not "all", "none" or a number of accounts".
base::Result<std::shared_ptr<Config>> Load(const std::string& path);

// "unknown key "KEY" in PATH ignored", the daemon's warning and doctor's.
std::string UnknownKeyMessage(const UnknownKey& k, const std::string& path);

// Whether a controller address sends the token and reports unencrypted.
bool IsPlainHTTP(const std::string& controller);

}  // namespace config
