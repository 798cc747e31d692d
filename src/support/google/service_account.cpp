#include "support/google/service_account.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <utility>

#include "base/json.h"
#include "base/timefmt.h"
#include "support/google/errors.h"

namespace google {

base::Expected<ServiceAccount> ParseServiceAccountKey(std::string_view json) {
  base::Expected<base::Value> doc = base::ParseJSON(json);
  if (!doc) return base::Errorf("invalid service account JSON: {}", doc.error().Text());
  if (!doc->is_object()) {
    return base::Errorf("invalid service account JSON: expected an object, got {}",
                        base::KindName(*doc));
  }
  const base::Object& o = doc->get_object();
  ServiceAccountKey k;
  for (auto [key, member] : {std::pair{"type", &k.Type},
                             {"project_id", &k.ProjectID},
                             {"private_key_id", &k.PrivateKeyID},
                             {"private_key", &k.PrivateKey},
                             {"client_email", &k.ClientEmail},
                             {"client_id", &k.ClientID},
                             {"token_uri", &k.TokenURI}}) {
    const base::Value* v = o.if_contains(key);
    if (!v || v->is_null()) continue;
    if (!v->is_string()) {
      return base::Errorf("invalid service account JSON: {} is {}, not a string", key,
                          base::KindName(*v));
    }
    *member = std::string(v->get_string());
  }
  if (k.ClientEmail.empty()) return base::Error("service account JSON is missing client_email");
  if (k.PrivateKey.empty()) return base::Error("service account JSON is missing private_key");
  base::Expected<net::RSAPrivateKey> rsa = net::RSAPrivateKey::FromPEM(k.PrivateKey);
  if (!rsa) {
    return base::Errorf("service account private_key is not a valid RSA PEM key: {}",
                        rsa.error().Text());
  }
  return ServiceAccount{std::move(k), std::move(*rsa)};
}

base::Expected<std::string> SignServiceAccountAssertion(const ServiceAccount& sa,
                                                        const std::string& subject,
                                                        const std::vector<std::string>& scopes,
                                                        const std::string& audience,
                                                        base::SysTime now) {
  const int64_t iat = base::UnixSeconds(now);
  base::Object claims{{"iss", sa.Key.ClientEmail},
                      {"scope", fmt::format("{}", fmt::join(scopes, " "))},
                      {"aud", audience},
                      {"iat", iat},
                      {"exp", iat + 3600}};
  if (!subject.empty()) claims["sub"] = subject;
  base::Object header{{"typ", "JWT"}};
  if (!sa.Key.PrivateKeyID.empty()) header["kid"] = sa.Key.PrivateKeyID;
  base::Expected<std::string> signed_ = net::SignJWTRS256(std::move(header), claims, sa.RSA);
  if (!signed_) {
    return Mark<SigningError>(
        base::Wrapf(std::move(signed_).error(), "failed to sign service account assertion: {}"));
  }
  return signed_;
}

}  // namespace google
