#include "records/decode.h"

#include <cstdint>
#include <expected>
#include <functional>
#include <utility>
#include <vector>

namespace records {

using base::json::DecodeBool;
using base::json::DecodeFloat;
using base::json::DecodeInt;
using base::json::DecodeString;
using base::json::DecodeStringList;
using base::json::DecodeUint;
using base::json::FieldPath;
using base::json::ForEachField;
using base::json::Json;
using base::json::TypeError;

base::Status DecodeLimits(const Json& v, Limits* out, std::string_view path) {
  std::initializer_list<std::string_view> names = {"cpu_percent", "memory_mb", "tasks",
                                                   "io_mbps",     "iops",      "entry_procs"};
  int64_t* fields[] = {&out->CPUPercent, &out->MemoryMB, &out->Tasks, &out->IOMBps, &out->IOPS, &out->EntryProcs};
  return ForEachField(v, names, path, "Limits", [&](size_t i, const Json& f) {
    return DecodeInt(f, FieldPath(path, names.begin()[i]), fields[i]);
  });
}

base::Status DecodeUsage(const Json& v, Usage* out, std::string_view path) {
  return ForEachField(v, {"cpu", "mem", "ep", "nproc", "io", "iops"}, path, "Usage", [&](size_t i, const Json& f) {
    switch (i) {
      case 0: return DecodeFloat(f, FieldPath(path, "cpu"), &out->CPU);
      case 1: return DecodeUint(f, FieldPath(path, "mem"), &out->Mem);
      case 2: return DecodeInt(f, FieldPath(path, "ep"), &out->EP);
      case 3: return DecodeInt(f, FieldPath(path, "nproc"), &out->NProc);
      case 4: return DecodeFloat(f, FieldPath(path, "io"), &out->IO);
      default: return DecodeFloat(f, FieldPath(path, "iops"), &out->IOPS);
    }
  });
}

namespace {

// Decodes each element of a JSON array into a fresh T; null elements stay
// default, as a missing object would.
template <typename T>
base::Status DecodeList(const Json& v, std::string_view path, std::string_view type, std::vector<T>* out,
                        const std::function<base::Status(const Json&, T*)>& one) {
  if (!v.is_array()) return std::unexpected(TypeError(v, path, type));
  std::vector<T> list(v.size());
  for (size_t i = 0; i < v.size(); i++)
    if (auto st = one(v[i], &list[i]); !st) return st;
  *out = std::move(list);
  return base::Ok();
}

base::Status DecodeAccount(const Json& v, Account* a) {
  return ForEachField(v, {"username", "uid", "limits"}, "accounts", "Account", [&](size_t i, const Json& f) {
    switch (i) {
      case 0: return DecodeString(f, "accounts.username", &a->Username);
      case 1: return DecodeInt(f, "accounts.uid", &a->UID);
      default: return DecodeLimits(f, &a->Limits, "accounts.limits");
    }
  });
}

base::Status DecodePayload(const Json& v, Payload* p) {
  return ForEachField(v, {"server", "php", "current", "serial", "replace_ols"}, "tasks.payload", "Payload",
                      [&](size_t i, const Json& f) {
                        switch (i) {
                          case 0: return DecodeString(f, "tasks.payload.server", &p->Server);
                          case 1: return DecodeStringList(f, "tasks.payload.php", &p->PHP);
                          case 2: return DecodeString(f, "tasks.payload.current", &p->Current);
                          case 3: return DecodeString(f, "tasks.payload.serial", &p->Serial);
                          default: return DecodeBool(f, "tasks.payload.replace_ols", &p->ReplaceOLS);
                        }
                      });
}

base::Status DecodeTask(const Json& v, Task* t) {
  return ForEachField(v, {"id", "type", "payload"}, "tasks", "Task", [&](size_t i, const Json& f) {
    switch (i) {
      case 0: return DecodeString(f, "tasks.id", &t->ID);
      case 1: return DecodeString(f, "tasks.type", &t->Type);
      default: return DecodePayload(f, &t->Payload);
    }
  });
}

}  // namespace

base::Status DecodeDesiredValue(const Json& v, Desired* out) {
  return ForEachField(v, {"enabled", "accounts", "tasks", "report_seconds"}, "", "Desired",
                      [&](size_t i, const Json& f) -> base::Status {
                        switch (i) {
                          case 0: return DecodeBool(f, "enabled", &out->Enabled);
                          case 1: {
                            std::vector<Account> list;
                            auto st = DecodeList<Account>(f, "accounts", "[]Account", &list, DecodeAccount);
                            if (st) out->Accounts = std::move(list);
                            return st;
                          }
                          case 2: return DecodeList<Task>(f, "tasks", "[]Task", &out->Tasks, DecodeTask);
                          default: return DecodeInt(f, "report_seconds", &out->ReportSeconds);
                        }
                      });
}

}  // namespace records
