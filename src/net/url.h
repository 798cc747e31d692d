// URLs as the rest of the system handles them: parsing a reference, resolving one against a
// base, comparing origins, escaping path segments and encoding queries and forms. Values that
// come from outside enter a path only through Segment or JoinSegments, which escape each value
// as exactly one segment and refuse the ones that would change the path's shape.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/expected.h"

namespace net {

// A parsed URL reference (absolute, or relative such as "/v1/who?x=1" or "next"). Components
// are kept as written: Path, Query and Fragment stay percent-encoded, so a path is sent exactly
// as the caller built it. Host() is lower-cased and without the brackets of an IPv6 literal.
class Url {
 public:
  Url() = default;
  // Fails with kInvalid on text that is not a URI reference.
  static base::Expected<Url> Parse(std::string_view text);
  // An absolute URL with a host, "scheme://host[:port]...", as a proxy or a dialled endpoint
  // must be: fails with kInvalid ("missing scheme", "missing host") otherwise.
  static base::Expected<Url> ParseAbsolute(std::string_view text);

  const std::string& Scheme() const { return scheme_; }  // lower case; empty when relative
  bool HasAuthority() const { return hasAuthority_; }
  bool HasUserInfo() const { return hasUserInfo_; }
  const std::string& User() const { return user_; }          // decoded
  const std::string& Password() const { return password_; }  // decoded
  const std::string& Host() const { return host_; }
  // The port as written; empty when none.
  const std::string& PortText() const { return port_; }
  // The port as written, else the scheme's default (http/ws 80, https/wss 443), else 0.
  uint16_t Port() const;
  // "host:port" with the effective port, IPv6 hosts in brackets: what a dialler connects to.
  std::string HostPort() const;
  const std::string& Path() const { return path_; }
  bool HasQuery() const { return hasQuery_; }
  const std::string& Query() const { return query_; }  // without the '?'
  const std::string& Fragment() const { return fragment_; }

  // The whole reference as text.
  const std::string& String() const { return text_; }
  // The same without user information, query and fragment: safe to put into an error text.
  std::string Redacted() const;

  // RFC 3986 resolution of `ref` against this (absolute) URL.
  base::Expected<Url> Resolve(std::string_view ref) const;
  // A copy whose query is `encoded` (no query at all when empty).
  Url WithQuery(std::string_view encoded) const;

 private:
  std::string text_, scheme_, user_, password_, host_, port_, path_, query_, fragment_;
  bool hasAuthority_ = false, hasUserInfo_ = false, hasQuery_ = false;
};

// Same scheme, host and effective port: the test for whether credentials may follow a
// redirect or a link.
bool SameOrigin(const Url& a, const Url& b);

// Escapes one path segment: everything but unreserved characters and "$&+:=@" is
// percent-encoded ('/' included, so a value never adds a level to the path).
std::string PathEscape(std::string_view segment);
// One value as one escaped segment; refuses (kInvalid) an empty value, "." and "..".
base::Expected<std::string> Segment(std::string_view value);
// Segments joined by '/', each escaped and checked as Segment does; no leading slash.
base::Expected<std::string> JoinSegments(std::initializer_list<std::string_view> values);
base::Expected<std::string> JoinSegments(const std::vector<std::string>& values);

// Query and form values: a key with its values in order. Keys are kept sorted.
using Values = std::map<std::string, std::vector<std::string>>;

// application/x-www-form-urlencoded escaping of one key or value (space becomes '+').
std::string QueryEscape(std::string_view text);
base::Expected<std::string> QueryUnescape(std::string_view text);
// "a=1&a=2&b=x+y": keys in sorted order, each key's values in order. Empty for no values.
std::string EncodeQuery(const Values& values);
// Parses a query or form body; fails (kInvalid) on a bad escape.
base::Expected<Values> ParseQuery(std::string_view query);

}  // namespace net
