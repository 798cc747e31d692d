// The handler of one followed file: it takes the follower's lines and ships them, one record
// per line or per multi-line JSON object.
#include <fmt/format.h>

#include "adapters/local/file/file_adapter.h"
#include "base/strings.h"
#include "base/timefmt.h"
#include "support/utils/ship_line.h"

namespace vrx_file {
namespace {

// Runs fn every `every` on the clock's timer until destroyed; once the destructor has
// returned, fn neither runs nor will run.
class Ticker {
 public:
  Ticker(base::Clock& clock, base::Duration every, std::function<void()> fn)
      : state_(std::make_shared<State>(clock, every, std::move(fn))) {
    std::lock_guard<std::mutex> lock(state_->mu);
    arm(state_);
  }
  ~Ticker() {
    std::lock_guard<std::mutex> lock(state_->mu);
    state_->stopped = true;
    state_->clock.Cancel(state_->id);
  }
  Ticker(const Ticker&) = delete;
  Ticker& operator=(const Ticker&) = delete;

 private:
  struct State {
    State(base::Clock& c, base::Duration e, std::function<void()> f)
        : clock(c), every(e), fn(std::move(f)) {}
    base::Clock& clock;
    base::Duration every;
    std::function<void()> fn;
    std::mutex mu;
    bool stopped = false;
    base::TimerId id = 0;
  };
  static void arm(const std::shared_ptr<State>& s) {
    s->id = s->clock.Schedule(base::SatAdd(s->clock.Steady(), s->every), [s] {
      std::lock_guard<std::mutex> lock(s->mu);
      if (s->stopped) return;
      s->fn();
      arm(s);
    });
  }
  std::shared_ptr<State> state_;
};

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

void FileAdapter::handleInput(std::shared_ptr<tail::Tail> t, Entry info) {
  debug(fmt::format("[TAIL START] Beginning to tail: {}", t->Filename));
  if (conf_.SerializeFiles) {
    info->Waiting.store(true);
    const bool acquired = acquireSerial();
    info->Waiting.store(false);
    if (!acquired) {
      error(fmt::format("error acquiring semaphore: {}", base::Error(base::ErrCancelled)));
      info->HandlerDone->Close();
      return;
    }
    debug(fmt::format("starting file {} in serial mode", t->Filename));
  }
  {
    Ticker ticker(clock_, kReportInterval, [&] {
      debug(fmt::format("[TAIL HEALTH] {} | lines={} bytes={} offset={} | inode={}", t->Filename,
                        info->LinesRead.load(), info->BytesRead.load(), tellOf(*t), info->Inode));
    });
    if (conf_.MultiLineJSON) {
      handleMultiLineJSON(*t, *info);
    } else {
      handleLines(*t, *info);
    }
  }
  debug(fmt::format("[TAIL END] Lines channel closed for: {} | total_lines={} total_bytes={}",
                    t->Filename, info->LinesRead.load(), info->BytesRead.load()));
  if (conf_.SerializeFiles) releaseSerial();
  info->HandlerDone->Close();
}

void FileAdapter::handleLines(tail::Tail& t, TailInfo& info) {
  Shipment out;
  std::vector<tail::Line> lines;
  while (t.NextBatch(lines, kBatchLines)) {
    for (tail::Line& line : lines) took(t, info, std::move(line.Text), line, out);
    ship(t, info, out);
  }
}

void FileAdapter::handleMultiLineJSON(tail::Tail& t, TailInfo& info) {
  debug(fmt::format("starting file {} in multi-line JSON mode", t.Filename));
  Shipment out;
  std::string pending;
  int64_t depth = 0;
  std::vector<tail::Line> lines;
  while (t.NextBatch(lines, kBatchLines)) {
    for (const tail::Line& line : lines) {
      const std::string_view piece = base::TrimSpace(line.Text);
      if (piece.empty()) continue;
      pending.append(piece);
      depth = BraceDepth(piece, depth);
      if (depth > 0 && pending.size() > kMaxPendingJSON) {
        warn(fmt::format("multi-line JSON record in {} passed {} bytes: shipped as it stands",
                         t.Filename, kMaxPendingJSON));
        depth = 0;
      }
      if (depth == 0) took(t, info, std::exchange(pending, {}), line, out);
    }
    ship(t, info, out);
  }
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
