/*
 * Splits arriving chunks into messages and limits how often discards are reported. Feed first
 * finishes any discard begun earlier, then has scan frame the chunk in place, or the held bytes
 * once input has been added to them. Between calls the framer is skipping a counted body,
 * discarding up to a line feed, holding an unfinished message, or empty. Neither class locks, so
 * one instance must not be used by two threads at once.
 */
#include "adapters/local/syslog/stream_framer.h"

#include <fmt/format.h>

#include <algorithm>

namespace vrx_syslog {
namespace {

constexpr size_t kKeptCapacity = 65536;

bool isDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

// Takes at most nine digits, so the count stays below 10^9 and cannot overflow. "37 <" gives Count
// 37 and HeaderLen 3; "37" and "37 " are undecided until more bytes arrive; "37 a" and "037 <" are
// text.
OctetCount ParseOctetCount(std::string_view b, int64_t maxSize) {
  using Kind = OctetCount::Kind;
  if (b.empty() || b[0] < '1' || b[0] > '9') return {};
  int64_t count = 0;
  size_t i = 0;
  while (i < b.size() && isDigit(b[i])) {
    if (i == 9) return {};
    count = count * 10 + (b[i] - '0');
    ++i;
  }
  if (i == b.size()) return {Kind::kUndecided};
  // With a limit of 100, 6463 still passes as a length, to be discarded as oversized, while 6464
  // is text.
  if (b[i] != ' ' || count / 64 > maxSize) return {};
  if (i + 1 == b.size()) return {Kind::kUndecided};
  if (b[i + 1] != '<') return {};
  return {Kind::kHeader, count, static_cast<int64_t>(i) + 1};
}

std::string_view TrimLineEnd(std::string_view msg) {
  if (msg.empty() || msg.back() != '\n') return msg;
  msg.remove_suffix(1);
  if (!msg.empty() && msg.back() == '\r') msg.remove_suffix(1);
  return msg;
}

void OversizeReporter::Report(const std::string& text, base::Instant now) {
  // At a 60 s interval, reports at 0, 10, 20 and 60 s emit the first, count the next two, and emit
  // the last with "and 2 other discards".
  if (last_ && now - *last_ < interval_) {
    ++suppressed_;
    return;
  }
  if (suppressed_ >= 1) {
    emit_(fmt::format("{} (and {} other discards since the last report)", text, suppressed_));
  } else {
    emit_(text);
  }
  last_ = now;
  suppressed_ = 0;
}

void OversizeReporter::Flush() {
  if (suppressed_ < 1) return;
  emit_(fmt::format("{} other discards since the last report (max_message_size)", suppressed_));
  suppressed_ = 0;
}

StreamFramer::StreamFramer(int64_t maxSize)
    : maxSize_(maxSize <= 0 ? kDefaultMaxMessageSize : maxSize) {}

void StreamFramer::Feed(std::string_view chunk, const MessageFn& onMessage,
                        const OversizeFn& onOversize) {
  if (skip_ > 0) {
    const int64_t n = std::min<int64_t>(skip_, static_cast<int64_t>(chunk.size()));
    chunk.remove_prefix(static_cast<size_t>(n));
    skip_ -= n;
  }
  if (discarding_) {
    const size_t lf = chunk.find('\n');
    if (lf == std::string_view::npos) {
      // Counts bytes since the discard began or was last reported, so a sender that never ends its
      // line is reported again each time the count passes the limit.
      discarded_ += static_cast<int64_t>(chunk.size());
      if (discarded_ > maxSize_) {
        onOversize(fmt::format(
            "still discarding: {} more bytes with no line terminator (max_message_size is {} "
            "bytes); the sender's framing may not be recognized",
            discarded_, maxSize_));
        discarded_ = 0;
      }
      return;
    }
    discarding_ = false;
    discarded_ = 0;
    chunk.remove_prefix(lf + 1);
  }
  if (buf_.empty()) return scan(chunk, false, onMessage, onOversize);
  // The held message is completed from the front of the read, up to its first line feed; the
  // rest is framed where it lies unless that message still wants more.
  const size_t lf = chunk.find('\n');
  const size_t head = lf == std::string_view::npos ? chunk.size() : lf + 1;
  buf_.append(chunk.substr(0, head));
  chunk.remove_prefix(head);
  scan(buf_, true, onMessage, onOversize);
  if (chunk.empty()) return;
  // Bytes still held here belong to a counted message with a line feed inside its body, so the
  // rest of the chunk must join them.
  if (!buf_.empty()) {
    buf_.append(chunk);
    return scan(buf_, true, onMessage, onOversize);
  }
  Feed(chunk, onMessage, onOversize);  // a skip or discard may have begun
}

// Frames data, which is either the held bytes (held) or a read that nothing precedes; what
// ends unfinished is kept in buf_.
void StreamFramer::scan(std::string_view data, bool held, const MessageFn& onMessage,
                        const OversizeFn& onOversize) {
  using Kind = OctetCount::Kind;
  // When held is set, data points into buf_ and compact invalidates it, so scan must return after
  // keep without reading data or rest again.
  auto keep = [&](size_t p) {
    if (held) {
      compact(p);
    } else {
      buf_.assign(data.substr(p));
    }
  };
  size_t p = 0;
  while (p < data.size()) {
    const std::string_view rest(data.data() + p, data.size() - p);
    const auto r = static_cast<int64_t>(rest.size());
    const OctetCount h = ParseOctetCount(rest, maxSize_);
    if (h.Outcome == Kind::kUndecided) return keep(p);
    if (h.Outcome == Kind::kHeader) {
      octetCounted_ = true;
      if (h.Count > maxSize_) {
        onOversize(fmt::format(
            "discarded an octet-counted message of {} bytes (max_message_size is {} bytes)",
            h.Count, maxSize_));
        // With a limit of 100 and "150 " followed by 56 bytes of body, skip_ becomes 94 and later
        // Feed calls pass over them. A body already here in full is stepped over at once.
        if (r - h.HeaderLen < h.Count) {
          skip_ = h.Count - (r - h.HeaderLen);
          return emptyBuf();
        }
        p += static_cast<size_t>(h.HeaderLen + h.Count);
        continue;
      }
      if (r < h.HeaderLen + h.Count) return keep(p);
      onMessage(
          TrimLineEnd(rest.substr(static_cast<size_t>(h.HeaderLen), static_cast<size_t>(h.Count))));
      p += static_cast<size_t>(h.HeaderLen + h.Count);
      continue;
    }
    // Newline framing; a search already made over a slowly arriving line is not repeated.
    const size_t from = p == 0 && held ? static_cast<size_t>(scanned_) : 0;
    const size_t lf = rest.find('\n', from);
    if (lf == std::string_view::npos) {
      if (r > maxSize_) {
        onOversize(
            fmt::format("discarded a message of more than {} bytes with no line terminator "
                        "(max_message_size is {} bytes)",
                        maxSize_, maxSize_));
        discarding_ = true;
        scanned_ = 0;
        return emptyBuf();
      }
      keep(p);
      scanned_ = static_cast<int64_t>(buf_.size());
      return;
    }
    scanned_ = 0;
    const auto n = static_cast<int64_t>(lf);
    if (n > maxSize_) {
      onOversize(fmt::format("discarded a message of {} bytes (max_message_size is {} bytes)", n,
                             maxSize_));
    } else if (!(n == 0 || (n == 1 && rest[0] == '\r'))) {
      // A carriage return before the line feed is passed on here, whereas counted messages go
      // through TrimLineEnd.
      onMessage(rest.substr(0, lf));
    }
    p += lf + 1;
  }
  emptyBuf();
}

void StreamFramer::compact(size_t p) {
  if (p > 0) buf_.erase(0, p);
}

void StreamFramer::emptyBuf() {
  // Clearing a string normally keeps its capacity, so one large message would hold its memory as
  // long as the framer lives; swapping with an empty string gives it back.
  if (buf_.capacity() > kKeptCapacity) {
    std::string().swap(buf_);
  } else {
    buf_.clear();
  }
}

}  // namespace vrx_syslog
