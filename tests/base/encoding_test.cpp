#include "base/encoding.h"

#include <gtest/gtest.h>

namespace base {
namespace {

TEST(Base64, EncodesAndDecodesTheStandardVectors) {
  const struct {
    const char* plain;
    const char* std;
    const char* url;
  } cases[] = {
      {"", "", ""},
      {"f", "Zg==", "Zg"},
      {"fo", "Zm8=", "Zm8"},
      {"foo", "Zm9v", "Zm9v"},
      {"foob", "Zm9vYg==", "Zm9vYg"},
      {"fooba", "Zm9vYmE=", "Zm9vYmE"},
      {"foobar", "Zm9vYmFy", "Zm9vYmFy"},
      {"\xfb\xff", "+/8=", "-_8"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Base64Encode(c.plain), c.std);
    EXPECT_EQ(Base64URLEncode(c.plain), c.url);
    auto s = Base64Decode(c.std);
    ASSERT_TRUE(s.has_value()) << c.std;
    EXPECT_EQ(*s, c.plain);
    auto u = Base64URLDecode(c.url);
    ASSERT_TRUE(u.has_value()) << c.url;
    EXPECT_EQ(*u, c.plain);
  }
  auto wrapped = Base64Decode("Zm9v\r\nYmFy\n");
  ASSERT_TRUE(wrapped.has_value());
  EXPECT_EQ(*wrapped, "foobar");
}

TEST(Base64, LongTextRoundTripsWithBreaksAnywhere) {
  std::string bytes;
  for (int i = 0; i < 300; ++i) bytes += static_cast<char>((i * 151 + 7) & 0xFF);
  for (size_t len : {size_t{3}, size_t{4}, size_t{5}, size_t{47}, size_t{48}, size_t{299}}) {
    const std::string plain = bytes.substr(0, len);
    const std::string text = Base64Encode(plain);
    EXPECT_EQ(Base64Decode(text).value(), plain) << len;
    for (size_t cut = 0; cut <= text.size(); cut += 5) {
      const std::string broken = text.substr(0, cut) + "\r\n" + text.substr(cut);
      EXPECT_EQ(Base64Decode(broken).value(), plain) << len << " " << cut;
    }
  }
  // A bad character after whole groups is found at its own place.
  EXPECT_EQ(Base64Decode("Zm9vYmFyZm9v*mFy").error().Text(),
            "illegal base64 data at input byte 12");
}

TEST(Base64, RefusesDamagedText) {
  for (const char* bad : {"Z", "Zg=", "Zg", "Zm9v!", "Zg==Zg==", "Z===", "Zm9vY", "-_8="}) {
    auto got = Base64Decode(bad);
    EXPECT_FALSE(got.has_value()) << bad;
  }
  for (const char* bad : {"Zg==", "+/8", "Z", "Zm9v Y"}) {
    EXPECT_FALSE(Base64URLDecode(bad).has_value()) << bad;
  }
  EXPECT_EQ(Base64Decode("Zm9v!").error().Text(), "illegal base64 data at input byte 4");
}

TEST(Hex, RoundTripsAndRefusesBadDigits) {
  const std::string bytes("\x00\x01\xab\xff", 4);
  EXPECT_EQ(HexEncode(bytes), "0001abff");
  auto back = HexDecode("0001ABff");
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, bytes);
  EXPECT_FALSE(HexDecode("0g").has_value());
  EXPECT_FALSE(HexDecode("abc").has_value());
}

TEST(UTF8, ValidatesShortestFormsOnly) {
  const struct {
    std::string text;
    bool valid;
  } cases[] = {
      {"", true},
      {"ascii", true},
      {"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", true},
      {"\xF4\x8F\xBF\xBF", true},   // U+10FFFF
      {"\xC0\x80", false},          // overlong NUL
      {"\xE0\x80\xAF", false},      // overlong
      {"\xED\xA0\x80", false},      // surrogate
      {"\xF4\x90\x80\x80", false},  // beyond U+10FFFF
      {"\xE2\x82", false},          // cut short
      {"\x80", false},              // lone continuation
      {"\xFF", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsValidUTF8(c.text), c.valid) << Base64Encode(c.text);
}

TEST(UTF8, ReplacesEachRunOfBadBytesOnce) {
  EXPECT_EQ(ToValidUTF8("a\xff"
                        "b\xfe\xfd"
                        "c"),
            "a\xEF\xBF\xBD"
            "b\xEF\xBF\xBD"
            "c");
  EXPECT_EQ(ToValidUTF8("\xE2\x82"), "\xEF\xBF\xBD");
  EXPECT_EQ(ToValidUTF8("ok \xC3\xA9"), "ok \xC3\xA9");
  EXPECT_EQ(ToValidUTF8("x\xC0\x80y", "?"), "x?y");
}

TEST(UTF16, DecodesByteOrderMarksPairsAndDamage) {
  using namespace std::string_literals;
  const struct {
    std::string bytes;
    std::string utf8;
  } cases[] = {
      {"h\0i\0"s, "hi"},
      {"\xFF\xFEh\0i\0"s, "hi"},
      {"\xFE\xFF\0h\0i"s, "hi"},
      {"\x3D\xD8\x00\xDE"s, "\xF0\x9F\x98\x80"},  // surrogate pair
      {"\x3D\xD8"
       "a\0"s,
       "\xEF\xBF\xBD"
       "a"},                          // lone high surrogate
      {"\x00\xDC"s, "\xEF\xBF\xBD"},  // lone low surrogate
      {"a\0b"s, "a\xEF\xBF\xBD"},     // odd last byte
      {"\xE9\x00"s, "\xC3\xA9"},
  };
  for (const auto& c : cases) EXPECT_EQ(UTF16LEToUTF8(c.bytes), c.utf8) << Base64Encode(c.bytes);

  const std::string text = "C:\\Users\\J\xC3\xB6rg\\\xF0\x9F\x98\x80.log";
  const std::u16string units = UTF8ToUTF16(text);
  EXPECT_EQ(units.size(), 20u);  // the emoji takes two units
  EXPECT_EQ(UTF16ToUTF8(units), text);
}

TEST(LittleEndian, ReadsUnalignedIntegers) {
  const unsigned char b[] = {0xAA, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x88};
  EXPECT_EQ(ReadLE16(b + 1), 0x0201);
  EXPECT_EQ(ReadLE32(b + 1), 0x04030201u);
  EXPECT_EQ(ReadLE64(b + 1), 0x8807060504030201ull);
}

TEST(BigEndian, WritesEightBytesMostSignificantFirstAndReadsThemBack) {
  EXPECT_EQ(BigEndian64(0x0102030405060788ull), std::string("\x01\x02\x03\x04\x05\x06\x07\x88"));
  EXPECT_EQ(BigEndian64(1), std::string("\0\0\0\0\0\0\0\x01", 8));
  for (uint64_t v : {uint64_t{0}, uint64_t{1}, uint64_t{256}, ~uint64_t{0}}) {
    EXPECT_EQ(ReadBigEndian64(BigEndian64(v)), v);
  }
  EXPECT_EQ(ReadBigEndian64("\x01\x02"), 0x0102u);
}

}  // namespace
}  // namespace base

namespace base {
namespace {

TEST(Encoding, UnicodeSpaceIsTheWhiteSpaceProperty) {
  for (char32_t c : {U' ', U'\t', U'\n', U'\v', U'\f', U'\r', U'\u0085', U'\u00A0', U'\u1680',
                     U'\u2000', U'\u200A', U'\u2028', U'\u2029', U'\u202F', U'\u205F', U'\u3000'}) {
    EXPECT_TRUE(IsUnicodeSpace(c)) << static_cast<uint32_t>(c);
  }
  for (char32_t c : {U'a', U'\0', U'\u001F', U'\u200B', U'\u180E', U'\uFEFF', U'\u2060'}) {
    EXPECT_FALSE(IsUnicodeSpace(c)) << static_cast<uint32_t>(c);
  }
}

}  // namespace
}  // namespace base
