// MessagePack: a writer that appends to a caller's buffer (the ingestion client's frames are
// built with it), and a reader into Value for tests and for copying maps.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/expected.h"
#include "base/json.h"

namespace base {

// Appends MessagePack items to out. Integers take their shortest form unless written with
// Uint64Full; nothing is allocated beyond the growth of out.
class MsgpackWriter {
 public:
  explicit MsgpackWriter(std::string& out) : out_(out) {}

  void Nil() { out_ += '\xc0'; }
  void Bool(bool b) { out_ += b ? '\xc3' : '\xc2'; }
  void Int(std::int64_t v);
  void Uint(std::uint64_t v);
  // The 9-byte form whatever the value, for peers that expect a fixed width.
  void Uint64Full(std::uint64_t v);
  void Double(double v);
  void Str(std::string_view s);
  void Bin(std::string_view bytes);
  void ArrayHeader(std::uint32_t n);
  void MapHeader(std::uint32_t n);
  // A JSON value in its natural form: maps with string keys, numbers as they are held.
  void Write(const Value& v);

 private:
  void header(std::uint32_t n, char fix, std::uint8_t fixMax, char c8, char c16, char c32);
  void be(std::uint64_t v, int bytes);

  std::string& out_;
};

struct MsgpackLimits {
  std::size_t MaxDepth = 1000;
};

// Reads one item from the front of data; *used (when given) receives its length. Binary and
// string items both become strings; map keys must be strings or integers (written as text).
Expected<Value> ParseMsgpack(std::string_view data, std::size_t* used = nullptr,
                             const MsgpackLimits& limits = {});

}  // namespace base
