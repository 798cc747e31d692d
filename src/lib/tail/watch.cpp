/*
 * Turns file-system events and periodic looks at a path into pending signals for a follower, and
 * waits for a missing path to appear. Signals are flags guarded by the lifetime's mutex: event
 * callbacks only set them and wake the lifetime, while Wait and Poll take them and run the
 * examination on the follower's thread with the mutex released. ChangeEvents builds one change
 * source per opening, from the identity left by SetOpenedFile and the position already read, which
 * becomes the first size that later sizes are compared with.
 */
#include "lib/tail/watch.h"

#include "os/path.h"

namespace tail {
namespace {

base::Error statError(const std::string& path, const base::Error& err) {
  return base::Errorf("Failed to stat file {}: {}", path, err);
}

// Changes seen through the system watcher. Its events only say that something happened; the
// follower's thread then examines the path, once for a burst of events.
class NotifiedChanges final : public FileChanges {
 public:
  NotifiedChanges(Lifetime& life, std::string filename, std::optional<os::FileInfo> opened)
      : FileChanges(life), filename_(std::move(filename)), opened_(std::move(opened)) {
    pollEvery_ = os::kOpenFileRecheck;
  }

  // The callback captures this object, so it must stay at one address while registered. A removal
  // or rename is signalled without a stat; other events only request one.
  base::Expected<void> Watch() {
    TRY_ASSIGN(reg_,
               os::AddWatch(filename_, os::WatchMode::kFile, [this](const os::WatchEvent& ev) {
                 if (ev.Kinds & (os::kEventRemove | os::kEventRename)) {
                   NotifyDeleted();
                 } else {
                   requestExamine();
                 }
               }));
    return {};
  }
  void Unwatch() { reg_.reset(); }

  // Gone: absent, refused, or the path now names another file than the one held open.
  bool Gone(const base::Expected<os::FileInfo>& st) const {
    if (!st) return IsGone(st.error());
    // Without a recorded identity, a replacement under the same name goes unnoticed and only
    // absence or refusal counts.
    return opened_ && !os::SameFile(*opened_, *st);
  }

  // The size at the last asked look. Only the follower's thread uses it, so it needs no lock.
  int64_t size = 0;

 private:
  base::Expected<void> examine(bool asked) override {
    const int64_t prev = size;
    base::Expected<os::FileInfo> st = os::Stat(filename_);
    if (Gone(st)) {
      ended_ = true;
      NotifyDeleted();
      return {};
    }
    // A look between events only asks whether the file is still there.
    if (!asked) return {};
    if (!st) return statError(filename_, st.error());
    size = st->Size;
    // From 100 to 40 is a truncation; an unchanged 100 still counts as modified, since an event
    // may mean a rewrite in place.
    if (prev > 0 && size < prev) {
      NotifyTruncated();
    } else {
      NotifyModified();
    }
    return {};
  }

  const std::string filename_;
  const std::optional<os::FileInfo> opened_;
  // Last, so that it goes first: no callback runs once the members it uses are gone.
  std::unique_ptr<os::WatchRegistration> reg_;
};

class PolledChanges final : public FileChanges {
 public:
  PolledChanges(Lifetime& life, std::string filename, os::FileId id, int64_t pos)
      : FileChanges(life), filename_(std::move(filename)), id_(id), prevSize_(pos) {
    pollEvery_ = PollingFileWatcher::kPollInterval;
  }

 private:
  base::Expected<void> examine(bool) override {
    base::Expected<os::FileInfo> st = os::Stat(filename_);
    if (!st && !IsGone(st.error())) return statError(filename_, st.error());
    if (!st || st->Id != id_) {
      ended_ = true;
      NotifyDeleted();
      return {};
    }
    const int64_t prev = prevSize_;
    prevSize_ = st->Size;
    const bool modTimeChanged = st->ModTime != prevModTime_;
    prevModTime_ = st->ModTime;
    // With 100 seen before, 40 is a truncation and 150 a modification; 100 again is one only if
    // the modification time moved. From 0, growth shows through that time alone.
    if (prev > 0 && st->Size < prev) {
      NotifyTruncated();
    } else if ((prev > 0 && st->Size > prev) || modTimeChanged) {
      NotifyModified();
    }
    return {};
  }

  const std::string filename_;
  const os::FileId id_;
  int64_t prevSize_;
  // The zero time at first, so that the first look reports a change.
  base::SysTime prevModTime_{};
};

}  // namespace

bool IsGone(const base::Error& err) {
  return err.Is(base::ErrorKind::kNotFound) || err.Is(base::ErrorKind::kDenied);
}

void FileChanges::notify(bool& flag) {
  std::lock_guard<std::mutex> lock(life_.Mutex());
  flag = true;
  life_.Wake();
}

void FileChanges::requestExamine() { notify(examine_); }

base::Expected<std::optional<FileChanges::Change>> FileChanges::Wait() {
  for (;;) {
    bool look = false;
    bool asked = false;
    {
      std::unique_lock<std::mutex> lock(life_.Mutex());
      // Once the file has gone the deadline is dropped, so only a signal still pending or the
      // lifetime's death ends the wait.
      const base::Instant until = pollEvery_.count() > 0 && !ended_
                                      ? base::SatAdd(life_.GetClock().Steady(), pollEvery_)
                                      : base::kForever;
      const bool ready = life_.WaitFor(
          lock, until, [&] { return modified_ || truncated_ || deleted_ || examine_; });
      // Taken before the dying check, so a signal already raised is still delivered while the
      // lifetime is dying.
      if (std::optional<Change> change = takeLocked()) return change;
      if (life_.DyingLocked()) return std::nullopt;
      // Asked to, or the poll interval has passed.
      asked = examine_;
      look = !ended_ && (ready || pollEvery_.count() > 0);
      // Cleared before the look, so an event arriving during the stat sets it again and causes
      // another look.
      examine_ = false;
    }
    // Runs outside the lock because examine raises its signals through notify, which locks the
    // same mutex.
    if (look) TRY(examine(asked));
  }
}

// The caller holds the lifetime's mutex. One flag is taken per call: after a write and a removal,
// the first call gives kModified and the next kDeleted.
std::optional<FileChanges::Change> FileChanges::takeLocked() {
  if (truncated_) {
    truncated_ = false;
    return Change::kTruncated;
  }
  if (modified_) {
    modified_ = false;
    return Change::kModified;
  }
  if (deleted_) {
    deleted_ = false;
    return Change::kDeleted;
  }
  return std::nullopt;
}

base::Expected<std::optional<FileChanges::Change>> FileChanges::Poll(
    const std::function<void()>& wake) {
  for (;;) {
    {
      std::lock_guard<std::mutex> lock(life_.Mutex());
      if (std::optional<Change> change = takeLocked()) return change;
      if (life_.DyingLocked()) return std::nullopt;
      const bool look = examine_ && !ended_;
      examine_ = false;
      if (!look) {
        // Parked under the same lock that found no flag set, so no signal can slip in between.
        // pollEvery_ plays no part here: only a requested examination leads to a look.
        life_.Park(wake);
        return std::nullopt;
      }
    }
    TRY(examine(true));
  }
}

InotifyFileWatcher::InotifyFileWatcher(const std::string& filename)
    : Filename(os::Clean(filename)) {}

base::Expected<void> InotifyFileWatcher::BlockUntilExists(Lifetime& life) {
  bool created = false;
  // Registered before the first stat, so a file created between the two still ends the wait.
  TRY_ASSIGN(std::unique_ptr<os::WatchRegistration> reg,
             os::AddWatch(Filename, os::WatchMode::kCreate, [&](const os::WatchEvent&) {
               std::lock_guard<std::mutex> lock(life.Mutex());
               created = true;
               life.Wake();
             }));
  for (;;) {
    base::Expected<os::FileInfo> st = os::Stat(Filename);
    if (st) return {};
    if (!IsGone(st.error())) return st.error();
    std::unique_lock<std::mutex> lock(life.Mutex());
    if (!life.WaitFor(lock, base::kForever, [&] { return created; })) {
      return base::Error(ErrStop);
    }
    created = false;
  }
}

base::Expected<std::unique_ptr<FileChanges>> InotifyFileWatcher::ChangeEvents(Lifetime& life,
                                                                              int64_t pos) {
  // The identity is used up here; each opening needs its own SetOpenedFile call.
  auto changes = std::make_unique<NotifiedChanges>(life, Filename, std::exchange(opened_, {}));
  for (int attempt = 1;; ++attempt) {
    base::Expected<void> watched = changes->Watch();
    if (watched) break;
    // A watch that fails because the file has gone becomes a deletion signal, not an error; other
    // failures get three attempts.
    if (changes->Gone(os::Stat(Filename))) {
      changes->NotifyDeleted();
      return std::unique_ptr<FileChanges>(std::move(changes));
    }
    if (attempt == 3) return std::move(watched).error();
  }
  changes->size = pos;
  // Catches what happened between the last read and the registration, for which no event comes.
  // With pos 100, size 150 signals a modification, 40 a truncation, and 100 nothing.
  base::Expected<os::FileInfo> st = os::Stat(Filename);
  if (changes->Gone(st)) {
    changes->Unwatch();
    changes->NotifyDeleted();
  } else if (st && st->Size < pos) {
    // Lowered so that later growth, say from 40 to 60, is not compared with 100 and taken for
    // another truncation.
    changes->size = st->Size;
    changes->NotifyTruncated();
  } else if (st && st->Size > pos) {
    changes->NotifyModified();
  }
  return std::unique_ptr<FileChanges>(std::move(changes));
}

base::Expected<void> PollingFileWatcher::BlockUntilExists(Lifetime& life) {
  for (;;) {
    base::Expected<os::FileInfo> st = os::Stat(Filename);
    if (st) return {};
    if (!IsGone(st.error())) return st.error();
    std::unique_lock<std::mutex> lock(life.Mutex());
    // The predicate is never true, so only the interval's end or the lifetime's death ends this
    // wait.
    life.WaitFor(lock, base::SatAdd(life.GetClock().Steady(), kPollInterval), [] { return false; });
    if (life.DyingLocked()) return base::Error(ErrStop);
  }
}

base::Expected<std::unique_ptr<FileChanges>> PollingFileWatcher::ChangeEvents(Lifetime& life,
                                                                              int64_t pos) {
  os::FileId id;
  if (opened_) {
    // The handle's identity, not the path's: a rotation since the open must still be seen.
    id = std::exchange(opened_, {})->Id;
  } else {
    TRY_ASSIGN(const os::FileInfo st, os::Stat(Filename));
    id = st.Id;
  }
  return std::unique_ptr<FileChanges>(std::make_unique<PolledChanges>(life, Filename, id, pos));
}

}  // namespace tail
