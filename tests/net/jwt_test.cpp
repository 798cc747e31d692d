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

}  // namespace
}  // namespace net
