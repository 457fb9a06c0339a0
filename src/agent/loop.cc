#include "agent/loop.h"

#include <algorithm>
#include <memory>
#include <optional>
#include <utility>

namespace agent {

namespace {

// A ticker on a fixed grid (start + k * period) holding at most one pending
// tick, like a timer channel with a buffer of one.
struct Ticker {
  Duration period;
  TimePoint next;
  bool pending = false;

  void Poll(TimePoint now) {
    if (now < next) return;
    pending = true;
    auto missed = (now - next) / period;
    next += period * (missed + 1);
  }
  void Rearm(TimePoint now, Duration p) {
    period = p;
    next = now + p;
    pending = false;
  }
};

// The ticks that run inside one piece of long work, and the time they took.
struct InWork {
  TimePoint start;
  Duration ticking{0};

  // Runs `tick` when `t` has one due and the ticks so far took no more
  // time than the work; a due tick beyond that is dropped.
  void TickIfDue(Ticker& t, const LoopClock& clock, const std::function<void()>& tick) {
    TimePoint now = clock.now();
    t.Poll(now);
    if (!t.pending) return;
    t.pending = false;
    if (ticking > (now - start) - ticking) return;
    tick();
    ticking += clock.now() - now;
  }
};

}  // namespace

Duration ReportPeriod(Duration configured, Duration requested) {
  if (requested <= Duration::zero() || requested >= configured) return configured;
  return requested;
}

Duration RequestedInterval(int64_t seconds) {
  constexpr int64_t kFloor = 3;
  constexpr int64_t kMost = Duration::max().count() / std::nano::den;
  if (seconds <= 0 || seconds > kMost) return Duration::zero();
  return std::chrono::seconds(std::max(seconds, kFloor));
}

LoopClock LoopClock::Real() {
  return LoopClock{[] { return std::chrono::steady_clock::now(); },
                   [](const base::Context& ctx, TimePoint until) {
                     auto left = until - std::chrono::steady_clock::now();
                     if (left > Duration::zero()) ctx.WaitFor(left);
                   }};
}

RunDueTick TickWhenDue(TimePoint start, Duration period, std::function<void()> tick, const LoopClock& clock) {
  auto t = std::make_shared<Ticker>(Ticker{period, start + period});
  auto work = std::make_shared<InWork>(InWork{start});
  return [t, work, tick = std::move(tick), clock] { work->TickIfDue(*t, clock, tick); };
}

void RunLoop(const base::Context& ctx, TimePoint start, Duration samplePeriod, Duration reportPeriod,
             const LoopHooks& hooks, const LoopClock& clock) {
  const Duration ceiling = reportPeriod;
  Ticker sample{samplePeriod, start + samplePeriod};
  Ticker report{reportPeriod, start + reportPeriod};
  const bool watched = hooks.alive && hooks.alivePeriod > Duration::zero();
  Ticker alive{hooks.alivePeriod, watched ? start + hooks.alivePeriod : TimePoint::max()};
  InWork work;
  std::optional<TimePoint> closed;  // the last window closed inside work
  const RunDueTick runDueTick = [&] {
    if (watched) {
      alive.Poll(clock.now());
      if (std::exchange(alive.pending, false)) hooks.alive();
    }
    if (hooks.closeWindow) {
      TimePoint now = clock.now();
      report.Poll(now);
      if (std::exchange(report.pending, false)) {
        closed = now;
        hooks.closeWindow();
      }
    }
    work.TickIfDue(sample, clock, hooks.tick);
  };
  if (hooks.startup) {
    work = InWork{clock.now()};
    hooks.startup(runDueTick);
  }
  while (!ctx.Done()) {
    TimePoint now = clock.now();
    sample.Poll(now);
    report.Poll(now);
    if (watched) alive.Poll(now);
    if (alive.pending) {
      alive.pending = false;
      hooks.alive();
      continue;
    }
    if (report.pending) {
      report.pending = false;
      work = InWork{clock.now()};
      closed.reset();
      hooks.report(runDueTick);
      report.Rearm(closed.value_or(clock.now()), ReportPeriod(ceiling, hooks.nextInterval()));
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

}  // namespace agent
