#include "base/context.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace base {

// Callbacks and children of one context. A child registers with its parent through an
// ordinary OnDone callback, so cancellation flows down one lock at a time.
struct Context::State : std::enable_shared_from_this<Context::State> {
  Clock* clock = nullptr;
  std::optional<Instant> deadline;
  mutable std::mutex mu;
  std::optional<Error> err;
  uint64_t nextId = 1;
  std::vector<std::pair<uint64_t, std::function<void()>>> callbacks;
  // A parent holds its children only weakly, so a child keeps its parent (and through it the
  // whole chain up to the root) alive: a context derived from a temporary one still hears when
  // an ancestor is cancelled. Declared before parentSub, so it outlives the unregistration.
  std::shared_ptr<State> parent;
  Subscription parentSub;
  TimerId timer = 0;
  // The callback that cancel() is running, and on which thread, so that unregistering it from
  // another thread waits until it has returned: after Reset, nothing it refers to is touched.
  uint64_t runningId = 0;
  std::thread::id runner;
  std::condition_variable ran;

  ~State() {
    if (timer != 0) clock->Cancel(timer);
  }

  void cancel(Error cause) {
    std::unique_lock lk(mu);
    if (err) return;
    err = std::move(cause);
    runner = std::this_thread::get_id();
    while (!callbacks.empty()) {
      auto cb = std::move(callbacks.front());
      callbacks.erase(callbacks.begin());
      runningId = cb.first;
      lk.unlock();
      cb.second();
      lk.lock();
      runningId = 0;
      ran.notify_all();
    }
    runner = std::thread::id();
  }
};

struct Subscription::State {
  std::weak_ptr<Context::State> ctx;
};

Subscription::Subscription(Subscription&& o) noexcept : state_(std::move(o.state_)), id_(o.id_) {}
Subscription& Subscription::operator=(Subscription&& o) noexcept {
  if (this != &o) {
    Reset();
    state_ = std::move(o.state_);
    id_ = o.id_;
  }
  return *this;
}
Subscription::~Subscription() { Reset(); }

void Subscription::Reset() {
  if (!state_) return;
  if (auto ctx = state_->ctx.lock()) {
    std::unique_lock lk(ctx->mu);
    auto& cbs = ctx->callbacks;
    auto it = std::find_if(cbs.begin(), cbs.end(), [&](auto& c) { return c.first == id_; });
    if (it != cbs.end()) {
      cbs.erase(it);
    } else if (ctx->runningId == id_ && ctx->runner != std::this_thread::get_id()) {
      ctx->ran.wait(lk, [&] { return ctx->runningId != id_; });
    }
  }
  state_.reset();
}

Context::Context() : Context(Clock::Real()) {}

Context::Context(Clock& clock) : state_(std::make_shared<State>()) { state_->clock = &clock; }

bool Context::Done() const {
  std::lock_guard lk(state_->mu);
  return state_->err.has_value();
}

std::optional<Error> Context::Err() const {
  std::lock_guard lk(state_->mu);
  return state_->err;
}

std::optional<Instant> Context::Deadline() const { return state_->deadline; }

Duration Context::Remaining() const {
  if (!state_->deadline) return kMaxDuration;
  Duration left = *state_->deadline - state_->clock->Steady();
  return left < Duration::zero() ? Duration::zero() : left;
}

Clock& Context::GetClock() const { return *state_->clock; }

Subscription Context::OnDone(std::function<void()> fn) const {
  Subscription sub;
  {
    std::lock_guard lk(state_->mu);
    if (!state_->err) {
      uint64_t id = state_->nextId++;
      state_->callbacks.emplace_back(id, std::move(fn));
      sub.state_ = std::make_shared<Subscription::State>();
      sub.state_->ctx = state_;
      sub.id_ = id;
      return sub;
    }
  }
  fn();
  return sub;
}

bool Context::Wait(std::condition_variable& cv, std::unique_lock<std::mutex>& lock,
                   const std::function<bool()>& pred, Instant until) const {
  // The wake-up takes the waiter's lock so that it cannot slip between the check and the
  // wait.
  std::mutex* m = lock.mutex();
  // On a context that is already done OnDone runs the callback here, where the waiter's lock
  // is held; the wait below sees Done() by itself then.
  const std::thread::id waiter = std::this_thread::get_id();
  Instant end = until;
  if (state_->deadline && *state_->deadline < end) end = *state_->deadline;
  for (;;) {
    Subscription sub = OnDone([&cv, m, waiter] {
      if (std::this_thread::get_id() == waiter) return;
      std::lock_guard lk(*m);
      cv.notify_all();
    });
    state_->clock->WaitUntil(cv, lock, end, [&] { return pred() || Done(); });
    const bool ok = pred();
    // A wait that the deadline ended may return before the deadline's timer (on the timer
    // thread, or inside a fake clock's Advance) has cancelled the context: cancel it here, so
    // the caller never takes a wait cut short for one that ran its course. Outside the
    // waiter's lock, since cancelling wakes other waiters, who may share it.
    const bool expired = !ok && end != until && state_->clock->Steady() >= end;
    lock.unlock();
    sub.Reset();  // waits for a wake-up running on another thread, which takes the lock
    if (expired) state_->cancel(Error(ErrDeadlineExceeded));
    lock.lock();
    // Another thread may have taken what pred saw while the lock was let go of: callers act
    // on a true answer at once, so it must still hold. Then the wait goes on.
    if (pred()) return true;
    if (!ok) return false;
  }
}

Expected<void> Context::Sleep(Duration d) const {
  std::mutex m;
  std::condition_variable cv;
  std::unique_lock lk(m);
  Wait(
      cv, lk, [] { return false; }, SatAdd(state_->clock->Steady(), d));
  lk.unlock();
  if (auto e = Err()) return *e;
  return {};
}

Context Context::WithDeadline(Instant deadline) const {
  auto child = std::make_shared<State>();
  child->clock = state_->clock;
  Instant dl = state_->deadline && *state_->deadline < deadline ? *state_->deadline : deadline;
  if (dl != kForever) child->deadline = dl;
  std::weak_ptr<State> weak = child;
  std::weak_ptr<State> weakParent = state_;
  child->parent = state_;
  child->parentSub = OnDone([weak, weakParent] {
    auto c = weak.lock();
    if (!c) return;
    std::optional<Error> e;
    if (auto parent = weakParent.lock()) {
      std::lock_guard lk(parent->mu);
      e = parent->err;
    }
    c->cancel(e ? *e : Error(ErrCancelled));
  });
  if (child->deadline) {
    if (child->clock->Steady() >= *child->deadline) {
      child->cancel(Error(ErrDeadlineExceeded));
    } else {
      child->timer = child->clock->Schedule(*child->deadline, [weak] {
        if (auto c = weak.lock()) c->cancel(Error(ErrDeadlineExceeded));
      });
    }
  }
  return Context(child);
}

Context Context::WithTimeout(Duration d) const {
  return WithDeadline(SatAdd(state_->clock->Steady(), d));
}

CancelSource::CancelSource() : CancelSource(Context()) {}

CancelSource::CancelSource(const Context& parent) : ctx_(parent.WithDeadline(kForever)) {}

void CancelSource::Cancel(Error cause) { ctx_.state_->cancel(std::move(cause)); }

}  // namespace base
