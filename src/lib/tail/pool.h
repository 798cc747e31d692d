// Many followers served by a few threads. A follower with nothing to read is parked and holds
// no thread; its wake-up queues it again. One that must wait for something other than a change
// of its file (a rotation's successor, a drain) gets a thread of its own until it waits for
// changes alone.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "base/task_group.h"
#include "lib/tail/tail.h"

namespace tail {

class Pool {
 public:
  // What consumes one follower's lines. Its calls for one follower never overlap.
  class Consumer {
   public:
    virtual ~Consumer() = default;
    // Lines taken from the follower; the consumer may move them out.
    virtual void Consume(Tail& t, std::vector<Line>& lines) = 0;
    // The follower has ended. The consumer may serve another follower from here: the pool
    // counts it as live before this one is let go.
    virtual void Ended(Tail& t) = 0;
    // The follower waits for its turn (true) or is being served (false).
    virtual void Queued(bool) {}
    // The follower is parked: buffers kept for its batches can go.
    virtual void Parked() {}
  };

  // `workers` threads, all made with the first follower; a busy follower gives way to the
  // queued ones after `batchesPerTurn` batches of at most `batchLines` lines.
  Pool(size_t workers, size_t batchLines, int batchesPerTurn);
  // Stop.
  ~Pool();
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  // Serves the follower until it has ended.
  void Serve(std::shared_ptr<Tail> t, std::shared_ptr<Consumer> c);
  // Waits until every follower served has ended (they must have been stopped or be ending),
  // then lets the threads go.
  void Stop();

 private:
  struct Job;
  void wakeJob(Job& j);
  void post(std::shared_ptr<Job> j);
  void workLoop();
  void serve(std::shared_ptr<Job> j);
  bool othersQueued();
  void waitOnThread(std::shared_ptr<Job> j);
  void finish(Job& j);

  const size_t workers_;
  const size_t batchLines_;
  const int batchesPerTurn_;
  std::mutex mu_;
  std::condition_variable workCv_;
  std::condition_variable liveCv_;
  std::deque<std::shared_ptr<Job>> work_;
  std::vector<std::thread> threads_;
  bool stopping_ = false;
  std::set<std::shared_ptr<Job>> live_;
  // Threads of followers that must wait.
  base::TaskGroup waiters_;
};

}  // namespace tail
