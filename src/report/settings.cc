/*
 * Maps configuration fields onto the client's settings by position, so the initializer order
 * matters.
 */
#include "report/settings.h"

namespace report {

report::TLSFiles TLSFilesOf(const config::Config& cfg) { return {cfg.CAFile, cfg.ClientCert, cfg.ClientKey}; }

report::ClientSettings ClientSettingsOf(const config::Config& cfg) {
  return {cfg.Controllers, cfg.NodeToken, TLSFilesOf(cfg)};
}

}  // namespace report
