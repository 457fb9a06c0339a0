// The node-task runner: turns a validated task into a transient systemd
// service that runs the installer script as root, detached from the agent,
// and reads the task's state back from files. Each task has one directory,
// Dir()/ID; its existence makes the task known on this node, and its files
// are the task's whole record (no other state, in memory or elsewhere):
//
//   install-webserver.sh  the script, written at start (0700)
//   env                   "LSWS_SERIAL=..." for the service (0600); deleted
//                         once the finished task's state is first read
//   output.log            the script's output, appended by systemd
//   exit                  the script's exit status, written by the shell;
//                         empty or not a number while the shell writes it
//   error                 why the task could not be started (0600)
//   secrets               values the script asks to keep out of reports
//                         (the WebAdmin passwords), one a line (0600)
//   install-webserver.lock  beside the task directories: the script's lock
//                         that runs web-server tasks one at a time
//
// The directory of an ended task goes a week after its end once the
// controller no longer lists the task (Expire).
//
// The serial and the noted secrets are redacted from the reported log tail
// and error; once the task has ended the log is rewritten without them and
// "env" and "secrets" are removed.
//
// The files are created relative to the open directory and never through a
// symbolic link (see taskdir.h).
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/exec.h"
#include "records/records.h"

namespace tasks {

class TaskDir;

class Runner {
 public:
  // `dir` and `exec` are fixed after construction; exec runs systemd-run and
  // systemctl.
  explicit Runner(std::string dir, base::CommandFn exec = base::RunCommand);

  const std::string& Dir() const { return dir_; }

  // True when the task directory of a valid ID exists. No lock, no side
  // effect; an ID outside the task-id pattern is never known.
  bool Known(const std::string& id) const;

  // Validates and starts a task; success when it was started now or had been
  // started before. A refusal or a failed systemd-run is recorded in the
  // task's "error" file (valid IDs only) and returned. Holds the start lock
  // throughout, up to the 30-second limit on systemd-run.
  base::Status Start(const base::Context& ctx, const records::Task& task);

  // The task's state, "running", "succeeded" or "failed", without the
  // task's secret values; never fails. No lock. May run "systemctl is-active" under a 10-second limit. An ID
  // outside the task-id pattern is reported unknown without touching the
  // file system.
  records::Status Status(const base::Context& ctx, const std::string& id) const;

  // Removes the directories of ended tasks (an "exit" or "error" file) that
  // are not in `listed` (the controller's tasks) once they have not changed
  // for kTaskRetentionSeconds before `now` (seconds since the epoch); of
  // those younger, only the newest kKeptEndedTasks stay. Looks at no more
  // than kExpiryScan entries and removes at most kExpiryRemovals a call, so
  // a call costs the main loop a bounded time. Answers how many went.
  size_t Expire(const std::vector<std::string>& listed, int64_t now);

 private:
  base::Status start(const base::Context& ctx, const records::Task& task);
  // The state of a task whose directory is open; `secrets` are removed with
  // the files that name them once the task has ended.
  records::Status state(const base::Context& ctx, const std::string& id, const TaskDir& dir,
                        const std::vector<std::string>& secrets) const;
  // Records why a task failed to start; failures are ignored.
  void finish(const std::string& id, const std::string& message) const;

  const std::string dir_;
  const base::CommandFn exec_;
  std::mutex mu_;  // held for the whole of every Start
};

inline constexpr int64_t kTaskRetentionSeconds = 7 * 24 * 3600;
inline constexpr size_t kKeptEndedTasks = 200;
inline constexpr size_t kExpiryScan = 20000;
inline constexpr size_t kExpiryRemovals = 500;

// "varnholt-task-" and the first 12 characters of the ID.
std::string Unit(const std::string& id);

// Single-quotes a word for /bin/sh ("it's" -> 'it'\''s').
std::string shQuote(std::string_view s);
// shQuote of every element, joined by single spaces.
std::string shJoin(const std::vector<std::string>& words);

// At most the last `limit` bytes of a file, beginning with a whole line
// when cut; empty when the file cannot be opened.
std::string tail(const std::string& path, size_t limit);

// The text after "ERROR: " on the last line that holds it, trimmed; empty
// when no line does. The script writes its fatal messages in this form.
std::string lastError(std::string_view log);

}  // namespace tasks
