// The byte scanners, string decoding and encoding, number reading and result storage.
#include <charconv>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <system_error>

#include "base/encoding.h"
#include "lib/jetpath/internal.h"

namespace jetpath {

// Skips a string body from i (after the opening quote) to the position after its closing
// quote, or to the end. A backslash always takes the next byte with it, which is the same as
// closing only at a quote preceded by an even run of backslashes.
static size_t skipString(std::string_view s, size_t i, bool& escaped, bool& closed) {
  // For a\"b"c from 0, the quote at 2 has a backslash before it at 1, so the search resumes at 3.
  // The quote at 4 then closes the string and 5 is returned.
  escaped = false;
  closed = false;
  const char* const base = s.data();
  const size_t n = s.size();
  // memchr finds the next quote; only a backslash before it needs a closer look.
  while (i < n) {
    const auto* quote = static_cast<const char*>(std::memchr(base + i, '"', n - i));
    const size_t q = quote ? static_cast<size_t>(quote - base) : n;
    // Looks no further than the quote just found, so a string without backslashes is settled in
    // one round.
    const auto* slash = static_cast<const char*>(std::memchr(base + i, '\\', q - i));
    if (!slash) {
      if (!quote) return n;
      closed = true;
      return q + 1;
    }
    escaped = true;
    i = static_cast<size_t>(slash - base) + 2;  // the escaped byte may be a quote
  }
  // Returns n and not i, because a backslash as the last byte leaves i one past the end.
  return n;
}

// i is the position after the opening quote, and raw includes both quotes: for "ab", with i = 1
// the end is 4. An unclosed string yields the rest of the text, with escaped reported as false.
StringScan parseString(std::string_view text, size_t i) {
  const size_t open = i > 0 ? i - 1 : 0;
  bool escaped, closed;
  const size_t end = skipString(text, i, escaped, closed);
  if (!closed) return {text.size(), text.substr(open), false, false};
  return {end, text.substr(open, end - open), escaped, true};
}

// Bracket kinds are not told apart when counting: any closer lowers the depth raised by any
// opener.
static bool isOpener(char c) { return c == '[' || c == '{' || c == '('; }
static bool isCloser(char c) { return c == ']' || c == '}' || c == ')'; }

// Finds the end of the container whose opening bracket stands at i. In [1,[2]],3 the depth goes 1,
// 2, 1, 0 and the end is 7. Without a matching closer the span runs to the end of the text.
Span parseSquash(std::string_view text, size_t i) {
  size_t depth = 1;
  for (size_t j = i + 1; j < text.size(); ++j) {
    const char c = text[j];
    if (c == '"') {
      bool escaped, closed;
      // Brackets inside strings do not count. The - 1 offsets the loop's ++j.
      j = skipString(text, j + 1, escaped, closed) - 1;
    } else if (isOpener(c)) {
      ++depth;
    } else if (isCloser(c) && --depth == 0) {
      return {j + 1, text.substr(i, j + 1 - i)};
    }
  }
  return {text.size(), text.substr(i)};
}

// Cuts text after its first value, which must be a string or a container: the first byte counts as
// an opening bracket unless it is a quote. With a quote the depth starts at 0, so the end of that
// string ends the value.
std::string_view squash(std::string_view text) {
  if (text.empty()) return text;
  size_t depth = text[0] == '"' ? 0 : 1;
  for (size_t j = depth; j < text.size(); ++j) {
    const char c = text[j];
    if (c == '"') {
      bool escaped, closed;
      const size_t end = skipString(text, j + 1, escaped, closed);
      if (depth == 0) return text.substr(0, end);
      j = end - 1;
    } else if (isOpener(c)) {
      ++depth;
    } else if (isCloser(c) && --depth == 0) {
      return text.substr(0, j + 1);
    }
  }
  return text;
}

// A number runs up to one of these bytes, so 12x is taken whole and parseFloat then turns it into
// 0.
static bool endsNumber(char c) { return isBlank(c) || c == ',' || c == ']' || c == '}'; }
static bool isLower(char c) { return c >= 'a' && c <= 'z'; }

Span parseNumber(std::string_view text, size_t i) {
  // The first byte is accepted unseen, the caller having decided by it that a number starts here.
  size_t j = i + 1;
  while (j < text.size() && !endsNumber(text[j])) ++j;
  j = std::min(j, text.size());
  return {j, text.substr(i, j - i)};
}

// Takes a run of lowercase letters without checking the spelling.
Span parseLiteral(std::string_view text, size_t i) {
  size_t j = i + 1;
  while (j < text.size() && isLower(text[j])) ++j;
  j = std::min(j, text.size());
  return {j, text.substr(i, j - i)};
}

// The first letter alone decides the type, so raw must not be empty.
static Result literalOf(std::string_view raw) {
  Result r;
  r.Raw = raw;
  r.Type = raw[0] == 't' ? Type::True : raw[0] == 'f' ? Type::False : Type::Null;
  return r;
}

static Result numberOf(std::string_view raw) {
  Result r;
  r.Type = Type::Number;
  r.Raw = raw;
  r.Num = parseFloat(raw);
  return r;
}

// raw must include both quotes. Without escapes Str is a view inside raw and nothing is allocated;
// with them the decoded text is stored with the result.
static Result stringOf(std::string_view raw, bool escaped) {
  const std::string_view inner = raw.substr(1, raw.size() - 2);
  if (escaped) return Storage::decodedString(raw, unescape(inner));
  Result r;
  r.Type = Type::String;
  r.Raw = raw;
  r.Str = inner;
  return r;
}

// n starts a number (nan) unless u follows or it stands last (null).
static bool nStartsNumber(std::string_view s, size_t i) {
  return i + 1 < s.size() && s[i + 1] != 'u';
}

// Reads the first value at or after i, passing over bytes that cannot start one, such as
// separators and closing brackets. ok is false if the text ends first or a string is unclosed.
AnyScan parseAny(std::string_view text, size_t i) {
  for (; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '"') {
      const StringScan s = parseString(text, i + 1);
      if (!s.closed) return {s.end, Result{}, false};
      return {s.end, stringOf(s.raw, s.escaped), true};
    }
    if (c == '[' || c == '{') {
      const Span sq = parseSquash(text, i);
      Result r;
      r.Type = Type::JSON;
      r.Raw = sq.raw;
      // Relative to the text passed in; forEach replaces it with an offset in its own terms.
      r.Index = static_cast<int64_t>(i);
      return {sq.end, std::move(r), true};
    }
    // Must precede the literal test, since nan and null both begin with n.
    if (startsNumber(c) || (c == 'n' && nStartsNumber(text, i))) {
      const Span n = parseNumber(text, i);
      return {n.end, numberOf(n.raw), true};
    }
    if (c == 't' || c == 'f' || c == 'n') {
      const Span l = parseLiteral(text, i);
      return {l.end, literalOf(l.raw), true};
    }
  }
  return {text.size(), Result{}, false};
}

// The first byte is taken to be the opening quote. Unlike parseAny, an unclosed string is still a
// String here, holding whatever follows the quote.
Result tostr(std::string_view text) {
  bool escaped, closed;
  const size_t end = skipString(text, 1, escaped, closed);
  if (!closed) {
    // substr throws for a start past the end, so the start is held to the text's size.
    const std::string_view rest = text.substr(std::min<size_t>(1, text.size()));
    if (escaped) return Storage::decodedString(text, unescape(rest));
    Result r;
    r.Type = Type::String;
    r.Raw = text;
    r.Str = rest;
    return r;
  }
  return stringOf(text.substr(0, end), escaped);
}

Result tonum(std::string_view text) { return numberOf(parseNumber(text, 0).raw); }

Result tolit(std::string_view text) {
  Result r = literalOf(parseLiteral(text, 0).raw);
  return r;
}

static int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Four bytes as hexadecimal; anything that is not four hex digits reads as 0.
static char32_t hex4(std::string_view s) {
  char32_t v = 0;
  for (char c : s.substr(0, 4)) {
    const int h = hexValue(c);
    if (h < 0) return 0;
    v = (v << 4) | static_cast<char32_t>(h);
  }
  return v;
}

// Decodes the body of a string, without its quotes. It stops at the first raw control byte,
// unknown escape or cut-off escape and returns what it has so far: a\qb gives "a".
std::string unescape(std::string_view s) {
  std::string out;
  // Enough for the whole result: a two-byte escape yields one byte and a six-byte one at most
  // three.
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    const char c = s[i];
    if (static_cast<unsigned char>(c) < 0x20) return out;
    if (c != '\\') {
      out += c;
      ++i;
      continue;
    }
    if (++i >= s.size()) return out;
    switch (s[i]) {
      case '"':
      case '/':
      case '\\':
        out += s[i];
        break;
      case 'b':
        out += '\b';
        break;
      case 'f':
        out += '\f';
        break;
      case 'n':
        out += '\n';
        break;
      case 'r':
        out += '\r';
        break;
      case 't':
        out += '\t';
        break;
      case 'u': {
        // i stands on the u, so four digits need positions up to i + 4.
        if (i + 5 > s.size()) return out;
        char32_t r = hex4(s.substr(i + 1, 4));
        i += 5;
        // A surrogate is half of a pair. D83D then DE00 gives 0x10000 + (0x3D << 10) + 0x200 =
        // 0x1F600. A half without a partner becomes the replacement rune.
        if (r >= 0xD800 && r <= 0xDFFF) {
          if (s.size() - i >= 6 && s[i] == '\\' && s[i + 1] == 'u') {
            const char32_t r2 = hex4(s.substr(i + 2, 4));
            // The second escape is consumed even if it does not complete the pair, so the two
            // together yield one replacement rune.
            i += 6;
            r = (r <= 0xDBFF && r2 >= 0xDC00 && r2 <= 0xDFFF)
                    ? 0x10000 + ((r - 0xD800) << 10) + (r2 - 0xDC00)
                    : base::kRuneError;
          } else {
            r = base::kRuneError;
          }
        }
        base::AppendRune(out, r);
        // i is already past the escape, so the ++i below must be skipped.
        continue;
      }
      default:
        return out;
    }
    ++i;
  }
  return out;
}

// Whether a decimal text that overflowed or underflowed is too large (rather than too small):
// its decimal exponent, counted from the first non-zero digit, is positive.
static bool isHuge(std::string_view s) {
  // 1e400 counts one digit before the point, and 1 + 400 is positive, so it is too large.
  // 0.001e-400 has two zeros after the point, and -2 - 400 is negative, so it is too small.
  size_t i = 0;
  int64_t pointExp = 0;  // digits before the point after the first non-zero, or minus zeros
  bool seenNonZero = false, afterPoint = false;
  for (; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '.') {
      afterPoint = true;
    } else if (isDigit(c)) {
      if (c != '0') seenNonZero = true;
      if (!afterPoint && seenNonZero) ++pointExp;
      if (afterPoint && !seenNonZero) --pointExp;
    } else {
      break;
    }
  }
  // Clamped at 2^30 while reading, so an exponent of many digits cannot overflow.
  int64_t exp = 0;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    const bool neg = i < s.size() && s[i] == '-';
    if (i < s.size() && (s[i] == '-' || s[i] == '+')) ++i;
    for (; i < s.size() && isDigit(s[i]); ++i)
      exp = std::min<int64_t>(exp * 10 + (s[i] - '0'), 1 << 30);
    if (neg) exp = -exp;
  }
  return pointExp + exp > 0;
}

double parseFloat(std::string_view text) {
  std::string_view s = text;
  // from_chars does not accept a leading plus sign. It is removed unless another sign follows, so
  // "+-1" still fails.
  if (s.size() > 1 && s[0] == '+' && s[1] != '-' && s[1] != '+') s.remove_prefix(1);
  // from_chars also reads nan(...) and hexadecimal-free forms only; refuse the former.
  if (s.empty() || s.find('(') != std::string_view::npos) return 0;
  double v = 0;
  const auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // The whole text must be a number; "12x" stops early and gives 0. An out-of-range number is
  // consumed in full and passes on to the next test.
  if (ptr != s.data() + s.size()) return 0;
  // from_chars leaves v untouched here and does not tell overflow from underflow, so the digits
  // decide between infinity and zero, keeping the sign.
  if (ec == std::errc::result_out_of_range) {
    const bool neg = s[0] == '-';
    const std::string_view digits = neg ? s.substr(1) : s;
    if (isHuge(digits)) {
      return neg ? -std::numeric_limits<double>::infinity()
                 : std::numeric_limits<double>::infinity();
    }
    return neg ? -0.0 : 0.0;
  }
  if (ec != std::errc()) return 0;
  return v;
}

bool within(std::string_view view, std::string_view text) {
  // The two views may belong to different strings, and std::less_equal orders such pointers where
  // the built-in <= gives no guarantee.
  const std::less_equal<const char*> le;
  return !text.empty() && le(text.data(), view.data()) &&
         le(view.data() + view.size(), text.data() + text.size());
}

// The decoded text goes into shared storage before Str is set: a view of the parameter would
// dangle once it was moved from. raw stays a view of text that this result does not own.
Result Storage::decodedString(std::string_view raw, std::string decoded) {
  Result r;
  r.Type = Type::String;
  r.Raw = raw;
  auto text = std::make_shared<const std::string>(std::move(decoded));
  r.Str = *text;
  r.owned = std::move(text);
  return r;
}

// For text built during evaluation, which has no place in the input; the result carries its own
// storage.
Result Storage::ownedRaw(jetpath::Type type, std::string text) {
  Result r;
  r.Type = type;
  auto held = std::make_shared<const std::string>(std::move(text));
  r.Raw = *held;
  r.owned = std::move(held);
  return r;
}

// Makes r keep text alive if one of its views points into it. A result has a single owner slot, so
// if it already owns other text, as a decoded string does, both views are copied into one new
// buffer.
void Storage::adopt(Result& r, const Text& text) {
  if (!text || r.owned == text) return;
  const bool needs =
      (!r.Raw.empty() && within(r.Raw, *text)) || (!r.Str.empty() && within(r.Str, *text));
  if (!needs) return;
  if (!r.owned) {
    r.owned = text;
    return;
  }
  materialize(r);
}

// Rebuilds the result on one buffer holding Raw and, unless it lies inside Raw, Str after it.
void Storage::materialize(Result& r) {
  if (r.Raw.empty() && r.Str.empty()) {
    r.owned.reset();
    return;
  }
  const bool strInRaw = !r.Str.empty() && !r.Raw.empty() && within(r.Str, r.Raw);
  std::string buf;
  buf.reserve(r.Raw.size() + (strInRaw ? 0 : r.Str.size()));
  buf.append(r.Raw);
  // For Raw "ab" with its quotes and Str inside it, the offset 1 is kept, so the new Str is again
  // a part of the new Raw.
  const size_t strAt = strInRaw ? static_cast<size_t>(r.Str.data() - r.Raw.data()) : buf.size();
  if (!strInRaw) buf.append(r.Str);
  const size_t rawSize = r.Raw.size(), strSize = r.Str.size();
  auto held = std::make_shared<const std::string>(std::move(buf));
  r.Raw = std::string_view(*held).substr(0, rawSize);
  r.Str = std::string_view(*held).substr(strAt, strSize);
  // The former owner is released last, after its bytes have been copied and both views point into
  // the new buffer.
  r.owned = std::move(held);
}

}  // namespace jetpath
