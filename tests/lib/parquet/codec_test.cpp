/*
 * Packs known text with the snappy, zlib, Brotli, Zstandard and LZ4 libraries and checks that
 * Decompress gives back the same bytes. The helpers build the packed inputs, and the tests then
 * state a right or a wrong size for them. Decompress is held to the stated size exactly, and a
 * huge claim must fail without memory being set aside for it.
 */
#include "lib/parquet/codec.h"

#include <brotli/encode.h>
#include <gtest/gtest.h>
#include <lz4.h>
#include <snappy-c.h>
#include <zlib.h>
#include <zstd.h>

#include "base/compress.h"

namespace parquet {
namespace {

// The numbers repeat after 1000 rows because 7919 and 1000 share no factor, so the text compresses
// well. It ends up to 7 bytes past 100000, which is why the tests use plain.size() and not a
// constant.
std::string text() {
  std::string s;
  for (int i = 0; s.size() < 100000; ++i) s += "row " + std::to_string(i * 7919 % 1000) + ";";
  return s;
}

std::string snappyOf(const std::string& in) {
  // n goes in as the room in out and comes back as the bytes written, so the resize below cuts off
  // the unused tail.
  size_t n = snappy_max_compressed_length(in.size());
  std::string out(n, '\0');
  snappy_compress(in.data(), in.size(), out.data(), &n);
  out.resize(n);
  return out;
}

std::string zstdOf(const std::string& in) {
  std::string out(ZSTD_compressBound(in.size()), '\0');
  // The compressor runs before resize does, so it still has the whole bound to write into.
  out.resize(ZSTD_compress(out.data(), out.size(), in.data(), in.size(), 3));
  return out;
}

std::string brotliOf(const std::string& in) {
  size_t n = BrotliEncoderMaxCompressedSize(in.size());
  std::string out(n, '\0');
  BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, in.size(),
                        reinterpret_cast<const uint8_t*>(in.data()), &n,
                        reinterpret_cast<uint8_t*>(out.data()));
  out.resize(n);
  return out;
}

std::string lz4Of(const std::string& in) {
  std::string out(LZ4_compressBound(static_cast<int>(in.size())), '\0');
  out.resize(LZ4_compress_default(in.data(), out.data(), static_cast<int>(in.size()),
                                  static_cast<int>(out.size())));
  return out;
}

// Hadoop's framing around one block: decompressed and compressed sizes, big-endian.
std::string hadoopOf(const std::string& in) {
  const std::string block = lz4Of(in);
  std::string out;
  // The decompressed size has to come first. For a 4-byte input the first four bytes are 00 00 00
  // 04.
  for (uint32_t v : {static_cast<uint32_t>(in.size()), static_cast<uint32_t>(block.size())}) {
    for (int s = 24; s >= 0; s -= 8) out += static_cast<char>(v >> s);
  }
  return out + block;
}

TEST(Codec, EachCodecRoundTripsAndKeepsToItsStatedSize) {
  const std::string plain = text();
  // A decoder that stopped at the end of the first member would return 60000 bytes and miss the
  // rest.
  const std::string gz = base::GzipCompress(plain.substr(0, 60000)) +
                         base::GzipCompress(plain.substr(60000));  // two members
  struct Case {
    const char* what;
    Codec codec;
    std::string packed;
  } cases[] = {
      {"uncompressed", Codec::kUncompressed, plain},
      {"snappy", Codec::kSnappy, snappyOf(plain)},
      {"gzip", Codec::kGzip, gz},
      {"brotli", Codec::kBrotli, brotliOf(plain)},
      {"zstd", Codec::kZstd, zstdOf(plain)},
      {"lz4 raw", Codec::kLZ4Raw, lz4Of(plain)},
      {"lz4 hadoop", Codec::kLZ4, hadoopOf(plain)},
      {"lz4 bare block", Codec::kLZ4, lz4Of(plain)},
  };
  // Two cases share kLZ4, one framed and one a bare block, so that codec has to accept both
  // layouts.
  for (const Case& c : cases) {
    std::string out;
    auto ok = Decompress(c.codec, c.packed, plain.size(), out);
    ASSERT_TRUE(ok) << c.what << ": " << ok.error().Text();
    EXPECT_EQ(out, plain) << c.what;
    EXPECT_FALSE(Decompress(c.codec, c.packed, plain.size() - 1, out)) << c.what << ": longer";
    EXPECT_FALSE(Decompress(c.codec, c.packed, plain.size() + 1, out)) << c.what << ": shorter";
    if (c.codec != Codec::kUncompressed) {
      const std::string cut = c.packed.substr(0, c.packed.size() / 2);
      EXPECT_FALSE(Decompress(c.codec, cut, plain.size(), out)) << c.what << ": cut short";
    }
  }
}

// A page that claims a huge size is refused or fails with its real output, before anything of
// the claimed size is allocated.
TEST(Codec, StatedSizesAreNotTrusted) {
  const std::string small = "tiny";
  std::string out;
  for (Codec c : {Codec::kGzip, Codec::kBrotli, Codec::kZstd, Codec::kLZ4Raw, Codec::kLZ4}) {
    std::string packed = c == Codec::kGzip     ? base::GzipCompress(small)
                         : c == Codec::kBrotli ? brotliOf(small)
                         : c == Codec::kZstd   ? zstdOf(small)
                                               : lz4Of(small);
    // The claim is 1 TiB for four bytes of text. kLZ4 gets a bare block here, not a framed one.
    EXPECT_FALSE(Decompress(c, packed, size_t{1} << 40, out)) << static_cast<int>(c);
    // Capacity is checked and not size, since a buffer reserved and then emptied would still show
    // here.
    EXPECT_LT(out.capacity(), size_t{1} << 20) << static_cast<int>(c);
  }
  auto lzo = Decompress(Codec::kLZO, small, 4, out);
  ASSERT_FALSE(lzo);
  EXPECT_TRUE(lzo.error().Is(base::ErrorKind::kUnsupported)) << "a missing codec, not bad data";
}

}  // namespace
}  // namespace parquet
