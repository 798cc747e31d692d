#include "lib/tail/tail.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <string_view>

namespace tail {
namespace {

// After a deletion the old handle is kept until the successor has data (the writer may go on
// with the old file until it is told to reopen), but no longer than this: a deleted file's
// space is not held for long.
constexpr base::Duration kDrainGrace = std::chrono::seconds(5);
constexpr base::Duration kDrainLook = std::chrono::milliseconds(100);
constexpr size_t kReadChunk = 64 * 1024;

os::Whence toWhence(int whence) {
  if (whence == 1) return os::Whence::kCurrent;
  if (whence == 2) return os::Whence::kEnd;
  return os::Whence::kStart;
}

}  // namespace

base::Expected<std::unique_ptr<Tail>> TailFile(const std::string& filename, Config conf) {
  if (conf.ReOpen && !conf.Follow) return base::Error("cannot set ReOpen without Follow.");
  auto t = std::make_unique<Tail>(filename, std::move(conf));
  if (t->conf_.MustExist) {
    TRY_ASSIGN(os::File f, os::File::Open(filename));
    t->setFile(std::move(f));
    t->siblings_ = ListSiblings(filename);
    // The start position is taken now: what is written before the first read is kept.
    if (t->conf_.Location) {
      TRY(t->seekTo(*t->conf_.Location));
      t->conf_.Location.reset();
    }
  }
  return t;
}

Tail::Tail(std::string filename, Config conf)
    : Filename(std::move(filename)), conf_(std::move(conf)) {
  if (!conf_.Logger) conf_.Logger = DefaultLogger();
  periodic_ = conf_.Poll || os::kOpenFileRecheck.count() > 0;
  if (conf_.Poll) {
    watcher_ = std::make_unique<PollingFileWatcher>(Filename);
  } else {
    watcher_ = std::make_unique<InotifyFileWatcher>(Filename);
  }
}

Tail::~Tail() { (void)Stop(); }

base::Expected<void> Tail::result(const std::optional<base::Error>& reason) {
  if (reason) return *reason;
  return {};
}

std::optional<Line> Tail::Next() {
  std::lock_guard<std::mutex> lock(readMu_);
  for (;;) {
    if (pendingAt_ < pending_.size()) {
      Line l = std::move(pending_[pendingAt_++]);
      if (pendingAt_ == pending_.size()) {
        pending_.clear();
        pendingAt_ = 0;
      }
      return l;
    }
    if (ended_) return std::nullopt;
    stepOrFinish();
  }
}

bool Tail::NextBatch(std::vector<Line>& into, size_t max) {
  into.clear();
  std::lock_guard<std::mutex> lock(readMu_);
  while (!hasPending() && !ended_) stepOrFinish();
  if (!hasPending()) return false;
  takeLines(into, max);
  return true;
}

Tail::Taken Tail::Take(std::vector<Line>& into, size_t max, Waiting waiting,
                       const std::function<void()>& wake) {
  into.clear();
  std::lock_guard<std::mutex> lock(readMu_);
  waiting_ = waiting;
  wake_ = &wake;
  held_ = false;
  parked_ = false;
  while (!hasPending() && !ended_ && !held_ && !parked_) stepOrFinish();
  waiting_.reset();
  wake_ = nullptr;
  if (hasPending()) {
    takeLines(into, max);
    return Taken::kLines;
  }
  if (ended_) return Taken::kEnded;
  if (!parked_) return Taken::kWaits;
  // Parked at the end of what was read: the chunk is empty, and the next read may be long off.
  buf_.reset();
  bufCap_ = 0;
  pending_ = {};
  return Taken::kParked;
}

// Moves the pending lines to `into`, adding the complete lines already in the read chunk: a
// further read may block (a pipe), and reopening and the cool-off may wait.
void Tail::takeLines(std::vector<Line>& into, size_t max) {
  while (pending_.size() - pendingAt_ < max && !ended_ &&
         (state_ == State::kReading || state_ == State::kDraining) && bufPos_ < bufLinesEnd_) {
    stepOrFinish();
  }
  // The lines change hands with the vectors: `into` comes empty, and its storage is where the
  // next lines go.
  if (pendingAt_ == 0 && into.empty()) {
    into.swap(pending_);
  } else {
    into.reserve(into.size() + pending_.size() - pendingAt_);
    for (size_t i = pendingAt_; i < pending_.size(); ++i) into.push_back(std::move(pending_[i]));
  }
  pending_.clear();
  pendingAt_ = 0;
}

// A step that Take's caller does not let wait: it ends the call without lines.
bool Tail::hold() {
  held_ = true;
  return true;
}

// One step; the follower is finished when it ends or fails. False once it has ended.
bool Tail::stepOrFinish() {
  base::Expected<bool> more = step();
  if (!more) {
    if (!more.error().Is(ErrStop)) {
      ending(more.error().Text());
      lifetime_.Kill(std::move(more).error());
    }
    finish();
  } else if (!*more) {
    finish();
  }
  return !ended_;
}

bool Tail::stoppingAtEOF() const {
  std::optional<base::Error> reason = lifetime_.Err();
  return reason && reason->Is(ErrStopAtEOF) && !stopNow_.load();
}

// One step of following: it queues lines, or waits for a change. False: the follower ends.
base::Expected<bool> Tail::step() {
  if (lifetime_.Dying()) {
    // StopAtEOF lets reading go on to the end of what is open, and no further.
    const bool reading = state_ == State::kReading || state_ == State::kDraining ||
                         state_ == State::kBacklog || (state_ == State::kStart && file_.IsOpen());
    if (!reading || !stoppingAtEOF()) return false;
  }
  switch (state_) {
    case State::kStart:
      if (!file_.IsOpen()) {
        if (waiting_ == Waiting::kNever) return hold();
        TRY(reopen());
        siblings_ = ListSiblings(Filename);
      }
      if (!conf_.Pipe) {
        // A directory opens but cannot be read; a device may never end.
        if (base::Expected<os::FileInfo> st = file_.Stat(); st && !st->IsRegular) {
          return base::Errorf("{} is not a regular file", Filename);
        }
      }
      if (conf_.Location) TRY(seekTo(*conf_.Location));
      state_ = State::kReading;
      return true;
    case State::kReading:
      return readStep();
    case State::kDraining:
      return drainStep();
    case State::kReopen:
      if (waiting_) {
        // A served follower opens its successor on the serving thread, so that what it keeps
        // while the file is open is allocated there; a thread of its own only waits for it.
        TRY_ASSIGN(const bool opened, openAgain());
        if (!opened) {
          if (waiting_ == Waiting::kNever) return hold();
          TRY(awaitFile());
          return hold();
        }
      } else {
        TRY(reopen());
      }
      logf(fmt::format("Successfully reopened {}", Filename));
      state_ = State::kReading;
      reopened();
      return true;
    case State::kBacklog:
      return backlogStep();
    case State::kCooloff: {
      if (waiting_ == Waiting::kNever) return hold();
      std::unique_lock<std::mutex> lock(lifetime_.Mutex());
      lifetime_.WaitFor(lock, cooloffUntil_, [] { return false; });
      if (lifetime_.DyingLocked()) return false;
      lock.unlock();
      TRY(seekTo({0, 2}));
      state_ = State::kReading;
      return true;
    }
  }
  return false;
}

base::Expected<bool> Tail::readStep() {
  base::Expected<Read> r = readLine();
  if (!r) return base::Errorf("Error reading {}: {}", Filename, r.error());
  if (!r->complete && !r->cut) {
    if (!r->text.empty()) sendLine(std::move(r->text));
    if (!conf_.Follow) ending("read to its end, not following");
    if (!conf_.Follow || stoppingAtEOF()) return false;
    // What was read is delivered before waiting. Reading goes on from where it stopped:
    // seeking to the end here would skip whatever was written meanwhile.
    if (hasPending()) return true;
    // A follower watched by notifications alone can park instead; one that is looked at now
    // and then needs a thread that waits.
    if (waiting_ == (periodic_ ? Waiting::kNever : Waiting::kUnlessChanges)) return hold();
    TRY(waitForChanges());
    return true;
  }
  if (!sendLine(std::move(r->text))) {
    Line notice;
    notice.Text = std::string(kRateLimitNotice);
    notice.Num = lineNum_;
    notice.SeekInfo.Offset = tell_.load();
    notice.Time = base::Clock::Real().Now();
    notice.Err = base::Error(std::string(kRateLimitNotice));
    pending_.push_back(std::move(notice));
    cooloffUntil_ = base::SatAdd(base::Clock::Real().Steady(), std::chrono::seconds(1));
    state_ = State::kCooloff;
  }
  return true;
}

base::Expected<void> Tail::waitForChanges() {
  if (!changes_) {
    if (base::Expected<os::FileInfo> st = file_.Stat()) watcher_->SetOpenedFile(*st);
    TRY_ASSIGN(changes_, watcher_->ChangeEvents(lifetime_, tell_.load()));
  }
  std::optional<FileChanges::Change> change;
  if (wake_ && waiting_ == Waiting::kNever) {
    TRY_ASSIGN(change, changes_->Poll(*wake_));
    if (!change && !lifetime_.Dying()) {
      parked_ = true;
      return {};
    }
  } else {
    TRY_ASSIGN(change, changes_->Wait());
  }
  // StopAtEOF: one more read takes what was written since the last one.
  if (!change) return stoppingAtEOF() ? base::Expected<void>() : base::Error(ErrStop);
  switch (*change) {
    case FileChanges::Change::kModified:
      // A file shorter than what was read has been truncated and written again since.
      if (!conf_.Pipe) {
        if (base::Expected<os::FileInfo> st = file_.Stat(); st && st->Size < tell_.load()) {
          return truncated();
        }
      }
      return {};
    case FileChanges::Change::kTruncated:
      return truncated();
    case FileChanges::Change::kDeleted:
      changes_.reset();
      if (!conf_.ReOpen) {
        logf(fmt::format("Stopping tail as file no longer exists: {}", Filename));
        ending("file removed from disk");
        return base::Error(ErrStop);
      }
      logf(fmt::format("Re-opening moved/deleted file {} ...", Filename));
      drainUntil_ = base::SatAdd(base::Clock::Real().Steady(), kDrainGrace);
      state_ = State::kDraining;
      draining_.store(true);
      return {};
  }
  return {};
}

base::Expected<void> Tail::truncated() {
  logf(fmt::format("Re-opening truncated file {} ...", Filename));
  TRY(seekTo({0, 0}));
  lineBuf_.clear();
  lineNum_ = 0;
  logf(fmt::format("Successfully reopened truncated {}", Filename));
  return {};
}

// The old handle of a deleted or moved file: its lines are delivered until its successor
// has data or the grace period ends; then a partial last line is delivered too.
base::Expected<bool> Tail::drainStep() {
  if (stopNow_.load()) return base::Error(ErrStop);
  base::Expected<Read> r = readLine();
  if (!r) return base::Errorf("Error reading {}: {}", Filename, r.error());
  if (r->complete || !r->text.empty()) {
    sendLine(std::move(r->text));
    return true;
  }
  bool final = stoppingAtEOF() || base::Clock::Real().Steady() >= drainUntil_;
  if (!final) {
    base::Expected<os::FileInfo> st = os::Stat(Filename);
    if (st) {
      std::optional<os::FileInfo> held = OpenedFile();
      final = st->Size > 0 && !(held && os::SameFile(*held, *st));
    } else if (!IsGone(st.error())) {
      return st.error();
    }
  }
  if (!final) {
    if (waiting_ == Waiting::kNever) return hold();
    std::unique_lock<std::mutex> lock(lifetime_.Mutex());
    lifetime_.WaitFor(lock, base::SatAdd(base::Clock::Real().Steady(), kDrainLook),
                      [] { return false; });
    return true;
  }
  if (!lineBuf_.empty()) {
    readAt_ = base::Clock::Real().Now();
    sendLine(std::exchange(lineBuf_, {}));
  }
  // Its last state tells which of the rotated files beside it were written after it.
  if (base::Expected<os::FileInfo> st = file_.Stat()) rotatedFrom_ = *st;
  closeFile();
  state_ = State::kReopen;
  draining_.store(false);
  return true;
}

// The name is open again. When the consumer was held back for several rotations, the files that
// held the name since the old one have been renamed away beside it: they come first, oldest
// first, and the file now under the name waits.
void Tail::reopened() {
  std::vector<Sibling> now = ListSiblings(Filename);
  const std::optional<os::FileInfo> current = OpenedFile();
  if (rotatedFrom_ && current) {
    Backlog between = Between(siblings_, now, *rotatedFrom_, current->Id);
    for (const Sibling& s : between.Lost) {
      logf(fmt::format("Rotated file {} was compressed before it was read: its lines are lost",
                       s.Path));
    }
    if (!between.Files.empty()) {
      backlog_.assign(between.Files.begin(), between.Files.end());
      next_ = std::move(file_);
      closeFile();
      state_ = State::kBacklog;
    }
  }
  rotatedFrom_.reset();
  siblings_ = std::move(now);
}

// One step through the files in between: each is read whole (the writer has long moved on, so a
// last line without its line feed is all there is of it), then the file under the name.
base::Expected<bool> Tail::backlogStep() {
  if (stopNow_.load()) return base::Error(ErrStop);
  if (!file_.IsOpen()) {
    lineBuf_.clear();
    lineNum_ = 0;
    if (backlog_.empty()) {
      setFile(std::move(next_));
      state_ = State::kReading;
    } else {
      openBacklogFile();
    }
    return true;
  }
  base::Expected<Read> r = readLine();
  if (!r) {
    logf(fmt::format("Error reading rotated file {}: {}", file_.Path(), r.error()));
    closeFile();
    return true;
  }
  if (r->complete || r->cut) {
    sendLine(std::move(r->text));
    return true;
  }
  if (!r->text.empty()) sendLine(std::move(r->text));
  if (!lineBuf_.empty()) {
    readAt_ = base::Clock::Real().Now();
    sendLine(std::exchange(lineBuf_, {}));
  }
  closeFile();
  return true;
}

// Opens the next file in between where the rotation has put it by now (numbered rotations
// shift every file along at each turn); one that is gone is said to be lost.
void Tail::openBacklogFile() {
  const Sibling s = std::move(backlog_.front());
  backlog_.pop_front();
  auto openAs = [&](const std::string& path) -> std::optional<os::File> {
    base::Expected<os::File> f = os::File::Open(path);
    if (!f) return std::nullopt;
    base::Expected<os::FileInfo> st = f->Stat();
    if (!st || st->Id != s.Info.Id) return std::nullopt;
    return std::move(*f);
  };
  std::optional<os::File> f = openAs(s.Path);
  if (!f) {
    if (std::optional<Sibling> moved = FindSibling(Filename, s.Info.Id)) f = openAs(moved->Path);
  }
  if (!f) {
    logf(fmt::format("Rotated file {} was removed before it was read: its lines are lost", s.Path));
    return;
  }
  setFile(std::move(*f));
}

base::Expected<void> Tail::reopen() {
  for (;;) {
    TRY_ASSIGN(const bool opened, openAgain());
    if (opened) return {};
    TRY(awaitFile());
  }
}

// Opens the file anew: false while it is gone. Refused access is a deletion still pending
// (Windows): the successor is awaited too.
base::Expected<bool> Tail::openAgain() {
  lineBuf_.clear();
  closeFile();
  lineNum_ = 0;
  base::Expected<os::File> f = os::File::Open(Filename);
  if (f) {
    // A pipe or a device that has taken the name could hold a read for ever, and nothing
    // could stop it: the follower ends instead.
    if (!conf_.Pipe) {
      if (base::Expected<os::FileInfo> st = f->Stat(); st && !st->IsRegular) {
        return base::Errorf("Unable to open file {}: not a regular file", Filename);
      }
    }
    setFile(std::move(*f));
    return true;
  }
  if (!IsGone(f.error())) return base::Errorf("Unable to open file {}: {}", Filename, f.error());
  return false;
}

base::Expected<void> Tail::awaitFile() {
  logf(fmt::format("Waiting for {} to appear...", Filename));
  base::Expected<void> appeared = watcher_->BlockUntilExists(lifetime_);
  if (appeared) return {};
  if (appeared.error().Is(ErrStop)) return std::move(appeared).error();
  return base::Errorf("Failed to detect creation of {}: {}", Filename, appeared.error());
}

base::Expected<Tail::Read> Tail::readLine() {
  Read out;
  // What is held already counts towards the limit; it is no longer, or it would have been cut.
  const size_t held = conf_.CompleteLines ? lineBuf_.size() : 0;
  for (;;) {
    if (bufPos_ < bufLen_) {
      const char* start = buf_.get() + bufPos_;
      const size_t room = kMaxLine - held - out.text.size();
      // A line of exactly kMaxLine bytes still ends with its line feed.
      const size_t look = std::min(bufLen_ - bufPos_, room + 1);
      const void* nl = std::memchr(start, '\n', look);
      if (nl != nullptr) {
        const size_t len = static_cast<size_t>(static_cast<const char*>(nl) - start);
        out.text.append(start, len);
        bufPos_ += len + 1;
        out.complete = true;
        break;
      }
      const size_t take = std::min(look, room);
      out.text.append(start, take);
      bufPos_ += take;
      // At the limit, and the byte after it is known and no line feed.
      if (held + out.text.size() == kMaxLine && bufPos_ < bufLen_) {
        out.cut = true;
        break;
      }
    }
    size_t chunk = kReadChunk;
    if (conf_.MaxLineSize > 0)
      chunk = std::max<size_t>(16, static_cast<size_t>(conf_.MaxLineSize) + 2);
    if (bufCap_ < chunk) {
      buf_.reset(new char[chunk]);
      bufCap_ = chunk;
    }
    base::Expected<size_t> n = file_.Read(buf_.get(), chunk);
    if (!n) {
      bufLen_ = 0;
      bufPos_ = 0;
      bufLinesEnd_ = 0;
      return std::move(n).error();
    }
    bufLen_ = *n;
    bufPos_ = 0;
    // Every line that this read completes began its delivery now: one clock reading serves
    // them all.
    if (*n != 0) readAt_ = base::Clock::Real().Now();
    bufLinesEnd_ = std::string_view(buf_.get(), bufLen_).rfind('\n') + 1;  // npos + 1 is 0
    fileOff_ += static_cast<int64_t>(*n);
    if (*n == 0) break;
  }
  // Once per line: a sequentially consistent store here waited for every store before it (the
  // line's new text among them), and took a fifth of the reading thread in a backfill.
  tell_.store(fileOff_ - static_cast<int64_t>(bufLen_ - bufPos_), std::memory_order_release);
  if (out.cut && !cutWarned_) {
    cutWarned_ = true;
    logf(fmt::format("Line longer than 64 MiB in {}: shipped in pieces of 64 MiB", Filename));
  }
  if (!conf_.CompleteLines) return out;
  // A line read whole is handed on as it is, without passing through lineBuf_.
  if ((out.complete || out.cut) && lineBuf_.empty()) return out;
  lineBuf_ += out.text;
  if (out.complete || out.cut) {
    out.text = std::exchange(lineBuf_, {});
    return out;
  }
  // A partial line waits for its line feed while following; without following, it is all
  // there will be.
  out.text = conf_.Follow ? std::string() : std::exchange(lineBuf_, {});
  return out;
}

bool Tail::sendLine(std::string text) {
  const base::SysTime now = readAt_;
  const int64_t offset = conf_.Pipe ? 0 : tell_.load();
  size_t pieces = 1;
  const auto max = static_cast<size_t>(conf_.MaxLineSize);
  if (conf_.MaxLineSize > 0 && text.size() > max) {
    pieces = 0;
    for (size_t at = 0; at < text.size(); at += max) {
      pending_.push_back(Line{text.substr(at, max), ++lineNum_, {offset, 0}, now, std::nullopt});
      ++pieces;
    }
  } else {
    pending_.push_back(Line{std::move(text), ++lineNum_, {offset, 0}, now, std::nullopt});
  }
  if (conf_.RateLimiter &&
      !conf_.RateLimiter->Pour(static_cast<uint16_t>(std::min<size_t>(pieces, UINT16_MAX)))) {
    logf(fmt::format("Leaky bucket full ({}); entering 1s cooloff period.", Filename));
    return false;
  }
  return true;
}

base::Expected<void> Tail::seekTo(SeekInfo where) {
  base::Expected<int64_t> pos = file_.Seek(where.Offset, toWhence(where.Whence));
  if (!pos) return base::Errorf("Seek error on {}: {}", Filename, pos.error());
  bufLen_ = 0;
  bufPos_ = 0;
  bufLinesEnd_ = 0;
  fileOff_ = *pos;
  tell_.store(*pos);
  return {};
}

void Tail::setFile(os::File f) {
  file_ = std::move(f);
  bufLen_ = 0;
  bufPos_ = 0;
  bufLinesEnd_ = 0;
  fileOff_ = 0;
  tell_.store(0);
  // The identity is read now, from the handle, so that it names the file opened and not
  // whatever the path names later.
  std::optional<os::FileInfo> info;
  if (base::Expected<os::FileInfo> st = file_.Stat()) info = *st;
  std::lock_guard<std::mutex> lock(infoMu_);
  opened_ = std::move(info);
  open_.store(true);
}

void Tail::closeFile() {
  changes_.reset();
  (void)file_.Close();
  bufLen_ = 0;
  bufPos_ = 0;
  bufLinesEnd_ = 0;
  std::lock_guard<std::mutex> lock(infoMu_);
  opened_.reset();
  open_.store(false);
}

void Tail::finish() {
  if (ended_) return;
  const std::optional<base::Error> reason = lifetime_.Err();
  ending(reason && reason->Is(ErrStopAtEOF) ? "stopped at the end of the file" : "stopped");
  {
    std::lock_guard<std::mutex> lock(infoMu_);
    endReason_ = why_;
  }
  ended_ = true;
  draining_.store(false);
  closeFile();
  (void)next_.Close();
  backlog_.clear();
  lifetime_.Done();
}

// The first reason given is the one kept: the others follow from it.
void Tail::ending(std::string why) {
  if (why_.empty()) why_ = std::move(why);
}

std::string Tail::EndReason() const {
  std::lock_guard<std::mutex> lock(infoMu_);
  return endReason_;
}

base::Expected<int64_t> Tail::Tell() const {
  if (!open_.load()) return 0;
  return tell_.load();
}

std::optional<os::FileInfo> Tail::OpenedFile() const {
  std::lock_guard<std::mutex> lock(infoMu_);
  return opened_;
}

void Tail::Kill(std::optional<base::Error> reason) { lifetime_.Kill(std::move(reason)); }

base::Expected<void> Tail::Stop() {
  stopNow_.store(true);
  lifetime_.Kill(std::nullopt);
  {
    std::lock_guard<std::mutex> lock(readMu_);
    pending_.clear();
    pendingAt_ = 0;
    finish();
  }
  return result(lifetime_.Err());
}

base::Expected<void> Tail::StopAtEOF() {
  lifetime_.Kill(base::Error(ErrStopAtEOF));
  return Wait();
}

base::Expected<void> Tail::Wait() { return result(lifetime_.Wait()); }

}  // namespace tail
