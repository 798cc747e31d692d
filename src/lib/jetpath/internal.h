// What the parser, the path evaluator and the modifiers share inside the library: the byte
// scanners, string decoding, number reading, result storage and the modifier registry. Each
// scanner takes the text and a byte position and never reads beyond the text.
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "lib/jetpath/jetpath.h"

namespace jetpath {

// Takes the bytes at or below 0x20 as blank, as every scanner does.
inline bool isBlank(char c) { return static_cast<unsigned char>(c) <= ' '; }
inline bool isDigit(char c) { return c >= '0' && c <= '9'; }
// A byte that starts a number in lenient scans: a sign, a digit, or the first letter of inf,
// infinity or nan (the letter n is checked by the caller, since it also starts null).
inline bool startsNumber(char c) {
  return c == '+' || c == '-' || isDigit(c) || c == 'i' || c == 'I' || c == 'N';
}

struct StringScan {
  size_t end;            // position after the closing quote, or the end of the text
  std::string_view raw;  // from the opening quote through the closing one
  bool escaped;          // a backslash occurred
  bool closed;
};
// i is the position just after the opening quote.
StringScan parseString(std::string_view text, size_t i);

struct Span {
  size_t end;
  std::string_view raw;
};
// i is at one of [ { (; kinds of bracket are not matched against each other.
Span parseSquash(std::string_view text, size_t i);
// The leading balanced value of a text that begins with a bracket or a double quote.
std::string_view squash(std::string_view text);
Span parseNumber(std::string_view text, size_t i);
Span parseLiteral(std::string_view text, size_t i);

struct AnyScan {
  size_t end;
  Result value;
  bool ok;
};
// The next value from i, skipping any byte that starts none.
AnyScan parseAny(std::string_view text, size_t i);

// Texts that begin with the value; the raw text with the decoded content.
Result tostr(std::string_view text);
Result tonum(std::string_view text);
Result tolit(std::string_view text);

// The decoded content of the inner text of a JSON string, up to the first malformed escape
// or control byte.
std::string unescape(std::string_view text);
// The text read as a 64-bit float, independent of the locale: decimal and exponent forms and
// the words inf, infinity and nan with an optional sign; beyond the range, an infinity; any
// other text, 0.
double parseFloat(std::string_view text);

// The offset of `view` in `text` when it lies inside it.
bool within(std::string_view view, std::string_view text);
inline int64_t offsetIn(std::string_view view, std::string_view text) {
  return within(view, text) ? static_cast<int64_t>(view.data() - text.data()) : 0;
}

// Access to a result's storage for the evaluator.
struct Storage {
  using Text = std::shared_ptr<const std::string>;
  // A string result whose content was decoded into storage of its own.
  static Result decodedString(std::string_view raw, std::string decoded);
  // A result whose Raw is `text`, held by the result.
  static Result ownedRaw(jetpath::Type type, std::string text);
  // Makes `r` keep `text` alive when any of its views lies inside it.
  static void adopt(Result& r, const Text& text);
  // Copies the views into storage of the result's own.
  static void materialize(Result& r);
  static const Text& of(const Result& r) { return r.owned; }
};

using ModifierFunc = std::function<std::string(std::string_view json, std::string_view arg)>;
using ModifierRegistry = std::map<std::string, ModifierFunc, std::less<>>;
// The library's twelve modifiers, made once before the first lookup and never changed.
const ModifierRegistry& builtinModifiers();

// The evaluator: the value at `path` in `json`, its views inside `json` or its own storage.
Result get(const ModifierRegistry& registry, std::string_view json, std::string_view path);
// `get` inside a result, with offsets raised by the receiver's Index.
Result get(const ModifierRegistry& registry, const Result& in, std::string_view path);
Result getBytes(const ModifierRegistry& registry, std::string_view bytes, std::string_view path);

// Wildcard match of `text` against `pattern` (* any run, ? one UTF-8 character, backslash
// makes the next byte literal), giving up after 10000 steps per byte of the text.
bool matchLimit(std::string_view text, std::string_view pattern);

}  // namespace jetpath
