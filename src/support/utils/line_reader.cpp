/*
 * Cuts each read at its line feeds, carries the unfinished tail over to the next read in pending,
 * and hands on the lines completed by one read as one batch. ReadLines only unpacks those batches
 * into single calls.
 */
#include "support/utils/line_reader.h"

#include <memory>
#include <string_view>

namespace utils {

std::optional<base::Error> ReadLineBatches(
    ByteSource& src, const std::atomic<bool>& running,
    const std::function<void(std::vector<std::string>& lines)>& onLines,
    const std::function<void()>& onCut) {
  std::string pending;  // the line being assembled across reads
  pending.reserve(kLineExpectedSize);
  bool cut = false;
  auto buf = std::make_unique<char[]>(kLineReadSize);
  std::vector<std::string> lines;
  while (running.load()) {
    base::Expected<size_t> n = src.Read(buf.get(), kLineReadSize);
    if (!n) {
      // A read that fails because of a stop is a normal end; the partial line in pending is
      // dropped with it.
      if (!running.load() || n.error().Is(base::ErrCancelled)) return std::nullopt;
      return n.error();
    }
    lines.clear();
    if (*n == 0) {
      // Input that ended with a line feed leaves pending empty, so no extra empty line follows it.
      if (pending.empty()) return std::nullopt;
      lines.push_back(std::move(pending));
      onLines(lines);
      return std::nullopt;
    }
    std::string_view chunk(buf.get(), *n);
    for (;;) {
      const size_t nl = chunk.find('\n');
      // Without a line feed nl is npos and part is the whole rest: "ab\ncd" yields the line "ab"
      // and leaves "cd" in pending.
      std::string_view part = chunk.substr(0, nl);
      // A line that passes the limit is handed on in pieces of the limit, so that input
      // without line feeds cannot fill memory. A line of exactly the limit stays whole.
      while (pending.size() + part.size() > kMaxLineSize) {
        // pending never exceeds the limit, so this cannot wrap. A line of 130 MiB leaves as 64, 64
        // and 2 MiB.
        const size_t take = kMaxLineSize - pending.size();
        pending.append(part.substr(0, take));
        part.remove_prefix(take);
        lines.push_back(std::exchange(pending, {}));
        if (!cut && onCut) onCut();
        cut = true;
      }
      pending.append(part);
      if (nl == std::string_view::npos) break;
      lines.push_back(std::exchange(pending, {}));
      chunk.remove_prefix(nl + 1);
    }
    if (!lines.empty()) onLines(lines);
  }
  return std::nullopt;
}

std::optional<base::Error> ReadLines(ByteSource& src, const std::atomic<bool>& running,
                                     const std::function<void(std::string line)>& onLine,
                                     const std::function<void()>& onCut) {
  return ReadLineBatches(
      src, running,
      [&](std::vector<std::string>& lines) {
        for (std::string& line : lines) onLine(std::move(line));
      },
      onCut);
}

}  // namespace utils
