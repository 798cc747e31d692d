// The process's standard input as a byte stream: binary on every system, and a read that
// waits in one thread can be ended from another, so the thread that reads can be joined.
#pragma once

#include <cstddef>
#include <memory>

#include "base/expected.h"

namespace os {

class StdinReader {
 public:
  // Fails when the means to interrupt a read cannot be set up.
  static base::Expected<std::unique_ptr<StdinReader>> Open();
  ~StdinReader();
  StdinReader(const StdinReader&) = delete;
  StdinReader& operator=(const StdinReader&) = delete;

  // Reads up to n bytes; 0 at the end of the input; base::ErrCancelled after Cancel.
  base::Expected<size_t> Read(char* buf, size_t n);
  // Ends a Read in progress and every later one. Safe from any thread.
  void Cancel();

 private:
  StdinReader() = default;
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace os
