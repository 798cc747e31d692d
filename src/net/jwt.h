// JSON Web Tokens signed with RS256 (RSASSA-PKCS1-v1_5 over SHA-256), as service accounts
// assert their identity to a token endpoint, or with HS256 under an application's secret. The
// private key is parsed once and shared; every token is signed afresh.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/expected.h"
#include "base/json.h"

struct evp_pkey_st;

namespace net {

class RSAPrivateKey {
 public:
  // One PEM block holding an RSA private key, PKCS #1 ("RSA PRIVATE KEY") or PKCS #8
  // ("PRIVATE KEY"). Anything else, another key type included, fails with kInvalid.
  static base::Expected<RSAPrivateKey> FromPEM(std::string_view pem);

  // The raw PKCS #1 v1.5 signature of data's SHA-256.
  base::Expected<std::string> SignSHA256(std::string_view data) const;

 private:
  explicit RSAPrivateKey(std::shared_ptr<evp_pkey_st> key) : key_(std::move(key)) {}
  std::shared_ptr<evp_pkey_st> key_;
};

// "header.claims.signature", each part base64url without padding. The header gets "alg":
// "RS256" whatever it holds; members are written in sorted order.
base::Expected<std::string> SignJWTRS256(base::Object header, const base::Object& claims,
                                         const RSAPrivateKey& key);
// The same with HS256 (HMAC-SHA256 under a shared secret); "alg" is "HS256".
std::string SignJWTHS256(base::Object header, const base::Object& claims, std::string_view key);

// The claims of a token, read without verifying its signature: only for a token the caller
// was just handed by the issuer itself, to learn when it ends.
base::Expected<base::Object> UnverifiedClaims(std::string_view token);

}  // namespace net
