// A read position over one chunk's bytes. Every read is checked against the end: a
// fixed-width read that would pass it yields 0 and a run of n bytes yields n zero bytes, both
// leaving the position where it was, so damaged data decodes to zeros instead of failing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/encoding.h"

namespace evtx {

struct Cursor {
  std::string_view Buff;
  // May lie past the end of Buff after a skip that the format makes unconditionally.
  uint64_t Offset = 0;

  bool Fits(uint64_t n) const { return Offset <= Buff.size() && n <= Buff.size() - Offset; }
  uint64_t Remaining() const { return Offset < Buff.size() ? Buff.size() - Offset : 0; }
  const char* At() const { return Buff.data() + Offset; }

  // Moves without reading; saturates rather than wrapping.
  void Advance(uint64_t n) { Offset = n > UINT64_MAX - Offset ? UINT64_MAX : Offset + n; }
  // Moves by n only when n bytes remain.
  void Skip(uint64_t n) {
    if (Fits(n)) Offset += n;
  }

  uint8_t U8() {
    if (!Fits(1)) return 0;
    return static_cast<uint8_t>(Buff[Offset++]);
  }
  uint16_t U16() { return fixed<uint16_t>(2, base::ReadLE16); }
  uint32_t U32() { return fixed<uint32_t>(4, base::ReadLE32); }
  uint64_t U64() { return fixed<uint64_t>(8, base::ReadLE64); }

  // The next n bytes, or n zero bytes when they do not fit (the position then stays).
  std::string Bytes(uint64_t n) {
    if (!Fits(n)) return std::string(n, '\0');
    std::string out(At(), n);
    Offset += n;
    return out;
  }
  // As Bytes, without copying; empty and unmoved when they do not fit.
  std::string_view View(uint64_t n) {
    if (!Fits(n)) return {};
    std::string_view out(At(), n);
    Offset += n;
    return out;
  }

 private:
  template <class T, class F>
  T fixed(uint64_t n, F read) {
    if (!Fits(n)) return 0;
    T v = read(At());
    Offset += n;
    return v;
  }
};

}  // namespace evtx
