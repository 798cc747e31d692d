#include "lib/parquet/column.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "base/compress.h"
#include "lib/parquet/reader.h"

namespace parquet {
namespace {

void varint(std::string& s, uint64_t v) {
  for (; v >= 0x80; v >>= 7) s += static_cast<char>((v & 0x7F) | 0x80);
  s += static_cast<char>(v);
}

void i32Field(std::string& s, int delta, int32_t v) {
  s += static_cast<char>((delta << 4) | 5);
  varint(s, (static_cast<uint64_t>(v) << 1) ^ static_cast<uint64_t>(v >> 31));
}

// A version 1 data page header for a required column: no levels before the values.
std::string dataPageHeader(int32_t uncompressed, int32_t compressed, int32_t values, Encoding enc) {
  std::string h;
  i32Field(h, 1, 0);  // a data page
  i32Field(h, 1, uncompressed);
  i32Field(h, 1, compressed);
  h += static_cast<char>((2 << 4) | 12);  // field 5, the data page's own header
  i32Field(h, 1, values);
  i32Field(h, 1, static_cast<int32_t>(enc));
  i32Field(h, 1, 3);
  i32Field(h, 1, 3);
  h += '\0';
  h += '\0';
  return h;
}

// n copies of the smallest 64-bit integer: every delta 0, every miniblock 0 bits wide, so about
// one byte per 26 values stands for twenty bytes of JSON each.
std::string constantDeltas(uint64_t n) {
  std::string d = "\x80\x01\x04";
  varint(d, n);
  varint(d, UINT64_MAX);  // zigzag of INT64_MIN
  for (uint64_t left = n - 1; left > 0; left -= std::min<uint64_t>(left, 128)) {
    d.append(5, '\0');
  }
  return d;
}

struct Chunk {
  std::string file;
  ColumnMeta meta;
};

Chunk chunk(PhysicalType type, Codec codec, const std::string& body, int32_t uncompressed,
            int32_t values, Encoding enc) {
  Chunk c;
  c.file =
      "PAR1" + dataPageHeader(uncompressed, static_cast<int32_t>(body.size()), values, enc) + body;
  c.meta.Type = type;
  c.meta.Compression = codec;
  c.meta.NumValues = values;
  c.meta.DataPageOffset = 4;
  return c;
}

// Pages that cost little in the file but much once decoded stay within the column's budget, and
// going past it is reported as memory, not as a bad file.
TEST(Column, DecodedPagesStayWithinTheBudget) {
  const std::string deltas = constantDeltas(5000);
  const std::string padded = std::string(200000, '\0');  // one value, then padding
  const std::string blob =
      std::string("\x30\x75\x00\x00", 4) + std::string(30000, 'b');  // 30000 bytes
  const struct Case {
    const char* what;
    Chunk c;
  } cases[] = {
      {"delta-encoded values as JSON text",
       chunk(PhysicalType::kInt64, Codec::kUncompressed, deltas,
             static_cast<int32_t>(deltas.size()), 5000, Encoding::kDeltaBinaryPacked)},
      {"a decompressed page", chunk(PhysicalType::kInt64, Codec::kGzip, base::GzipCompress(padded),
                                    static_cast<int32_t>(padded.size()), 1, Encoding::kPlain)},
      {"a value beside the page it is decompressed from",
       chunk(PhysicalType::kByteArray, Codec::kGzip, base::GzipCompress(blob),
             static_cast<int32_t>(blob.size()), 1, Encoding::kPlain)},
  };
  for (const Case& k : cases) {
    SchemaElement el;
    el.Name = "v";
    el.Type = k.c.meta.Type;
    el.RepetitionType = Repetition::kRequired;
    const Leaf leaf{&el, 0, 0};
    ColumnData big;
    auto ok = ReadColumn(base::Context(), k.c.file, k.c.file.size(), k.c.meta, leaf, 1 << 20, big);
    ASSERT_TRUE(ok) << k.what << ": " << ok.error().Text();
    EXPECT_EQ(big.Values.Size(), static_cast<size_t>(k.c.meta.NumValues)) << k.what;

    ColumnData small;
    auto r = ReadColumn(base::Context(), k.c.file, k.c.file.size(), k.c.meta, leaf, 50000, small);
    ASSERT_FALSE(r) << k.what;
    EXPECT_TRUE(r.error().Is(ErrOutOfMemory)) << k.what << ": " << r.error().Text();
  }
}

}  // namespace
}  // namespace parquet
