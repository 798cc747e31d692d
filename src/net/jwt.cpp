/*
 * Builds compact signed tokens and reads claims back out of one. Both signers set "alg", serialize
 * header and claims through signingInput, sign that exact text and append the encoded signature to
 * it. The RSA path goes through a key parsed by FromPEM, and its OpenSSL failures come back as
 * errors; the HMAC path has no failure result.
 */
#include "net/jwt.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include "base/encoding.h"
#include "base/hash.h"

namespace net {
namespace {

// Takes the earliest queued OpenSSL error, then empties this thread's queue so that leftovers
// cannot be reported as the reason for a later failure.
std::string OpenSSLReason() {
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return "unknown OpenSSL failure";
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return buf;
}

}  // namespace

base::Expected<RSAPrivateKey> RSAPrivateKey::FromPEM(std::string_view pem) {
  if (pem.empty()) return base::Error("no PEM data", base::ErrorKind::kInvalid);
  // The BIO reads the caller's bytes in place, so pem must stay alive until parsing is done.
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(
      BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), BIO_free);
  if (!bio) return base::Error("out of memory reading the key", base::ErrorKind::kOutOfMemory);
  // No passphrase callback: an encrypted key fails rather than prompting.
  EVP_PKEY* raw = PEM_read_bio_PrivateKey(
      bio.get(), nullptr, [](char*, int, int, void*) { return -1; }, nullptr);
  if (!raw) {
    return base::Error("no RSA private key in PEM data: " + OpenSSLReason(),
                       base::ErrorKind::kInvalid);
  }
  // Ownership is taken before the type check, so the early return for a non-RSA key still frees
  // it.
  std::shared_ptr<EVP_PKEY> key(raw, EVP_PKEY_free);
  if (EVP_PKEY_get_base_id(raw) != EVP_PKEY_RSA) {
    return base::Error("the PEM key is not an RSA key", base::ErrorKind::kInvalid);
  }
  return RSAPrivateKey(std::move(key));
}

base::Expected<std::string> RSAPrivateKey::SignSHA256(std::string_view data) const {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!md || EVP_DigestSignInit(md.get(), nullptr, EVP_sha256(), nullptr, key_.get()) != 1) {
    return base::Error("signing: " + OpenSSLReason());
  }
  size_t len = 0;
  const auto* in = reinterpret_cast<const unsigned char*>(data.data());
  // With a null output buffer this call only reports the largest signature size; the second call
  // signs.
  if (EVP_DigestSign(md.get(), nullptr, &len, in, data.size()) != 1) {
    return base::Error("signing: " + OpenSSLReason());
  }
  std::string sig(len, '\0');
  if (EVP_DigestSign(md.get(), reinterpret_cast<unsigned char*>(sig.data()), &len, in,
                     data.size()) != 1) {
    return base::Error("signing: " + OpenSSLReason());
  }
  // The second call sets len to the bytes actually written, which may be fewer than the size first
  // reported.
  sig.resize(len);
  return sig;
}

namespace {

std::string signingInput(base::Object header, const base::Object& claims) {
  std::string input = base::Base64URLEncode(base::WriteJSON(base::Value(std::move(header))));
  input += '.';
  input += base::Base64URLEncode(base::WriteJSON(base::Value(claims)));
  return input;
}

}  // namespace

base::Expected<std::string> SignJWTRS256(base::Object header, const base::Object& claims,
                                         const RSAPrivateKey& key) {
  header["alg"] = "RS256";
  std::string input = signingInput(std::move(header), claims);
  TRY_ASSIGN(std::string sig, key.SignSHA256(input));
  input += '.';
  input += base::Base64URLEncode(sig);
  return input;
}

std::string SignJWTHS256(base::Object header, const base::Object& claims, std::string_view key) {
  header["alg"] = "HS256";
  std::string input = signingInput(std::move(header), claims);
  // The MAC covers "header.claims" only, so it is computed before the second dot is appended.
  const base::Digest mac = base::HmacSha256(key, input);
  input += '.';
  input += base::Base64URLEncode(base::DigestBytes(mac));
  return input;
}

base::Expected<base::Object> UnverifiedClaims(std::string_view token) {
  const size_t a = token.find('.');
  // A missing first dot carries npos into b, so one check covers both dots. For "aa.bbb.c", a is 2
  // and b is 6, and the claims are the 3 characters from index 3.
  const size_t b = a == std::string_view::npos ? a : token.find('.', a + 1);
  if (b == std::string_view::npos) {
    return base::Error("token contains an invalid number of segments", base::ErrorKind::kInvalid);
  }
  TRY_ASSIGN(std::string text, base::Base64URLDecode(token.substr(a + 1, b - a - 1)));
  TRY_ASSIGN(base::Value v, base::ParseJSON(text));
  if (!v.is_object())
    return base::Error("token claims are no JSON object", base::ErrorKind::kInvalid);
  return std::move(v.get_object());
}

}  // namespace net
