#include "base/msgpack.h"

#include <gtest/gtest.h>

namespace base {
namespace {

std::string hex(std::string_view s) {
  std::string out;
  for (unsigned char c : s) out += fmt::format("{:02x}", c);
  return out;
}

TEST(Msgpack, WritesTheShortestFormsAtTheirBoundaries) {
  struct Case {
    void (*write)(MsgpackWriter&);
    const char* bytes;
  } cases[] = {
      {[](MsgpackWriter& w) { w.Uint(127); }, "7f"},
      {[](MsgpackWriter& w) { w.Uint(128); }, "cc80"},
      {[](MsgpackWriter& w) { w.Uint(65535); }, "cdffff"},
      {[](MsgpackWriter& w) { w.Uint(65536); }, "ce00010000"},
      {[](MsgpackWriter& w) { w.Uint(1ull << 32); }, "cf0000000100000000"},
      {[](MsgpackWriter& w) { w.Uint64Full(1); }, "cf0000000000000001"},
      {[](MsgpackWriter& w) { w.Int(-1); }, "ff"},
      {[](MsgpackWriter& w) { w.Int(-32); }, "e0"},
      {[](MsgpackWriter& w) { w.Int(-33); }, "d0df"},
      {[](MsgpackWriter& w) { w.Int(-129); }, "d1ff7f"},
      {[](MsgpackWriter& w) { w.Int(INT64_MIN); }, "d38000000000000000"},
      {[](MsgpackWriter& w) { w.Double(1.5); }, "cb3ff8000000000000"},
      {[](MsgpackWriter& w) { w.Str("abc"); }, "a3616263"},
      {[](MsgpackWriter& w) { w.Str(std::string(32, 'x')); }, nullptr},
      {[](MsgpackWriter& w) { w.Bin(std::string_view("\0\1", 2)); }, "c4020001"},
      {[](MsgpackWriter& w) { w.ArrayHeader(16); }, "dc0010"},
      {[](MsgpackWriter& w) { w.MapHeader(15); }, "8f"},
      {[](MsgpackWriter& w) { w.Nil(), w.Bool(true), w.Bool(false); }, "c0c3c2"},
  };
  for (const auto& c : cases) {
    std::string out;
    MsgpackWriter w(out);
    c.write(w);
    if (c.bytes) {
      EXPECT_EQ(hex(out), c.bytes);
    } else {
      EXPECT_EQ(hex(out.substr(0, 2)), "d920");  // str8 from 32 bytes on
    }
  }
}

TEST(Msgpack, ValuesRoundTrip) {
  auto v = ParseJSON(R"({"a":[1,-1,-200,70000,18446744073709551615,-9223372036854775808],)"
                     R"("b":{"c":null,"d":true,"e":1.25},"s":")" +
                     std::string(300, 'z') + R"("})");
  ASSERT_TRUE(v);
  std::string out;
  MsgpackWriter(out).Write(*v);
  std::size_t used = 0;
  auto back = ParseMsgpack(out + "trailing", &used);
  ASSERT_TRUE(back) << back.error().Text();
  EXPECT_EQ(used, out.size());
  CleanNumbers(*v);
  CleanNumbers(*back);
  EXPECT_EQ(WriteJSON(*back), WriteJSON(*v));
}

TEST(Msgpack, RefusesDamagedInput) {
  for (const char* h : {"", "a3ab", "dc0010", "dfffffffff", "c1", "81c0c0", "cf00"}) {
    std::string bytes;
    for (std::size_t i = 0; i + 1 < std::strlen(h) + 1 && h[i]; i += 2) {
      bytes += static_cast<char>(std::stoi(std::string(h + i, 2), nullptr, 16));
    }
    EXPECT_FALSE(ParseMsgpack(bytes)) << h;
  }
  EXPECT_FALSE(ParseMsgpack(std::string(5000, '\x91')));  // nesting beyond the limit
}

}  // namespace
}  // namespace base
