// A named pipe that tells whether anyone opened it for reading. Such an open waits for a
// writer, so the probe keeps offering one: a reader that blocked is let go (and counted), and a
// test of code that must never wait on a FIFO fails instead of hanging.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

namespace os::testing {

class FifoProbe {
 public:
  explicit FifoProbe(std::string path) : path_(std::move(path)) {
    made_ = ::mkfifo(path_.c_str(), 0600) == 0;
    if (made_) thread_ = std::thread([this] { run(); });
  }
  ~FifoProbe() {
    stop_.store(true);
    if (thread_.joinable()) thread_.join();
  }
  FifoProbe(const FifoProbe&) = delete;
  FifoProbe& operator=(const FifoProbe&) = delete;

  bool Made() const { return made_; }
  // Whether a reader held the FIFO open at some moment.
  bool Opened() const { return opened_.load(); }

 private:
  void run() {
    while (!stop_.load()) {
      // A non-blocking open for writing succeeds only while a reader has the FIFO open.
      const int fd = ::open(path_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
      if (fd >= 0) {
        opened_.store(true);
        ::close(fd);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }

  std::string path_;
  bool made_ = false;
  std::atomic<bool> stop_{false};
  std::atomic<bool> opened_{false};
  std::thread thread_;
};

}  // namespace os::testing
