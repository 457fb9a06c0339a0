#include "base/context.h"

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace base {

struct ContextState {
  std::mutex mu;
  std::condition_variable cv;
  bool cancelled = false;                               // guarded by mu
  std::optional<Clock::time_point> deadline;            // fixed at construction
  std::vector<std::weak_ptr<ContextState>> children;    // guarded by mu
  std::map<uint64_t, std::function<void()>> callbacks;  // guarded by mu
  uint64_t next_id = 1;                                 // guarded by mu
  uint64_t running = 0;                                 // guarded by mu: id of the callback being run, 0 for none
  std::thread::id runner;                               // guarded by mu: the thread running it
  std::shared_ptr<ContextState> parent;                 // keeps the chain alive
};

namespace {

// Callbacks run one at a time, each taken out of the map under the lock just
// before it runs, so Registration::Reset can tell a callback that will no
// longer run from one that is running and must be waited for.
void CancelState(const std::shared_ptr<ContextState>& s) {
  std::vector<std::weak_ptr<ContextState>> children;
  {
    std::lock_guard<std::mutex> lock(s->mu);
    if (s->cancelled) return;
    s->cancelled = true;
    children.swap(s->children);
  }
  s->cv.notify_all();
  while (true) {
    std::function<void()> fn;
    {
      std::lock_guard<std::mutex> lock(s->mu);
      if (s->callbacks.empty()) break;
      auto it = s->callbacks.begin();
      fn = std::move(it->second);
      s->running = it->first;
      s->runner = std::this_thread::get_id();
      s->callbacks.erase(it);
    }
    fn();
    {
      std::lock_guard<std::mutex> lock(s->mu);
      s->running = 0;
    }
    s->cv.notify_all();
  }
  for (auto& w : children)
    if (auto c = w.lock()) CancelState(c);
}

std::shared_ptr<ContextState> MakeChild(const std::shared_ptr<ContextState>& parent,
                                        std::optional<Clock::time_point> deadline) {
  auto child = std::make_shared<ContextState>();
  child->parent = parent;
  child->deadline = parent->deadline;
  if (deadline && (!child->deadline || *deadline < *child->deadline)) child->deadline = deadline;
  bool cancelled;
  {
    std::lock_guard<std::mutex> lock(parent->mu);
    cancelled = parent->cancelled;
    if (!cancelled) {
      // Drop entries of children that are gone so long-lived parents do not
      // accumulate them.
      std::erase_if(parent->children, [](auto& w) { return w.expired(); });
      parent->children.push_back(child);
    }
  }
  if (cancelled) child->cancelled = true;
  return child;
}

}  // namespace

Context Context::Background() { return Context(std::make_shared<ContextState>()); }

Context Context::WithCancel() const { return Context(MakeChild(state_, std::nullopt)); }

Context Context::WithTimeout(Duration timeout) const { return Context(MakeChild(state_, Clock::now() + timeout)); }

Context Context::WithDeadline(Clock::time_point deadline) const { return Context(MakeChild(state_, deadline)); }

void Context::Cancel() const { CancelState(state_); }

bool Context::Done() const { return !Err().empty(); }

std::string Context::Err() const {
  {
    std::lock_guard<std::mutex> lock(state_->mu);
    if (state_->cancelled) return "context canceled";
  }
  if (state_->deadline && Clock::now() >= *state_->deadline) return "context deadline exceeded";
  return "";
}

std::optional<Clock::time_point> Context::Deadline() const { return state_->deadline; }

int Context::PollTimeoutMs() const {
  if (!state_->deadline) return -1;
  auto left = std::chrono::ceil<std::chrono::milliseconds>(*state_->deadline - Clock::now()).count();
  return static_cast<int>(std::clamp<int64_t>(left, 0, 60000));
}

bool Context::WaitFor(Duration d) const {
  auto until = Clock::now() + d;
  if (state_->deadline && *state_->deadline < until) until = *state_->deadline;
  std::unique_lock<std::mutex> lock(state_->mu);
  state_->cv.wait_until(lock, until, [&] { return state_->cancelled; });
  lock.unlock();
  return Done();
}

void Context::Wait() const {
  std::unique_lock<std::mutex> lock(state_->mu);
  if (state_->deadline) {
    state_->cv.wait_until(lock, *state_->deadline, [&] { return state_->cancelled; });
  } else {
    state_->cv.wait(lock, [&] { return state_->cancelled; });
  }
}

Context::Registration Context::OnCancel(std::function<void()> fn) const {
  Registration r;
  {
    std::lock_guard<std::mutex> lock(state_->mu);
    if (!state_->cancelled) {
      r.state_ = state_;
      r.id_ = state_->next_id++;
      state_->callbacks.emplace(r.id_, std::move(fn));
      return r;
    }
  }
  fn();
  return r;
}

Context::Registration& Context::Registration::operator=(Registration&& o) noexcept {
  if (this != &o) {
    Reset();
    state_ = std::move(o.state_);
    id_ = o.id_;
  }
  return *this;
}

Context::Registration::~Registration() { Reset(); }

void Context::Registration::Reset() {
  if (!state_) return;
  std::unique_lock<std::mutex> lock(state_->mu);
  state_->callbacks.erase(id_);
  // A cancellation in another thread may be running the callback right now:
  // wait for it, so that what the callback uses may be released once Reset
  // returns. From inside the callback itself there is nothing to wait for.
  state_->cv.wait(lock, [&] { return state_->running != id_ || state_->runner == std::this_thread::get_id(); });
  lock.unlock();
  state_.reset();
}

}  // namespace base
