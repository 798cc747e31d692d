#include "net/jwt.h"

#include <gtest/gtest.h>

#include "base/encoding.h"
#include "base/json.h"
#include "base/strings.h"
#include "test_pki.h"

namespace net {
namespace {

TEST(JWT, SignsWithEitherPEMFormAndTheSignatureVerifies) {
  nettest::TestRSAKey key;
  for (const std::string* pem : {&key.PKCS8PEM(), &key.PKCS1PEM()}) {
    base::Expected<RSAPrivateKey> rsa = RSAPrivateKey::FromPEM(*pem);
    ASSERT_TRUE(rsa) << rsa.error().Text();
    base::Expected<std::string> jwt =
        SignJWTRS256({{"typ", "JWT"}, {"alg", "none"}}, {{"iss", "a@b"}, {"iat", 1}}, *rsa);
    ASSERT_TRUE(jwt) << jwt.error().Text();
    std::vector<std::string_view> parts = base::Split(*jwt, ".");
    ASSERT_EQ(parts.size(), 3u);
    EXPECT_EQ(*base::Base64URLDecode(parts[0]), R"({"alg":"RS256","typ":"JWT"})");
    EXPECT_EQ(*base::Base64URLDecode(parts[1]), R"({"iat":1,"iss":"a@b"})");
    const std::string input = std::string(parts[0]) + "." + std::string(parts[1]);
    EXPECT_TRUE(key.Verifies(input, *base::Base64URLDecode(parts[2])));
    EXPECT_FALSE(key.Verifies(input + "x", *base::Base64URLDecode(parts[2])));
  }
}

TEST(JWT, RefusesWhatIsNoRSAPrivateKey) {
  nettest::TestRSAKey key;
  for (const std::string& pem :
       {std::string(), std::string("not a key"), key.PublicPEM(), nettest::ECKeyPEM()}) {
    base::Expected<RSAPrivateKey> rsa = RSAPrivateKey::FromPEM(pem);
    ASSERT_FALSE(rsa) << pem;
    EXPECT_EQ(rsa.error().Kind(), base::ErrorKind::kInvalid);
  }
}

// The expected token was made by an independent HMAC-SHA256 over the same two parts.
TEST(JWT, SignsWithHS256AndReadsClaimsBack) {
  const std::string token =
      SignJWTHS256(base::Object{{"typ", "JWT"}}, base::Object{{"sub", "app"}, {"exp", 1773156000}},
                   "secret-key");
  EXPECT_EQ(token,
            "eyJhbGciOiJIUzI1NiIsInR5cCI6IkpXVCJ9.eyJleHAiOjE3NzMxNTYwMDAsInN1YiI6ImFwcCJ9."
            "YqaTS8hCfhDz1qmXO-30yNdA1ErEVgCyPzAcz4GXR0g");
  base::Expected<base::Object> claims = UnverifiedClaims(token);
  ASSERT_TRUE(claims);
  EXPECT_EQ(claims->at("exp").to_number<int64_t>(), 1773156000);
  for (const char* bad : {"", "a.b", "x.!!!.y", "x.bm90IGpzb24.y", "x.WzFd.y"}) {
    EXPECT_FALSE(UnverifiedClaims(bad)) << bad;
  }
}

}  // namespace
}  // namespace net
