// gzip in both directions. Whole frames are compressed in one call at the default level; a
// compressed stream is read member after member with every checksum checked, either whole
// with an output limit or as a stream pulled by its consumer.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/expected.h"

namespace base {

// Output beyond a caller's limit. The error's text names the limit.
inline constexpr ErrorId ErrDecompressedTooLarge{"decompressed size exceeds limit",
                                                 ErrorKind::kInvalid};

// Compresses whole buffers into single-member gzip streams at the default level. Keep one per
// thread that compresses often: making one costs more than compressing a small frame.
class GzipCompressor {
 public:
  GzipCompressor();
  ~GzipCompressor();
  GzipCompressor(const GzipCompressor&) = delete;
  GzipCompressor& operator=(const GzipCompressor&) = delete;
  // Replaces out with the gzip stream of data.
  void Compress(std::string_view data, std::string& out);

 private:
  struct State;
  // Made by the first Compress: zlib's stream zeroes 128 KiB of it at once, and a client that
  // does not compress still holds a compressor.
  std::unique_ptr<State> state_;
};

// One-off compression with a fresh compressor.
std::string GzipCompress(std::string_view data);

// Reads a gzip stream of one or more members from `source` and gives the decompressed bytes.
// A member that is cut short, a bad header and a wrong checksum or length are errors.
class GzipReader {
 public:
  // Fills buf with up to n bytes; 0 at the end of the input.
  using Source = std::function<Expected<size_t>(char* buf, size_t n)>;
  explicit GzipReader(Source source);
  ~GzipReader();
  GzipReader(const GzipReader&) = delete;
  GzipReader& operator=(const GzipReader&) = delete;

  // Up to n decompressed bytes; 0 once the last member has ended. After an error every call
  // fails with it again.
  Expected<size_t> Read(char* buf, size_t n);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// The whole decompressed content of data; more than `limit` bytes of output fail with
// ErrDecompressedTooLarge ("decompressed size exceeds <limit> bytes").
Expected<std::string> GzipDecompress(std::string_view data, size_t limit);

}  // namespace base
