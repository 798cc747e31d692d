// Reads a byte stream as lines for the line-stream adapters: each line ends with a line feed,
// which is not part of it; a last line without one is still a line; bytes pass unchanged.
#pragma once

#include <atomic>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "support/utils/byte_source.h"

namespace utils {

inline constexpr size_t kLineReadSize = 16384;
inline constexpr size_t kLineExpectedSize = 32768;
// The longest line: a longer one is handed on in pieces of this many bytes, in order.
inline constexpr size_t kMaxLineSize = size_t{64} << 20;

// Reads `src` until its end, a read error, or `running` turning false (checked before every
// read), and calls onLine with every line in order, empty ones included. Returns the read
// error, if reading ended on one while still running. A line cut short by a stop is dropped,
// never shipped as a fragment. onCut, when given, is called once, at the first line cut into
// pieces.
std::optional<base::Error> ReadLines(ByteSource& src, const std::atomic<bool>& running,
                                     const std::function<void(std::string line)>& onLine,
                                     const std::function<void()>& onCut = {});

// ReadLines for a consumer that handles the lines of one read together (one clock reading, one
// admission to the send window): onLines gets, in order, every line that a read completed, or
// the last one at the end, and may move them out. It is never called with none.
std::optional<base::Error> ReadLineBatches(
    ByteSource& src, const std::atomic<bool>& running,
    const std::function<void(std::vector<std::string>& lines)>& onLines,
    const std::function<void()>& onCut = {});

}  // namespace utils
