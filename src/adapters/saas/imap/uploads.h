// Uploads runs the attachment uploads beside the collection: a few at a time, in the order
// they were queued, so that a message with hundreds of parts does not start hundreds of
// connections. Each job holds its bytes until it has run.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace vrx_imap {

class Uploads {
 public:
  explicit Uploads(size_t workers = 4) : max_(workers) {}
  ~Uploads() { Wait(); }
  Uploads(const Uploads&) = delete;
  Uploads& operator=(const Uploads&) = delete;

  void Add(std::function<void()> job);
  // Returns once every job queued so far has run.
  void Wait();

 private:
  void work();

  const size_t max_;
  std::mutex mu_;
  std::condition_variable idle_;
  std::deque<std::function<void()>> jobs_;
  size_t busy_ = 0;  // workers alive
  std::vector<std::thread> threads_;
  std::vector<std::thread::id> finished_;
};

}  // namespace vrx_imap
