// The parts of a Parquet file's footer and page headers that reading rows needs, decoded from
// their Thrift form. Fields we do not use (statistics, indexes, encryption) are skipped.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/expected.h"

namespace parquet {

enum class PhysicalType : int32_t {
  kBoolean = 0,
  kInt32 = 1,
  kInt64 = 2,
  kInt96 = 3,
  kFloat = 4,
  kDouble = 5,
  kByteArray = 6,
  kFixedLenByteArray = 7,
};

enum class Repetition : int32_t { kRequired = 0, kOptional = 1, kRepeated = 2 };

// The legacy annotations (ConvertedType); files written before logical types carry only these.
enum class ConvertedType : int32_t {
  kNone = -1,
  kUTF8 = 0,
  kMap = 1,
  kMapKeyValue = 2,
  kList = 3,
  kEnum = 4,
  kDecimal = 5,
  kDate = 6,
  kTimeMillis = 7,
  kTimeMicros = 8,
  kTimestampMillis = 9,
  kTimestampMicros = 10,
  kUint8 = 11,
  kUint16 = 12,
  kUint32 = 13,
  kUint64 = 14,
  kInt8 = 15,
  kInt16 = 16,
  kInt32 = 17,
  kInt64 = 18,
  kJSON = 19,
  kBSON = 20,
  kInterval = 21,
};

enum class TimeUnit { kMillis, kMicros, kNanos };

struct LogicalType {
  enum Id {
    kNone,
    kString,
    kMap,
    kList,
    kEnum,
    kDecimal,
    kDate,
    kTime,
    kTimestamp,
    kInteger,
    kUnknown,  // always null
    kJSON,
    kBSON,
    kUUID,
    kFloat16,
    kOther,  // a type newer than this reader: the physical value is shown
  };
  Id Kind = kNone;
  int32_t Scale = 0, Precision = 0;  // decimal
  bool AdjustedToUTC = false;        // time, timestamp
  TimeUnit Unit = TimeUnit::kMillis;
  int BitWidth = 0;  // integer
  bool IsSigned = true;
};

struct SchemaElement {
  std::optional<PhysicalType> Type;  // absent for groups
  int32_t TypeLength = 0;
  std::optional<Repetition> RepetitionType;  // absent for the root
  std::string Name;
  int32_t NumChildren = 0;
  ConvertedType Converted = ConvertedType::kNone;
  int32_t Scale = 0, Precision = 0;
  LogicalType Logical;
};

enum class Codec : int32_t {
  kUncompressed = 0,
  kSnappy = 1,
  kGzip = 2,
  kLZO = 3,
  kBrotli = 4,
  kLZ4 = 5,  // the deprecated framing; either the Hadoop frames or a bare block
  kZstd = 6,
  kLZ4Raw = 7,
};

struct ColumnMeta {
  PhysicalType Type = PhysicalType::kBoolean;
  Codec Compression = Codec::kUncompressed;
  int64_t NumValues = 0;
  int64_t TotalCompressedSize = 0;
  int64_t DataPageOffset = 0;
  std::optional<int64_t> DictionaryPageOffset;
  std::vector<std::string> Path;
};

struct RowGroup {
  std::vector<ColumnMeta> Columns;
  int64_t NumRows = 0;
};

struct FileMetaData {
  std::vector<SchemaElement> Schema;
  int64_t NumRows = 0;
  std::vector<RowGroup> RowGroups;
};

enum class PageType : int32_t { kData = 0, kIndex = 1, kDictionary = 2, kDataV2 = 3 };

enum class Encoding : int32_t {
  kPlain = 0,
  kPlainDictionary = 2,
  kRLE = 3,
  kBitPacked = 4,
  kDeltaBinaryPacked = 5,
  kDeltaLengthByteArray = 6,
  kDeltaByteArray = 7,
  kRLEDictionary = 8,
  kByteStreamSplit = 9,
};

struct PageHeader {
  PageType Type = PageType::kData;
  int32_t UncompressedSize = 0;
  int32_t CompressedSize = 0;
  int32_t NumValues = 0;
  Encoding ValueEncoding = Encoding::kPlain;
  // Version 1 data pages.
  Encoding DefEncoding = Encoding::kRLE;
  Encoding RepEncoding = Encoding::kRLE;
  // Version 2 data pages: levels come first, uncompressed, with their lengths here.
  int32_t NumRows = 0;
  int32_t DefLength = 0;
  int32_t RepLength = 0;
  bool IsCompressed = true;
};

// Decodes the footer metadata (the bytes between the data and the length before "PAR1").
base::Expected<FileMetaData> ParseFileMetaData(std::string_view bytes);
// Decodes one page header at the start of bytes and gives its length in *headerLength.
base::Expected<PageHeader> ParsePageHeader(std::string_view bytes, size_t* headerLength);

}  // namespace parquet
