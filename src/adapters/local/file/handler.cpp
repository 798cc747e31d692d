// The handler of one followed file: it takes the follower's lines and ships them, one record
// per line or per multi-line JSON object.
#include <fmt/format.h>

#include "adapters/local/file/file_adapter.h"
#include "base/periodic_timer.h"
#include "base/strings.h"
#include "base/timefmt.h"
#include "support/utils/ship_line.h"

namespace vrx_file {
namespace {

int64_t tellOf(tail::Tail& t) {
  base::Expected<int64_t> at = t.Tell();
  return at ? *at : 0;
}

}  // namespace

int64_t BraceDepth(std::string_view line, int64_t depth) {
  // A JSON string cannot hold a raw line feed, so string state starts afresh on each line.
  bool inString = false;
  bool escaped = false;
  for (const char c : line) {
    if (inString) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        inString = false;
      }
    } else if (c == '"') {
      inString = true;
    } else if (c == '{') {
      ++depth;
    } else if (c == '}' && depth > 0) {
      --depth;
    }
  }
  return depth;
}

// One followed file's handler. Served by the pool, it holds a thread only while its file has
// lines for it or its follower must wait for something other than a change of the file.
struct FileAdapter::Handler : std::enable_shared_from_this<Handler> {
  enum State { kIdle, kQueued, kRunning, kRunningWoken, kEnded };

  std::shared_ptr<tail::Tail> tail;
  Entry info;
  std::vector<tail::Line> lines;
  Shipment out;
  std::string pending;  // a multi-line JSON record so far
  int64_t depth = 0;
  base::PeriodicTimer ticker;  // the health line
  std::function<void()> wake;
  std::atomic<int> state{kIdle};
};

void FileAdapter::startHandler(std::shared_ptr<tail::Tail> t, Entry info) {
  auto h = std::make_shared<Handler>();
  h->tail = std::move(t);
  h->info = std::move(info);
  if (conf_.SerializeFiles) {
    // A handler waits for its turn, and then holds it until its file ends: such handlers
    // keep a thread each.
    handlers_.Start([this, h] { handleInput(*h); });
    return;
  }
  debug(fmt::format("[TAIL START] Beginning to tail: {}", h->tail->Filename));
  beginHandler(*h);
  h->wake = [this, raw = h.get()] { wakeHandler(*raw); };
  {
    std::lock_guard<std::mutex> lock(workMu_);
    live_.insert(h);
  }
  h->state.store(Handler::kQueued);
  post(std::move(h));
}

void FileAdapter::beginHandler(Handler& h) {
  if (conf_.MultiLineJSON) {
    debug(fmt::format("starting file {} in multi-line JSON mode", h.tail->Filename));
  }
  h.ticker = base::PeriodicTimer(clock_, kReportInterval, [this, &h] {
    debug(fmt::format("[TAIL HEALTH] {} | lines={} bytes={} offset={} | inode={}", h.tail->Filename,
                      h.info->LinesRead.load(), h.info->BytesRead.load(), tellOf(*h.tail),
                      h.info->Inode.load()));
  });
}

void FileAdapter::endHandler(Handler& h) {
  h.ticker.Stop();
  // The reason is empty while the follower still runs (a close that stops it from outside).
  std::string why = h.tail->EndReason();
  if (why.empty()) why = "stopped";
  debug(fmt::format(
      "[TAIL END] Lines channel closed for: {} | total_lines={} total_bytes={} | reason: {}",
      h.tail->Filename, h.info->LinesRead.load(), h.info->BytesRead.load(), why));
}

void FileAdapter::handleInput(Handler& h) {
  TailInfo& info = *h.info;
  debug(fmt::format("[TAIL START] Beginning to tail: {}", h.tail->Filename));
  info.Waiting.store(true);
  const bool acquired = acquireSerial();
  info.Waiting.store(false);
  if (!acquired) {
    error(fmt::format("error acquiring semaphore: {}", base::Error(base::ErrCancelled)));
    info.HandlerDone->Close();
    return;
  }
  debug(fmt::format("starting file {} in serial mode", h.tail->Filename));
  beginHandler(h);
  while (h.tail->NextBatch(h.lines, kBatchLines)) consume(h);
  endHandler(h);
  releaseSerial();
  info.HandlerDone->Close();
}

// From a follower's signal, under its lock: the handler is queued, or told to look again.
void FileAdapter::wakeHandler(Handler& h) {
  int s = h.state.load();
  for (;;) {
    if (s == Handler::kIdle) {
      if (!h.state.compare_exchange_weak(s, Handler::kQueued)) continue;
      post(h.shared_from_this());
      return;
    }
    if (s != Handler::kRunning) return;
    if (h.state.compare_exchange_weak(s, Handler::kRunningWoken)) return;
  }
}

void FileAdapter::post(std::shared_ptr<Handler> h) {
  // Queued behind busy handlers is waiting for its turn, not a stale handle.
  h->info->Waiting.store(true);
  std::lock_guard<std::mutex> lock(workMu_);
  work_.push_back(std::move(h));
  // The pool is made whole with the first work rather than a thread at a time as files get
  // busy together: its size then never depends on what happened to be busy at once, so an
  // adapter's threads after a burst of rotations are the threads it had before it.
  while (workers_.size() < kWorkers) workers_.emplace_back([this] { workLoop(); });
  workCv_.notify_one();
}

void FileAdapter::workLoop() {
  std::unique_lock<std::mutex> lock(workMu_);
  for (;;) {
    workCv_.wait(lock, [&] { return !work_.empty() || stopWorkers_; });
    if (work_.empty()) return;
    std::shared_ptr<Handler> h = std::move(work_.front());
    work_.pop_front();
    lock.unlock();
    serve(std::move(h));
    lock.lock();
  }
}

// A turn of a handler on the pool: its follower never waits here. A busy file gives way to the
// others after a number of batches.
void FileAdapter::serve(std::shared_ptr<Handler> h) {
  h->state.store(Handler::kRunning);
  h->info->Waiting.store(false);
  for (int batches = 1;; ++batches) {
    const tail::Tail::Taken taken =
        h->tail->Take(h->lines, kBatchLines, tail::Tail::Waiting::kNever, h->wake);
    consume(*h);
    switch (taken) {
      case tail::Tail::Taken::kLines:
        // Alone, it goes on where it is: its records then come from one thread's heap.
        if (batches % kBatchesPerTurn != 0 || !othersQueued()) continue;
        h->state.store(Handler::kQueued);
        post(std::move(h));
        return;
      case tail::Tail::Taken::kParked: {
        // An idle handler keeps no batch-sized buffers.
        h->lines = {};
        h->out.records = {};
        int running = Handler::kRunning;
        if (h->state.compare_exchange_strong(running, Handler::kIdle)) return;
        h->state.store(Handler::kRunning);  // woken meanwhile: it looks again
        continue;
      }
      case tail::Tail::Taken::kWaits:
        handlers_.Start([this, h = std::move(h)]() mutable { waitOnThread(std::move(h)); });
        return;
      case tail::Tail::Taken::kEnded:
        finishHandler(*h);
        return;
    }
  }
}

bool FileAdapter::othersQueued() {
  std::lock_guard<std::mutex> lock(workMu_);
  return !work_.empty();
}

// The follower must wait for something other than a change (a rotation's successor, a drain,
// a watcher that looks now and then): it gets a thread until it waits for changes alone.
void FileAdapter::waitOnThread(std::shared_ptr<Handler> h) {
  for (;;) {
    const tail::Tail::Taken taken =
        h->tail->Take(h->lines, kBatchLines, tail::Tail::Waiting::kUnlessChanges, h->wake);
    consume(*h);
    if (taken == tail::Tail::Taken::kLines) continue;
    if (taken == tail::Tail::Taken::kEnded) {
      finishHandler(*h);
      return;
    }
    h->state.store(Handler::kQueued);
    post(std::move(h));
    return;
  }
}

void FileAdapter::finishHandler(Handler& h) {
  h.state.store(Handler::kEnded);
  endHandler(h);
  h.info->HandlerDone->Close();
  std::lock_guard<std::mutex> lock(workMu_);
  live_.erase(h.shared_from_this());
  if (live_.empty()) liveCv_.notify_all();
}

void FileAdapter::stopHandlers() {
  std::unique_lock<std::mutex> lock(workMu_);
  // Every follower has been stopped, so every handler ends after one more turn.
  liveCv_.wait(lock, [&] { return live_.empty(); });
  stopWorkers_ = true;
  workCv_.notify_all();
  std::vector<std::thread> workers = std::move(workers_);
  lock.unlock();
  for (std::thread& w : workers) w.join();
}

void FileAdapter::consume(Handler& h) {
  tail::Tail& t = *h.tail;
  TailInfo& info = *h.info;
  if (!conf_.MultiLineJSON) {
    for (tail::Line& line : h.lines) took(t, info, std::move(line.Text), line, h.out);
  } else {
    for (const tail::Line& line : h.lines) {
      const std::string_view piece = base::TrimSpace(line.Text);
      if (piece.empty()) continue;
      h.pending.append(piece);
      h.depth = BraceDepth(piece, h.depth);
      if (h.depth > 0 && h.pending.size() > kMaxPendingJSON) {
        warn(fmt::format("multi-line JSON record in {} passed {} bytes: shipped as it stands",
                         t.Filename, kMaxPendingJSON));
        h.depth = 0;
      }
      if (h.depth == 0) took(t, info, std::exchange(h.pending, {}), line, h.out);
    }
  }
  h.lines.clear();
  ship(t, info, h.out);
}

// One record taken from the file: counted, and queued with the place to resume from after it.
void FileAdapter::took(tail::Tail& t, TailInfo& info, std::string record, const tail::Line& last,
                       Shipment& out) {
  ++out.count;
  out.lines += 1;
  out.bytes += static_cast<int64_t>(record.size());
  if (out.count % 100 == 0) {
    debug(fmt::format("[TAIL DATA] {} | lines={} bytes={} offset={}", t.Filename,
                      info.LinesRead.load() + out.lines, info.BytesRead.load() + out.bytes,
                      last.SeekInfo.Offset));
  }
  // The first line after an opening: the follower may have moved on to a successor.
  if (last.Num == 1) out.opened = true;
  out.resume = last.SeekInfo.Offset;
  out.any = true;
  if (record.empty()) return;
  auto msg = std::make_shared<vrxclient::protocol::DataMessage>();
  msg->TextPayload = std::move(record);
  out.records.push_back(std::move(msg));
}

// Ships the records taken from one batch under one admission, then remembers where to resume.
// The batch ends where the follower would have to wait, so every line in it comes from the file
// the follower holds now.
void FileAdapter::ship(tail::Tail& t, TailInfo& info, Shipment& out) {
  if (!out.any) return;
  const base::SysTime now = clock_.Now();
  const auto ms = static_cast<uint64_t>(base::UnixMillis(now));
  for (const vrxclient::MessagePtr& msg : out.records) msg->TimestampMs = ms;
  info.LastData.store(base::UnixSeconds(now));
  info.LinesRead.fetch_add(out.lines);
  info.BytesRead.fetch_add(out.bytes);
  info.Waiting.store(true);
  utils::ShipLines(*vrxClient_, conf_.ClientOptions, out.records, writeTimeout_);
  info.Waiting.store(false);
  if (out.opened) {
    if (std::optional<os::FileInfo> from = t.OpenedFile()) {
      std::lock_guard<std::mutex> lock(info.ShippedMu);
      info.ShippedFrom = from->Id;
    }
  }
  info.ResumeOffset.store(out.resume);
  out.lines = 0;
  out.bytes = 0;
  out.opened = false;
  out.any = false;
}

bool FileAdapter::acquireSerial() {
  const base::Context& ctx = cancel_.GetContext();
  std::unique_lock<std::mutex> lock(serialMu_);
  // A wait can return with the turn taken again by another handler (the lock is let go for a
  // moment on the way out), so only the adapter's closing ends the waiting.
  while (serialHeld_ && !ctx.Done()) ctx.Wait(serialCv_, lock, [&] { return !serialHeld_; });
  if (serialHeld_ || ctx.Done()) return false;
  serialHeld_ = true;
  return true;
}

void FileAdapter::releaseSerial() {
  std::lock_guard<std::mutex> lock(serialMu_);
  serialHeld_ = false;
  serialCv_.notify_all();
}

}  // namespace vrx_file
