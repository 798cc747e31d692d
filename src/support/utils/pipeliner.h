// An ordered parallel pipeline: a producer yields items one at a time, up to n workers
// transform them at once, and Next hands the results over in production order. At most n items
// are between production and Next, so memory stays bounded while n slow transformations (such
// as downloads) overlap.
#pragma once

#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "base/expected.h"

namespace utils {

inline constexpr base::ErrorId ErrNegativeParallelSize{"negative parallel size invalid",
                                                       base::ErrorKind::kInvalid};

template <class In, class Out = In>
class Pipeliner {
 public:
  // The producer gives the next item, std::nullopt at the end, or an error; it is called once at
  // a time. The processor may run on n threads at once.
  using Producer = std::function<base::Expected<std::optional<In>>()>;
  using Processor = std::function<Out(In)>;

  static base::Expected<std::unique_ptr<Pipeliner>> Start(Producer producer, int n,
                                                          Processor processor) {
    if (n <= 0) return base::Error(ErrNegativeParallelSize);
    std::unique_ptr<Pipeliner> p(new Pipeliner(std::move(producer), n, std::move(processor)));
    try {
      for (int i = 0; i < n; ++i) p->workers_.emplace_back([q = p.get()] { q->work(); });
    } catch (const std::system_error& e) {
      p->Close();  // the workers already started
      return base::Errorf("starting pipeline workers: {}", e.what());
    }
    return p;
  }

  Pipeliner(const Pipeliner&) = delete;
  Pipeliner& operator=(const Pipeliner&) = delete;
  ~Pipeliner() { Close(); }

  // The next result in production order; std::nullopt once production has ended, or the
  // producer's error at its place in the order. Either end repeats on later calls, and after
  // Close every call gives the end.
  base::Expected<std::optional<Out>> Next() {
    std::unique_lock lock(mu_);
    resultReady_.wait(lock, [&] { return closed_ || done_.count(head_) > 0; });
    if (closed_) return std::optional<Out>();
    auto it = done_.find(head_);
    if (it->second.end) {  // the end stays in place: it is the answer to every later call
      if (it->second.error) return *it->second.error;
      return std::optional<Out>();
    }
    std::optional<Out> item = std::move(it->second.item);
    done_.erase(it);
    ++head_;
    slotFree_.notify_one();
    return item;
  }

  // Stops production and waits for the workers; results not taken yet are dropped. Safe to call
  // more than once.
  void Close() {
    {
      std::lock_guard lock(mu_);
      closed_ = true;
    }
    slotFree_.notify_all();
    resultReady_.notify_all();
    for (std::thread& t : workers_) {
      if (t.joinable()) t.join();
    }
  }

 private:
  struct Record {
    std::optional<Out> item;
    std::optional<base::Error> error;
    bool end = false;
  };

  Pipeliner(Producer producer, int n, Processor processor)
      : producer_(std::move(producer)), processor_(std::move(processor)), n_(n) {
    workers_.reserve(static_cast<size_t>(n));
  }

  // Each worker produces the next item while it holds the producer's turn, then transforms it
  // outside every lock, so that transformations overlap while numbering follows production.
  void work() {
    for (;;) {
      std::unique_lock turn(produceMu_);
      uint64_t number;
      {
        std::unique_lock lock(mu_);
        slotFree_.wait(lock, [&] { return closed_ || ended_ || next_ - head_ < n_; });
        if (closed_ || ended_) return;
        number = next_++;
      }
      auto produced = producer_();
      if (!produced || !*produced) {
        Record end{std::nullopt, std::nullopt, true};
        if (!produced) end.error = std::move(produced).error();
        {
          std::lock_guard lock(mu_);
          ended_ = true;
          done_.emplace(number, std::move(end));
        }
        slotFree_.notify_all();
        resultReady_.notify_all();
        return;
      }
      In item = std::move(**produced);
      turn.unlock();
      Out result = processor_(std::move(item));
      {
        std::lock_guard lock(mu_);
        done_.emplace(number, Record{std::move(result), std::nullopt, false});
      }
      resultReady_.notify_all();
    }
  }

  Producer producer_;
  Processor processor_;
  const uint64_t n_;
  std::mutex produceMu_;  // the producer's turn
  std::mutex mu_;
  std::condition_variable slotFree_, resultReady_;
  uint64_t next_ = 0;  // the number the next produced item gets
  uint64_t head_ = 0;  // the number Next hands over next
  bool ended_ = false, closed_ = false;
  std::map<uint64_t, Record> done_;  // finished records, at most n
  std::vector<std::thread> workers_;
};

}  // namespace utils
