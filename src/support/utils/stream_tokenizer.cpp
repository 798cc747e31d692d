#include "support/utils/stream_tokenizer.h"

namespace utils {

// Appends to the record being assembled; false when that made it too large, in which case
// the record is dropped and the rest of it, up to its delimiter, will be skipped.
bool StreamTokenizer::appendPending(std::string_view bytes) {
  if (MaxSize > 0 && static_cast<int64_t>(pending_.size() + bytes.size()) > MaxSize) {
    pending_.clear();
    pending_.shrink_to_fit();
    discarding_ = true;
    return false;
  }
  if (pending_.capacity() == 0 && ExpectedSize > 0) {
    pending_.reserve(static_cast<size_t>(ExpectedSize));
  }
  pending_.append(bytes);
  return true;
}

StreamTokenizer::Result StreamTokenizer::Add(std::string_view chunk) {
  Result out;
  while (!chunk.empty()) {
    const size_t end = chunk.find(Token);
    const std::string_view piece = chunk.substr(0, end);
    if (end == std::string_view::npos) {
      if (!discarding_ && !appendPending(piece)) out.Err = base::Error(ErrTooLarge);
      break;
    }
    chunk.remove_prefix(end + 1);
    if (discarding_) {
      discarding_ = false;
    } else if (pending_.empty()) {
      // A record that lies whole in this chunk is copied once, at its exact size.
      if (MaxSize > 0 && static_cast<int64_t>(piece.size()) > MaxSize) {
        out.Err = base::Error(ErrTooLarge);
      } else {
        out.Tokens.emplace_back(piece);
      }
    } else if (!appendPending(piece)) {
      discarding_ = false;  // its delimiter is here already
      out.Err = base::Error(ErrTooLarge);
    } else {
      // pending_ keeps its room for the next record.
      out.Tokens.emplace_back(pending_);
      pending_.clear();
    }
  }
  return out;
}

std::optional<std::string> StreamTokenizer::Flush() {
  const bool dropped = discarding_;
  discarding_ = false;
  if (dropped || pending_.empty()) return std::nullopt;
  std::string last = std::move(pending_);
  pending_ = std::string();
  return last;
}

}  // namespace utils
