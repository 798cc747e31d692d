// Shared by the follower's tests: a scratch directory, a writer that appends to a path the way
// a logging program does, and a consumer that pulls a follower's lines on its own thread.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/hash.h"
#include "lib/tail/tail.h"
#include "os/files.h"

namespace tail::testing {

inline std::string ScratchDir() {
  auto dir =
      std::filesystem::temp_directory_path() / ("tail-" + std::to_string(base::FastRandom()));
  std::filesystem::create_directories(dir);
  return dir.string();
}

inline void Append(os::File& f, std::string_view data) { ASSERT_TRUE(f.Write(data)); }

inline os::File OpenAppend(const std::string& path) {
  base::Expected<os::File> f = os::File::OpenAppend(path);
  EXPECT_TRUE(f) << f.error().Text();
  return f ? std::move(*f) : os::File();
}

inline void AppendTo(const std::string& path, std::string_view data) {
  os::File f = OpenAppend(path);
  Append(f, data);
}

// Pulls every line of a follower on its own thread until the follower ends: with Next, or
// served with Take as one pool thread would serve it, parked until its wake runs, and passed
// to a waiting mode where the follower must wait (as a thread of its own would take it).
class Consumer {
 public:
  explicit Consumer(Tail& t, bool served = false)
      : t_(t), served_(served), thread_([this] { run(); }) {}
  ~Consumer() {
    (void)t_.Stop();
    thread_.join();
  }

  // Waits up to `limit` for n lines; returns the lines seen.
  std::vector<Line> WaitFor(size_t n, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait_for(lock, limit, [&] { return lines_.size() >= n; });
    return lines_;
  }
  std::vector<std::string> Texts() {
    std::lock_guard<std::mutex> lock(mu_);
    std::vector<std::string> out;
    for (const Line& l : lines_) out.push_back(l.Text);
    return out;
  }
  bool WaitEnded(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return ended_; });
  }
  // Holds the consumer still before its next line until Resume.
  void Pause() {
    std::lock_guard<std::mutex> lock(mu_);
    paused_ = true;
  }
  void Resume() {
    std::lock_guard<std::mutex> lock(mu_);
    paused_ = false;
    cv_.notify_all();
  }
  // How often a served consumer found its follower parked.
  int Parks() {
    std::lock_guard<std::mutex> lock(mu_);
    return parks_;
  }

 private:
  void run() {
    if (served_) return serve();
    for (;;) {
      {
        std::unique_lock<std::mutex> lock(mu_);
        cv_.wait(lock, [&] { return !paused_; });
      }
      std::optional<Line> l = t_.Next();
      std::lock_guard<std::mutex> lock(mu_);
      if (!l) {
        ended_ = true;
        cv_.notify_all();
        return;
      }
      lines_.push_back(std::move(*l));
      cv_.notify_all();
    }
  }

  void serve() {
    const std::function<void()> wake = [this] {
      std::lock_guard<std::mutex> lock(mu_);
      woken_ = true;
      cv_.notify_all();
    };
    Tail::Waiting waiting = Tail::Waiting::kNever;
    std::vector<Line> batch;
    for (;;) {
      {
        std::unique_lock<std::mutex> lock(mu_);
        cv_.wait(lock, [&] { return !paused_; });
      }
      const Tail::Taken taken = t_.Take(batch, 1024, waiting, wake);
      std::unique_lock<std::mutex> lock(mu_);
      for (Line& l : batch) lines_.push_back(std::move(l));
      cv_.notify_all();
      switch (taken) {
        case Tail::Taken::kLines:
          break;
        case Tail::Taken::kParked:
          ++parks_;
          cv_.wait(lock, [&] { return woken_; });
          woken_ = false;
          break;
        case Tail::Taken::kWaits:
          waiting = waiting == Tail::Waiting::kNever ? Tail::Waiting::kUnlessChanges
                                                     : Tail::Waiting::kNever;
          break;
        case Tail::Taken::kEnded:
          ended_ = true;
          cv_.notify_all();
          return;
      }
    }
  }

  Tail& t_;
  const bool served_;
  bool woken_ = false;
  int parks_ = 0;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Line> lines_;
  bool ended_ = false;
  bool paused_ = false;
  std::thread thread_;
};

inline std::vector<std::string> Numbered(int from, int to) {
  std::vector<std::string> out;
  for (int i = from; i <= to; ++i) out.push_back("line " + std::to_string(i));
  return out;
}

}  // namespace tail::testing
