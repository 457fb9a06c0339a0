// The records of the report exchange: the report a node sends (Request) and
// the desired state a controller answers with (Desired), with everything
// nested in them. Plain values; their JSON keys and rules are the field
// tables of fields.h, the documents in codec.h.
//
// Field names follow the exchange's vocabulary. One exception is forced by
// C++: the state word of a task Status is the field `State` (a member cannot
// share its class's name); its JSON key is still "status".
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/time.h"

namespace records {

// One account's usage figures.
struct Usage {
  double CPU = 0;     // percent of one CPU
  uint64_t Mem = 0;   // bytes
  int64_t EP = 0;     // entry processes
  int64_t NProc = 0;  // tasks in the slice
  double IO = 0;      // bytes per second, read plus write
  double IOPS = 0;    // operations per second, read plus write
  bool operator==(const Usage&) const = default;
};

// How often an account hit its limits.
struct Faults {
  int64_t CPU = 0, Mem = 0, OOM = 0, NProc = 0, EP = 0, IO = 0, IOPS = 0;
  int64_t Total() const;
  bool operator==(const Faults&) const = default;
};

// The fault classes: their names (JSON keys, metric labels, table columns)
// and counts, in the one order every document, table and log lists them.
struct FaultClassInfo {
  std::string_view name;
  int64_t Faults::*count;
};
inline constexpr std::array<FaultClassInfo, 7> kFaultClasses = {{
    {"cpu", &Faults::CPU},
    {"mem", &Faults::Mem},
    {"oom", &Faults::OOM},
    {"nproc", &Faults::NProc},
    {"ep", &Faults::EP},
    {"io", &Faults::IO},
    {"iops", &Faults::IOPS},
}};

inline int64_t Faults::Total() const {
  int64_t n = 0;
  for (const auto& c : kFaultClasses) n += this->*c.count;
  return n;
}

// One account in one closed window.
struct Stat {
  Usage Avg;
  Usage Max;
  records::Faults Faults;
  int64_t Samples = 0;
  bool operator==(const Stat&) const = default;
};

struct Window {
  base::Time Start;  // UTC, whole seconds
  base::Time End;    // UTC, whole seconds
  std::map<std::string, Stat> Accounts;
};

struct Server {
  bool Installed = false;
  std::string Version;  // left out when empty
  bool operator==(const Server&) const = default;
};

struct Inventory {
  std::map<std::string, Server> Servers;          // always the five names
  std::optional<std::vector<std::string>> LSPHP;  // null when none found
  std::optional<std::vector<std::string>> PHPFPM;
};

// A node task's reported state.
struct Status {
  std::string ID;
  std::string State;  // "running", "succeeded" or "failed"; JSON "status"
  std::string Log;
  std::string Error;  // left out when empty
  bool operator==(const Status&) const = default;
};

struct Request {
  std::string Version;
  std::vector<Window> Windows;
  std::map<std::string, Usage> Current;
  uint64_t Moved = 0;
  std::string Placement;
  std::string IODevice;  // left out when empty
  records::Inventory Inventory;
  std::vector<Status> Tasks;  // left out when empty
};

// An account's limits; zero or less means no limit.
struct Limits {
  int64_t CPUPercent = 0;  // percent of one CPU
  int64_t MemoryMB = 0;    // MiB
  int64_t Tasks = 0;
  int64_t IOMBps = 0;      // 1,000,000 bytes per second, each direction
  int64_t IOPS = 0;        // each direction
  int64_t EntryProcs = 0;  // fault counting only
  bool operator==(const Limits&) const = default;
};

struct Account {
  std::string Username;
  int64_t UID = 0;  // zero or less: look the user up by name
  records::Limits Limits;
  bool operator==(const Account&) const = default;
};

struct Payload {
  std::string Server;
  std::optional<std::vector<std::string>> PHP;  // null when not carried
  std::string Current;
  std::string Serial;       // left out when empty
  bool ReplaceOLS = false;  // left out when false
  bool operator==(const Payload&) const = default;
};

struct Task {
  std::string ID;
  std::string Type;
  records::Payload Payload;
  bool operator==(const Task&) const = default;
};

struct Desired {
  bool Enabled = false;
  std::optional<std::vector<Account>> Accounts;  // null when not carried
  std::vector<Task> Tasks;                       // left out when empty
  int64_t ReportSeconds = 0;                     // left out when zero
  bool operator==(const Desired&) const = default;
};

}  // namespace records
