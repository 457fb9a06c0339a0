/*
 * Drives the daemon's periodic work on a single thread: sampling, reporting and an optional alive
 * hook. Each pass polls the tickers, runs at most one due hook and starts over, and it sleeps only
 * when nothing is pending. Hooks therefore never overlap, and a long one delays the others without
 * queueing more than one tick for each.
 */
#include "cmd/loop.h"

#include <algorithm>

namespace cmd {

namespace {

// A ticker on a fixed grid (start + k * period) holding at most one pending
// tick, like a timer channel with a buffer of one.
struct Ticker {
  Duration period;
  TimePoint next;
  bool pending = false;

  // Advances next past now in whole periods, so late ticks merge into one and the grid is kept.
  // With a period of 5 s, next at 10 and now at 23, missed is 2 and next becomes 25. The period
  // must be positive, as it is a divisor.
  void Poll(TimePoint now) {
    if (now < next) return;
    pending = true;
    auto missed = (now - next) / period;
    next += period * (missed + 1);
  }
  // Leaves the old grid: the next tick comes a full period after now, and a tick still pending is
  // dropped.
  void Rearm(TimePoint now, Duration p) {
    period = p;
    next = now + p;
    pending = false;
  }
};

}  // namespace

// The requested interval can only shorten the configured one. With 60 s configured, a request for
// 10 s gives 10 s, while 0 or 300 s gives 60 s.
Duration ReportPeriod(Duration configured, Duration requested) {
  if (requested <= Duration::zero() || requested >= configured) return configured;
  return requested;
}

LoopClock LoopClock::Real() {
  return LoopClock{[] { return std::chrono::steady_clock::now(); },
                   [](const base::Context& ctx, TimePoint until) {
                     // A deadline already passed returns at once. The wait goes through ctx, so a
                     // cancellation can end it early.
                     auto left = until - std::chrono::steady_clock::now();
                     if (left > Duration::zero()) ctx.WaitFor(left);
                   }};
}

void RunLoop(const base::Context& ctx, TimePoint start, Duration samplePeriod, Duration reportPeriod,
             const LoopHooks& hooks, const LoopClock& clock) {
  // Each new interval is bounded by the original period, not the last one, so a shortened interval
  // can grow back.
  const Duration ceiling = reportPeriod;
  Ticker sample{samplePeriod, start + samplePeriod};
  Ticker report{reportPeriod, start + reportPeriod};
  const bool watched = hooks.alive && hooks.alivePeriod > Duration::zero();
  // An unwatched ticker is never polled, which avoids dividing by its zero period, and its far-off
  // next never decides the wait below.
  Ticker alive{hooks.alivePeriod, watched ? start + hooks.alivePeriod : TimePoint::max()};
  while (!ctx.Done()) {
    TimePoint now = clock.now();
    sample.Poll(now);
    report.Poll(now);
    if (watched) alive.Poll(now);
    // The order of these tests is the priority: alive, then report, then sample. Each continue
    // rechecks cancellation and the clock before another hook runs.
    if (alive.pending) {
      alive.pending = false;
      hooks.alive();
      continue;
    }
    if (report.pending) {
      report.pending = false;
      hooks.report();
      // Counted from the end of the report, so a slow one is not followed at once by the next.
      report.Rearm(clock.now(), ReportPeriod(ceiling, hooks.nextInterval()));
      continue;
    }
    if (sample.pending) {
      sample.pending = false;
      hooks.tick();
      continue;
    }
    clock.waitUntil(ctx, std::min({sample.next, report.next, alive.next}));
  }
}

}  // namespace cmd
