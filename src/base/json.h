// The one JSON value type of the project, with a bounded reader and a writer whose output is
// stable: map keys sorted, and <, > and & escaped so that text can be embedded in HTML safely.
#pragma once

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "base/expected.h"

namespace base {

using Value = boost::json::value;
using Object = boost::json::object;
using Array = boost::json::array;

struct JSONLimits {
  // Arrays and objects nested deeper than this fail the read instead of exhausting the stack.
  std::size_t MaxDepth = 1000;
};

// Reads exactly one JSON document; only white space may follow it. Whole numbers that fit 64
// bits stay exact integers (signed when they fit int64, else unsigned); any other number, such
// as 1e5 or a whole number beyond 64 bits, becomes a double. Invalid UTF-8 inside strings is
// replaced by U+FFFD rather than refused.
Expected<Value> ParseJSON(std::string_view text, const JSONLimits& limits = {});

// Reads a stream of concatenated JSON documents separated by optional white space.
class JSONReader {
 public:
  explicit JSONReader(std::string_view text, const JSONLimits& limits = {});

  // The next document, or std::nullopt once only white space remains. A failure is final.
  Expected<std::optional<Value>> Next();
  // True when anything but white space follows the last document read.
  bool More() const;
  // Bytes consumed so far.
  std::size_t Offset() const { return offset_; }

 private:
  std::string_view text_;
  JSONLimits limits_;
  std::size_t offset_ = 0;
};

// How objects' members are ordered when written: maps in byte order of their keys, records
// (whose values base::ToValue builds in field order, maps inside already sorted) as held.
enum class KeyOrder { kSorted, kAsHeld };

// Compact JSON text of v, by default with object keys in byte order at every level. Inside
// strings <, > and & are written as \u003c, \u003e and \u0026, U+2028 and U+2029 escaped,
// invalid UTF-8 replaced by U+FFFD. Non-finite doubles, which JSON cannot hold, are written as
// null.
std::string WriteJSON(const Value& v, KeyOrder order = KeyOrder::kSorted);
void AppendJSON(std::string& out, const Value& v, KeyOrder order = KeyOrder::kSorted);
// A copy of v whose objects hold their members in byte order of their keys, at every level.
Value SortedKeys(const Value& v);
// How a string is written between double quotes. Every form writes '"', '\\', line feed,
// carriage return and tab as \", \\, \n, \r and \t.
enum class Quoting {
  // JSON that can stand inside HTML or a script: <, >, &, U+2028 and U+2029 as \u escapes,
  // other controls as \u00xx, and an invalid UTF-8 byte as \ufffd.
  kJSON,
  // JSON with only what it requires escaped: \b and \f, other controls as \u00xx; each
  // invalid UTF-8 byte becomes U+FFFD itself.
  kJSONMinimal,
  // A YAML double-quoted scalar: the other controls and DEL as \xHH, NEL, LS, PS and the
  // byte-order mark as \u0085, \L, \P and \uFEFF, every other byte as is.
  kYAML,
};
void AppendQuoted(std::string& out, std::string_view s, Quoting q);

// The JSON string literal of s, quotes included, with the escaping rules above.
inline void AppendJSONString(std::string& out, std::string_view s) {
  AppendQuoted(out, s, Quoting::kJSON);
}

// Number cleaning for decoded documents: every non-negative integer becomes unsigned, negative
// integers stay signed, doubles stay doubles. Applied in place to the whole tree.
void CleanNumbers(Value& v);

// The kind of a value as a word for messages: "null", "bool", "number", "string", "array",
// "object".
std::string_view KindName(const Value& v);

}  // namespace base
