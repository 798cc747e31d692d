// How one Parquet value is written as JSON. Integers are written exactly (64-bit ones too);
// decimals as exact numbers; dates, times and timestamps as ISO 8601 text; binary as Base64;
// text as a string, with invalid UTF-8 replaced. Each leaf column gets one ValueFormat, chosen
// once from its physical and logical type.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "lib/parquet/metadata.h"

namespace parquet {

class ValueFormat {
 public:
  explicit ValueFormat(const SchemaElement& leaf);

  void Bool(bool v, std::string& out) const;
  void Int32(int32_t v, std::string& out) const;
  void Int64(int64_t v, std::string& out) const;
  void Int96(const char* p, std::string& out) const;  // 12 bytes
  void Float(float v, std::string& out) const;
  void Double(double v, std::string& out) const;
  // BYTE_ARRAY and FIXED_LEN_BYTE_ARRAY values.
  void Bytes(std::string_view v, std::string& out) const;

 private:
  enum class Form {
    kPlain,
    kUnsigned,
    kDecimal,
    kDate,
    kTime,
    kTimestamp,
    kString,
    kBase64,
    kUUID,
    kFloat16,
    kInterval,
    kNull,
  };
  Form form_ = Form::kPlain;
  int32_t scale_ = 0;
  TimeUnit unit_ = TimeUnit::kMillis;
  bool utc_ = false;
};

}  // namespace parquet
