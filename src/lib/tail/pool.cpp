#include "lib/tail/pool.h"

namespace tail {

struct Pool::Job : std::enable_shared_from_this<Job> {
  enum State { kIdle, kQueued, kRunning, kRunningWoken, kEnded };

  std::shared_ptr<Tail> tail;
  std::shared_ptr<Consumer> consumer;
  std::vector<Line> lines;
  std::function<void()> wake;
  std::atomic<int> state{kIdle};
};

Pool::Pool(size_t workers, size_t batchLines, int batchesPerTurn)
    : workers_(workers), batchLines_(batchLines), batchesPerTurn_(batchesPerTurn) {}

Pool::~Pool() { Stop(); }

void Pool::Serve(std::shared_ptr<Tail> t, std::shared_ptr<Consumer> c) {
  auto j = std::make_shared<Job>();
  j->tail = std::move(t);
  j->consumer = std::move(c);
  j->wake = [this, raw = j.get()] { wakeJob(*raw); };
  {
    std::lock_guard<std::mutex> lock(mu_);
    live_.insert(j);
  }
  j->state.store(Job::kQueued);
  post(std::move(j));
}

// From a follower's signal, under its lock: the job is queued, or told to look again.
void Pool::wakeJob(Job& j) {
  int s = j.state.load();
  for (;;) {
    if (s == Job::kIdle) {
      if (!j.state.compare_exchange_weak(s, Job::kQueued)) continue;
      post(j.shared_from_this());
      return;
    }
    if (s != Job::kRunning) return;
    if (j.state.compare_exchange_weak(s, Job::kRunningWoken)) return;
  }
}

void Pool::post(std::shared_ptr<Job> j) {
  // Queued behind busy followers is waiting for a turn.
  j->consumer->Queued(true);
  std::lock_guard<std::mutex> lock(mu_);
  work_.push_back(std::move(j));
  // The pool is made whole with the first work rather than a thread at a time as followers
  // get busy together: its size then never depends on what happened to be busy at once.
  while (threads_.size() < workers_) threads_.emplace_back([this] { workLoop(); });
  workCv_.notify_one();
}

void Pool::workLoop() {
  std::unique_lock<std::mutex> lock(mu_);
  for (;;) {
    workCv_.wait(lock, [&] { return !work_.empty() || stopping_; });
    if (work_.empty()) return;
    std::shared_ptr<Job> j = std::move(work_.front());
    work_.pop_front();
    lock.unlock();
    serve(std::move(j));
    lock.lock();
  }
}

// A turn of a follower on the pool: it never waits here. A busy follower gives way to the
// others after a number of batches.
void Pool::serve(std::shared_ptr<Job> j) {
  j->state.store(Job::kRunning);
  j->consumer->Queued(false);
  for (int batches = 1;; ++batches) {
    const Tail::Taken taken = j->tail->Take(j->lines, batchLines_, Tail::Waiting::kNever, j->wake);
    if (!j->lines.empty()) j->consumer->Consume(*j->tail, j->lines);
    j->lines.clear();
    switch (taken) {
      case Tail::Taken::kLines:
        // Alone, it goes on where it is: its records then come from one thread's heap.
        if (batches % batchesPerTurn_ != 0 || !othersQueued()) continue;
        j->state.store(Job::kQueued);
        post(std::move(j));
        return;
      case Tail::Taken::kParked: {
        // An idle follower keeps no batch-sized buffers.
        j->lines = {};
        j->consumer->Parked();
        int running = Job::kRunning;
        if (j->state.compare_exchange_strong(running, Job::kIdle)) return;
        j->state.store(Job::kRunning);  // woken meanwhile: it looks again
        continue;
      }
      case Tail::Taken::kWaits:
        waiters_.Reap();
        waiters_.Start([this, j = std::move(j)]() mutable { waitOnThread(std::move(j)); });
        return;
      case Tail::Taken::kEnded:
        finish(*j);
        return;
    }
  }
}

bool Pool::othersQueued() {
  std::lock_guard<std::mutex> lock(mu_);
  return !work_.empty();
}

// The follower must wait for something other than a change: it keeps this thread until it
// waits for changes alone.
void Pool::waitOnThread(std::shared_ptr<Job> j) {
  for (;;) {
    const Tail::Taken taken =
        j->tail->Take(j->lines, batchLines_, Tail::Waiting::kUnlessChanges, j->wake);
    if (!j->lines.empty()) j->consumer->Consume(*j->tail, j->lines);
    j->lines.clear();
    if (taken == Tail::Taken::kLines) continue;
    if (taken == Tail::Taken::kEnded) {
      finish(*j);
      return;
    }
    j->state.store(Job::kQueued);
    post(std::move(j));
    return;
  }
}

void Pool::finish(Job& j) {
  j.state.store(Job::kEnded);
  j.consumer->Ended(*j.tail);
  std::lock_guard<std::mutex> lock(mu_);
  live_.erase(j.shared_from_this());
  if (live_.empty()) liveCv_.notify_all();
}

void Pool::Stop() {
  std::unique_lock<std::mutex> lock(mu_);
  liveCv_.wait(lock, [&] { return live_.empty(); });
  stopping_ = true;
  workCv_.notify_all();
  std::vector<std::thread> threads = std::move(threads_);
  lock.unlock();
  for (std::thread& t : threads) t.join();
  waiters_.JoinAll();
}

}  // namespace tail
