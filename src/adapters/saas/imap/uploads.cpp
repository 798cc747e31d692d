#include "adapters/saas/imap/uploads.h"

#include <algorithm>

namespace vrx_imap {

void Uploads::Add(std::function<void()> job) {
  std::vector<std::thread> done;
  {
    std::lock_guard lock(mu_);
    jobs_.push_back(std::move(job));
    // Workers end when the queue is empty, so none waits idle; the ended ones are joined here.
    for (auto it = threads_.begin(); it != threads_.end();) {
      if (std::find(finished_.begin(), finished_.end(), it->get_id()) != finished_.end()) {
        finished_.erase(std::find(finished_.begin(), finished_.end(), it->get_id()));
        done.push_back(std::move(*it));
        it = threads_.erase(it);
      } else {
        ++it;
      }
    }
    if (busy_ < max_) {
      ++busy_;
      threads_.emplace_back([this] { work(); });
    }
  }
  for (std::thread& t : done) t.join();
}

void Uploads::work() {
  std::unique_lock lock(mu_);
  while (!jobs_.empty()) {
    std::function<void()> job = std::move(jobs_.front());
    jobs_.pop_front();
    lock.unlock();
    job();
    job = nullptr;  // its bytes go now, not when the next job is taken
    lock.lock();
  }
  --busy_;
  finished_.push_back(std::this_thread::get_id());
  idle_.notify_all();
}

void Uploads::Wait() {
  std::vector<std::thread> all;
  {
    std::unique_lock lock(mu_);
    idle_.wait(lock, [this] { return busy_ == 0; });
    all = std::move(threads_);
    threads_.clear();
    finished_.clear();
  }
  for (std::thread& t : all) t.join();
}

}  // namespace vrx_imap
