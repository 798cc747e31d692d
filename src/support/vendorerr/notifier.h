// Notifier: hands errors to an adapter's error callback on a thread of its own, so collecting
// threads never wait on reporting. Reports whose text is already waiting merge into it; at most
// 8 wait. A default-made notifier is ready and starts its thread with the first report.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "base/error.h"
#include "base/signal.h"

namespace vendorerr {

class Notifier {
 public:
  using Deliver = std::function<void(const base::Error&)>;

  Notifier() = default;
  // Closes, then waits for a delivery still in progress to end.
  ~Notifier();
  Notifier(const Notifier&) = delete;
  Notifier& operator=(const Notifier&) = delete;

  // Queues err for deliver, or merges it with a waiting report of the same text. False when
  // deliver is missing, the notifier is closed, or 8 reports already wait.
  bool Notify(const base::Error& err, Deliver deliver);
  bool Notify(const std::optional<base::Error>& err, Deliver deliver);

  // Waits until everything accepted so far has been delivered. Must not be called from a
  // deliver function of this notifier.
  void Flush();

  // Refuses later reports, drops waiting ones and waits up to 1 s for the delivery thread to
  // end. A delivery in progress still finishes; the destructor waits for it.
  void Close();

 private:
  struct Notification {
    base::Error Err;
    std::string Text;
    Deliver Fn;
  };
  void run();

  std::mutex mu_;
  std::condition_variable cond_;
  bool started_ = false;
  bool closed_ = false;
  bool running_ = false;
  std::deque<Notification> queue_;
  base::Signal done_;
  std::thread thread_;
};

}  // namespace vendorerr
