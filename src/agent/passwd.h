// The local password file, read for the uids of accounts the controller
// named by username alone.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>

namespace agent {

// Username to uid for every entry of a password file's text
// ("name:password:uid:..."). The first entry of a name counts; a uid field
// that is not a plain decimal (signs included) reads as 0; lines without a
// uid field are skipped.
std::unordered_map<std::string, int64_t> PasswdUIDs(std::string_view text);

}  // namespace agent
