/*
 * Turns URL text into checked, separately stored components and builds URLs and query strings back
 * up from parts. Boost.URL does the splitting in Url::Parse, which adds a stricter port check;
 * ParseAbsolute, Resolve and WithQuery go through Parse too, so their results meet the same rules.
 * Escaping works byte by byte on text not yet escaped, and decoding happens after splitting, so an
 * escaped delimiter stays part of its value. Bad input comes back as an error whose text masks a
 * URL's login through forError.
 */
#include "net/url.h"

#include <algorithm>

#include <fmt/format.h>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <boost/url/url_view.hpp>

#include "base/strings.h"

namespace net {
namespace {

bool isUnreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~';
}

// Takes an unsigned char so that bytes from 0x80 up give table indexes 0 to 15: '/' is 0x2F,
// giving "%2F". A multi-byte UTF-8 character becomes one escape per byte.
void appendPercent(std::string& out, unsigned char c) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  out += '%';
  out += kHex[c >> 4];
  out += kHex[c & 15];
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The text of a URL for an error message, with any user information (a proxy's password,
// say) left out: a URL that fails to parse is still often logged.
std::string forError(std::string_view text) {
  size_t start = text.find("//");
  start = start == std::string_view::npos ? 0 : start + 2;
  const size_t at = base::URLLoginEnd(text, start);
  if (at == std::string_view::npos) return std::string(text);
  return std::string(text.substr(0, start)) + "xxxxx" + std::string(text.substr(at));
}

// The port of a URL's authority as the text has it: after the host's colon, up to the end of
// the authority.
std::string writtenPort(std::string_view text) {
  size_t start = text.find("//");
  if (start == std::string_view::npos) return {};
  start += 2;
  std::string_view authority = text.substr(start, text.find_first_of("/?#", start) - start);
  if (size_t at = authority.rfind('@'); at != std::string_view::npos) {
    authority.remove_prefix(at + 1);
  }
  if (!authority.empty() && authority.front() == '[') {
    const size_t close = authority.find(']');
    if (close == std::string_view::npos) return {};
    authority.remove_prefix(close + 1);
  }
  const size_t colon = authority.find(':');
  return colon == std::string_view::npos ? std::string() : std::string(authority.substr(colon + 1));
}

}  // namespace

base::Expected<Url> Url::Parse(std::string_view text) {
  auto parsed = boost::urls::parse_uri_reference(text);
  if (!parsed) {
    return base::Error(fmt::format("parse {:?}: {}", forError(text), parsed.error().message()),
                       base::ErrorKind::kInvalid);
  }
  // The view points into the caller's text, so each component is copied into a string that the Url
  // owns.
  const boost::urls::url_view& v = *parsed;
  Url u;
  u.text_ = std::string(text);
  u.scheme_ = base::ToLower(v.scheme());
  u.hasAuthority_ = v.has_authority();
  u.hasUserInfo_ = v.has_userinfo();
  if (u.hasUserInfo_) {
    u.user_ = v.user();
    u.password_ = v.password();
  }
  u.host_ = base::ToLower(v.host_address());
  u.port_ = std::string(v.port());
  // Boost.URL ends the port at its last digit and takes what follows for the path
  // ("http://proxy:31x8" as port 31 and path "x8"), so the port is checked as written.
  const std::string written = u.hasAuthority_ ? writtenPort(text) : u.port_;
  const bool digits =
      std::all_of(written.begin(), written.end(), [](char c) { return c >= '0' && c <= '9'; });
  if (!digits || written.size() > 5 || (!written.empty() && std::stoul(written) > 65535)) {
    // A password with an unescaped "/" puts part of itself where the port would be: that part
    // is masked with the login and not repeated.
    const size_t authority = text.find("//");
    const size_t login = authority == std::string_view::npos
                             ? std::string_view::npos
                             : base::URLLoginEnd(text, authority + 2);
    const bool masked =
        login != std::string_view::npos && login > text.find_first_of("/?#", authority + 2);
    std::string what = masked ? std::string() : fmt::format(" {:?}", written);
    return base::Error(fmt::format("parse {:?}: invalid port{}", forError(text), what),
                       base::ErrorKind::kInvalid);
  }
  u.path_ = std::string(v.encoded_path());
  // Kept apart from the text because "/p?" and "/p" both have an empty query.
  u.hasQuery_ = v.has_query();
  u.query_ = std::string(v.encoded_query());
  u.fragment_ = std::string(v.encoded_fragment());
  return u;
}

base::Expected<Url> Url::ParseAbsolute(std::string_view text) {
  TRY_ASSIGN(Url u, Parse(text));
  // "localhost:8080" parses as scheme "localhost" with path "8080"; having no authority, it is
  // refused here, as is "//proxy:80", which has no scheme.
  if (u.scheme_.empty() || !u.hasAuthority_ || text.find("://") == std::string_view::npos) {
    return base::Error(fmt::format("parse {:?}: missing scheme", forError(text)),
                       base::ErrorKind::kInvalid);
  }
  if (u.host_.empty()) {
    return base::Error(fmt::format("parse {:?}: missing host", forError(text)),
                       base::ErrorKind::kInvalid);
  }
  return u;
}

uint16_t Url::Port() const {
  if (!port_.empty()) {
    unsigned value = 0;
    for (char c : port_) {
      value = value * 10 + static_cast<unsigned>(c - '0');
      if (value > 65535) return 0;
    }
    return static_cast<uint16_t>(value);
  }
  if (scheme_ == "http" || scheme_ == "ws") return 80;
  if (scheme_ == "https" || scheme_ == "wss") return 443;
  return 0;
}

std::string Url::HostPort() const {
  // The stored host has no brackets, so a colon in it marks an IPv6 address: "::1" with port 443
  // becomes "[::1]:443".
  if (host_.find(':') != std::string::npos) return fmt::format("[{}]:{}", host_, Port());
  return fmt::format("{}:{}", host_, Port());
}

std::string Url::Redacted() const {
  std::string out;
  if (!scheme_.empty()) out = scheme_ + ":";
  if (hasAuthority_) {
    out += host_.find(':') != std::string::npos ? "//[" + host_ + "]" : "//" + host_;
    if (!port_.empty()) out += ":" + port_;
  }
  return out + path_;
}

base::Expected<Url> Url::Resolve(std::string_view ref) const {
  // Only strings are stored, so the base is parsed again, this time by the rule that demands a
  // scheme.
  auto base = boost::urls::parse_uri(text_);
  if (!base) return base::Errorf("resolve against {}: not an absolute URL", Redacted());
  auto r = boost::urls::parse_uri_reference(ref);
  if (!r) {
    return base::Error(fmt::format("parse {:?}: {}", forError(ref), r.error().message()),
                       base::ErrorKind::kInvalid);
  }
  boost::urls::url dest;
  auto done = boost::urls::resolve(*base, *r, dest);
  if (!done) {
    return base::Error(fmt::format("resolve {:?}: {}", ref, done.error().message()),
                       base::ErrorKind::kInvalid);
  }
  // Parsing the resolved text fills in the components and applies the port check to a port that
  // came from `ref`.
  return Parse(dest.buffer());
}

// Cuts at the first '?' or '#', then puts the fragment back after the new query: "/v1?x=1#top"
// with "y=2" becomes "/v1?y=2#top". `encoded` must already be escaped. If the new text does not
// parse, the result is an unchanged copy, old query included.
Url Url::WithQuery(std::string_view encoded) const {
  std::string text;
  size_t end = text_.find_first_of("?#");
  text = text_.substr(0, end);
  if (!encoded.empty()) text += "?" + std::string(encoded);
  if (!fragment_.empty()) text += "#" + fragment_;
  auto parsed = Parse(text);
  return parsed ? std::move(*parsed) : *this;
}

bool SameOrigin(const Url& a, const Url& b) {
  return a.Scheme() == b.Scheme() && a.Host() == b.Host() && a.Port() == b.Port();
}

// '%' is escaped as well, so the input must be raw: "a%2Fb" would become "a%252Fb".
std::string PathEscape(std::string_view segment) {
  std::string out;
  out.reserve(segment.size());
  for (unsigned char c : segment) {
    if (isUnreserved(c) || c == '$' || c == '&' || c == '+' || c == ':' || c == '=' || c == '@') {
      out += static_cast<char>(c);
    } else {
      appendPercent(out, c);
    }
  }
  return out;
}

base::Expected<std::string> Segment(std::string_view value) {
  // Escaping leaves dots alone, so "." and ".." would still act as path steps when the URL is
  // resolved; refusing them is the only guard.
  if (value.empty() || value == "." || value == "..") {
    return base::Error(fmt::format("invalid path segment {:?}", value), base::ErrorKind::kInvalid);
  }
  return PathEscape(value);
}

namespace {
template <class Range>
base::Expected<std::string> joinSegments(const Range& values) {
  std::string out;
  for (std::string_view v : values) {
    TRY_ASSIGN(std::string seg, Segment(v));
    // An empty `out` means the first segment, because Segment never returns empty text. An empty
    // list gives an empty string.
    if (!out.empty()) out += '/';
    out += seg;
  }
  return out;
}
}  // namespace

base::Expected<std::string> JoinSegments(std::initializer_list<std::string_view> values) {
  return joinSegments(values);
}

base::Expected<std::string> JoinSegments(const std::vector<std::string>& values) {
  return joinSegments(values);
}

std::string QueryEscape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    if (isUnreserved(c)) {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      appendPercent(out, c);
    }
  }
  return out;
}

base::Expected<std::string> QueryUnescape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '+') {
      out += ' ';
    } else if (c == '%') {
      // Needs two characters after '%', so "%4" at the end fails; the second is read only once the
      // first proved to be a hex digit.
      int hi = i + 2 < text.size() ? hexValue(text[i + 1]) : -1;
      int lo = hi >= 0 ? hexValue(text[i + 2]) : -1;
      if (lo < 0) {
        return base::Error(fmt::format("invalid URL escape {:?}", text.substr(i, 3)),
                           base::ErrorKind::kInvalid);
      }
      out += static_cast<char>(hi * 16 + lo);
      // Skips both digits, so decoded bytes are not decoded again: "%2B" gives '+', not a space.
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

std::string EncodeQuery(const Values& values) {
  std::string out;
  for (const auto& [key, list] : values) {
    std::string k = QueryEscape(key);
    // A key with an empty list writes nothing, whereas an empty value writes "k=".
    for (const std::string& v : list) {
      if (!out.empty()) out += '&';
      out += k;
      out += '=';
      out += QueryEscape(v);
    }
  }
  return out;
}

base::Expected<Values> ParseQuery(std::string_view query) {
  Values out;
  while (!query.empty()) {
    size_t amp = query.find('&');
    // Splitting comes before unescaping, so "%26" and "%3D" stay inside their key or value.
    // "a&&c=1=2" gives a an empty value, skips the empty pair and gives c "1=2", as only the first
    // '=' separates.
    std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (pair.empty()) continue;
    size_t eq = pair.find('=');
    TRY_ASSIGN(std::string key, QueryUnescape(pair.substr(0, eq)));
    std::string value;
    if (eq != std::string_view::npos) {
      TRY_ASSIGN(value, QueryUnescape(pair.substr(eq + 1)));
    }
    out[std::move(key)].push_back(std::move(value));
  }
  return out;
}

}  // namespace net
