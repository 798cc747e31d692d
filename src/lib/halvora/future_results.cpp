/*
 * Hands incoming messages to consumers in two independent ways: one at a time from queue_, or as a
 * batch from results_. An ordinary message is offered to both, so taking it one way leaves it in
 * the other. mu_ guards the flags and the batch, and Close ends both ways.
 */
#include <utility>

#include "lib/halvora/spout.h"

namespace halvora {

namespace {

bool isCloudNotification(const base::Value& message) {
  const auto* obj = message.if_object();
  if (obj == nullptr) return false;
  const auto* routing = obj->if_contains("routing");
  if (routing == nullptr || !routing->is_object()) return false;
  const auto* type = routing->get_object().if_contains("event_type");
  return type != nullptr && type->is_string() && type->get_string() == "CLOUD_NOTIFICATION";
}

}  // namespace

FutureResults::FutureResults(base::Clock& clock) : clock_(clock) {}

std::shared_ptr<FutureResults> NewFutureResults(base::Clock& clock) {
  return std::make_shared<FutureResults>(clock);
}

// A cloud notification sets wasReceived_ and goes to the queue alone, so it does not wake
// GetNewResponses. False means closed, or refused by the queue.
bool FutureResults::addResult(base::Value message) {
  std::lock_guard lk(mu_);
  if (closed_) return false;
  if (isCloudNotification(message)) {
    wasReceived_ = true;
    return queue_.TryPush(std::move(message));
  }
  results_.push_back(message);
  newResult_ = true;
  cv_.notify_all();
  return queue_.TryPush(std::move(message));
}

std::optional<base::Value> FutureResults::Get() { return queue_.Pop(ctx_); }

base::Expected<base::Value> FutureResults::GetWithTimeout(base::Duration timeout) {
  if (auto m = queue_.Pop(ctx_, base::SatAdd(clock_.Steady(), timeout))) return std::move(*m);
  // An empty pop has more than one cause, so a closed queue is told apart here.
  if (queue_.Closed()) return base::Error("future results closed");
  return base::Error("timeout waiting for result");
}

std::vector<base::Value> FutureResults::GetNewResponses(base::Duration timeout) {
  std::unique_lock lk(mu_);
  if (!ctx_.Wait(
          cv_, lk, [&] { return newResult_ || closed_; }, base::SatAdd(clock_.Steady(), timeout))) {
    return {};
  }
  // Cleared under the lock that takes the batch: once A and B are returned together, the next call
  // waits for a newer result or for Close.
  newResult_ = false;
  return std::exchange(results_, {});
}

void FutureResults::Close() {
  {
    std::lock_guard lk(mu_);
    if (closed_) return;
    closed_ = true;
    queue_.Close();
  }
  cv_.notify_all();
}

bool FutureResults::WasReceived() const {
  std::lock_guard lk(mu_);
  return wasReceived_;
}

}  // namespace halvora
