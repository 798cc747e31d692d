// The per-adapter log limiter. Every adapter start gets one; its three log callbacks feed it.
// It writes each line in the host's log-line form, holds back identical lines for a window and
// summarises them later, limits each level to a rate with a burst and reports what it dropped.
// Limiters that owe a summary sit in a process-wide registry so that the periodic flusher and
// the final flush at exit can print them.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/clock.h"

namespace host {

inline constexpr std::string_view kLogNoDedupVar = "VRX_LOG_NO_DEDUP";

// Writes "LEVEL STAMP: message" and a line end; ERR to standard error, the rest to standard
// output.
void PrintLogLine(std::string_view level, base::SysTime ts, std::string_view message);

// The de-duplication key's message part: an address followed by an ephemeral port (32768 and
// up) has the port replaced by "<port>", so reconnects from new source ports count as repeats.
std::string NormalizeLogKey(std::string_view message);

// VRX_LOG_NO_DEDUP read as a boolean; a value that is none is reported and counts as false.
bool LogDedupDisabled();

class LogLimiter : public std::enable_shared_from_this<LogLimiter> {
 public:
  using Output = std::function<void(std::string_view level, base::SysTime, std::string_view)>;

  struct Options {
    bool Disabled = false;
    // Whether the limiter joins the process-wide registry (off in tests that flush by hand).
    bool Tracked = true;
    base::Duration Window = std::chrono::seconds(60);
    double Rate = 50.0;
    double Burst = 3000.0;
    size_t MaxKeys = 1000;
    base::Clock* Clock = &base::Clock::Real();
    Output Out = PrintLogLine;
  };

  explicit LogLimiter(Options options);
  ~LogLimiter();
  LogLimiter(const LogLimiter&) = delete;
  LogLimiter& operator=(const LogLimiter&) = delete;

  // Records one line and writes whatever that produced, outside the limiter's lock.
  void Log(std::string_view level, std::string_view message);
  // Writes the pending summaries: those whose window has passed, or all of them when final
  // (after which every line passes straight through).
  void Flush(bool final);

 private:
  struct Line {
    std::string Level;
    base::SysTime Ts;
    std::string Msg;
  };
  struct Entry {
    std::string Level;
    base::SysTime WindowStart, FirstRepeat, LastRepeat;
    int64_t Repeats = 0;
    std::string LastMsg;
  };
  struct Bucket {
    double Tokens = 0;
    base::SysTime LastRefill;
    int64_t Dropped = 0;
    base::SysTime FirstDropped;
    std::string LastDropped;
  };
  friend void FlushLogLimiters(bool final);

  std::vector<Line> record(std::string_view level, std::string_view message);
  bool take(const std::string& level, base::SysTime t);
  void summary(std::vector<Line>& lines, const Entry& entry, base::SysTime t) const;
  void droppedSummary(std::vector<Line>& lines, const std::string& level, Bucket& bucket,
                      base::SysTime t) const;
  std::vector<Line> collect(bool final);
  void registerIfPendingLocked();
  void unregisterIfIdle();
  bool hasPendingLocked() const;
  void write(const std::vector<Line>& lines) const;

  std::mutex mu_;
  const Options opts_;
  bool closed_ = false;
  bool registered_ = false;
  std::unordered_map<std::string, Entry> entries_;
  std::unordered_map<std::string, Bucket> buckets_;
};

// A limiter with the standard settings; the first one of the process announces the mode and,
// when de-duplication is on, starts the flusher that runs every 5 seconds.
std::shared_ptr<LogLimiter> NewAdapterLogLimiter();

// Flushes every registered limiter. The final flush also makes every tracked limiter pass its
// lines straight through from then on, and takes a second pass for limiters that registered
// while the first ran.
void FlushLogLimiters(bool final);

// The final flush, then the end of the process with the code.
[[noreturn]] void ExitProcess(int code);

}  // namespace host
