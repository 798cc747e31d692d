// Parsing a text into its first value, the conversions of a result and iteration.
#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>

#include "base/strings.h"
#include "base/timefmt.h"
#include "lib/jetpath/internal.h"

namespace jetpath {

// Decides by the first byte that is not blank and does not validate. A container's Raw keeps the
// rest of the text, even past its closing bracket; code that needs the exact extent cuts it later,
// as Value does with squash.
Result Parse(std::string_view text) {
  size_t i = 0;
  while (i < text.size() && isBlank(text[i])) ++i;
  if (i == text.size()) return {};
  const std::string_view rest = text.substr(i);
  const char c = rest[0];
  Result r;
  if (c == '{' || c == '[') {
    r.Type = Type::JSON;
    r.Raw = rest;
  } else if (c == '"') {
    r = tostr(rest);
  } else if (startsNumber(c) || (c == 'n' && rest.size() > 1 && rest[1] != 'u')) {
    r = tonum(rest);
  } else if (c == 'n' || c == 't' || c == 'f') {
    r = tolit(rest);
  } else {
    return {};
  }
  // Counts the blanks skipped, so for "  7" it is 2.
  r.Index = static_cast<int64_t>(i);
  return r;
}

Result ParseBytes(std::string_view bytes) {
  // The copy is made before parsing because the result's views point into the parsed text. adopt
  // then gives the result a share in the copy, and the caller's bytes may go away.
  const Storage::Text copy = std::make_shared<const std::string>(bytes);
  Result r = Parse(*copy);
  Storage::adopt(r, copy);
  return r;
}

std::string_view String(Type t) {
  switch (t) {
    case Type::Null:
      return "Null";
    case Type::False:
      return "False";
    case Type::Number:
      return "Number";
    case Type::String:
      return "String";
    case Type::True:
      return "True";
    case Type::JSON:
      return "JSON";
  }
  // Reached just for a value outside the enumeration.
  return "";
}

// The type is qualified in these members because the field named Type hides it.
bool Result::IsBool() const { return Type == jetpath::Type::True || Type == jetpath::Type::False; }

bool Result::IsObject() const {
  return Type == jetpath::Type::JSON && !Raw.empty() && Raw[0] == '{';
}
bool Result::IsArray() const {
  return Type == jetpath::Type::JSON && !Raw.empty() && Raw[0] == '[';
}

static bool isIntegerText(std::string_view s) {
  if (!s.empty() && s[0] == '-') s.remove_prefix(1);
  for (char c : s) {
    if (!isDigit(c)) return false;
  }
  return true;
}

// The shortest text that reads back to the same double, never in exponent form.
static std::string formatFloat(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  // Fixed notation can be long: the largest double has 309 digits before the point, and the
  // tiniest ones need over 320 characters.
  char buf[400];
  const auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  return std::string(buf, res.ptr);
}

std::string Result::String() const {
  switch (Type) {
    case jetpath::Type::False:
      return "false";
    case jetpath::Type::True:
      return "true";
    case jetpath::Type::String:
      return std::string(Str);
    case jetpath::Type::JSON:
      return std::string(Raw);
    case jetpath::Type::Number:
      // Integer text is returned as written, so 9007199254740993 keeps digits that a double would
      // round away. Other forms are written from Num: 1e3 gives "1000".
      if (!Raw.empty() && isIntegerText(Raw)) return std::string(Raw);
      return formatFloat(Num);
    default:
      return "";
  }
}

bool Result::Bool() const {
  switch (Type) {
    case jetpath::Type::True:
      return true;
    case jetpath::Type::Number:
      return Num != 0 || std::isnan(Num);
    case jetpath::Type::String: {
      // "true" is the longest accepted word, so longer strings are refused before being copied for
      // lowercasing.
      if (Str.size() > 4) return false;
      const std::string lower = base::ToLower(Str);
      return lower == "1" || lower == "t" || lower == "true";
    }
    default:
      return false;
  }
}

// An optional minus sign and one or more digits, accumulated modulo 2^64.
static bool wrappingInt(std::string_view s, int64_t& out) {
  const bool neg = !s.empty() && s[0] == '-';
  if (neg) s.remove_prefix(1);
  if (s.empty()) return false;
  uint64_t v = 0;
  for (char c : s) {
    if (!isDigit(c)) return false;
    v = v * 10 + static_cast<uint64_t>(c - '0');
  }
  // Negating in unsigned arithmetic is defined for every value, including the magnitude of the
  // smallest int64_t.
  if (neg) v = 0 - v;
  out = static_cast<int64_t>(v);
  return true;
}

int64_t Result::Int() const {
  int64_t v = 0;
  switch (Type) {
    case jetpath::Type::True:
      return 1;
    case jetpath::Type::String:
      // A string has to be an integer throughout: "12.5" gives 0 here, while Uint reads it as 12.
      return wrappingInt(Str, v) ? v : 0;
    case jetpath::Type::Number: {
      // 2^53 - 1, the limit up to which a double holds each integer exactly. Inside it the cast
      // merely drops the fraction, 1.9 giving 1. Beyond it the digits in Raw are read instead,
      // because Num may already be rounded.
      constexpr double kExact = 9007199254740991.0;
      if (Num >= -kExact && Num <= kExact) return static_cast<int64_t>(Num);
      if (wrappingInt(Raw, v)) return v;
      const double t = std::trunc(Num);
      // The range is checked because casting a double outside int64_t is undefined. The upper
      // bound, 2^63, is excluded since it does not fit. NaN fails both comparisons and gets the
      // minimum below.
      if (t >= -9223372036854775808.0 && t < 9223372036854775808.0) {
        return static_cast<int64_t>(t);
      }
      return std::numeric_limits<int64_t>::min();
    }
    default:
      return 0;
  }
}

double Result::Float() const {
  switch (Type) {
    case jetpath::Type::True:
      return 1;
    case jetpath::Type::String:
      return parseFloat(Str);
    case jetpath::Type::Number:
      return Num;
    default:
      return 0;
  }
}

// One or more digits, accumulated modulo 2^64.
static bool wrappingUint(std::string_view s, uint64_t& out) {
  // out is written just on success, so callers can try another reading after a false.
  if (s.empty()) return false;
  uint64_t v = 0;
  for (char c : s) {
    if (!isDigit(c)) return false;
    v = v * 10 + static_cast<uint64_t>(c - '0');
  }
  out = v;
  return true;
}

// A float truncated toward zero, or 0 when it has no unsigned 64-bit reading.
static uint64_t truncatedUint(double f) {
  const double t = std::trunc(f);
  // NaN fails the comparison and gives 0. The bound is 2^64, itself out of range; -0.5 truncates
  // to minus zero, passes and gives 0.
  return t >= 0 && t < 18446744073709551616.0 ? static_cast<uint64_t>(t) : 0;
}

uint64_t Result::Uint() const {
  uint64_t v = 0;
  switch (Type) {
    case jetpath::Type::True:
      return 1;
    case jetpath::Type::String:
      // Digits are tried first, as they are exact up to 64 bits; fractions and exponents then go
      // through a double.
      return wrappingUint(Str, v) ? v : truncatedUint(parseFloat(Str));
    case jetpath::Type::Number:
      if (Num >= 0 && Num <= 9007199254740991.0) return static_cast<uint64_t>(Num);
      return wrappingUint(Raw, v) ? v : truncatedUint(Num);
    default:
      return 0;
  }
}

base::SysTime Result::Time() const {
  const base::Expected<base::SysTime> t = base::ParseRFC3339(String());
  // Text that is not an RFC 3339 time gives a default-constructed time, with no sign of the
  // failure.
  return t ? *t : base::SysTime{};
}

base::Value Result::Value() const {
  switch (Type) {
    case jetpath::Type::True:
      return true;
    case jetpath::Type::False:
      return false;
    case jetpath::Type::Number:
      return Num;
    case jetpath::Type::String:
      return base::Value(Str);
    case jetpath::Type::JSON: {
      // Raw may run on past the value, as Parse leaves it, so squash cuts it at the closing
      // bracket before the strict parse.
      base::Expected<base::Value> v = base::ParseJSON(squash(Raw));
      return v ? std::move(*v) : base::Value();
    }
    default:
      return nullptr;
  }
}

// Calls back with key and value until the callback returns false or the text runs out. A scalar is
// visited once with an empty key, and a missing value not at all.
void Result::forEach(bool (*call)(void*, const Result&, const Result&), void* fn) const {
  if (!Exists()) return;
  if (Type != jetpath::Type::JSON) {
    call(fn, Result{}, *this);
    return;
  }
  const std::string_view s = Raw;
  size_t i = 0;
  while (i < s.size() && isBlank(s[i])) ++i;
  if (i == s.size() || (s[i] != '{' && s[i] != '[')) return;
  const bool object = s[i] == '{';
  ++i;
  for (size_t n = 0;; ++n) {
    Result key;
    if (object) {
      while (i < s.size() && s[i] != '"') ++i;
      // No quote ahead means there are no more members; an unclosed key ends the walk as well.
      if (i == s.size()) return;
      const StringScan k = parseString(s, i + 1);
      if (!k.closed) return;
      const std::string_view inner = k.raw.substr(1, k.raw.size() - 2);
      if (k.escaped) {
        // An escaped key needs storage of its own for the decoded text, while a plain one is a
        // view between the quotes.
        key = Storage::decodedString(k.raw, unescape(inner));
      } else {
        key.Type = jetpath::Type::String;
        key.Raw = k.raw;
        key.Str = inner;
      }
      key.Index = Index + static_cast<int64_t>(i);
      // Gives the key a share in this result's text where it points into it, so a callback may
      // keep the key after this result is gone.
      Storage::adopt(key, owned);
      i = k.end;
    } else {
      key.Type = jetpath::Type::Number;
      // Array elements get their position as key, with no raw text.
      key.Num = static_cast<double>(n);
    }
    while (i < s.size() && (isBlank(s[i]) || s[i] == ',' || s[i] == ':')) ++i;
    const size_t p = i;
    AnyScan v = parseAny(s, p);
    if (!v.ok) return;
    // With Indexes set, the offsets come from that list, one per element. Otherwise an element's
    // offset is its place in Raw added to this result's own Index.
    if (Indexes) {
      if (n < Indexes->size()) v.value.Index = (*Indexes)[n];
    } else {
      v.value.Index = Index + static_cast<int64_t>(p);
    }
    Storage::adopt(v.value, owned);
    if (!call(fn, key, v.value)) return;
    // Example: in [10,20] the first value ends at 3, the comma, and the next round starts at 4.
    // The min keeps i inside the text when nothing follows the value.
    i = std::min(v.end + 1, s.size());  // past the value and the separator after it
  }
}

Result Result::Get(std::string_view path) const { return get(builtinModifiers(), *this, path); }

Result GetBytes(std::string_view bytes, std::string_view path) {
  return getBytes(builtinModifiers(), bytes, path);
}

}  // namespace jetpath
