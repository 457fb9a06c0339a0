// RFC 3339 times in the store's JSON files.
#pragma once

#include <string_view>

#include "base/error.h"
#include "base/json_read.h"
#include "base/time.h"

namespace store {

// Null leaves *out unchanged; anything but an RFC 3339 text fails, with
// `path` naming the key.
base::Status DecodeTime(const base::json::Json& v, std::string_view path, base::Time* out);

}  // namespace store
