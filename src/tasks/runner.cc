#include "tasks/runner.h"

#include <fcntl.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <utility>

#include "base/fd.h"
#include "base/files.h"
#include "base/quote.h"
#include "tasks/script.h"
#include "tasks/taskdir.h"
#include "tasks/validate.h"

namespace tasks {

namespace {

using namespace std::chrono_literals;

constexpr const char* kScriptFile = "install-webserver.sh";
constexpr const char* kEnvFile = "env";
constexpr const char* kLogFile = "output.log";
constexpr const char* kExitFile = "exit";
constexpr const char* kErrorFile = "error";
constexpr const char* kSecretsFile = "secrets";
constexpr size_t kLogLimit = 12288;
constexpr auto kStartLimit = 30s;
constexpr auto kIsActiveLimit = 10s;

constexpr const char* kUnknown = "task is unknown on this node";
constexpr const char* kVanished = "the task stopped unexpectedly (server reboot or killed); run it again";

// The service's environment file. It must stay one variable: Validate keeps
// the serial to a narrow set of characters, and a line break or NUL is
// refused here again since either would add to the file.
base::Result<std::string> envFile(const std::string& serial) {
  if (serial.find_first_of(std::string_view("\n\0", 2)) != std::string::npos) {
    return base::Fail("the LiteSpeed serial key has unexpected characters");
  }
  return "LSWS_SERIAL=" + serial + "\n";
}

std::vector<std::string> scriptArgs(const records::Task& task) {
  const records::Payload& p = task.Payload;
  std::vector<std::string> args = {"--action", Action(task.Type), "--server", p.Server};
  if (p.PHP && !p.PHP->empty()) {
    std::string joined;
    for (const std::string& v : *p.PHP) joined += (joined.empty() ? "" : " ") + v;
    args.insert(args.end(), {"--php", joined});
  }
  if (!p.Current.empty()) args.insert(args.end(), {"--current", p.Current});
  if (p.ReplaceOLS) args.push_back("--replace-ols");
  return args;
}

std::vector<std::string> systemdRunArgs(const TaskDir& dir, const records::Task& task) {
  std::string log = dir.Path(kLogFile);
  std::string command =
      shQuote(dir.Path(kScriptFile)) + " " + shJoin(scriptArgs(task)) + "; echo $? > " + shQuote(dir.Path(kExitFile));
  return {
      "--unit",        Unit(task.ID),
      "--collect",     "--quiet",
      "--description", "Varnholt: " + Action(task.Type) + " " + task.Payload.Server,
      "--property",    "EnvironmentFile=" + dir.Path(kEnvFile),
      "--property",    "StandardOutput=append:" + log,
      "--property",    "StandardError=append:" + log,
      "--property",    "TimeoutStartSec=infinity",
      "--setenv",      "PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin",
      "--setenv",      "HOME=/root",
      "/bin/bash",     "-c",
      command,
  };
}

// The script's exit status; none while "exit" is absent, and none while it
// is empty or not a number: the shell truncates the file before it writes,
// so that is a task still ending, never a success.
std::optional<int64_t> exitCode(const TaskDir& dir) {
  int64_t code = 0;
  auto text = dir.Read(kExitFile);
  if (!text || !base::ParseInt64(base::TrimSpace(*text), &code)) return std::nullopt;
  return code;
}

// The task's own secret values, kept out of what is reported: the serial
// from "env", and what the script noted in "secrets" (one a line: the
// WebAdmin passwords).
std::vector<std::string> secretsOf(const TaskDir& dir) {
  std::vector<std::string> out;
  auto add = [&](std::string_view text, std::string_view prefix) {
    while (!text.empty()) {
      size_t nl = text.find('\n');
      std::string_view line = text.substr(0, nl);
      text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
      if (!line.starts_with(prefix)) continue;
      std::string_view value = base::TrimSpace(line.substr(prefix.size()));
      if (!value.empty()) out.emplace_back(value);
    }
  };
  if (auto env = dir.Read(kEnvFile)) add(*env, "LSWS_SERIAL=");
  if (auto noted = dir.Read(kSecretsFile)) add(*noted, "");
  return out;
}

std::string redacted(std::string text, const std::vector<std::string>& secrets) {
  for (const std::string& s : secrets) text = base::Redact(text, s);
  return text;
}

// Rewrites a finished task's log without its secrets, so that the file and
// later reports stay clean once the files that name them are gone. False
// when the log could not be rewritten.
bool scrubLog(const TaskDir& dir, const std::vector<std::string>& secrets) {
  auto log = dir.Read(kLogFile);
  if (!log || secrets.empty()) return true;
  std::string clean = redacted(*log, secrets);
  return clean == *log || dir.Replace(kLogFile, clean, 0600).has_value();
}

// The state of a task whose script has ended.
void ended(int64_t code, records::Status* st) {
  if (code == 0) {
    st->State = "succeeded";
    return;
  }
  st->State = "failed";
  st->Error = lastError(st->Log);
  if (st->Error.empty()) st->Error = "the task exited with code " + std::to_string(code);
}

}  // namespace

Runner::Runner(std::string dir, base::CommandFn exec) : dir_(std::move(dir)), exec_(std::move(exec)) {}

bool Runner::Known(const std::string& id) const { return validID(id) && TaskDir::Open(dir_, id).has_value(); }

base::Status Runner::Start(const base::Context& ctx, const records::Task& task) {
  std::lock_guard<std::mutex> lock(mu_);
  if (auto ok = Validate(task); !ok) {
    finish(task.ID, ok.error().message());
    return ok;
  }
  if (TaskDir::Open(dir_, task.ID)) return base::Ok();  // started before: the directory is its record
  return start(ctx, task);
}

// Starts a validated task that has no directory yet.
base::Status Runner::start(const base::Context& ctx, const records::Task& task) {
  auto env = envFile(task.Payload.Serial);
  if (!env) return std::unexpected(env.error());
  auto dir = TaskDir::Create(dir_, task.ID, /*fresh=*/true);
  if (!dir) return std::unexpected(dir.error());
  if (auto st = dir->WriteNew(kScriptFile, kInstallScript, 0700); !st) return st;
  if (auto st = dir->WriteNew(kEnvFile, *env, 0600); !st) return st;

  base::Context limited = ctx.WithTimeout(kStartLimit);
  base::CancelGuard release(limited);
  base::CommandResult r = exec_(limited, "systemd-run", systemdRunArgs(*dir, task));
  if (r.status) return base::Ok();
  std::string msg =
      "could not start task: " + r.status.error().message() + ": " + std::string(base::TrimSpace(r.output));
  finish(task.ID, msg);
  return base::Fail(msg);
}

void Runner::finish(const std::string& id, const std::string& message) const {
  if (!validID(id)) return;
  auto dir = TaskDir::Create(dir_, id, /*fresh=*/false);
  if (dir) (void)dir->Replace(kErrorFile, message + "\n", 0600);
}

records::Status Runner::Status(const base::Context& ctx, const std::string& id) const {
  records::Status st{.ID = id, .State = "failed", .Log = "", .Error = kUnknown};
  if (!validID(id)) return st;
  auto dir = TaskDir::Open(dir_, id);
  if (!dir) return st;
  std::vector<std::string> secrets = secretsOf(*dir);
  st = state(ctx, id, *dir, secrets);
  st.Log = redacted(std::move(st.Log), secrets);
  st.Error = redacted(std::move(st.Error), secrets);
  return st;
}

records::Status Runner::state(const base::Context& ctx, const std::string& id, const TaskDir& dir,
                              const std::vector<std::string>& secrets) const {
  records::Status st{.ID = id, .State = "failed", .Log = dir.Tail(kLogFile, kLogLimit), .Error = ""};
  auto finished = [&](int64_t code) {
    ended(code, &st);
    // The serial and the passwords are not kept past the task's end, once
    // the log no longer holds them.
    if (scrubLog(dir, secrets)) {
      dir.Remove(kEnvFile);
      dir.Remove(kSecretsFile);
    }
    return st;
  };
  if (auto code = exitCode(dir)) return finished(*code);
  if (auto error = dir.Read(kErrorFile)) {
    st.Error = base::TrimSpace(*error);
    return st;
  }
  // Neither ended nor refused: ask whether the service is still there. The
  // command exits non-zero for inactive units, so only its word counts.
  base::Context limited = ctx.WithTimeout(kIsActiveLimit);
  base::CancelGuard release(limited);
  base::CommandResult r = exec_(limited, "systemctl", {"is-active", Unit(id) + ".service"});
  std::string_view word = base::TrimSpace(r.output);
  if (word == "active" || word == "activating" || word == "reloading") {
    st.State = "running";
    return st;
  }
  // The shell writes "exit" before its service ends: a task that ended
  // between the first look and the query has it now, and has not vanished.
  if (auto code = exitCode(dir)) {
    st.Log = dir.Tail(kLogFile, kLogLimit);
    return finished(*code);
  }
  st.Error = kVanished;
  return st;
}

std::string Unit(const std::string& id) { return "varnholt-task-" + id.substr(0, 12); }

std::string shQuote(std::string_view s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  out += '\'';
  return out;
}

std::string shJoin(const std::vector<std::string>& words) {
  std::string out;
  for (const std::string& w : words) {
    if (!out.empty()) out += ' ';
    out += shQuote(w);
  }
  return out;
}

std::string tail(const std::string& path, size_t limit) {
  auto fd = base::OpenOwnFile(path, O_RDONLY);
  return fd ? tailOf(fd->get(), limit) : "";
}

std::string lastError(std::string_view log) {
  const std::string_view kMark = "ERROR: ";
  size_t end = log.size();
  while (true) {
    size_t nl = end == 0 ? std::string_view::npos : log.rfind('\n', end - 1);
    size_t start = nl == std::string_view::npos ? 0 : nl + 1;
    std::string_view line = log.substr(start, end - start);
    if (size_t at = line.find(kMark); at != std::string_view::npos) {
      return std::string(base::TrimSpace(line.substr(at + kMark.size())));
    }
    if (nl == std::string_view::npos) return "";
    end = nl;
  }
}

}  // namespace tasks
