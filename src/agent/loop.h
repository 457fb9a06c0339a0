// The daemon's main loop: two tickers (sample and report) and cancellation.
// Tickers drop missed ticks: a tick that falls due while the loop is busy is
// delivered once when the loop comes back; further missed ticks are dropped.
// After each ticker-driven report the report ticker is re-armed with the
// controller's interval when that is shorter than the configured one, else
// with the configured one; the next report then falls due one full period
// after the re-arming.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>

#include "base/context.h"

namespace agent {

using Duration = std::chrono::nanoseconds;
using TimePoint = std::chrono::steady_clock::time_point;

// The period of the report ticker after a cycle: `requested` when it is
// positive and shorter than `configured`, else `configured`.
Duration ReportPeriod(Duration configured, Duration requested);

// The report period a controller asks for in whole seconds, as a duration:
// zero (none) when not positive or when its nanoseconds do not fit, else at
// least three seconds.
Duration RequestedInterval(int64_t seconds);

// Clock and sleeping, replaceable so tests can run the loop on virtual time.
struct LoopClock {
  std::function<TimePoint()> now;
  // Waits until `until` or until ctx is done, whichever comes first.
  std::function<void(const base::Context&, TimePoint until)> waitUntil;
  static LoopClock Real();
};

// Called by long work on the loop's thread (between two accounts of an
// application pass, at each wake of the wait for a controller's answer) so
// that a sampling tick that fell due meanwhile runs there, on time, and the
// work goes on after it. Ticks run there take at most about half of the
// work's time: when a tick takes longer than the sampling period, a due tick
// is dropped (as a ticker drops missed ticks) until the work has had as much
// time as the ticks, so the work always finishes; the shortfall shows in
// the windows' sample counts.
using RunDueTick = std::function<void()>;

struct LoopHooks {
  std::function<void()> tick;
  std::function<void(const RunDueTick&)> report;
  std::function<Duration()> nextInterval;
  // The long work of start-up (first sample, first report, application of
  // the desired state), run before the loop with the tickers already
  // running, so that ticks and watchdog calls fall due inside it.
  std::function<void(const RunDueTick&)> startup = nullptr;
  // Called every alivePeriod by a third ticker (when both are set), also
  // inside long work: the service manager's watchdog must hear from the
  // loop more often than the sampling period may bring it there.
  std::function<void()> alive = nullptr;
  Duration alivePeriod{0};
  // Called when the report ticker falls due inside long work (the wait for
  // a controller's answer, an application pass, a slow child), when set:
  // the window closes on time and waits in the backlog for the next
  // exchange, which comes after the work. The report ticker is then
  // re-armed from that close, not from the end of the work, so windows
  // keep their length.
  std::function<void()> closeWindow = nullptr;
};

// For long work outside the loop: runs `tick` each time `period` has passed
// since `start` or since the tick it last ran, within the budget of
// RunDueTick counted from `start`. Ticks missed meanwhile are dropped, as
// the loop does.
RunDueTick TickWhenDue(TimePoint start, Duration period, std::function<void()> tick,
                       const LoopClock& clock = LoopClock::Real());

// Runs hooks.startup, then the loop until ctx is done. The tickers start at
// `start` (their creation during start-up); the first tick and report at
// start-up are the startup hook's, the loop only handles ticker-driven ones.
void RunLoop(const base::Context& ctx, TimePoint start, Duration samplePeriod, Duration reportPeriod,
             const LoopHooks& hooks, const LoopClock& clock = LoopClock::Real());

}  // namespace agent
