#include "support/utils/line_reader.h"

#include <memory>

#include "support/utils/stream_tokenizer.h"

namespace utils {

std::optional<base::Error> ReadLineBatches(
    ByteSource& src, const std::atomic<bool>& running,
    const std::function<void(std::vector<std::string>& lines)>& onLines) {
  StreamTokenizer tokenizer;
  tokenizer.Token = '\n';
  tokenizer.MaxSize = 0;  // a line of any length is assembled across reads
  tokenizer.ExpectedSize = kLineExpectedSize;
  auto buf = std::make_unique<char[]>(kLineReadSize);
  while (running.load()) {
    base::Expected<size_t> n = src.Read(buf.get(), kLineReadSize);
    if (!n) {
      if (!running.load() || n.error().Is(base::ErrCancelled)) return std::nullopt;
      return n.error();
    }
    if (*n == 0) {
      if (std::optional<std::string> last = tokenizer.Flush()) {
        std::vector<std::string> lines;
        lines.push_back(std::move(*last));
        onLines(lines);
      }
      return std::nullopt;
    }
    std::vector<std::string> lines = tokenizer.Add(std::string_view(buf.get(), *n)).Tokens;
    if (!lines.empty()) onLines(lines);
  }
  return std::nullopt;
}

std::optional<base::Error> ReadLines(ByteSource& src, const std::atomic<bool>& running,
                                     const std::function<void(std::string line)>& onLine) {
  return ReadLineBatches(src, running, [&](std::vector<std::string>& lines) {
    for (std::string& line : lines) onLine(std::move(line));
  });
}

}  // namespace utils
