#include "support/vendorerr/notifier.h"

#include <chrono>

namespace vendorerr {
namespace {

using std::chrono_literals::operator""s;

constexpr size_t kMaxWaiting = 8;

}  // namespace

Notifier::~Notifier() {
  Close();
  if (thread_.joinable()) thread_.join();
}

bool Notifier::Notify(const std::optional<base::Error>& err, Deliver deliver) {
  return err && Notify(*err, std::move(deliver));
}

bool Notifier::Notify(const base::Error& err, Deliver deliver) {
  if (!deliver) return false;
  std::string text = err.Text();
  std::lock_guard lock(mu_);
  if (closed_) return false;
  for (const Notification& n : queue_) {
    if (n.Text == text) return true;
  }
  if (queue_.size() >= kMaxWaiting) return false;
  if (!started_) {
    started_ = true;
    thread_ = std::thread([this] { run(); });
  }
  queue_.push_back(Notification{err, std::move(text), std::move(deliver)});
  cond_.notify_all();
  return true;
}

void Notifier::run() {
  std::unique_lock lock(mu_);
  for (;;) {
    cond_.wait(lock, [&] { return !queue_.empty() || closed_; });
    if (closed_) break;
    Notification n = std::move(queue_.front());
    queue_.pop_front();
    running_ = true;
    lock.unlock();
    n.Fn(n.Err);
    lock.lock();
    running_ = false;
    cond_.notify_all();
  }
  queue_.clear();
  cond_.notify_all();
  lock.unlock();
  done_.Close();
}

void Notifier::Flush() {
  std::unique_lock lock(mu_);
  cond_.wait(lock, [&] { return !started_ || (queue_.empty() && !running_); });
}

void Notifier::Close() {
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    closed_ = true;
    if (!started_) return;
    cond_.notify_all();
  }
  (void)done_.WaitFor(1s);
}

}  // namespace vendorerr
