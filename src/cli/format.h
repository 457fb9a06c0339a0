// The figures the operator's commands print, in one form everywhere: the
// units of the status table, limits, and ages.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "records/records.h"

namespace cli {

// v with `decimals` digits after the point, written in full however large.
std::string Fixed(double v, int decimals);
// Byte counts and rates with binary units B, K, M, G, T and at most one
// decimal, a zero decimal dropped: 1572864 -> "1.5M", 1024 -> "1K".
std::string human(double v);
// "∞" for v <= 0 (no limit), else v and the suffix.
std::string lim(int64_t v, std::string_view suffix);
// A memory limit in MiB, shown with human().
std::string limMB(int64_t mb);
// An IO limit in MB/s of 1,000,000 bytes, shown with human().
std::string limIO(int64_t mbps);

// An IO limit in the unit the panel sets it in, MB/s of 1,000,000 bytes:
// "50MB/s"; "∞" for none. The status table keeps limIO's binary units.
std::string limIOPanel(int64_t mbps);
// A rate in bytes per second read from a slice (io.max), in the same unit
// when it is a whole number of them ("50MB/s"), else human() with "/s";
// "∞" for 0 (no limit).
std::string IOBpsPanel(uint64_t bps);

// An age for people: "45s", "5m12s", "3h4m", "2d3h".
std::string FormatAge(int64_t seconds);

// What stale data means, shared by the commands that find it: "status data
// is AGE old, the daemon rewrites it every Ns".
std::string StaleFinding(int64_t age, int64_t sampleSeconds);

// A second of the Unix clock in the host's zone:
// "2026-12-15T14:02:07+01:00".
std::string LocalTime(int64_t sec);

// The fault classes in their fixed order with their counts in f.
std::array<std::pair<const char*, int64_t>, 7> FaultCounts(const records::Faults& f);

// "cpu, mem(3)": the classes that faulted, with their count when above one;
// empty when none did.
std::string FaultClasses(const records::Faults& f);

}  // namespace cli
