#include "host/log_limiter.h"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <unordered_set>

#include "base/durations.h"
#include "base/strings.h"
#include "host/log.h"
#include "os/env.h"
#include "os/localtime.h"

namespace host {
namespace {

using std::chrono::seconds;

// The limiter's registry: limiters that owe a summary. Holding them by shared_ptr keeps a
// limiter alive while a flush may still reach it.
struct Registry {
  std::mutex mu;
  std::vector<std::shared_ptr<LogLimiter>> list;
};
Registry& registry() {
  static Registry* r = new Registry();  // never destroyed: the flusher may run at exit
  return *r;
}

std::atomic<bool> finalFlush{false};

// The rate in the dropped summary is the configured one, 50 a second, per minute.
constexpr int kRatePerMinute = 3000;

void scheduleFlusher() {
  base::Clock& clock = base::Clock::Real();
  (void)clock.Schedule(base::SatAdd(clock.Steady(), seconds(5)), [] {
    FlushLogLimiters(false);
    scheduleFlusher();
  });
}

}  // namespace

void PrintLogLine(std::string_view level, base::SysTime ts, std::string_view message) {
  if (level == "ERR") {
    (void)LogError("{} {}: {}", level, os::LogStamp(ts), message);
  } else {
    Log("{} {}: {}", level, os::LogStamp(ts), message);
  }
}

// The address and port are matched by hand rather than by a regular expression: this runs for
// the first log line of every process, and compiling one pulled 0.4 MiB of the regular
// expression library's pages into an idle adapter.
namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isHex(char c) { return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool isWord(char c) {
  return isDigit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
}
bool isZone(char c) { return isWord(c) || c == '.' || c == '-'; }

// How many characters from s[i] on satisfy `pred`.
template <class Pred>
size_t runOf(std::string_view s, size_t i, Pred pred) {
  size_t j = i;
  while (j < s.size() && pred(s[j])) ++j;
  return j - i;
}

// The end of an IPv4 address starting at s[i] (four groups of one to three digits, starting at
// a word boundary), or 0.
size_t ipv4End(std::string_view s, size_t i) {
  if (i > 0 && isWord(s[i - 1])) return 0;
  size_t j = i;
  for (int group = 0; group < 4; ++group) {
    if (group > 0) {
      if (j >= s.size() || s[j] != '.') return 0;
      ++j;
    }
    const size_t n = runOf(s, j, isDigit);
    if (n < 1 || n > 3) return 0;
    j += n;
  }
  return j;
}

// The end of a bracketed IPv6 address (with an optional zone) starting at s[i], or 0.
size_t ipv6End(std::string_view s, size_t i) {
  if (s[i] != '[') return 0;
  size_t j = i + 1 + runOf(s, i + 1, [](char c) { return isHex(c) || c == '.'; });
  if (j >= s.size() || s[j] != ':') return 0;
  j += 1 + runOf(s, j + 1, [](char c) { return isHex(c) || c == ':' || c == '.'; });
  if (j < s.size() && s[j] == '%') {
    const size_t n = runOf(s, j + 1, isZone);
    if (n == 0) return 0;
    j += 1 + n;
  }
  if (j >= s.size() || s[j] != ']') return 0;
  return j + 1;
}

}  // namespace

std::string NormalizeLogKey(std::string_view message) {
  std::string out;
  size_t copied = 0;  // message[0, copied) is in out
  for (size_t i = 0; i < message.size();) {
    // An address, a colon, one to five digits, and a word boundary.
    size_t end = isDigit(message[i]) ? ipv4End(message, i) : ipv6End(message, i);
    const size_t digits = end == 0 || end >= message.size() || message[end] != ':'
                              ? 0
                              : runOf(message, end + 1, isDigit);
    const size_t after = end + 1 + digits;
    if (digits < 1 || digits > 5 || (after < message.size() && isWord(message[after]))) {
      ++i;
      continue;
    }
    int port = 0;
    std::from_chars(message.data() + end + 1, message.data() + after, port);
    if (port >= 32768) {
      out.append(message.substr(copied, end - copied));
      out += ":<port>";
      copied = after;
    }
    i = after;
  }
  out.append(message.substr(copied));
  return out;
}

bool LogDedupDisabled() {
  const std::string raw = os::Getenv(kLogNoDedupVar);
  if (raw.empty()) return false;
  const std::optional<bool> value = base::ParseBool(raw);
  if (!value) {
    (void)LogError("ignoring {}={}: not a boolean", kLogNoDedupVar, base::Quote(raw));
    return false;
  }
  return *value;
}

LogLimiter::LogLimiter(Options options) : opts_(std::move(options)) {}
LogLimiter::~LogLimiter() = default;

void LogLimiter::Log(std::string_view level, std::string_view message) {
  write(record(level, message));
}

void LogLimiter::Flush(bool final) { write(collect(final)); }

void LogLimiter::write(const std::vector<Line>& lines) const {
  for (const Line& l : lines) opts_.Out(l.Level, l.Ts, l.Msg);
}

std::vector<LogLimiter::Line> LogLimiter::record(std::string_view level, std::string_view message) {
  std::vector<Line> lines;
  std::lock_guard lk(mu_);
  const base::SysTime t = opts_.Clock->Now();
  if (opts_.Disabled || closed_ || (opts_.Tracked && finalFlush.load())) {
    lines.push_back({std::string(level), t, std::string(message)});
    return lines;
  }
  std::string key(level);
  key += '\0';
  key += NormalizeLogKey(message);
  if (auto it = entries_.find(key); it != entries_.end()) {
    Entry& e = it->second;
    if (t - e.WindowStart < opts_.Window) {
      if (e.Repeats == 0) e.FirstRepeat = t;
      ++e.Repeats;
      e.LastRepeat = t;
      e.LastMsg = message;
      registerIfPendingLocked();
      return lines;
    }
    if (e.Repeats > 0) {
      summary(lines, e, t);
      e.WindowStart = e.FirstRepeat = e.LastRepeat = t;
      e.Repeats = 1;
      e.LastMsg = message;
      registerIfPendingLocked();
      return lines;
    }
    entries_.erase(it);
  }
  if (take(std::string(level), t)) {
    if (entries_.size() < opts_.MaxKeys) {
      entries_.emplace(std::move(key), Entry{std::string(level), t, t, t, 0, {}});
    }
    lines.push_back({std::string(level), t, std::string(message)});
  } else {
    Bucket& b = buckets_[std::string(level)];
    if (b.Dropped == 0) b.FirstDropped = t;
    ++b.Dropped;
    b.LastDropped = message;
  }
  registerIfPendingLocked();
  return lines;
}

bool LogLimiter::take(const std::string& level, base::SysTime t) {
  auto [it, made] = buckets_.try_emplace(level);
  Bucket& b = it->second;
  if (made) {
    b.Tokens = opts_.Burst;
    b.LastRefill = t;
  }
  const double elapsed = std::chrono::duration<double>(t - b.LastRefill).count();
  if (elapsed > 0) {
    b.Tokens = std::min(opts_.Burst, b.Tokens + elapsed * opts_.Rate);
    b.LastRefill = t;
  }
  if (b.Tokens < 1) return false;
  b.Tokens -= 1;
  return true;
}

void LogLimiter::summary(std::vector<Line>& lines, const Entry& e, base::SysTime t) const {
  if (e.Repeats == 0) return;
  lines.push_back(
      {e.Level, t,
       fmt::format("last message repeated {} more time(s) between {} and {}: {}", e.Repeats,
                   os::LogStamp(e.FirstRepeat), os::LogStamp(e.LastRepeat), e.LastMsg)});
}

void LogLimiter::droppedSummary(std::vector<Line>& lines, const std::string& level, Bucket& b,
                                base::SysTime t) const {
  if (b.Dropped == 0) return;
  lines.push_back(
      {level, t,
       fmt::format("log rate limit ({}/min) reached: dropped {} {} line(s) since {}, last "
                   "dropped: {}",
                   kRatePerMinute, b.Dropped, level, os::LogStamp(b.FirstDropped), b.LastDropped)});
  b.Dropped = 0;
  b.LastDropped.clear();
}

std::vector<LogLimiter::Line> LogLimiter::collect(bool final) {
  std::vector<Line> lines;
  std::lock_guard lk(mu_);
  const base::SysTime t = opts_.Clock->Now();
  for (auto it = entries_.begin(); it != entries_.end();) {
    Entry& e = it->second;
    if (!final && t - e.WindowStart < opts_.Window) {
      ++it;
      continue;
    }
    summary(lines, e, t);
    if (e.Repeats == 0 || final) {
      it = entries_.erase(it);
    } else {
      e.WindowStart = t;
      e.Repeats = 0;
      ++it;
    }
  }
  for (auto& [level, bucket] : buckets_) droppedSummary(lines, level, bucket, t);
  if (final) closed_ = true;
  return lines;
}

bool LogLimiter::hasPendingLocked() const {
  if (!entries_.empty()) return true;
  return std::any_of(buckets_.begin(), buckets_.end(),
                     [](const auto& b) { return b.second.Dropped > 0; });
}

void LogLimiter::registerIfPendingLocked() {
  if (!opts_.Tracked || registered_ || !hasPendingLocked()) return;
  std::shared_ptr<LogLimiter> self = weak_from_this().lock();
  if (!self) return;  // not owned by a shared_ptr: nothing could flush it safely
  {
    std::lock_guard rk(registry().mu);
    registry().list.push_back(std::move(self));
  }
  registered_ = true;
}

void LogLimiter::unregisterIfIdle() {
  std::shared_ptr<LogLimiter> removed;  // released after both locks
  std::lock_guard lk(mu_);
  if (!registered_ || hasPendingLocked()) return;
  {
    std::lock_guard rk(registry().mu);
    auto& list = registry().list;
    auto it =
        std::find_if(list.begin(), list.end(), [this](const auto& p) { return p.get() == this; });
    if (it != list.end()) {
      removed = std::move(*it);
      list.erase(it);
    }
  }
  registered_ = false;
}

std::shared_ptr<LogLimiter> NewAdapterLogLimiter() {
  LogLimiter::Options opts;
  opts.Disabled = LogDedupDisabled();
  auto limiter = std::make_shared<LogLimiter>(opts);
  static std::once_flag announced;
  std::call_once(announced, [&] {
    if (opts.Disabled) {
      Log("log deduplication disabled by {}", kLogNoDedupVar);
      return;
    }
    Log("log deduplication enabled: repeats within {} are summarized, set {}=1 to disable",
        base::FormatDuration(opts.Window), kLogNoDedupVar);
    scheduleFlusher();
  });
  return limiter;
}

void FlushLogLimiters(bool final) {
  if (final) finalFlush.store(true);
  std::unordered_set<LogLimiter*> visited;
  for (int pass = 0; pass < (final ? 2 : 1); ++pass) {
    std::vector<std::shared_ptr<LogLimiter>> copy;
    {
      std::lock_guard rk(registry().mu);
      copy = registry().list;
    }
    for (const auto& limiter : copy) {
      if (!visited.insert(limiter.get()).second) continue;
      limiter->Flush(final);
      limiter->unregisterIfIdle();
    }
  }
}

void ExitProcess(int code) {
  FlushLogLimiters(true);
  std::fflush(nullptr);
  // Adapters' threads may still run; ending here skips the static destructors they could race.
  std::_Exit(code);
}

}  // namespace host
