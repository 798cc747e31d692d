// Context: what every waiting operation takes. It carries cancellation (with the first
// cause), an optional deadline and the clock. Cancelling a context interrupts sleeps, lookups,
// dials and reads made under it or under any context derived from it.
#pragma once

#include <functional>
#include <memory>
#include <optional>

#include "base/clock.h"
#include "base/error.h"
#include "base/expected.h"

namespace base {

inline constexpr ErrorId ErrCancelled{"context canceled", ErrorKind::kCancelled};
inline constexpr ErrorId ErrDeadlineExceeded{"context deadline exceeded", ErrorKind::kTimeout};

class Context;

// Unregisters an OnDone callback when destroyed (or on Reset).
class [[nodiscard]] Subscription {
 public:
  Subscription() = default;
  Subscription(Subscription&&) noexcept;
  Subscription& operator=(Subscription&&) noexcept;
  ~Subscription();
  void Reset();

 private:
  friend class Context;
  struct State;
  std::shared_ptr<State> state_;
  uint64_t id_ = 0;
};

class Context {
 public:
  // A context that is never cancelled and has no deadline, on the real clock.
  Context();
  // The same on another clock (tests).
  explicit Context(Clock& clock);

  // True once cancelled or past the deadline.
  bool Done() const;
  // The cause: ErrCancelled (or the cause given to Cancel), ErrDeadlineExceeded, or none.
  std::optional<Error> Err() const;
  std::optional<Instant> Deadline() const;
  // Time left before the deadline (kMaxDuration without one; never negative).
  Duration Remaining() const;
  Clock& GetClock() const;

  // Runs fn once when this context is done (at once, on this thread, when it already is).
  // fn runs on the cancelling thread or the clock's timer thread: keep it short.
  Subscription OnDone(std::function<void()> fn) const;

  // Waits for d or until done. Fails with Err() when done first.
  Expected<void> Sleep(Duration d) const;
  // Waits on cv (lock held) until pred(), the context is done or `until`; returns pred(), so
  // true means it holds now, under the lock. The caller need not notify on cancellation: the
  // context wakes the wait itself.
  bool Wait(std::condition_variable& cv, std::unique_lock<std::mutex>& lock,
            const std::function<bool()>& pred, Instant until = kForever) const;

  // Derived contexts: cancelled with their parent, and also by their own deadline.
  Context WithDeadline(Instant deadline) const;
  Context WithTimeout(Duration d) const;

 private:
  friend class CancelSource;
  friend class Subscription;
  struct State;
  explicit Context(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

// Owns the right to cancel a context. Destroying the source does not cancel it.
class CancelSource {
 public:
  CancelSource();
  explicit CancelSource(const Context& parent);
  const Context& GetContext() const { return ctx_; }
  // Records the first cause and wakes everything waiting under the context.
  void Cancel(Error cause = Error(ErrCancelled));

 private:
  Context ctx_;
};

}  // namespace base
