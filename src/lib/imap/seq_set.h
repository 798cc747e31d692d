// Sets of message numbers or UIDs as IMAP writes them: "1,4:7,12:*", where "*" stands for the
// largest number in use.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/expected.h"

namespace imap {

class SeqSet {
 public:
  // A value of 0 in a range stands for "*".
  struct Range {
    uint32_t Start = 0, Stop = 0;
  };

  // Parses "N", "N:M", "N:*", "*" and lists of them joined by ","; numbers are 1 to 2^32-1.
  static base::Expected<SeqSet> Parse(std::string_view text);

  void AddNum(uint32_t n);
  void AddRange(uint32_t start, uint32_t stop);
  bool Empty() const { return ranges_.empty(); }
  std::string String() const;

 private:
  std::vector<Range> ranges_;
};

}  // namespace imap
