/*
 * Gathers the controllers, node token and TLS file paths of a configuration into the report
 * client's settings.
 */
#include "cmd/settings.h"

namespace cmd {

// Filled by position, so the order must match the fields of TLSFiles.
report::TLSFiles TLSFilesOf(const config::Config& cfg) { return {cfg.CAFile, cfg.ClientCert, cfg.ClientKey}; }

report::ClientSettings ClientSettingsOf(const config::Config& cfg) {
  return {cfg.Controllers, cfg.NodeToken, TLSFilesOf(cfg)};
}

}  // namespace cmd
