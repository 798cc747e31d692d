// The follower of one text file: it hands out the file's lines as they are written and keeps
// following the file across truncation, deletion, renaming and re-creation. Its consumer
// pulls each line with Next, on its own thread; the follower has no thread, reads no further
// ahead than the consumer takes, and holds the file open only while it follows it.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "base/expected.h"
#include "lib/tail/leaky_bucket.h"
#include "lib/tail/lifetime.h"
#include "lib/tail/logger.h"
#include "lib/tail/rotated.h"
#include "lib/tail/watch.h"
#include "os/files.h"

namespace tail {

struct SeekInfo {
  int64_t Offset = 0;
  int Whence = 0;  // 0 from the beginning, 1 from the current position, 2 from the end
};

struct Line {
  std::string Text;         // without its line feed; a carriage return before it stays
  int64_t Num = 0;          // 1 for the first line after an opening, a reopening or a truncation
  tail::SeekInfo SeekInfo;  // just after this line, from the beginning
  base::SysTime Time;       // when its delivery began: the read that completed it
  std::optional<base::Error> Err;  // only on the rate-limit notice
};

struct Config {
  std::optional<tail::SeekInfo> Location;  // the first opening only; none: the beginning
  bool ReOpen = false;                     // wait for a successor under the same name; needs Follow
  bool MustExist = false;                  // fail in TailFile when the file cannot be opened
  bool Poll = false;                       // the polling watcher instead of system notifications
  bool Pipe = false;                       // no position: lines carry offset 0
  bool Follow = false;                     // wait for more at the end of the file
  int64_t MaxLineSize = 0;     // above 0: longer lines are cut into pieces of this many bytes
  bool CompleteLines = false;  // hold a partial last line back until its line feed arrives
  std::shared_ptr<LeakyBucket> RateLimiter;
  std::shared_ptr<tail::Logger> Logger;  // none: standard error
};

// The longest line held while its line feed is awaited: a longer one is delivered in pieces of
// this size, each ending where the next begins, so a file without line feeds cannot fill memory.
inline constexpr size_t kMaxLine = size_t{64} << 20;

inline constexpr std::string_view kRateLimitNotice =
    "Too much log activity; waiting a second before resuming tailing";

class Tail {
 public:
  Tail(std::string filename, Config conf);
  // Stops the follower.
  ~Tail();
  Tail(const Tail&) = delete;
  Tail& operator=(const Tail&) = delete;

  const std::string Filename;

  // The next line, waiting for it as long as it takes; none once the follower has ended.
  // One consumer at a time.
  std::optional<Line> Next();
  // Replaces `into` with the next lines: it waits as Next does for the first, then adds the
  // complete lines already read, up to about `max`. False, with `into` empty, once the
  // follower has ended.
  bool NextBatch(std::vector<Line>& into, size_t max);
  // What a consumer that serves many followers from a few threads allows Take to wait for.
  enum class Waiting {
    kNever,          // no wait: a follower that must wait for anything but a change says kWaits
    kUnlessChanges,  // any wait but one for a change that notifications report: it says kWaits
  };
  enum class Taken {
    kLines,   // `into` holds lines
    kParked,  // nothing yet: `wake` runs once (on a thread that must not block) when there is
    kWaits,   // nothing yet: what comes next is a wait that `waiting` does not allow
    kEnded,   // the follower has ended
  };
  // NextBatch for such a consumer. An idle follower parked this way holds no read chunk.
  Taken Take(std::vector<Line>& into, size_t max, Waiting waiting,
             const std::function<void()>& wake);
  // The position of the next unread byte; 0 when no file is open. Any thread.
  base::Expected<int64_t> Tell() const;
  // Ends the follower, waiting only for a read or wait under way to give up, and returns why
  // it ended: nothing after a clean stop, ErrStopAtEOF after StopAtEOF, else its error.
  base::Expected<void> Stop();
  // Lets the consumer take every complete line up to the end of the file, then ends the
  // follower; waits until the consumer has done so. Returns ErrStopAtEOF, or the error the
  // follower ended with first.
  base::Expected<void> StopAtEOF();
  // Kills the lifetime without waiting: Kill(ErrStopAtEOF) is StopAtEOF that returns at once.
  void Kill(std::optional<base::Error> reason);
  // The reason once the follower has ended.
  base::Expected<void> Wait();
  // The file that the last line came from (its identity fixed when it was opened), while one
  // is open.
  std::optional<os::FileInfo> OpenedFile() const;
  // Whether it still reads the old handle of a moved or deleted file, within the grace its
  // successor has to appear and get data. Any thread.
  bool Draining() const { return draining_.load(); }
  // Why the follower ended, in a few words for a log line ("file removed from disk", "stopped",
  // "Error reading ...: ..."); empty while it runs. Any thread.
  std::string EndReason() const;

 private:
  friend base::Expected<std::unique_ptr<Tail>> TailFile(const std::string&, Config);
  enum class State { kStart, kReading, kDraining, kReopen, kBacklog, kCooloff };
  struct Read {
    std::string text;
    bool complete = false;  // ended by a line feed
    bool cut = false;       // kMaxLine bytes without a line feed
  };

  bool hasPending() const { return pendingAt_ < pending_.size(); }
  bool stepOrFinish();
  void takeLines(std::vector<Line>& into, size_t max);
  bool hold();
  base::Expected<bool> step();
  base::Expected<bool> readStep();
  base::Expected<bool> drainStep();
  base::Expected<bool> backlogStep();
  void reopened();
  void openBacklogFile();
  void ending(std::string why);
  base::Expected<void> waitForChanges();
  base::Expected<void> truncated();
  base::Expected<void> reopen();
  base::Expected<bool> openAgain();
  base::Expected<void> awaitFile();
  base::Expected<Read> readLine();
  bool sendLine(std::string text);
  base::Expected<void> seekTo(SeekInfo where);
  void setFile(os::File f);
  void closeFile();
  void finish();
  bool stoppingAtEOF() const;
  void logf(const std::string& line) const { conf_.Logger->Printf(line); }
  static base::Expected<void> result(const std::optional<base::Error>& reason);

  Config conf_;
  Lifetime lifetime_;
  std::unique_ptr<FileWatcher> watcher_;
  std::atomic<bool> stopNow_{false};

  // Under readMu_: the consumer's side.
  std::mutex readMu_;
  State state_ = State::kStart;
  bool ended_ = false;
  os::File file_;
  // The read chunk is left uninitialised: a follower of a short file then keeps only the
  // pages its reads filled, not a zeroed 64 KiB, which a thousand idle followers would hold.
  std::unique_ptr<char[]> buf_;
  size_t bufCap_ = 0;
  size_t bufLen_ = 0;
  size_t bufPos_ = 0;
  size_t bufLinesEnd_ = 0;  // just after the chunk's last line feed; 0: none
  int64_t fileOff_ = 0;     // the handle's position: the end of buf_
  int64_t lineNum_ = 0;
  std::string lineBuf_;
  std::unique_ptr<FileChanges> changes_;
  // Lines read and not yet taken, from pendingAt_ on (Next takes them one at a time).
  std::vector<Line> pending_;
  size_t pendingAt_ = 0;
  // When the last read returned bytes: the delivery time of the lines it completed.
  base::SysTime readAt_{};
  // Set by Take for its call: which waits it allows (none: every wait), and what stopped it.
  std::optional<Waiting> waiting_;
  const std::function<void()>* wake_ = nullptr;
  bool held_ = false;
  bool parked_ = false;
  bool periodic_ = false;  // the watcher must look at the file now and then, besides its events
  base::Instant drainUntil_;
  // The rotated-name siblings when the followed name was last opened; the old file as it was
  // when read to its end; the files that held the name in between, still to be read whole
  // while the file now under the name waits in next_.
  std::vector<Sibling> siblings_;
  std::optional<os::FileInfo> rotatedFrom_;
  std::deque<Sibling> backlog_;
  os::File next_;
  bool cutWarned_ = false;
  std::string why_;  // why it is ending, once known
  base::Instant cooloffUntil_;

  std::atomic<int64_t> tell_{0};
  std::atomic<bool> open_{false};
  std::atomic<bool> draining_{false};
  mutable std::mutex infoMu_;
  std::optional<os::FileInfo> opened_;
  std::string endReason_;  // why_, once it has ended
};

// Starts a follower. Fails when ReOpen is set without Follow, and with MustExist when the file
// cannot be opened.
base::Expected<std::unique_ptr<Tail>> TailFile(const std::string& filename, Config conf);

}  // namespace tail
