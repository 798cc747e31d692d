// StreamTokenizer cuts a byte stream, read in chunks of any size, into records that end with a
// delimiter byte. A record may span any number of chunks.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace utils {

inline constexpr base::ErrorId ErrTooLarge{"too large"};

class StreamTokenizer {
 public:
  // Largest record in bytes; 0 means unlimited. A record of exactly MaxSize bytes is accepted.
  int64_t MaxSize = 0;
  // Room reserved for the record being assembled.
  int64_t ExpectedSize = 0;
  // The delimiter; it is not part of any record.
  char Token = '\n';

  struct Result {
    std::vector<std::string> Tokens;  // complete records, in stream order
    std::optional<base::Error> Err;   // ErrTooLarge when a record outgrew MaxSize
  };

  // Takes the next chunk. Two delimiters in a row give an empty record between them. A record
  // that grows past MaxSize is dropped up to its delimiter and reported once per chunk, beside
  // the complete records around it; the bytes after the last delimiter wait for the next call.
  Result Add(std::string_view chunk);

  // At the end of the stream: the unterminated last record, if there is one. An over-long
  // record still being dropped is not returned.
  std::optional<std::string> Flush();

 private:
  bool appendPending(std::string_view bytes);

  std::string pending_;
  bool discarding_ = false;  // inside a record that was too large, until its delimiter
};

}  // namespace utils
