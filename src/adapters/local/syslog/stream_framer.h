// Cuts a syslog byte stream into messages. Octet counting ("37 <...>": a length, a space and
// that many bytes) and newline framing may alternate on one connection, so the choice is made
// again at the start of every message. A message larger than the limit is thrown away whole,
// never cut, and reported; a connection's memory stays within the limit and a header.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.h"

namespace vrx_syslog {

inline constexpr int64_t kDefaultMaxMessageSize = 1 << 20;

struct OctetCount {
  enum class Kind : uint8_t { kHeader, kUndecided, kNone };
  Kind Outcome = Kind::kNone;
  int64_t Count = 0;
  int64_t HeaderLen = 0;  // digits and the space
};

// Classifies the bytes at the start of an unfinished message. A count whose 64th part exceeds
// maxSize is taken for text: a real sender would not announce it.
OctetCount ParseOctetCount(std::string_view b, int64_t maxSize);

// Removes one trailing line feed and then one carriage return before it; a lone carriage
// return stays.
std::string_view TrimLineEnd(std::string_view msg);

// Lets at most one discard report through per interval and counts the others, so a sender
// that keeps overflowing costs one log line a minute.
class OversizeReporter {
 public:
  explicit OversizeReporter(std::function<void(const std::string&)> emit,
                            base::Duration interval = std::chrono::seconds(60))
      : emit_(std::move(emit)), interval_(interval) {}

  void Report(const std::string& text, base::Instant now);
  // At the end of the connection: the number of reports swallowed since the last one.
  void Flush();

 private:
  std::function<void(const std::string&)> emit_;
  base::Duration interval_;
  std::optional<base::Instant> last_;
  int64_t suppressed_ = 0;
};

class StreamFramer {
 public:
  using MessageFn = std::function<void(std::string_view)>;
  using OversizeFn = std::function<void(const std::string&)>;

  // maxSize 0 or negative means 1 MiB.
  explicit StreamFramer(int64_t maxSize);

  // Consumes one chunk as read. Each complete message goes to onMessage as a range valid only
  // during the call; each discard report to onOversize; both in stream order, before Feed
  // returns.
  void Feed(std::string_view chunk, const MessageFn& onMessage, const OversizeFn& onOversize);

  bool OctetCounted() const { return octetCounted_; }
  // Bytes held for an unfinished message.
  size_t Buffered() const { return buf_.size(); }

 private:
  void scan(std::string_view data, bool held, const MessageFn& onMessage,
            const OversizeFn& onOversize);
  void compact(size_t p);
  void emptyBuf();

  int64_t maxSize_;
  std::string buf_;
  int64_t skip_ = 0;
  bool discarding_ = false;
  int64_t discarded_ = 0;
  int64_t scanned_ = 0;
  bool octetCounted_ = false;
};

}  // namespace vrx_syslog
