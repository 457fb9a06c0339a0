// The terminal a watched table runs on: the waits between redraws and, on
// a terminal with a keyboard, its input read key by key. Kept apart from
// the table so that the table is tested with a fake terminal and this file
// alone touches signals and terminal modes.
#pragma once

#include <signal.h>
#include <termios.h>

#include <cstdint>
#include <functional>

namespace cli {

// Waits between two redraws of `-watch`: `seconds` long, or less when told
// to stop. Returns false when the command is to stop.
using WatchWait = std::function<bool(int64_t seconds)>;

// The terminal a table is watched on: its size and the keys typed.
struct TermSize {
  int rows = 0, cols = 0;  // 0: unknown
};
struct WatchKeys {
  std::function<TermSize()> size;
  // Waits up to `seconds` for a key: the key's byte; 0 when the time passed
  // or the screen changed size; -1 when the command is to stop.
  std::function<int(int64_t seconds)> next;
};

// Holds SIGINT and SIGTERM blocked while the watch loop runs, so that a
// signal during a redraw is not lost and ends the loop cleanly, and waits
// for them between redraws.
class SignalWait {
 public:
  SignalWait();
  ~SignalWait();
  SignalWait(const SignalWait&) = delete;
  SignalWait& operator=(const SignalWait&) = delete;

  bool operator()(int64_t seconds);

 private:
  sigset_t set_;
  sigset_t old_;
};

// Standard input read key by key without echo while a table is watched,
// with SIGINT, SIGTERM, SIGHUP and SIGWINCH taken through a descriptor; all
// of it restored when the object goes, whichever way the loop ends.
class RawTerminal {
 public:
  RawTerminal();
  ~RawTerminal();
  RawTerminal(const RawTerminal&) = delete;
  RawTerminal& operator=(const RawTerminal&) = delete;

  TermSize Size() const;
  // As WatchKeys::next.
  int Next(int64_t seconds);
  // Size and Next as the watch loop takes them; valid while this lives.
  WatchKeys Keys();

 private:
  sigset_t set_;
  sigset_t old_;
  int sigfd_ = -1;
  termios saved_{};
  bool restore_ = false;
};

}  // namespace cli
