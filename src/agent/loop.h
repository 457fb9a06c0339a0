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

// Called by long work on the loop's thread (a report cycle's application
// pass, between two accounts) so that a sampling tick that fell due
// meanwhile runs there, on time, and the work goes on after it.
using RunDueTick = std::function<void()>;

struct LoopHooks {
  std::function<void()> tick;
  std::function<void(const RunDueTick&)> report;
  std::function<Duration()> nextInterval;
  // Called every alivePeriod by a third ticker (when both are set): the
  // service manager's watchdog must hear from the loop more often than the
  // sampling period may bring it there.
  std::function<void()> alive = nullptr;
  Duration alivePeriod{0};
};

// For long work before the loop runs (the start-up report): runs `tick`
// each time `period` has passed since `start` or since the tick it last
// ran. Ticks missed meanwhile are dropped, as the loop does.
RunDueTick TickWhenDue(TimePoint start, Duration period, std::function<void()> tick,
                       const LoopClock& clock = LoopClock::Real());

// Runs until ctx is done. The tickers start at `start` (their creation
// during start-up); the first tick and report at start-up are the caller's,
// the loop only handles ticker-driven ones.
void RunLoop(const base::Context& ctx, TimePoint start, Duration samplePeriod, Duration reportPeriod,
             const LoopHooks& hooks, const LoopClock& clock = LoopClock::Real());

}  // namespace agent
