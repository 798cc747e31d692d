/*
 * Feeds small hand-written byte sequences to the level, delta and metadata decoders and compares
 * the values they give. Each decoder also gets input that is cut short or contradicts itself, and
 * has to report failure. The bytes are spelled out one by one, so a failing test can be traced by
 * hand.
 */
#include <gtest/gtest.h>

#include <vector>

#include "lib/parquet/metadata.h"
#include "lib/parquet/rle.h"

namespace parquet {
namespace {

// Takes ints so that zeros and bytes above 0x7F can be listed plainly; a string literal would end
// at its first zero.
std::string bytes(std::initializer_list<int> b) {
  std::string s;
  for (int x : b) s += static_cast<char>(x);
  return s;
}

TEST(Hybrid, RunThenPackedGroup) {
  // Eight 5s as a run, then 0..7 packed three bits each.
  const std::string data = bytes({0x10, 0x05, 0x03, 0x88, 0xC6, 0xFA});
  // Header 0x10 has its low bit clear: a run of 16 / 2 = 8 values. Header 0x03 has it set: one
  // group of eight values, 8 * 3 bits in three bytes.
  HybridDecoder d(data, 3);
  std::vector<uint32_t> v(16);
  ASSERT_TRUE(d.Decode(v.data(), 16));
  EXPECT_EQ(v, (std::vector<uint32_t>{5, 5, 5, 5, 5, 5, 5, 5, 0, 1, 2, 3, 4, 5, 6, 7}));
  uint32_t more;
  EXPECT_FALSE(d.Decode(&more, 1));
}

TEST(Hybrid, CutShortRunsFail) {
  // In turn: a run without its value, a packed group with one of its three bytes, and a header
  // whose varint never ends.
  for (const std::string& data : {bytes({0x10}), bytes({0x03, 0x88}), bytes({0x80})}) {
    HybridDecoder d(data, 3);
    std::vector<uint32_t> v(8);
    EXPECT_FALSE(d.Decode(v.data(), 8));
  }
}

TEST(BitPackedMSB, ReadsFromTheHighBit) {
  // 0..7 with three bits each, most significant bit first.
  const std::string data = bytes({0x05, 0x39, 0x77});
  std::vector<uint16_t> v(8);
  ASSERT_TRUE(DecodeBitPackedMSB(data, 3, v.data(), 8));
  EXPECT_EQ(v, (std::vector<uint16_t>{0, 1, 2, 3, 4, 5, 6, 7}));
  // Nine values need 27 bits and the input has 24.
  EXPECT_FALSE(DecodeBitPackedMSB(data, 3, v.data(), 9));
}

TEST(Delta, ConstantAndPackedDeltas) {
  {
    // Blocks of 128 values in 4 miniblocks, 5 values, the first one 1 (zigzag 2). The smallest
    // delta is 1 and the four widths are 0, so each value is one more than the last without any
    // packed bits.
    const std::string data = bytes({0x80, 0x01, 0x04, 0x05, 0x02, 0x02, 0, 0, 0, 0});
    DeltaDecoder d;
    ASSERT_TRUE(d.Init(data));
    std::vector<uint64_t> v(5);
    ASSERT_TRUE(d.Decode(v.data(), 5));
    EXPECT_EQ(v, (std::vector<uint64_t>{1, 2, 3, 4, 5}));
    EXPECT_EQ(d.Offset(), data.size());
  }
  {
    const std::string data =
        bytes({0x80, 0x01, 0x04, 0x08, 0x0E, 0x03, 0x02, 0, 0, 0, 0xC0, 0x3F, 0, 0, 0, 0, 0, 0});
    DeltaDecoder d;
    ASSERT_TRUE(d.Init(data));
    std::vector<uint64_t> v(8);
    ASSERT_TRUE(d.Decode(v.data(), 8));
    EXPECT_EQ(v, (std::vector<uint64_t>{7, 5, 3, 1, 2, 3, 4, 5}));
    // The miniblock has 32 slots of 2 bits, 8 bytes, though only 7 deltas are used. The offset
    // must pass the padding too.
    EXPECT_EQ(d.Offset(), data.size());
    uint64_t more;
    EXPECT_FALSE(d.Decode(&more, 1)) << "more values than the header announces";
  }
}

TEST(Delta, MalformedHeadersAndShortBlocksFail) {
  DeltaDecoder d;
  EXPECT_FALSE(d.Init(bytes({0x80, 0x01, 0x00, 0x05, 0x02}))) << "no miniblocks";
  EXPECT_FALSE(d.Init(bytes({0x80, 0x01, 0x03, 0x05, 0x02}))) << "block not divisible";
  EXPECT_FALSE(d.Init(bytes({0x80, 0x01}))) << "cut header";
  const std::string cut = bytes({0x80, 0x01, 0x04, 0x08, 0x0E, 0x03, 0x02, 0, 0, 0, 0xC0});
  ASSERT_TRUE(d.Init(cut));  // the decoder reads from the caller's bytes
  std::vector<uint64_t> v(8);
  EXPECT_FALSE(d.Decode(v.data(), 8)) << "miniblock cut before its values";
}

TEST(Thrift, HostileMetadataFails) {
  // A schema list that claims 1000 elements in a handful of bytes.
  EXPECT_FALSE(ParseFileMetaData(bytes({0x29, 0xFC, 0xE8, 0x07, 0x00})));
  // Structs nested far deeper than any real metadata.
  std::string deep(200, '\x1C');
  // Each 0x1C opens a struct as field 1 of the one before, 200 levels deep.
  EXPECT_FALSE(ParseFileMetaData(deep));
  // A string longer than the input.
  EXPECT_FALSE(ParseFileMetaData(bytes({0x18, 0x7F, 'a'})));
  size_t used = 0;
  EXPECT_FALSE(ParsePageHeader(bytes({0x15, 0x00, 0x15, 0x01, 0x00}), &used)) << "negative size";
}

}  // namespace
}  // namespace parquet
