// The event feed is one long answer holding JSON values one after another, with any white
// space between them; a value may arrive cut across any number of network reads, and one read
// may hold several values. The splitter finds where each value ends by its structure
// (brackets, strings and escapes), never by line breaks, and hands each value's bytes over
// exactly as they came.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "base/expected.h"

namespace falconstream {

class Splitter {
 public:
  // A value longer than maxValue bytes, or nested deeper than maxDepth, is an error.
  explicit Splitter(size_t maxValue = size_t{64} << 20, size_t maxDepth = 512)
      : maxValue_(maxValue), maxDepth_(maxDepth) {}

  // Takes the next piece of the feed and calls onValue with every value it completes, in
  // order. An error from onValue stops the feeding and is returned; so is a structural fault
  // (a closing bracket that closes nothing, or one of the other kind). After an error the
  // splitter must not be fed again.
  base::Expected<void> Feed(std::string_view piece,
                            const std::function<base::Expected<void>(std::string_view)>& onValue);
  // At the end of the feed: an error when a value was left unfinished. A bare number or word
  // that the end completes is handed over.
  base::Expected<void> Finish(const std::function<base::Expected<void>(std::string_view)>& onValue);

 private:
  base::Expected<void> emit(const std::function<base::Expected<void>(std::string_view)>& onValue);

  const size_t maxValue_, maxDepth_;
  std::string value_;  // the bytes of the value under way
  std::string stack_;  // the open brackets' closers
  bool inValue_ = false, inString_ = false, escaped_ = false, bare_ = false;
};

}  // namespace falconstream
