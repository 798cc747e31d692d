// A Google service-account key and the signed assertion that the token endpoint exchanges for
// an access token (the JWT-bearer grant).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/expected.h"
#include "net/jwt.h"

namespace google {

struct ServiceAccountKey {
  std::string Type, ProjectID, PrivateKeyID, PrivateKey, ClientEmail, ClientID, TokenURI;
};
struct ServiceAccount {
  ServiceAccountKey Key;
  net::RSAPrivateKey RSA;
};
base::Expected<ServiceAccount> ParseServiceAccountKey(std::string_view json);

// The compact RS256 assertion of the key's identity for subject (none when empty), valid for
// an hour from now. A failure to sign is marked SigningError.
base::Expected<std::string> SignServiceAccountAssertion(const ServiceAccount& sa,
                                                        const std::string& subject,
                                                        const std::vector<std::string>& scopes,
                                                        const std::string& audience,
                                                        base::SysTime now);

}  // namespace google
