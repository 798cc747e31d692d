// The poll cycle: every 10 seconds the pattern is listed and every known file checked.
#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include "adapters/local/file/file_adapter.h"
#include "base/durations.h"
#include "base/timefmt.h"
#include "os/localtime.h"
#include "os/path.h"

namespace vrx_file {
namespace {

std::string localTime(base::SysTime t) { return base::FormatRFC3339(os::ToLocal(t), false); }
std::string dur(base::Duration d) { return base::FormatDuration(d); }
std::string boolText(bool b) { return b ? "true" : "false"; }

base::Duration sinceUnix(base::SysTime now, int64_t unixSeconds) {
  // No record yet reads as a very long silence.
  if (unixSeconds == 0) return base::kMaxDuration;
  return now - base::FromUnixSeconds(unixSeconds);
}

}  // namespace

tail::Config FileAdapter::tailConfig(tail::SeekInfo start) const {
  tail::Config c;
  c.Location = start;
  c.ReOpen = !conf_.NoFollow;
  c.Follow = !conf_.NoFollow;
  c.MustExist = true;
  c.Poll = conf_.Poll;
  c.CompleteLines = true;
  return c;
}

void FileAdapter::pollFiles() {
  if (conf_.InactivityThreshold > 0) {
    inactivityThreshold_ = base::SatMul(std::chrono::seconds(1), conf_.InactivityThreshold);
  }
  reactivationThreshold_ = conf_.ReactivationThreshold == 0
                               ? kDefaultReactivation
                               : base::SatMul(std::chrono::seconds(1), conf_.ReactivationThreshold);
  const base::Context& ctx = cancel_.GetContext();
  bool first = true;
  for (int64_t n = 1; !ctx.Done(); ++n) {
    debug(fmt::format("[POLL#{}] Starting poll cycle for pattern: {}", n, conf_.FilePath));
    base::Expected<std::vector<std::string>> paths = os::Glob(conf_.FilePath);
    if (!paths) {
      error(fmt::format("glob error: {}", paths.error()));
      return;
    }
    std::sort(paths->begin(), paths->end());
    debug(fmt::format("[POLL#{}] Found {} matching files", n, paths->size()));
    {
      std::lock_guard<std::mutex> lock(mu_);
      const base::SysTime now = clock_.Now();
      std::vector<std::string> forget;
      for (const auto& [path, info] : tailFiles_) checkKnown(n, path, info, now, forget);
      for (const std::string& p : forget) tailFiles_.erase(p);
      for (const std::string& path : *paths) {
        if (ctx.Done()) break;
        if (tailFiles_.count(path) == 0) addNew(n, path, first, now);
      }
      std::erase_if(notRegular_, [&](const auto& skipped) {
        return !std::binary_search(paths->begin(), paths->end(), skipped.first);
      });
      // Followers that were let go end by themselves once they have delivered what they held.
      std::erase_if(retired_, [](const Retired& r) { return r.second->IsClosed(); });
    }
    handlers_.Reap();
    parquet_.Reap();
    first = false;
    if (!ctx.Sleep(kPollPeriod)) break;
  }
  debug("[POLL] context cancelled, exiting poll loop");
}

void FileAdapter::checkKnown(int64_t n, const std::string& path, const Entry& info,
                             base::SysTime now, std::vector<std::string>& forget) {
  // The follower moves on to a rotated file's successor by itself.
  if (info->Tail && !info->IsInactive) {
    if (std::optional<os::FileInfo> held = info->Tail->OpenedFile()) {
      info->Inode.store(held->Id.Index);
    }
  }
  base::Expected<os::FileInfo> st = os::Stat(path);
  if (!st) {
    checkGone(path, info, forget);
    return;
  }
  if (info->ProcessedAsParquet) {
    if (!info->ParquetDecoding.load() &&
        (st->Size != info->ParquetSize || st->ModTime != info->ParquetModTime)) {
      error(fmt::format(
          "[REWRITE DETECTED] Parquet file rewritten in place: {} | old_size={} new_size={} "
          "old_mtime={} new_mtime={} | will reprocess",
          path, info->ParquetSize, st->Size, localTime(info->ParquetModTime),
          localTime(st->ModTime)));
      forget.push_back(path);
    }
    return;
  }
  if (info->Reopening) {
    if (info->HandlerDone->IsClosed()) markReleased(info);
    return;
  }
  if (info->Released) {
    if (now - info->ReleasedAt >= kStaleCooldown && !reopenReleased(path, info, *st)) {
      forget.push_back(path);
    }
    return;
  }
  debug(fmt::format(
      "[POLL#{}] Checking file: {} | inode: tailed={} current={} | size={} | mtime={} | "
      "lastData={} | inactive={}",
      n, path, info->Inode.load(), st->Id.Index, st->Size, localTime(st->ModTime),
      localTime(base::FromUnixSeconds(info->LastData.load())), boolText(info->IsInactive)));
  if (info->IsInactive) {
    reactivate(path, info, *st, now);
    return;
  }
  checkActive(n, path, info, *st, now);
}

// The last write before the stop is recent too: only a change since then counts, or every
// idle file within the reactivation threshold would be read again each cycle.
void FileAdapter::reactivate(const std::string& path, const Entry& info, const os::FileInfo& st,
                             base::SysTime now) {
  const os::FileInfo& was = info->StoppedStat;
  const bool changed = st.Id != was.Id || st.Size != was.Size || st.ModTime != was.ModTime;
  // Once the rotated-away file has been read, the name's file follows whatever its age.
  if (!info->ReadingRotated && (!changed || now - st.ModTime > reactivationThreshold_)) return;
  // The stopped handler's last offset is final only once it has ended.
  if (!info->HandlerDone->IsClosed()) return;
  if (readRotatedAway(path, info, st)) return;
  const int64_t offset = resumeOffsetFor(*info, st);
  error(fmt::format("[REACTIVATION] File reactivated: {} | inode={} | {} | mtime={}", path,
                    st.Id.Index,
                    offset == 0 ? std::string("restarting from beginning")
                                : fmt::format("resuming at offset={}", offset),
                    localTime(st.ModTime)));
  base::Expected<std::unique_ptr<tail::Tail>> t = tail::TailFile(path, tailConfig({offset, 0}));
  if (!t) {
    error(fmt::format("tail error on reactivation: {}", t.error()));
    return;
  }
  debug(fmt::format("[REACTIVATION] Successfully reopened: {} | ReOpen={} Follow={} Poll={}", path,
                    boolText(!conf_.NoFollow), boolText(!conf_.NoFollow), boolText(conf_.Poll)));
  info->IsInactive = false;
  setOpenStat(*info, (*t)->OpenedFile().value_or(st));
  info->SeenModTime = {};
  startTail(info, std::move(*t), offset);
}

// The name holds another file than the one stopped: that one was rotated away, perhaps with
// lines written after the stop. It is read on from the stop to its end before the name's file,
// as a running follower reads a rotated file before its successor; the next cycle then starts
// the name's file. True while the rotated file is being read.
bool FileAdapter::readRotatedAway(const std::string& path, const Entry& info,
                                  const os::FileInfo& st) {
  if (std::exchange(info->ReadingRotated, false)) return false;
  std::optional<os::FileId> from;
  {
    std::lock_guard<std::mutex> lock(info->ShippedMu);
    from = info->ShippedFrom;
  }
  if (!from || *from == st.Id) return false;
  const int64_t offset = info->ResumeOffset.load();
  const std::optional<tail::Sibling> old = tail::FindSibling(path, *from);
  if (!old) {
    warn(fmt::format(
        "[ROTATION] {} was replaced while stopped, and the file it held (inode={}) could not be "
        "found beside it: any lines written to it after offset={} are lost",
        path, from->Index, offset));
    return false;
  }
  if (old->Info.Size <= offset) return false;
  const auto lost = [&](const std::string& why) {
    warn(fmt::format("[ROTATION] {}: its unread lines after offset={} are lost ({})", old->Path,
                     offset, why));
  };
  if (tail::IsCompressedName(old->Path)) {
    lost("compressed before it was read");
    return false;
  }
  tail::Config c = tailConfig({offset, 0});
  c.Follow = false;
  c.ReOpen = false;
  base::Expected<std::unique_ptr<tail::Tail>> t = tail::TailFile(old->Path, c);
  if (!t) {
    lost(t.error().Text());
    return false;
  }
  error(fmt::format(
      "[REACTIVATION] File reactivated: {} | its earlier file {} is read first from offset={} | "
      "inode={}",
      path, old->Path, offset, from->Index));
  info->ReadingRotated = true;
  setOpenStat(*info, old->Info);
  startTail(info, std::move(*t), offset);
  return true;
}

void FileAdapter::checkActive(int64_t, const std::string& path, const Entry& info,
                              const os::FileInfo& st, base::SysTime now) {
  const base::Duration sinceMtime = now - st.ModTime;
  const int64_t lastData = info->LastData.load();
  const base::Duration sinceData = sinceUnix(now, lastData);
  if (inactivityThreshold_.count() > 0 && sinceMtime > inactivityThreshold_ &&
      sinceData > inactivityThreshold_) {
    error(fmt::format(
        "[INACTIVITY] File inactive: {} | timeSinceMtime={} timeSinceData={} | threshold={}", path,
        dur(sinceMtime), dur(sinceData), dur(inactivityThreshold_)));
    debug(fmt::format(
        "[INACTIVITY] Stopping tail for {} (once it changes it is read on from where it "
        "stopped, or from its beginning if it was replaced)",
        path));
    if (base::Expected<void> stopped = info->Tail->Stop(); !stopped) {
      error(fmt::format("error stopping tail: {}", stopped.error()));
    }
    info->IsInactive = true;
    info->StoppedStat = st;
  }
  if (sinceData > kSilenceWarning && lastData != 0) {
    warn(fmt::format("[HEALTH] File hasn't produced data in {}: {} | lines={} bytes={}",
                     dur(sinceData), path, info->LinesRead.load(), info->BytesRead.load()));
  }
  if (!info->IsInactive && isStaleHandle(info, st)) releaseStale(path, info);
}

void FileAdapter::checkGone(const std::string& path, const Entry& info,
                            std::vector<std::string>& forget) {
  if (info->Reopening) return;
  // A listing between a rotation's rename and the successor's creation must not end the
  // follower: the program may still be writing to the old file, and the follower takes up the
  // successor itself. The first listing after its grace finds the file gone for good.
  if (info->Tail && info->Tail->Draining()) return;
  // Nor must one that is still behind in the renamed file: it reaches the rename only at the
  // end of what it holds. A file is gone when its identity is found nowhere beside the name.
  if (!info->Released && !info->ProcessedAsParquet) {
    if (std::optional<std::string> moved = findMoved(path, *info)) {
      debug(fmt::format("[POLL] {} is missing, but its file lives on as {} | inode={}: kept", path,
                        *moved, info->Inode.load()));
      return;
    }
  }
  forget.push_back(path);
  if (info->Released) {
    error(fmt::format("[REMOVAL] File removed from disk while released: {}", path));
    return;
  }
  if (info->ProcessedAsParquet) {
    debug(fmt::format("[REMOVAL] Parquet file removed from disk: {} | inode={} | lines={}", path,
                      info->Inode.load(), info->LinesRead.load()));
    return;
  }
  error(fmt::format("[REMOVAL] File removed from disk: {} | inode={} | lines={} bytes={}", path,
                    info->Inode.load(), info->LinesRead.load(), info->BytesRead.load()));
  // What the open handle still holds is delivered first; the cycle does not wait for it.
  if (info->Tail) retire(info);
  debug(fmt::format("[REMOVAL] Cleaned up resources for: {}", path));
}

std::optional<std::string> FileAdapter::findMoved(const std::string& path,
                                                  const TailInfo& info) const {
  std::optional<os::FileId> id;
  if (info.IsInactive) {
    id = info.StoppedStat.Id;
  } else if (info.Tail) {
    // Nothing open: the follower has read its file to the end and waits for the name.
    if (std::optional<os::FileInfo> held = info.Tail->OpenedFile()) id = held->Id;
  }
  if (!id) return std::nullopt;
  const std::string dir = os::Dir(path);
  base::Expected<std::vector<os::DirEntry>> entries = os::ReadDir(dir);
  if (!entries) return std::nullopt;
  for (const os::DirEntry& e : *entries) {
    if (e.IsDir) continue;
    std::string sibling = os::Join({dir, e.Name});
    if (base::Expected<os::FileInfo> st = os::Stat(sibling); st && st->Id == *id) return sibling;
  }
  return std::nullopt;
}

void FileAdapter::retire(const Entry& info) {
  info->Tail->Kill(base::Error(tail::ErrStopAtEOF));
  retired_.emplace_back(info->Tail, info->HandlerDone);
}

void FileAdapter::addNew(int64_t n, const std::string& path, bool first, base::SysTime now) {
  (void)n;
  base::Expected<os::FileInfo> st = os::Stat(path);
  if (!st) {
    error(fmt::format("error getting file stats: {}", st.error()));
    return;
  }
  if (skipNotRegular(path, *st)) return;
  bool parquet = false;
  if (base::Expected<bool> isParquet = DetectParquetFile(path)) {
    parquet = *isParquet;
  } else {
    error(fmt::format("parquet detect {}: {}", path, isParquet.error()));
  }
  if (parquet) {
    auto info = std::make_shared<TailInfo>();
    info->ProcessedAsParquet = true;
    info->Inode.store(st->Id.Index);
    info->ParquetDecoding.store(true);
    tailFiles_[path] = info;
    parquet_.Start([this, path, info] { processParquetFile(path, info); });
    return;
  }
  if (inactivityThreshold_.count() > 0 && now - st->ModTime > inactivityThreshold_) {
    warn(fmt::format("[SKIP] File too old to open: {} | mtime={} | age={}", path,
                     localTime(st->ModTime), dur(now - st->ModTime)));
    return;
  }
  const bool atEnd = first && !conf_.Backfill;
  debug(fmt::format("[NEW FILE] Opening: {} | inode={} | size={} | mtime={} | start={}", path,
                    st->Id.Index, st->Size, localTime(st->ModTime), atEnd ? "END" : "START"));
  // "The end" is the size just examined: what is written between that look and the opening
  // is shipped, not skipped.
  base::Expected<std::unique_ptr<tail::Tail>> t =
      tail::TailFile(path, tailConfig(tail::SeekInfo{atEnd ? st->Size : 0, 0}));
  if (!t) {
    error(fmt::format("tail error: {}", t.error()));
    return;
  }
  debug(fmt::format("[NEW FILE] Tail started: {} | ReOpen={} Follow={} Poll={}", path,
                    boolText(!conf_.NoFollow), boolText(!conf_.NoFollow), boolText(conf_.Poll)));
  auto info = std::make_shared<TailInfo>();
  // The follower's own handle says which file it holds: the path may already name another.
  setOpenStat(*info, (*t)->OpenedFile().value_or(*st));
  tailFiles_[path] = info;
  startTail(info, std::move(*t), atEnd ? st->Size : 0);
}

// A directory or a FIFO is never opened: reading a FIFO could wait for ever.
bool FileAdapter::skipNotRegular(const std::string& path, const os::FileInfo& st) {
  if (st.IsRegular) {
    notRegular_.erase(path);
    return false;
  }
  auto [known, fresh] = notRegular_.try_emplace(path, st.Id);
  if (fresh || known->second != st.Id) {
    known->second = st.Id;
    warn(fmt::format("[SKIP] Not a regular file: {}", path));
  }
  return true;
}

void FileAdapter::setOpenStat(TailInfo& info, const os::FileInfo& st) {
  info.OpenStat = st;
  info.Inode.store(st.Id.Index);
}

int64_t FileAdapter::resumeOffsetFor(TailInfo& info, const os::FileInfo& st) {
  const int64_t offset = info.ResumeOffset.load();
  std::optional<os::FileId> from;
  {
    std::lock_guard<std::mutex> lock(info.ShippedMu);
    from = info.ShippedFrom;
  }
  if (!from || *from != st.Id || st.Size < offset) return 0;
  return offset;
}

void FileAdapter::startTail(const Entry& info, std::shared_ptr<tail::Tail> t, int64_t offset) {
  info->Tail = t;
  info->ResumeOffset.store(offset);
  info->SeenOffset = offset;
  {
    std::lock_guard<std::mutex> lock(info->ShippedMu);
    info->ShippedFrom = info->OpenStat.Id;
  }
  info->HandlerDone = base::Signal::Make();
  if (cancel_.GetContext().Done()) {
    (void)t->Stop();
    info->HandlerDone->Close();
    return;
  }
  startHandler(std::move(t), info);
}

bool FileAdapter::isStaleHandle(const Entry& info, const os::FileInfo& st) {
  const int64_t resume = info->ResumeOffset.load();
  const bool stale = info->SeenModTime != base::SysTime{} &&
                     (st.ModTime != info->SeenModTime || st.Size != info->SeenSize) &&
                     resume == info->SeenOffset && !info->Waiting.load();
  info->SeenModTime = st.ModTime;
  info->SeenSize = st.Size;
  info->SeenOffset = resume;
  return stale;
}

void FileAdapter::releaseStale(const std::string& path, const Entry& info) {
  info->Reopening = true;
  ++info->StaleReopens;
  const std::string msg = fmt::format(
      "[STALE HANDLE] {} changed but nothing was read since the last poll | closing it for {}, "
      "then reopening at offset={} (reopen #{})",
      path, dur(kStaleCooldown), info->ResumeOffset.load(), info->StaleReopens);
  if (info->StaleReopens == 1) {
    error(msg);
  } else {
    debug(msg);
  }
  if (base::Expected<void> stopped = info->Tail->Stop(); !stopped) {
    error(fmt::format("error stopping stale tail: {}", stopped.error()));
  }
  // An idle handler ends at once; one that does not is looked at again next cycle.
  if (info->HandlerDone->WaitFor(std::chrono::milliseconds(200))) markReleased(info);
}

void FileAdapter::markReleased(const Entry& info) {
  info->Reopening = false;
  info->Released = true;
  info->ReleasedAt = clock_.Now();
}

bool FileAdapter::reopenReleased(const std::string& path, const Entry& info,
                                 const os::FileInfo& st) {
  info->Released = false;
  const int64_t offset = resumeOffsetFor(*info, st);
  base::Expected<std::unique_ptr<tail::Tail>> t = tail::TailFile(path, tailConfig({offset, 0}));
  if (!t) {
    error(fmt::format("[STALE HANDLE] tail error reopening {}: {}", path, t.error()));
    return false;
  }
  debug(fmt::format("[STALE HANDLE] reopened {} at offset={}", path, offset));
  setOpenStat(*info, (*t)->OpenedFile().value_or(st));
  info->SeenModTime = {};
  startTail(info, std::move(*t), offset);
  return true;
}

void FileAdapter::dropTailEntryIfMatch(const std::string& path, const Entry& info) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = tailFiles_.find(path);
  if (it != tailFiles_.end() && it->second == info) tailFiles_.erase(it);
}

}  // namespace vrx_file
