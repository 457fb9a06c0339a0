// Web-server inventory: which of the five web servers and which PHP builds
// are present on the node, from the file system alone (a few status
// queries, one small file read, two file-name pattern expansions). No state
// is kept between calls; every call reflects the tree at that moment.
#pragma once

#include <string>
#include <string_view>

#include "records/records.h"

namespace tasks {

// Detects the inventory below `root` ("/" on a node; any copy of a node's
// tree in tests). Never fails: whatever cannot be read counts as absent.
// Callable from any thread.
records::Inventory Detect(const std::string& root);

// "83" -> "8.3": a text of exactly two characters gets a dot between them;
// any other text is returned unchanged.
std::string dotted(std::string_view s);

// The leftmost match of "[0-9]+\.[0-9]+(\.[0-9]+)?" in text (greedy), or
// empty. A linear scan: VERSION files are small, but no regex engine runs
// over a file we do not control.
std::string findVersion(std::string_view text);

}  // namespace tasks
