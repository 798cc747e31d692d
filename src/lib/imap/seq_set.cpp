/*
 * Keeps a message set as a list of ranges in the order added, with 0 inside for "*", so that Parse
 * and String convert between that list and IMAP's text form.
 */
#include "lib/imap/seq_set.h"

#include <fmt/format.h>

#include <charconv>

#include "base/strings.h"

namespace imap {

namespace {

base::Expected<uint32_t> parseNumber(std::string_view text, std::string_view set) {
  if (text == "*") return 0u;
  uint32_t n = 0;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  // from_chars reports numbers above 32 bits, and the pointer test catches trailing text such as
  // "4x". A written 0 is refused because it would turn into "*".
  if (text.empty() || ec != std::errc() || p != text.data() + text.size() || n == 0) {
    return base::Error(fmt::format("imap: invalid message set {:?}", std::string(set)),
                       base::ErrorKind::kInvalid);
  }
  return n;
}

std::string numberText(uint32_t n) { return n == 0 ? "*" : std::to_string(n); }

}  // namespace

base::Expected<SeqSet> SeqSet::Parse(std::string_view text) {
  SeqSet set;
  for (std::string_view item : base::Split(text, ",")) {
    size_t colon = item.find(':');
    TRY_ASSIGN(uint32_t start, parseNumber(item.substr(0, colon), text));
    uint32_t stop = start;
    if (colon != std::string_view::npos) {
      TRY_ASSIGN(stop, parseNumber(item.substr(colon + 1), text));
    }
    set.AddRange(start, stop);
  }
  return set;
}

void SeqSet::AddNum(uint32_t n) { AddRange(n, n); }

void SeqSet::AddRange(uint32_t start, uint32_t stop) {
  // Consecutive numbers, as a search answers them, collapse into one range.
  if (!ranges_.empty() && start == stop && start != 0) {
    Range& last = ranges_.back();
    // Adding 5, 6, 7, 9 gives "5:7,9". If last.Stop is the largest 32-bit value, the sum wraps to
    // 0, which cannot equal the non-zero start.
    if (last.Start != 0 && last.Stop != 0 && last.Start <= last.Stop && last.Stop + 1 == start) {
      last.Stop = start;
      return;
    }
  }
  ranges_.push_back({start, stop});
}

std::string SeqSet::String() const {
  std::string out;
  for (const Range& r : ranges_) {
    if (!out.empty()) out += ',';
    out += numberText(r.Start);
    if (r.Stop != r.Start) out += ':' + numberText(r.Stop);
  }
  return out;
}

}  // namespace imap
