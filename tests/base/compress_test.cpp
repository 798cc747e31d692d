/*
 * Checks gzip compression and decompression, both in one call and streamed, on round trips, joined
 * members, damaged input and an output limit. Most inputs come from one deterministic text
 * generator, so sizes and errors repeat from run to run.
 */
#include "base/compress.h"

#include <gtest/gtest.h>

#include "base/hash.h"

namespace base {
namespace {

// Each line holds a number derived from the length so far, so the text is not one repeated line:
// the first has 0, the second 15 * 7919 = 118785. The final resize cuts it to exactly n bytes.
std::string Sample(size_t n) {
  std::string s;
  while (s.size() < n) s += "line " + std::to_string(s.size() * 7919 % 1000003) + " of text\n";
  s.resize(n);
  return s;
}

TEST(Gzip, RoundTripsTextAndRandomBytes) {
  auto random = RandomBytes(100000);
  ASSERT_TRUE(random.has_value());
  // One compressor for all, so that small and large frames alternate on it.
  GzipCompressor compressor;
  for (const std::string& data : {std::string(), std::string("x"), Sample(3000), Sample(300000),
                                  Sample(200), *random, random->substr(0, 4095)}) {
    std::string gz;
    compressor.Compress(data, gz);
    // A failure turns into "-", which cannot pass for the empty sample.
    EXPECT_EQ(GzipDecompress(GzipCompress(data), data.size()).value_or("-"), data);
    // A gzip member has at least a 10-byte header and an 8-byte trailer, even for empty data.
    ASSERT_GE(gz.size(), 18u);
    EXPECT_EQ(static_cast<unsigned char>(gz[0]), 0x1f);
    EXPECT_EQ(static_cast<unsigned char>(gz[1]), 0x8b);
    auto back = GzipDecompress(gz, data.size());
    ASSERT_TRUE(back.has_value()) << back.error().Text();
    EXPECT_EQ(*back, data);
  }
  EXPECT_LT(GzipCompress(Sample(300000)).size(), 100000u);
}

TEST(Gzip, ReadsEveryMemberOfAStream) {
  const std::string a = Sample(70000), b = "second member\n";
  // The empty last member must add nothing and cause no error.
  const std::string gz = GzipCompress(a) + GzipCompress(b) + GzipCompress("");
  auto back = GzipDecompress(gz, 1 << 20);
  ASSERT_TRUE(back.has_value()) << back.error().Text();
  EXPECT_EQ(*back, a + b);
}

TEST(Gzip, ReportsDamage) {
  const std::string gz = GzipCompress(Sample(5000));
  std::string badCrc = gz;
  // The trailer is four bytes of checksum, then four of length. The sixth byte from the end is in
  // the checksum, the last one in the length, and the fifth from the end closes the checksum.
  badCrc[badCrc.size() - 6] ^= 0x01;
  std::string badLength = gz;
  badLength[badLength.size() - 1] ^= 0x01;
  std::string badSecond = gz + GzipCompress("more");
  badSecond[badSecond.size() - 5] ^= 0x10;
  // Empty input is a plain EOF, while input cut inside a member is unexpected. Bytes after a
  // complete member are read as the header of another.
  const struct {
    std::string data;
    const char* error;
  } cases[] = {
      {badCrc, "gzip: invalid checksum"},          {badLength, "gzip: invalid checksum"},
      {badSecond, "gzip: invalid checksum"},       {gz.substr(0, gz.size() - 3), "unexpected EOF"},
      {gz.substr(0, 5), "unexpected EOF"},         {gz + "garbage", "gzip: invalid header"},
      {"not gzip at all", "gzip: invalid header"}, {"", "EOF"},
  };
  for (const auto& c : cases) {
    auto got = GzipDecompress(c.data, 1 << 20);
    ASSERT_FALSE(got.has_value()) << c.error;
    EXPECT_EQ(got.error().Text(), c.error);
  }
}

TEST(Gzip, LimitsOutputToExactlyTheLimit) {
  const std::string data = Sample(200000);
  const std::string gz = GzipCompress(data);
  // The limit is inclusive: output of exactly that size passes, and one byte less of allowance
  // fails.
  EXPECT_TRUE(GzipDecompress(gz, data.size()).has_value());
  auto over = GzipDecompress(gz, data.size() - 1);
  ASSERT_FALSE(over.has_value());
  EXPECT_TRUE(over.error().Is(ErrDecompressedTooLarge));
  EXPECT_EQ(over.error().Text(), "decompressed size exceeds 199999 bytes");
}

TEST(GzipReader, StreamsThroughTinyReadsAndPassesSourceErrors) {
  const std::string data = Sample(50000);
  const std::string gz = GzipCompress(data) + GzipCompress(data);
  size_t at = 0;
  GzipReader reader([&](char* buf, size_t) -> Expected<size_t> {
    // A count of zero tells the reader that the source has ended.
    if (at == gz.size()) return size_t{0};
    buf[0] = gz[at++];  // one byte at a time from the source
    return size_t{1};
  });
  std::string out;
  char buf[7];
  for (;;) {
    auto n = reader.Read(buf, sizeof buf);
    ASSERT_TRUE(n.has_value()) << n.error().Text();
    // Zero must mean the end of the whole stream. If it were returned between the two members, the
    // loop would stop with half the data.
    if (*n == 0) break;
    out.append(buf, *n);
  }
  EXPECT_EQ(out, data + data);

  GzipReader failing(
      [&](char*, size_t) -> Expected<size_t> { return Error("read failed", ErrorKind::kIO); });
  auto n = failing.Read(buf, sizeof buf);
  ASSERT_FALSE(n.has_value());
  EXPECT_EQ(n.error().Text(), "read failed");
  EXPECT_FALSE(failing.Read(buf, sizeof buf).has_value());
}

}  // namespace
}  // namespace base
