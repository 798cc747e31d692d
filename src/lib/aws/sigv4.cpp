/*
 * Escapes text the way AWS expects and computes the Authorization header of a request. Sign first
 * sets its own headers, then gathers all headers and the query into one canonical text, hashes
 * that text and signs the hash with a key derived from the secret. The order matters: a header set
 * after the gathering is not covered, and a later change to the path, query, body or a signed
 * header makes the service refuse the request.
 */
#include "lib/aws/sigv4.h"

#include <fmt/format.h>

#include <algorithm>
#include <map>

#include "base/encoding.h"
#include "base/hash.h"
#include "base/strings.h"
#include "base/timefmt.h"

namespace aws {
namespace {

// Plain ASCII ranges keep the result independent of the locale; bytes from 0x80 up are always
// escaped.
bool unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_' || c == '.' || c == '~';
}

// Header values are signed trimmed, with each run of blanks inside folded to one.
std::string foldValue(std::string_view v) {
  std::string out;
  bool blank = false;
  for (char c : v) {
    if (c == ' ' || c == '\t') {
      // A blank is only remembered here and written when another character follows, which drops
      // leading and trailing runs: "  a \t b " becomes "a b".
      blank = !out.empty();
      continue;
    }
    if (blank) out.push_back(' ');
    blank = false;
    out.push_back(c);
  }
  return out;
}

std::string hmac(std::string_view key, std::string_view data) {
  return std::string(base::DigestBytes(base::HmacSha256(key, data)));
}

}  // namespace

std::string URIEncode(std::string_view text, bool keepSlash) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    // Unsigned, so that c >> 4 stays within 0 to 15 as an index; a byte 0xC3 becomes "%C3".
    const auto c = static_cast<unsigned char>(ch);
    if (unreserved(c) || (keepSlash && c == '/')) {
      out.push_back(ch);
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

std::string EncodeQuery(const std::vector<std::pair<std::string, std::string>>& query) {
  std::string out;
  for (const auto& [k, v] : query) {
    if (!out.empty()) out.push_back('&');
    out += URIEncode(k, false);
    out.push_back('=');
    out += URIEncode(v, false);
  }
  return out;
}

void Sign(const SignInput& in, net::HeaderList& headers, const Credentials& creds,
          std::string_view region, std::string_view service, base::SysTime now) {
  const base::CivilTime t = base::ToCivil(now);
  const std::string date = fmt::format("{:04}{:02}{:02}", t.Year, t.Month, t.Day);
  const std::string stamp = fmt::format("{}T{:02}{:02}{:02}Z", date, t.Hour, t.Minute, t.Second);
  const std::string payloadHash = base::Sha256Hex(in.Body);

  headers.Set("Host", in.Host);
  headers.Set("X-Amz-Date", stamp);
  headers.Set("X-Amz-Content-Sha256", payloadHash);
  if (!creds.SessionToken.empty()) headers.Set("X-Amz-Security-Token", creds.SessionToken);
  // Removed before the headers are gathered, or a value left from an earlier signing would be
  // signed too.
  headers.Del("Authorization");

  // Names in order; repeated fields are signed as one, values joined by commas.
  std::map<std::string, std::string> signedFields;
  for (const auto& [name, value] : headers) {
    std::string& v = signedFields[base::ToLower(name)];
    if (!v.empty()) v.push_back(',');
    v += foldValue(value);
  }

  std::vector<std::pair<std::string, std::string>> query;
  query.reserve(in.Query.size());
  for (const auto& [k, v] : in.Query) query.emplace_back(URIEncode(k, false), URIEncode(v, false));
  // Sorted after escaping, because the order must be that of the escaped text: a raw "é" would
  // sort after "z", but "%C3%A9" comes before it. Equal names are ordered by value.
  std::sort(query.begin(), query.end());

  std::string canonical;
  canonical.reserve(256 + in.Path.size());
  canonical += in.Method;
  canonical += '\n';
  // S3 signs the path exactly as sent; the other services sign it escaped once more.
  canonical += service == "s3" ? in.Path : URIEncode(in.Path, true);
  canonical += '\n';
  for (size_t i = 0; i < query.size(); i++) {
    if (i) canonical += '&';
    canonical += query[i].first;
    canonical += '=';
    canonical += query[i].second;
  }
  canonical += '\n';
  std::string signedNames;
  for (const auto& [name, value] : signedFields) {
    canonical += name;
    canonical += ':';
    canonical += value;
    canonical += '\n';
    if (!signedNames.empty()) signedNames += ';';
    signedNames += name;
  }
  // Each header line has already ended with a newline, so this one makes the blank line that
  // closes the header block.
  canonical += '\n';
  canonical += signedNames;
  canonical += '\n';
  canonical += payloadHash;

  const std::string scope = fmt::format("{}/{}/{}/aws4_request", date, region, service);
  const std::string toSign =
      fmt::format("AWS4-HMAC-SHA256\n{}\n{}\n{}", stamp, scope, base::Sha256Hex(canonical));
  // Each step's raw digest is the key of the next, so the final key holds for one date, region and
  // service only. These must match the scope above.
  std::string key = hmac("AWS4" + creds.SecretAccessKey, date);
  key = hmac(key, region);
  key = hmac(key, service);
  key = hmac(key, "aws4_request");
  const std::string signature = base::HexEncode(hmac(key, toSign));
  headers.Set("Authorization",
              fmt::format("AWS4-HMAC-SHA256 Credential={}/{}, SignedHeaders={}, Signature={}",
                          creds.AccessKeyID, scope, signedNames, signature));
}

}  // namespace aws
