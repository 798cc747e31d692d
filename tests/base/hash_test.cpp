#include "base/hash.h"

#include <gtest/gtest.h>

#include <set>

#include "base/encoding.h"
#include "base/regex.h"

namespace base {
namespace {

TEST(Sha256, MatchesKnownDigests) {
  EXPECT_EQ(Sha256Hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(Sha256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  Sha256Hasher h;
  h.Update("a");
  h.Update("");
  h.Update("bc");
  EXPECT_EQ(h.Finish(), Sha256("abc"));
  h.Update("abc");  // starts over after Finish
  EXPECT_EQ(h.Finish(), Sha256("abc"));
}

TEST(HmacSha256, MatchesTheStandardVector) {
  EXPECT_EQ(HexEncode(DigestBytes(HmacSha256("Jefe", "what do ya want for nothing?"))),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
}

TEST(Random, GivesVersion4UUIDsThatDiffer) {
  auto re = Regex::Compile("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
  ASSERT_TRUE(re.has_value());
  std::set<std::string> seen;
  for (int i = 0; i < 100; ++i) {
    auto id = NewUUID();
    ASSERT_TRUE(id.has_value());
    EXPECT_TRUE(re->FullMatch(*id)) << *id;
    seen.insert(*id);
  }
  EXPECT_EQ(seen.size(), 100u);
  auto bytes = RandomBytes(32);
  ASSERT_TRUE(bytes.has_value());
  EXPECT_EQ(bytes->size(), 32u);
}

TEST(Random, FastSourceStaysInRangeAndCoversIt) {
  int buckets[10] = {};
  for (int i = 0; i < 10000; ++i) {
    const uint64_t v = FastRandomBelow(10);
    ASSERT_LT(v, 10u);
    ++buckets[v];
    const double u = FastRandomUnit();
    ASSERT_GE(u, 0.0);
    ASSERT_LT(u, 1.0);
  }
  for (int b : buckets) EXPECT_GT(b, 800);  // about 1000 each
  EXPECT_EQ(FastRandomBelow(0), 0u);
}

}  // namespace
}  // namespace base
