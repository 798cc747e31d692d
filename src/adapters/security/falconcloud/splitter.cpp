/*
 * Cuts a run of bytes into JSON values without parsing them. Feed keeps its place in the members,
 * so a value can stop at the end of one piece and go on in the next; emit hands over the finished
 * bytes and makes room for the next value, and Finish settles what the end of the feed leaves.
 * Only the structure is checked: 1,2 passes as one bare value, for the receiver to judge.
 */
#include "adapters/security/falconcloud/splitter.h"

namespace falconstream {
namespace {

bool space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
// Where a bare scalar (a number, true, false, null) ends.
bool delimiter(char c) {
  return space(c) || c == '{' || c == '[' || c == '"' || c == '}' || c == ']';
}

}  // namespace

// The view points into a local string, so onValue must copy what it wants to keep.
base::Expected<void> Splitter::emit(
    const std::function<base::Expected<void>(std::string_view)>& onValue) {
  inValue_ = bare_ = false;
  std::string done;
  done.swap(value_);
  return onValue(done);
}

base::Expected<void> Splitter::Feed(
    std::string_view piece, const std::function<base::Expected<void>(std::string_view)>& onValue) {
  size_t i = 0;
  while (i < piece.size()) {
    if (!inValue_) {
      const char c = piece[i];
      if (space(c)) {
        ++i;
        continue;
      }
      if (c == '}' || c == ']')
        return base::Error("invalid character '" + std::string(1, c) +
                           "' looking for beginning of value");
      inValue_ = true;
      // The byte isn't consumed yet: the scan below meets it again and pushes the bracket or opens
      // the string.
      bare_ = c != '{' && c != '[' && c != '"';
    }
    // The run of bytes that belongs to the value, scanned without copying byte by byte.
    const size_t from = i;
    bool complete = false;
    for (; i < piece.size(); ++i) {
      const char c = piece[i];
      if (bare_) {
        if (delimiter(c)) {
          complete = true;
          break;  // the delimiter begins what follows
        }
        continue;
      }
      if (inString_) {
        if (escaped_) {
          escaped_ = false;
        } else if (c == '\\') {
          escaped_ = true;
        } else if (c == '"') {
          inString_ = false;
          if (stack_.empty()) {
            ++i;
            complete = true;
            break;
          }
        }
        continue;
      }
      if (c == '"') {
        inString_ = true;
      } else if (c == '{' || c == '[') {
        if (stack_.size() >= maxDepth_) return base::Error("the feed nests too deeply");
        stack_.push_back(c == '{' ? '}' : ']');
      } else if (c == '}' || c == ']') {
        if (stack_.empty() || stack_.back() != c) {
          return base::Error("invalid character '" + std::string(1, c) + "' in the feed");
        }
        stack_.pop_back();
        if (stack_.empty()) {
          ++i;
          complete = true;
          break;
        }
      }
    }
    // Tested before the append, so value_ never outgrows maxValue_; a value of exactly that length
    // passes.
    if (value_.size() + (i - from) > maxValue_)
      return base::Error("a value of the feed is too long");
    value_.append(piece.substr(from, i - from));
    if (complete) TRY(emit(onValue));
  }
  return {};
}

base::Expected<void> Splitter::Finish(
    const std::function<base::Expected<void>(std::string_view)>& onValue) {
  if (!inValue_) return {};
  if (bare_) return emit(onValue);
  return base::Error("unexpected EOF");
}

}  // namespace falconstream
