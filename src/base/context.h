// Cancellation context: a tree of cancellable scopes, each with an optional
// deadline. Cancelling a context cancels every context derived from it. Waits
// (WaitFor) wake promptly on cancellation or when the deadline passes.
// Blocking system calls that cannot wait on a condition variable register a
// callback (OnCancel) that unblocks them, e.g. by shutting a socket down.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

namespace base {

using Clock = std::chrono::steady_clock;
using Duration = std::chrono::nanoseconds;

class Context {
 public:
  // A context that is never cancelled and has no deadline.
  static Context Background();

  // A child that is cancelled with this context or by its own Cancel().
  Context WithCancel() const;
  // A child that is also done once `timeout` has passed (the earlier of its
  // own and the parent's deadline holds).
  Context WithTimeout(Duration timeout) const;
  Context WithDeadline(Clock::time_point deadline) const;

  // Cancels this context and every context derived from it. Idempotent.
  void Cancel() const;

  // True once cancelled or past the deadline.
  bool Done() const;
  // "context canceled" or "context deadline exceeded"; empty while not done.
  std::string Err() const;
  std::optional<Clock::time_point> Deadline() const;
  // poll(2)'s timeout for a wait bound to this context: milliseconds until
  // the deadline, rounded up so a wake-up is never early, at most a minute
  // (the caller re-checks and polls again), or -1 without a deadline. A
  // deadline runs no cancellation callback, so a poll that also watches a
  // cancellation waker needs this to notice it.
  int PollTimeoutMs() const;

  // Waits up to `d`; returns true when the context is done (early or not).
  bool WaitFor(Duration d) const;
  // Waits until the context is done.
  void Wait() const;

  // Registers fn to run once on cancellation (explicit or from a parent; a
  // deadline alone does not run it). If already cancelled, fn runs now. The
  // returned handle unregisters on destruction (or Reset); when fn is running
  // in another thread at that moment, unregistering waits for it to finish.
  class Registration {
   public:
    Registration() = default;
    Registration(Registration&&) noexcept = default;
    Registration& operator=(Registration&&) noexcept;
    ~Registration();
    void Reset();

   private:
    friend class Context;
    std::shared_ptr<struct ContextState> state_;
    uint64_t id_ = 0;
  };
  Registration OnCancel(std::function<void()> fn) const;

 private:
  explicit Context(std::shared_ptr<ContextState> s) : state_(std::move(s)) {}
  std::shared_ptr<ContextState> state_;
};

// Cancels its context when it goes out of scope (the "release on every path"
// of derived contexts).
class CancelGuard {
 public:
  explicit CancelGuard(Context ctx) : ctx_(std::move(ctx)) {}
  ~CancelGuard() { ctx_.Cancel(); }
  CancelGuard(const CancelGuard&) = delete;
  CancelGuard& operator=(const CancelGuard&) = delete;

 private:
  Context ctx_;
};

}  // namespace base
