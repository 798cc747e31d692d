// ByteSource: a stream of bytes that an adapter reads to its end (standard input, a file, a
// stream handed over in code). Close may come from another thread and ends reading promptly.
#pragma once

#include <cstddef>

#include "base/context.h"
#include "base/expected.h"

namespace utils {

class ByteSource {
 public:
  virtual ~ByteSource() = default;
  // Reads up to n bytes; 0 at the end of the input. After Close (also one that comes while
  // Read waits) it fails with base::ErrCancelled.
  virtual base::Expected<size_t> Read(char* buf, size_t n) = 0;
  virtual void Close() = 0;
};

}  // namespace utils
