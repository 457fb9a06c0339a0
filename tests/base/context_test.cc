#include "base/context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace {

using namespace std::chrono_literals;

TEST(Context, CancelReachesChildrenAndWakesWaiters) {
  auto root = base::Context::Background().WithCancel();
  auto child = root.WithTimeout(1h);
  std::atomic<bool> woke{false};
  std::thread waiter([&] {
    child.Wait();
    woke = true;
  });
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(woke);
  root.Cancel();
  waiter.join();
  EXPECT_TRUE(child.Done());
  EXPECT_EQ(child.Err(), "context canceled");
  // A context derived after cancellation starts out cancelled.
  EXPECT_TRUE(root.WithCancel().Done());
}

TEST(Context, DeadlineEndsWaitsAndKeepsTheEarlierOne) {
  auto ctx = base::Context::Background().WithTimeout(50ms);
  EXPECT_FALSE(ctx.Done());
  EXPECT_TRUE(ctx.WaitFor(10s));
  EXPECT_EQ(ctx.Err(), "context deadline exceeded");
  auto later = ctx.WithTimeout(1h);
  EXPECT_EQ(later.Deadline(), ctx.Deadline());
  EXPECT_FALSE(base::Context::Background().WaitFor(1ms));
}

TEST(Context, OnCancelRunsOnceAndNotAfterReset) {
  auto ctx = base::Context::Background().WithCancel();
  int calls = 0, dropped = 0;
  auto reg = ctx.OnCancel([&] { calls++; });
  auto gone = ctx.OnCancel([&] { dropped++; });
  gone.Reset();
  ctx.Cancel();
  ctx.Cancel();
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(dropped, 0);
  int late = 0;
  auto r = ctx.OnCancel([&] { late++; });
  EXPECT_EQ(late, 1);
}

// What a callback uses (RunCommand's wake pipe) is released right after
// Reset: a callback already running in the cancelling thread must have
// finished by then, or it writes to a closed, perhaps reused, descriptor.
TEST(Context, ResetWaitsForTheCallbackRunningInAnotherThread) {
  auto ctx = base::Context::Background().WithCancel();
  std::atomic<bool> started{false}, finished{false};
  auto reg = ctx.OnCancel([&] {
    started = true;
    std::this_thread::sleep_for(200ms);
    finished = true;
  });
  std::thread canceller([&] { ctx.Cancel(); });
  while (!started) std::this_thread::sleep_for(1ms);
  reg.Reset();
  EXPECT_TRUE(finished);
  canceller.join();

  // Unregistering from inside the callback does not wait for itself.
  auto other = base::Context::Background().WithCancel();
  base::Context::Registration self;
  self = other.OnCancel([&] { self.Reset(); });
  other.Cancel();
}

TEST(Context, PollTimeoutRoundsUpAndIsCapped) {
  auto bg = base::Context::Background();
  EXPECT_EQ(bg.PollTimeoutMs(), -1);
  EXPECT_EQ(bg.WithTimeout(-5s).PollTimeoutMs(), 0);
  EXPECT_EQ(bg.WithTimeout(10min).PollTimeoutMs(), 60000);
  // Never past the deadline, never a minute when two seconds are left.
  int ms = bg.WithDeadline(base::Clock::now() + 2s).PollTimeoutMs();
  EXPECT_GT(ms, 1000);
  EXPECT_LE(ms, 2000);
}

}  // namespace
