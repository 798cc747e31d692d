#include "base/regex.h"

#include <gtest/gtest.h>

namespace base {
namespace {

Regex Must(std::string_view pattern) {
  auto re = Regex::Compile(pattern);
  EXPECT_TRUE(re.has_value()) << re.error().Text();
  return std::move(re).value();
}

TEST(Regex, ReportsCompileErrorsWithThePattern) {
  auto re = Regex::Compile("(unclosed");
  ASSERT_FALSE(re.has_value());
  EXPECT_EQ(re.error().Text(), "error parsing regexp: missing closing ): `(unclosed`");
  EXPECT_EQ(Regex::Compile("a**").error().Text(),
            "error parsing regexp: invalid nested repetition operator: `**`");
  EXPECT_TRUE(re.error().Is(ErrorKind::kInvalid));
}

TEST(Regex, SearchesUnanchoredAndMatchesWhole) {
  const Regex re = Must(R"(\d{3})");
  EXPECT_TRUE(re.Search("abc 123 def"));
  EXPECT_FALSE(re.Search("12 34"));
  EXPECT_TRUE(re.FullMatch("123"));
  EXPECT_FALSE(re.FullMatch("1234"));
  EXPECT_TRUE(Must("(?i)secret").Search("my SeCrEt key"));
}

TEST(Regex, MatchesLeftmostFirstWithGroups) {
  Match m;
  ASSERT_TRUE(Must("a|ab").Find("xab", m));
  EXPECT_EQ(m.Groups[0], "a");  // the first alternative wins, not the longest

  const Regex re = Must(R"((?P<key>\w+)=(\d+)?(x)?)");
  EXPECT_EQ(re.NumGroups(), 3u);
  EXPECT_EQ(re.GroupIndex("key"), 1);
  EXPECT_EQ(re.GroupIndex("none"), -1);
  ASSERT_TRUE(re.Find("-- port=8080 --", m));
  EXPECT_EQ(m.Groups[0], "port=8080");
  EXPECT_EQ(m.Groups[1], "port");
  EXPECT_EQ(m.Groups[2], "8080");
  EXPECT_FALSE(m.Has(3));
  ASSERT_TRUE(re.Find("a=1 b=2", m, 3));
  EXPECT_EQ(m.Groups[1], "b");
  EXPECT_FALSE(re.Find("a=1", m, 4));
}

TEST(Regex, FindsAllMatchesIncludingEmptyOnes) {
  auto texts = [](const std::vector<Match>& all) {
    std::vector<std::string> out;
    for (const Match& m : all) out.emplace_back(m.Groups[0]);
    return out;
  };
  using V = std::vector<std::string>;
  EXPECT_EQ(texts(Must("a*").FindAll("baaa")), (V{"", "aaa"}));
  EXPECT_EQ(texts(Must("a*").FindAll("b")), (V{"", ""}));
  EXPECT_EQ(texts(Must("x*").FindAll("\xC3\xA9")), (V{"", ""}));  // steps over whole characters
  EXPECT_EQ(texts(Must(R"(\d+)").FindAll("1 22 333")), (V{"1", "22", "333"}));
  EXPECT_TRUE(Must("z").FindAll("abc").empty());
}

TEST(Regex, ReplacesEveryMatchThroughACallback) {
  // Ephemeral ports after an address are folded so that repeated connection messages compare
  // equal; fixed ports stay.
  const Regex re = Must(
      R"((\b\d{1,3}(?:\.\d{1,3}){3}|\[[0-9a-fA-F.]*:[0-9a-fA-F:.]*(?:%[0-9A-Za-z_.-]+)?\]):(\d{1,5})\b)");
  auto fold = [&](std::string_view text) {
    return re.ReplaceAll(text, [](const Match& m) {
      if (std::stoi(std::string(m.Groups[2])) >= 32768) return std::string(m.Groups[1]) + ":<port>";
      return std::string(m.Groups[0]);
    });
  };
  EXPECT_EQ(fold("from 10.0.0.5:50123 to 10.0.0.6:8080"), "from 10.0.0.5:<port> to 10.0.0.6:8080");
  EXPECT_EQ(fold("peer [fe80::1%eth0]:40000 closed"), "peer [fe80::1%eth0]:<port> closed");
  EXPECT_EQ(fold("no address here"), "no address here");
}

}  // namespace
}  // namespace base
