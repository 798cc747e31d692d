// A reader of the Thrift compact protocol, as far as the file footer and page headers need it.
// Every length and count is checked against the bytes that remain, and nesting is bounded, so
// hostile metadata fails with an error instead of allocating or recursing without limit.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/expected.h"

namespace parquet::thrift {

enum class Type : uint8_t {
  kStop = 0,
  kTrue = 1,
  kFalse = 2,
  kByte = 3,
  kI16 = 4,
  kI32 = 5,
  kI64 = 6,
  kDouble = 7,
  kBinary = 8,
  kList = 9,
  kSet = 10,
  kMap = 11,
  kStruct = 12,
};

class Reader {
 public:
  explicit Reader(std::string_view data) : data_(data) {}

  // Bytes consumed so far.
  size_t Offset() const { return pos_; }

  // Reads one struct, calling field(id, type) for each field. The callback reads the value with
  // the typed readers below, or returns false to have it skipped.
  using FieldFn = std::function<base::Expected<bool>(int16_t id, Type type)>;
  base::Expected<void> ReadStruct(const FieldFn& field);

  base::Expected<bool> ReadBool(Type type);  // a field's boolean lives in its type
  base::Expected<int64_t> ReadI64();
  base::Expected<std::string_view> ReadBinary();
  // A list or set header: the element type and count (at most one element per remaining byte).
  base::Expected<std::pair<Type, uint32_t>> ReadListHeader();
  // Reads an i32 or i64 value of a field whose type says which.
  base::Expected<int64_t> ReadInt(Type type);
  base::Expected<void> Skip(Type type);

 private:
  base::Expected<uint64_t> readVarint();
  base::Expected<void> skip(Type type, int depth);

  std::string_view data_;
  size_t pos_ = 0;
  int depth_ = 0;
};

}  // namespace parquet::thrift
