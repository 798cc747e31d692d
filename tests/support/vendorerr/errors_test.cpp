/*
 * Turns vendor errors and HTTP answers into single-line texts and checks the result: secrets
 * become [REDACTED], line breaks and tabs become spaces, and long texts are cut and given a
 * suffix. The errors underneath stay attached, so Is finds causes and kinds that the text may not
 * show.
 */
#include "support/vendorerr/errors.h"

#include <gtest/gtest.h>

#include <vector>

namespace vendorerr {
namespace {

inline constexpr base::ErrorId ErrVendorConfig{"vendor refused the configuration"};
inline constexpr base::ErrorId ErrDial{"dial failed", base::ErrorKind::kTimeout};

const std::vector<std::string> kSecrets = {"sup3r-s3cret"};

TEST(Wrap, RedactsFoldsAndKeepsTheCause) {
  EXPECT_FALSE(Wrap("x", std::optional<base::Error>(), kSecrets).has_value());

  const base::Error cause = base::Wrap(base::Error(ErrDial), "dial: key=sup3r-s3cret\nretry");
  const base::Error e = Wrap("calling vendor", cause, kSecrets);
  EXPECT_EQ(e.Text(), "calling vendor: dial: key=[REDACTED] retry");
  EXPECT_TRUE(e.Is(ErrDial));
  EXPECT_TRUE(e.Is(base::ErrorKind::kTimeout));
  // With an empty prefix the ": " is left out as well.
  EXPECT_EQ(Wrap("", cause, kSecrets).Text(), "dial: key=[REDACTED] retry");
}

TEST(Kind, MatchesKindAndCause) {
  EXPECT_EQ(Kind(ErrVendorConfig, "").Text(), ErrVendorConfig.text);
  const base::Error e =
      Kind(ErrVendorConfig, "bad\tvalue sup3r-s3cret", base::Error(ErrDial), kSecrets);
  // The text of ErrDial is absent: the cause is kept for matching and is not printed.
  EXPECT_EQ(e.Text(), "vendor refused the configuration: bad value [REDACTED]");
  EXPECT_TRUE(e.Is(ErrVendorConfig));
  EXPECT_TRUE(e.Is(ErrDial));
  EXPECT_FALSE(Kind(ErrVendorConfig, "x").Is(ErrDial));
}

TEST(Wrap, LongMessagesAreCutAtASeparator) {
  std::string message;
  while (message.size() < 3000) message += "word, ";
  // The loop stops at 500 repeats of six bytes, which puts the secret at the very end of an
  // overlong message.
  message += "sup3r-s3cret";
  const std::string text = Wrap("", base::Error(message), kSecrets).Text();
  ASSERT_TRUE(text.ends_with(kTruncatedSuffix));
  const std::string_view kept =
      std::string_view(text).substr(0, text.size() - kTruncatedSuffix.size());
  EXPECT_LE(kept.size(), kMaxLine);
  EXPECT_TRUE(kept.ends_with(", ")) << kept.substr(kept.size() - 10);
}

TEST(HTTPText, HeadBodyAndCuts) {
  net::HTTPResponse r;
  r.Status = 404;
  EXPECT_EQ(HTTPText(r, "", false), "HTTP 404 Not Found");
  // 599 has no standard reason phrase, so the number stands alone.
  r.Status = 599;
  EXPECT_EQ(HTTPText(r, "", false), "HTTP 599");
  r.Status = 503;
  // The flag alone brings the suffix, even when there is no body to show.
  EXPECT_EQ(HTTPText(r, "", true), "HTTP 503 Service Unavailable ... [truncated]");
  r.Status = 400;
  EXPECT_EQ(HTTPText(r, "{\"error\":\"bad\",\n\"key\":\"sup3r-s3cret\"}", false, kSecrets),
            "HTTP 400 Bad Request: {\"error\":\"bad\", \"key\":\"[REDACTED]\"}");

  std::string big(20000, 'a');
  // Gives the cut a space to fall on every ten bytes. Byte 0 becomes a space too, yet only one
  // space follows the colon in the expected text.
  for (size_t i = 0; i < big.size(); i += 10) big[i] = ' ';
  // Fills bytes 16380 to 16391, four before the limit and eight after it. A secret cut in two no
  // longer matches as a whole.
  big.replace(16380, 12, "sup3r-s3cret");  // straddles the 16384-byte limit
  const std::string text = HTTPText(r, big, false, kSecrets);
  EXPECT_TRUE(text.starts_with("HTTP 400 Bad Request: aaaaaaaaa aaa"));
  EXPECT_TRUE(text.ends_with(kTruncatedSuffix));
  EXPECT_LE(text.size(),
            std::string("HTTP 400 Bad Request: ").size() + kMaxLine + kTruncatedSuffix.size());
  EXPECT_EQ(text.find("sup3r"), std::string::npos);
}

}  // namespace
}  // namespace vendorerr
