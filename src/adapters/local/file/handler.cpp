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
  int64_t count = 0;
  while (std::optional<tail::Line> line = t.Next()) {
    std::string text = std::move(line->Text);
    took(t, info, std::move(text), *line, count);
  }
}

void FileAdapter::handleMultiLineJSON(tail::Tail& t, TailInfo& info) {
  debug(fmt::format("starting file {} in multi-line JSON mode", t.Filename));
  int64_t count = 0;
  std::string pending;
  int64_t depth = 0;
  while (std::optional<tail::Line> line = t.Next()) {
    const std::string_view piece = base::TrimSpace(line->Text);
    if (piece.empty()) continue;
    pending.append(piece);
    depth = BraceDepth(piece, depth);
    if (depth > 0 && pending.size() > kMaxPendingJSON) {
      warn(fmt::format("multi-line JSON record in {} passed {} bytes: shipped as it stands",
                       t.Filename, kMaxPendingJSON));
      depth = 0;
    }
    if (depth == 0) took(t, info, std::exchange(pending, {}), *line, count);
  }
}

// One record taken from the file: counted, shipped, and its end remembered as the place to
// resume from.
void FileAdapter::took(tail::Tail& t, TailInfo& info, std::string record, const tail::Line& last,
                       int64_t& count) {
  info.LastData.store(base::UnixSeconds(clock_.Now()));
  info.LinesRead.fetch_add(1);
  info.BytesRead.fetch_add(static_cast<int64_t>(record.size()));
  if ((count + 1) % 100 == 0) {
    debug(fmt::format("[TAIL DATA] {} | lines={} bytes={} offset={}", t.Filename,
                      info.LinesRead.load(), info.BytesRead.load(), tellOf(t)));
  }
  info.Waiting.store(true);
  handleLine(std::move(record));
  info.Waiting.store(false);
  if (last.Num == 1) {
    // The first line after an opening: the follower may have moved on to a successor.
    if (std::optional<os::FileInfo> from = t.OpenedFile()) {
      std::lock_guard<std::mutex> lock(info.ShippedMu);
      info.ShippedFrom = from->Id;
    }
  }
  info.ResumeOffset.store(last.SeekInfo.Offset);
  ++count;
}

void FileAdapter::handleLine(std::string text) {
  if (text.empty()) return;
  vrxclient::protocol::DataMessage msg;
  msg.TextPayload = std::move(text);
  msg.TimestampMs = static_cast<uint64_t>(base::UnixMillis(clock_.Now()));
  utils::ShipLine(*vrxClient_, conf_.ClientOptions, std::move(msg), writeTimeout_);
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
