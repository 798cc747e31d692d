/*
 * Pins down how text is cleaned of secrets before it is shown. Redact decodes layered escapes,
 * then replaces values found by generic rules or by a caller's list of secrets; Canonicalize
 * exposes the decoding alone. SecretPattern and PatternCache supply the matchers for listed
 * secrets, and SecretForms the spellings to look for. OneLine and TrimCut are tested separately,
 * for control characters and for text cut off midway.
 */
#include "support/vendorerr/redact.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "support/vendorerr/decode.h"
#include "support/vendorerr/secret_pattern.h"

namespace vendorerr {
namespace {

// Passing true folds a line break and the blanks around it into one space; runs of plain spaces
// stay as they are.
std::string redact(std::string_view text, std::vector<std::string> secrets = {}) {
  return Redact(text, true, secrets);
}

// Each call adds one encoding layer and triples the length: "A" becomes "%41", then "%25%34%31".
// The unsigned char keeps both table indexes within 0 to 15 for bytes above 0x7F.
std::string percentAll(std::string_view s) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (const unsigned char c : s) {
    out += '%';
    out += hex[c >> 4];
    out += hex[c & 15];
  }
  return out;
}

// No secrets are passed, so names and punctuation alone decide what goes. Decoding comes first,
// which is why %2F%2F and %40 still form a URL with credentials. A value may contain its own '=',
// as in "k3y=", and ends at the separator.
TEST(Redact, GenericRulesKeepNamesAndSeparators) {
  struct Case {
    std::string_view in, want;
  } cases[] = {
      {"see https://bob:pw@example.com/x", "see https://[REDACTED]@example.com/x"},
      {"see https:%2F%2Fbob:pw%40example.com/x", "see https://[REDACTED]@example.com/x"},
      {"GET /x?access_token=abc.def&y=1", "GET /x?access_token=[REDACTED]&y=1"},
      {R"({"client_secret":"abc"})", R"({"client_secret":"[REDACTED]"})"},
      {"Authorization: Bearer abc.def", "Authorization: [REDACTED]"},
      {"token was bearer abcdefghijklmnop1234 ok", "token was bearer [REDACTED] ok"},
      {"Endpoint=sb://h/;SharedAccessKeyName=n;SharedAccessKey=k3y=;x",
       "Endpoint=sb://h/;SharedAccessKeyName=n;SharedAccessKey=[REDACTED];x"},
      {"SharedAccessSignature sr=a&sig=b&se=1 tail", "SharedAccessSignature [REDACTED] tail"},
      {"blob?sv=1&sig=abc%2Bdef&se=2", "blob?sv=1&sig=[REDACTED]&se=2"},
      {"password = hunter", "password = [REDACTED]"},
      // Quote references of any spelling read as their named form, which ends a value.
      {"?code=abc&#34; rest", "?code=[REDACTED]\" rest"},
  };
  for (const Case& c : cases) EXPECT_EQ(redact(c.in), c.want) << c.in;
}

TEST(Redact, ResultIsDecodedAndCollapsed) {
  EXPECT_EQ(redact(R"(a \u0041 &amp; %41 \"q\" \ud83d\ude00)"), "a A & A \"q\" \xF0\x9F\x98\x80");
  EXPECT_EQ(redact("line one\r\n\t line two  spaced"), "line one line two  spaced");
  EXPECT_EQ(Redact("one\ntwo", false, {}), "one\ntwo");
  // An escaped backslash decodes to one backslash, which the next pass may join to a letter.
  EXPECT_EQ(redact(R"(\\n)"), "\n");
  // Zero and values above 0x10FFFF become U+FFFD, 128 maps to the euro sign as in HTML, and a
  // named reference outside the decoded set stays as written.
  EXPECT_EQ(redact("&#x110000; &#0; &#128; &copy;"),
            "\xEF\xBF\xBD \xEF\xBF\xBD \xE2\x82\xAC &copy;");
  EXPECT_EQ(redact("bad \xff byte"), "bad ? byte");
}

TEST(Redact, SecretsInAnySpelling) {
  // Blanks around a listed secret are ignored, so the first one matches without them.
  const std::vector<std::string> secrets = {"  s3cr3t-value  ", "pass phrase", "abc"};
  struct Case {
    std::string_view in, want;
  } cases[] = {
      {"key s3cr3t-value end", "key [REDACTED] end"},
      // One character at a time in a different encoding.
      {R"(key s%33\u0063&#0000114;&#X33;t-v&#x061;lu&#101; end)", "key [REDACTED] end"},
      {"key pass+phrase end", "key [REDACTED] end"},
      {"key pass%20phrase end", "key [REDACTED] end"},
      {"key &quot;pass phrase&QUOT; end", "key \"[REDACTED]\" end"},
      // A secret of three bytes is left to the generic rules.
      {"key abc end", "key abc end"},
      // The first 8 of 12 characters: overlapping windows merge into one marker.
      {"key s3cr3t-v end", "key [REDACTED] end"},
  };
  for (const Case& c : cases) EXPECT_EQ(redact(c.in, secrets), c.want) << c.in;
}

TEST(Redact, FourLayersSettleAndFiveDoNot) {
  const std::vector<std::string> secrets = {"topsecret!"};
  std::string text = "token topsecret! end";
  for (int i = 0; i < 4; ++i) text = percentAll(text);
  EXPECT_EQ(Redact(text, true, secrets), "token [REDACTED] end");
  // When a fifth layer remains, the whole text is replaced by kUndecodable, since a secret could
  // still be hidden in it.
  EXPECT_EQ(Redact(percentAll(text), true, secrets), kUndecodable);
  EXPECT_FALSE(Canonicalize(percentAll(text)).has_value());
  EXPECT_EQ(Canonicalize(text), "token topsecret! end");
}

// At 300 bytes the secret gets no pattern, yet Redact must still remove both the full value and a
// 100-byte piece of it.
TEST(Redact, LongSecretsAreRemovedWithoutPatterns) {
  std::string secret(300, 'q');
  secret[150] = 'Z';
  EXPECT_FALSE(SecretPattern(secret).has_value());
  EXPECT_FALSE(PatternCache::Shared().Get(secret).has_value());
  EXPECT_EQ(redact("a " + secret + " b " + secret.substr(0, 100), {secret}),
            "a [REDACTED] b [REDACTED]");
}

TEST(Redact, LongestSecretsCompileWithinLimits) {
  std::string emoji;
  for (int i = 0; i < 64; ++i) emoji += "\xF0\x9F\x98\x80";
  std::string mixed;
  while (mixed.size() < 256) mixed += "\"&<>' \\/\t";
  // The nine-character unit overshoots to 261 bytes, so this cuts back to 256: 28 full units and
  // four characters.
  mixed.resize(256);
  for (const std::string& s :
       {std::string(256, 'a'), std::string(256, '"'), std::string(256, '&'), emoji, mixed}) {
    ASSERT_EQ(s.size(), 256u);
    EXPECT_TRUE(SecretPattern(s).has_value()) << SecretPatternSource(s).size();
  }
  EXPECT_EQ(redact("x " + mixed + " y", {mixed}).find("\\/\t"), std::string::npos);
}

TEST(PatternCache, EvictsLeastRecentlyUsed) {
  PatternCache cache(2);
  ASSERT_TRUE(cache.Get("first-secret").has_value());
  ASSERT_TRUE(cache.Get("second-secret").has_value());
  ASSERT_TRUE(cache.Get("first-secret").has_value());  // now the most recent
  ASSERT_TRUE(cache.Get("third-secret").has_value());  // evicts the second
  EXPECT_EQ(cache.Size(), 2u);
  const auto again = cache.Get("first-secret");
  ASSERT_TRUE(again.has_value());
  EXPECT_TRUE(again->Search("first-secret"));
  EXPECT_EQ(cache.Size(), 2u);
}

TEST(PatternCache, ConcurrentCallersShareOneCompilation) {
  PatternCache cache(4);
  std::vector<std::thread> threads;
  // Ints rather than bools: vector<bool> packs elements into shared words, so threads writing
  // different indexes would race.
  std::vector<int> found(8, 0);
  for (int i = 0; i < 8; ++i) {
    // The index is captured by value because the loop changes i while the threads run.
    threads.emplace_back([&, i] {
      const std::vector<std::string> secrets = {"shared-secret-value"};
      found[i] = cache.Get("shared-secret-value").has_value() &&
                 Redact("x shared%2Dsecret-value", true, secrets) == "x [REDACTED]";
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(found, std::vector<int>(8, 1));
  EXPECT_EQ(cache.Size(), 1u);
}

// Controls become visible escapes, while runs of spaces, including Unicode ones, shrink to one and
// vanish at the ends. A trailing newline is therefore kept as \n text, not trimmed.
TEST(OneLine, FoldsControlsAndSpaces) {
  struct Case {
    std::string_view in, want;
  } cases[] = {
      {"a\t  b\n", "a\\t b\\n"},
      {"   x  ", "x"},
      {"v\vf\f\xC2\x85.", "v\\x0bf\\x0c\\x85."},
      {"a\xC2\xA0\xE2\x80\x83 b\r", "a b\\r"},
      {"\x01\x7f", "\\x01\\x7f"},
  };
  for (const Case& c : cases) EXPECT_EQ(OneLine(c.in), c.want) << c.in;
}

// A cut may leave half an escape, half a character or the start of a secret, so the doubtful tail
// is dropped. "abc def%4" loses its whole last word, "my pass phr" goes back to where the secret
// begins, and "abcdef", with no boundary to fall back to, becomes empty.
TEST(TrimCut, EndsSafely) {
  const std::vector<std::string> secrets = {"my pass phrase"};
  struct Case {
    std::string_view in, want;
  } cases[] = {
      {"abc def%4", "abc "},
      {"abc def \\u00", "abc def "},
      {"abc def &#12", "abc def "},
      {"x=1; my pass phr", "x=1; "},
      {"a b [REDACTED]", "a b "},
      {"abcdef", ""},
      {"k=\"v\" \xE2\x82", "k=\"v\" "},
  };
  for (const Case& c : cases) EXPECT_EQ(TrimCut(c.in, secrets), c.want) << c.in;
}

// " a%20b " yields its trimmed form plus "a b" and "a+b" from decoding. "ab" is too short and
// yields nothing, though the derived three-byte forms stay. Lengths run 5, 4, 3, 3.
TEST(SecretForms, TrimmedDecodedAndLongestFirst) {
  const std::vector<std::string> secrets = {" a%20b ", "ab", "zzzz"};
  EXPECT_EQ(SecretForms(secrets), (std::vector<std::string>{"a%20b", "zzzz", "a b", "a+b"}));
}

}  // namespace
}  // namespace vendorerr
