// BoundedQueue: a first-in-first-out queue of fixed capacity between threads that can be
// closed, whose every wait also ends with a Context (and so with its clock's time). Closing
// refuses further items; those already queued can still be taken. A capacity of 0 makes a
// hand-over: Push returns once a taker has the item.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <utility>

#include "base/context.h"

namespace base {

template <class T>
class BoundedQueue {
 public:
  explicit BoundedQueue(size_t capacity) : capacity_(capacity) {}
  BoundedQueue(const BoundedQueue&) = delete;
  BoundedQueue& operator=(const BoundedQueue&) = delete;

  // Places the item once there is room (and, with capacity 0, once it has been taken),
  // waiting until `until` at most. False when it was not placed: the queue is closed, ctx is
  // done or the time passed first.
  bool Push(T item, const Context& ctx, Instant until = kForever) {
    std::unique_lock lk(mu_);
    const size_t room = capacity_ == 0 ? 1 : capacity_;
    if (!ctx.Wait(
            cv_, lk, [&] { return closed_ || items_.size() < room; }, until) ||
        closed_) {
      return false;
    }
    items_.push_back(std::move(item));
    const uint64_t ticket = ++pushed_;
    cv_.notify_all();
    if (capacity_ > 0) return true;
    ctx.Wait(
        cv_, lk, [&] { return closed_ || taken_ >= ticket; }, until);
    if (taken_ >= ticket) return true;
    // Not taken in time, or the queue closed: take it back. It is the only item, as the room
    // was one.
    items_.pop_back();
    --pushed_;
    cv_.notify_all();
    return false;
  }

  // Places the item only when there is room now; never with capacity 0.
  bool TryPush(T item) {
    std::lock_guard lk(mu_);
    if (closed_ || items_.size() >= capacity_) return false;
    items_.push_back(std::move(item));
    ++pushed_;
    cv_.notify_all();
    return true;
  }

  // The next item, waiting until `until` at most; none once the queue is closed and empty,
  // ctx is done or the time passed (Closed and ctx tell which).
  std::optional<T> Pop(const Context& ctx, Instant until = kForever) {
    std::unique_lock lk(mu_);
    if (!ctx.Wait(
            cv_, lk, [&] { return closed_ || !items_.empty(); }, until) ||
        items_.empty()) {
      return std::nullopt;
    }
    T item = std::move(items_.front());
    items_.pop_front();
    ++taken_;
    cv_.notify_all();
    return item;
  }

  // Refuses further items and wakes every waiter. Idempotent.
  void Close() {
    {
      std::lock_guard lk(mu_);
      closed_ = true;
    }
    cv_.notify_all();
  }

  bool Closed() const {
    std::lock_guard lk(mu_);
    return closed_;
  }

 private:
  const size_t capacity_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<T> items_;
  bool closed_ = false;
  uint64_t pushed_ = 0, taken_ = 0;
};

}  // namespace base
