// What the controller client, and doctor's TLS check, take of the agent's
// configuration: the report package knows nothing of the configuration file.
#pragma once

#include "config/config.h"
#include "report/client.h"
#include "report/curl_tls.h"

namespace report {

report::TLSFiles TLSFilesOf(const config::Config& cfg);
report::ClientSettings ClientSettingsOf(const config::Config& cfg);

}  // namespace report
