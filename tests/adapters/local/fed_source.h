// A byte source fed by the test, for the line-stream adapters.
#pragma once

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <string>

#include "base/error.h"
#include "support/utils/byte_source.h"

namespace testing_support {

// A byte source the test feeds chunk by chunk; Finish ends the input, Fail makes the next
// read fail.
class FedSource final : public utils::ByteSource {
 public:
  void Feed(std::string chunk) { push(Item{std::move(chunk), {}}); }
  void Finish() { push(Item{"", {}}); }
  void Fail(base::Error err) { push(Item{"", std::move(err)}); }

  base::Expected<size_t> Read(char* buf, size_t n) override {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [&] { return closed_ || !items_.empty(); });
    if (closed_) return base::Error(base::ErrCancelled);
    Item& front = items_.front();
    if (front.err) return *front.err;
    const size_t k = std::min(n, front.data.size());
    front.data.copy(buf, k);
    if (k == 0) return size_t{0};  // the end stays the end
    front.data.erase(0, k);
    if (front.data.empty()) items_.pop_front();
    return k;
  }
  void Close() override {
    std::lock_guard<std::mutex> lock(mu_);
    closed_ = true;
    cv_.notify_all();
  }

 private:
  struct Item {
    std::string data;
    std::optional<base::Error> err;
  };
  void push(Item item) {
    std::lock_guard<std::mutex> lock(mu_);
    items_.push_back(std::move(item));
    cv_.notify_all();
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Item> items_;
  bool closed_ = false;
};

}  // namespace testing_support
