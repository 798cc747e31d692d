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
struct FileAdapter::Handler final : tail::Pool::Consumer {
  Handler(FileAdapter& a, std::shared_ptr<tail::Tail> t, Entry i)
      : adapter(a), tail(std::move(t)), info(std::move(i)) {}

  void Consume(tail::Tail&, std::vector<tail::Line>& lines) override {
    adapter.consume(*this, lines);
  }
  void Ended(tail::Tail&) override { adapter.finishHandler(*this); }
  // Queued behind busy handlers is waiting for its turn, not a stale handle.
  void Queued(bool queued) override { info->Waiting.store(queued); }
  // An idle handler keeps no batch-sized buffers.
  void Parked() override { out.records = {}; }

  FileAdapter& adapter;
  std::shared_ptr<tail::Tail> tail;
  Entry info;
  Shipment out;
  std::string pending;  // a multi-line JSON record so far
  int64_t depth = 0;
  base::PeriodicTimer ticker;  // the health line
};

void FileAdapter::startHandler(std::shared_ptr<tail::Tail> t, Entry info) {
  auto h = std::make_shared<Handler>(*this, std::move(t), std::move(info));
  if (conf_.SerializeFiles) {
    // A handler waits for its turn, and then holds it until its file ends: such handlers
    // keep a thread each.
    handlers_.Start([this, h] { handleInput(*h); });
    return;
  }
  debug(fmt::format("[TAIL START] Beginning to tail: {}", h->tail->Filename));
  beginHandler(*h);
  std::shared_ptr<tail::Tail> follower = h->tail;
  pool_.Serve(std::move(follower), std::move(h));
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
  std::vector<tail::Line> lines;
  while (h.tail->NextBatch(lines, kBatchLines)) consume(h, lines);
  endHandler(h);
  releaseSerial();
  info.HandlerDone->Close();
}

void FileAdapter::finishHandler(Handler& h) {
  endHandler(h);
  h.info->HandlerDone->Close();
}

void FileAdapter::consume(Handler& h, std::vector<tail::Line>& lines) {
  tail::Tail& t = *h.tail;
  TailInfo& info = *h.info;
  if (!conf_.MultiLineJSON) {
    for (tail::Line& line : lines) took(t, info, std::move(line.Text), line, h.out);
  } else {
    for (const tail::Line& line : lines) {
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
  lines.clear();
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
  // Default-initialised: every member has its own initialiser, and zeroing the whole record
  // first cost as much as filling it.
  auto msg = std::make_shared_for_overwrite<vrxclient::protocol::DataMessage>();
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
