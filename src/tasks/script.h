// The installer script that every node task runs, carried inside the program
// byte for byte. The definition is generated at build time from
// install-webserver.sh beside this header.
#pragma once

#include <string_view>

namespace tasks {

extern const std::string_view kInstallScript;

}  // namespace tasks
