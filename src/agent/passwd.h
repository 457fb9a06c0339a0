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

// The longest username a Linux account can have here (glibc, shadow-utils
// and systemd all stop well below it).
inline constexpr size_t kMaxUsername = 256;

// Whether some Linux account could have this name: at most kMaxUsername
// bytes and no control character (C0 or DEL). Anything else (capitals,
// dots, non-ASCII letters) is left to the panel.
bool PossibleUsername(std::string_view name);

}  // namespace agent
