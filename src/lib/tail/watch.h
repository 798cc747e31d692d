// What happened to a followed file since it was last read (it grew or was rewritten, it
// shrank, it went or was replaced) and a wait until a missing file appears. Two watchers: one
// driven by the system's change notifications, one that looks at the file every 250 ms.
// Neither has a thread of its own: the follower's waits do the looking.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/clock.h"
#include "base/expected.h"
#include "lib/tail/lifetime.h"
#include "os/files.h"
#include "os/system_watcher.h"

namespace tail {

// The pending signals of one opened file. Signals of one kind that come before the follower
// takes the first are one signal.
class FileChanges {
 public:
  enum class Change { kModified, kTruncated, kDeleted };

  explicit FileChanges(Lifetime& life) : life_(life) {}
  virtual ~FileChanges() = default;
  FileChanges(const FileChanges&) = delete;
  FileChanges& operator=(const FileChanges&) = delete;

  void NotifyModified() { notify(modified_); }
  void NotifyTruncated() { notify(truncated_); }
  void NotifyDeleted() { notify(deleted_); }

  // The next signal (a truncation before a write, a write before a deletion); none when the
  // lifetime is dying; an error when the file could not be examined.
  base::Expected<std::optional<Change>> Wait();
  // The same without waiting: none when there is no signal yet (then `wake` is parked on the
  // lifetime, to run at the next one) or when the lifetime is dying (then it is not).
  base::Expected<std::optional<Change>> Poll(const std::function<void()>& wake);

 protected:
  // Looks at the file after an event (asked) or every pollEvery_, and raises what it finds.
  virtual base::Expected<void> examine(bool asked) = 0;
  // From the system watcher's thread: something happened; the follower looks.
  void requestExamine();

  Lifetime& life_;
  base::Duration pollEvery_{0};  // 0: only when asked to
  bool ended_ = false;           // the file went: nothing more to examine

 private:
  void notify(bool& flag);
  std::optional<Change> takeLocked();
  bool modified_ = false, truncated_ = false, deleted_ = false, examine_ = false;
};

class FileWatcher {
 public:
  virtual ~FileWatcher() = default;
  // Waits until the path exists; fails with ErrStop when the lifetime dies first.
  virtual base::Expected<void> BlockUntilExists(Lifetime& life) = 0;
  // Starts watching the file as read up to `pos`.
  virtual base::Expected<std::unique_ptr<FileChanges>> ChangeEvents(Lifetime& life,
                                                                    int64_t pos) = 0;
  // The identity of the handle the follower holds, for telling a successor under the same name.
  void SetOpenedFile(const os::FileInfo& info) { opened_ = info; }

 protected:
  std::optional<os::FileInfo> opened_;
};

// Driven by the process's one system watcher.
class InotifyFileWatcher final : public FileWatcher {
 public:
  explicit InotifyFileWatcher(const std::string& filename);
  const std::string Filename;  // cleaned
  base::Expected<void> BlockUntilExists(Lifetime& life) override;
  base::Expected<std::unique_ptr<FileChanges>> ChangeEvents(Lifetime& life, int64_t pos) override;
};

class PollingFileWatcher final : public FileWatcher {
 public:
  static constexpr base::Duration kPollInterval = std::chrono::milliseconds(250);
  explicit PollingFileWatcher(std::string filename) : Filename(std::move(filename)) {}
  const std::string Filename;
  base::Expected<void> BlockUntilExists(Lifetime& life) override;
  base::Expected<std::unique_ptr<FileChanges>> ChangeEvents(Lifetime& life, int64_t pos) override;
};

// A path that cannot be examined because it is absent, or because access is refused (on
// Windows, a file whose deletion is pending), counts as gone.
bool IsGone(const base::Error& err);

}  // namespace tail
