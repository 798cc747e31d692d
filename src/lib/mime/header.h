// Mail and MIME headers: fields unfolded from their continuation lines, media types with their
// parameters (RFC 2231 continuations and charsets included) and RFC 2047 encoded words. Raw
// mail is not UTF-8: field values keep their bytes, and only decoding produces UTF-8.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/expected.h"

namespace mime {

class Header {
 public:
  // Parses the header block (without the blank line that ends it). A line that is neither a
  // field nor a continuation fails.
  static base::Expected<Header> Parse(std::string_view block);

  // The first value of the field (names compare without case), unfolded; empty when absent.
  std::string Get(std::string_view name) const;
  // Every field: its name in the canonical form ("Content-Type") and its values in order.
  std::map<std::string, std::vector<std::string>> Fields() const;
  const std::vector<std::pair<std::string, std::string>>& List() const { return fields_; }

 private:
  std::vector<std::pair<std::string, std::string>> fields_;
};

// A Content-Type or Content-Disposition value: its lower-cased type ("text/plain",
// "attachment") and its parameters, keyed by lower-cased name, with RFC 2231 continuations
// joined and their charsets decoded.
struct MediaType {
  std::string Type;
  std::map<std::string, std::string> Params;
};

// Fails when the value names no type. Parameters that do not parse are passed over, as mail
// in the wild holds many.
base::Expected<MediaType> ParseMediaType(std::string_view value);

// Decodes the RFC 2047 encoded words of a header value ("=?UTF-8?B?...?="); words of an
// unknown charset or a broken encoding stay as they are.
std::string DecodeWords(std::string_view value);

// Text of a charset as UTF-8: UTF-8 and US-ASCII pass through (invalid bytes replaced) and
// ISO-8859-1 is converted; false for other charsets.
bool CharsetToUTF8(std::string_view charset, std::string_view text, std::string& out);

// The canonical form of a field name: "content-type" -> "Content-Type".
std::string CanonicalName(std::string_view name);

}  // namespace mime
