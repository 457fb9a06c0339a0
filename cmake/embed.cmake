# Turns the file IN into a C++ source OUT defining tasks::kInstallScript with
# its exact bytes.
file(READ ${IN} hex HEX)
string(LENGTH "${hex}" n)
math(EXPR len "${n} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," body "${hex}")
file(WRITE ${OUT} "// Generated from install-webserver.sh; do not edit.\n#include <string_view>\nnamespace tasks {\nstatic const char kBytes[] = {${body} 0};\nextern const std::string_view kInstallScript(kBytes, ${len});\n}  // namespace tasks\n")
