// Writes small EVTX files for the tests: a file header, chunks, records and their Binary XML,
// with names stored inline and template definitions carried by their first instance, as
// Windows writes them. Offsets are absolute within the chunk, so tokens are written in place.
#pragma once

#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/encoding.h"
#include "lib/evtx/walker.h"

namespace evtx_test {

class ChunkWriter {
 public:
  ChunkWriter(uint64_t firstNumber, uint64_t lastNumber) : b_(evtx::kChunkSize, '\0') {
    std::memcpy(b_.data(), "ElfChnk\0", 8);
    put64(8, firstNumber);
    put64(16, lastNumber);
  }

  size_t Pos() const { return pos_; }
  void SetPos(size_t p) { pos_ = p; }
  std::string& Bytes() { return b_; }

  ChunkWriter& U8(uint8_t v) { return raw(&v, 1); }
  ChunkWriter& U16(uint16_t v) {
    const uint8_t b[2] = {uint8_t(v), uint8_t(v >> 8)};
    return raw(b, 2);
  }
  ChunkWriter& U32(uint32_t v) { return U16(uint16_t(v)).U16(uint16_t(v >> 16)); }
  ChunkWriter& U64(uint64_t v) { return U32(uint32_t(v)).U32(uint32_t(v >> 32)); }
  ChunkWriter& Raw(std::string_view s) { return raw(s.data(), s.size()); }
  // ASCII or UTF-8 text as UTF-16 code units, without count or terminator.
  ChunkWriter& UTF16(std::string_view s) {
    for (char16_t u : base::UTF8ToUTF16(s)) U16(u);
    return *this;
  }
  void Put32(size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) b_[at + i] = char(v >> (8 * i));
  }

  // A record: header, the body's tokens, the trailing size copy; the Size is patched in.
  ChunkWriter& Record(uint64_t id, const std::function<void(ChunkWriter&)>& body) {
    const size_t start = pos_;
    Raw(std::string_view("\x2a\x2a\0\0", 4)).U32(0).U64(id).U64(0);
    body(*this);
    U32(0);
    const uint32_t size = uint32_t(pos_ - start);
    Put32(start + 4, size);
    Put32(pos_ - 4, size);
    return *this;
  }

  // Tokens.
  ChunkWriter& FragmentHeader() { return U8(0x0F).U8(1).U8(1).U8(0); }
  ChunkWriter& Name(std::string_view name) {
    U32(uint32_t(pos_ + 4)).U32(0).U16(0).U16(uint16_t(base::UTF8ToUTF16(name).size()));
    return UTF16(name).U16(0);
  }
  // Inside a template definition elements carry a dependency identifier.
  ChunkWriter& Open(std::string_view name, bool attrs = false, bool inTemplate = true) {
    U8(attrs ? 0x41 : 0x01);
    if (inTemplate) U16(0xFFFF);
    U32(0);
    Name(name);
    if (attrs) U32(0);
    return *this;
  }
  ChunkWriter& CloseStart() { return U8(0x02); }
  ChunkWriter& CloseEmpty() { return U8(0x03); }
  ChunkWriter& End() { return U8(0x04); }
  ChunkWriter& Attr(std::string_view name) { return U8(0x06).Name(name); }
  ChunkWriter& Text(std::string_view s) {
    return U8(0x05).U8(0x01).U16(uint16_t(base::UTF8ToUTF16(s).size())).UTF16(s);
  }
  ChunkWriter& Sub(uint16_t index, uint8_t type, bool optional = true) {
    return U8(optional ? 0x0E : 0x0D).U16(index).U8(type);
  }
  ChunkWriter& EndFragment() { return U8(0x00); }

  struct Value {
    uint16_t Type;  // with the padding byte in the high half
    std::function<void(ChunkWriter&)> Write;
  };
  // A template instance; `definition` writes the template's tokens, or is empty for an
  // identifier already defined in this chunk.
  ChunkWriter& Instance(uint32_t id, const std::function<void(ChunkWriter&)>& definition,
                        const std::vector<Value>& values) {
    U8(0x0C).U8(1).U32(id);
    const size_t defOffset = pos_ + 8;
    if (definition) {
      U32(uint32_t(defOffset)).U32(0);  // data offset, next-definition offset
      U32(0x11111111).U32(0x22222222).U32(0x33333333).U32(0x44444444);  // GUID
      const size_t sizeAt = pos_;
      U32(0);
      definition(*this);
      Put32(sizeAt, uint32_t(pos_ - sizeAt - 4));
      U32(uint32_t(values.size()));
    } else {
      U32(uint32_t(defOffset)).U32(uint32_t(values.size()));
    }
    const size_t descAt = pos_;
    for (const Value& v : values) U16(0).U16(v.Type);
    for (size_t i = 0; i < values.size(); ++i) {
      const size_t at = pos_;
      values[i].Write(*this);
      b_[descAt + 4 * i] = char(pos_ - at);
      b_[descAt + 4 * i + 1] = char((pos_ - at) >> 8);
    }
    return *this;
  }

 private:
  ChunkWriter& raw(const void* p, size_t n) {
    std::memcpy(b_.data() + pos_, p, n);
    pos_ += n;
    return *this;
  }
  void put64(size_t at, uint64_t v) {
    for (int i = 0; i < 8; ++i) b_[at + i] = char(v >> (8 * i));
  }

  std::string b_;
  size_t pos_ = evtx::kFirstRecordOffset;
};

// Substitution values.
inline ChunkWriter::Value Str(std::string s) {
  return {0x01, [s](ChunkWriter& w) { w.UTF16(s); }};
}
inline ChunkWriter::Value Typed(uint16_t type, std::string bytes) {
  return {type, [bytes](ChunkWriter& w) { w.Raw(bytes); }};
}
template <class T>
ChunkWriter::Value Int(uint16_t type, T v) {
  std::string b(sizeof v, '\0');
  std::memcpy(b.data(), &v, sizeof v);
  return Typed(type, b);
}
inline ChunkWriter::Value Nested(const std::function<void(ChunkWriter&)>& fragment) {
  return {0x21, fragment};
}

// A whole file: the 4096-byte header block, then the chunks.
inline std::string FileOf(const std::vector<std::string>& chunks, uint16_t major = 3,
                          uint16_t minor = 2) {
  std::string f(4096, '\0');
  std::memcpy(f.data(), "ElfFile\0", 8);
  f[36] = char(minor);
  f[38] = char(major);
  f[40] = char(4096 & 0xFF);
  f[41] = char(4096 >> 8);
  f[42] = char(chunks.size());
  for (const std::string& c : chunks) f += c;
  return f;
}

class MemorySource : public evtx::ByteSource {
 public:
  explicit MemorySource(std::string data) : data_(std::move(data)) {}
  base::Expected<size_t> ReadAt(char* buf, size_t n, int64_t offset) override {
    if (offset < 0 || size_t(offset) >= data_.size()) return size_t{0};
    const size_t k = std::min(n, data_.size() - size_t(offset));
    std::memcpy(buf, data_.data() + offset, k);
    return k;
  }

 private:
  std::string data_;
};

}  // namespace evtx_test
